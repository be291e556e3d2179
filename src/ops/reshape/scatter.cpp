// Ops that write a few values into an output that is otherwise one value: the densifying of sparse features and the
// one-hot encoding of indices. Positions come from data, so each is checked, and one outside the output is dropped.

#include <cmath>

#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/region.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// A count that the host gives as an integer, through a float as the DSP reads it; below zero it is none.
size_t count_of(int32_t word) { return static_cast<size_t>(std::max(truncated_int32(static_cast<float>(word)), 0)); }

// ---- Densifying: N feature vectors of K channels, each at the coordinates (b, s0, s1, s2) of its index row, in an
// output of (B, S0, S1, S2, K) that is otherwise the output's zero. A later point at the same place wins.

struct DenseLines {
  int features, indices, spatial, feature_error, index_error, spatial_error, extents;
};
constexpr DenseLines kBatchedLines{45, 46, 47, 50, 53, 57, 66};
constexpr DenseLines kSingleBatchLines{103, 104, 105, 108, 111, 115, 124};

constexpr const char* kDense = "dense";

GraphStatus dense(const DenseLines& lines, Tensor& out, const Tensor& features, const Tensor& indices,
                  const Tensor& spatial, const Tensor* batches) {
  KIVRA_DEBUG(kDense, lines.features, "DEBUG: features shape (%s)\n", dims_text(features).c_str());
  KIVRA_DEBUG(kDense, lines.indices, "DEBUG: indices shape (%s)\n", dims_text(indices).c_str());
  KIVRA_DEBUG(kDense, lines.spatial, "DEBUG: spatial_shape shape (%s)\n", dims_text(spatial).c_str());
  const Index4 f = sizes_of(features), i = sizes_of(indices), s = sizes_of(spatial);
  if (f.batch != 1 || f.height != 1) {
    return KIVRA_FAIL(GraphStatus::Failed, kDense, lines.feature_error,
                      "Dense input feature dimension check failed!\n");
  }
  if (i != Index4(1, 1, f.width, 4)) {
    return KIVRA_FAIL(GraphStatus::Failed, kDense, lines.index_error, "Dense input indices dimension check failed!\n");
  }
  if (s != Index4(1, 1, 1, 3)) {
    return KIVRA_FAIL(GraphStatus::Failed, kDense, lines.spatial_error,
                      "Dense spatial shape dimension check failed!\n");
  }
  const auto extents = parameter_span<int32_t>(spatial, 3);
  const size_t points = f.width, channels = f.depth;
  const IndexN box(batches ? count_of(scalar<int32_t>(*batches)) : 1, count_of(extents[0]), count_of(extents[1]),
                   count_of(extents[2]), channels);
  if (batches) {
    KIVRA_DEBUG(kDense, lines.extents, "DEBUG: out_dims values (%zd,%zd,%zd,%zd,%zd)\n", box[0], box[1], box[2], box[3],
                box[4]);
  } else {
    KIVRA_DEBUG(kDense, lines.extents, "Dense:DEBUG: out_dims values (%zd,%zd,%zd,%zd)\n", box[1], box[2], box[3],
                box[4]);
  }
  const Region to = Region::all_axes(out);
  if (to.rank() != 5 || !to.contains({}, box)) return GraphStatus::ShapeMismatch;
  if (box.empty()) return GraphStatus::Ok;
  fill(to.window({}, box), ElementBits::of(out, 0.0f));

  const auto rows = parameter_span<int32_t>(indices, 4 * points);
  const Region vectors = Region(features).reshaped({points, 1, 1, 1, channels});
  const IndexN one_vector(1, 1, 1, 1, channels);
  size_t dropped = 0;
  for (size_t point = 0; point < points; ++point) {
    IndexN at = IndexN::filled(5, 0);
    for (size_t axis = batches ? 0 : 1; axis < 4; ++axis) at[axis] = truncated_int32(float(rows[4 * point + axis]));
    if (!Region(to.window({}, box)).contains(at, one_vector)) {
      ++dropped;
      continue;
    }
    copy_values(Reals(out, to.window(at, one_vector)),
                Reals(features, vectors.window({point, 0, 0, 0, 0}, one_vector)));
  }
  if (dropped != 0) KIVRA_WARNING(kDense, 146, "Dense: %zu points outside the output were dropped\n", dropped);
  if (!batches) KIVRA_DEBUG(kDense, 148, "Finishing with non-hash Dense op\n");
  return GraphStatus::Ok;
}

GraphStatus dense_impl(Tensor& out, const Tensor& features, const Tensor& indices, const Tensor& spatial,
                       const Tensor& batches) {
  return dense(kBatchedLines, out, features, indices, spatial, &batches);
}

GraphStatus dense_single_batch_impl(Tensor& out, const Tensor& features, const Tensor& indices, const Tensor& spatial) {
  return dense(kSingleBatchLines, out, features, indices, spatial, nullptr);
}

// ---- One-hot: the output has the indices' height, width and depth, with a new axis of `depth` at position k; along
// it, the element at an index holds the on value and the others the off value. The indices' batch is not an axis of
// the output: every batch writes into the same rows.

struct OneHot {
  ptrdiff_t position;  // of the new axis, 0 to 3 if valid
  size_t depth;
};

Index4 one_hot_sizes(const Index4& indices, const OneHot& hot) {
  IndexN sizes(indices.height, indices.width, indices.depth);
  Index4 out;
  for (ptrdiff_t axis = 0, from = 0; axis < 4; ++axis) {
    out[axis] = axis == hot.position ? static_cast<ptrdiff_t>(hot.depth) : sizes[from++];
  }
  return out;
}

// Calls set(coordinates) for every index within [0, depth), in order, where the new axis has a valid position; answers
// how many there are.
template <typename Set>
size_t for_each_hot(const Tensor& indices, const OneHot& hot, Set&& set) {
  const auto values = parameter_span<int32_t>(indices, indices.element_count());
  const Index4 sizes = sizes_of(indices);
  const size_t positions = static_cast<size_t>(sizes.height * sizes.width * sizes.depth);
  size_t hits = 0;
  for (size_t j = 0; j < values.size(); ++j) {
    const int32_t x = values[j];
    if (x < 0 || static_cast<size_t>(x) >= hot.depth) continue;
    ++hits;
    if (hot.position < 0 || hot.position > 3) continue;
    const size_t p = j % positions;
    const ptrdiff_t h = p / (sizes.width * sizes.depth), w = p / sizes.depth % sizes.width, d = p % sizes.depth;
    const ptrdiff_t rest[3] = {h, w, d};
    Index4 at;
    for (ptrdiff_t axis = 0, from = 0; axis < 4; ++axis) at[axis] = axis == hot.position ? x : rest[from++];
    set(at);
  }
  return hits;
}

void set_element(const Region& out, const Index4& at, ElementBits value) { fill(out.window(at, {1, 1, 1, 1}), value); }

// The Int32 output rounds the values half to even; any other goes through its interface. Where the new axis has a
// valid position, the generic output takes the one-hot sizes within the storage that the graph gave it, and the Int32
// one must have them already.
template <bool kInt32>
GraphStatus onehot_ref_impl(Tensor& out, const Tensor& indices, const Tensor& depth, const Tensor& axis,
                            const Tensor& on_value, const Tensor& off_value) {
  const OneHot hot{truncated_int32(scalar<float>(axis) + 3.0f - 4.0f),
                   static_cast<size_t>(std::max(truncated_int32(scalar<float>(depth)), 0))};
  const auto element = [&](float value) {
    return kInt32 ? ElementBits(static_cast<int32_t>(std::nearbyint(value))) : ElementBits::of(out, value);
  };
  const ElementBits on = element(scalar<float>(on_value)), off = element(scalar<float>(off_value));
  const bool valid = hot.position >= 0 && hot.position <= 3;
  if (!kInt32 && valid && !take_sizes(out, one_hot_sizes(sizes_of(indices), hot))) return GraphStatus::ShapeMismatch;
  const Region to = four_axes(out);
  if (!valid) {
    if (!to.sizes().empty()) fill(to, off);
    if (for_each_hot(indices, hot, [](const Index4&) {}) != 0) {
      KIVRA_WARNING("onehot", 87, "Invalid axis, setting all values to off_value\n");
    }
    return GraphStatus::Ok;
  }
  if (Index4(to.sizes()) != one_hot_sizes(sizes_of(indices), hot)) return GraphStatus::ShapeMismatch;
  if (to.sizes().empty()) return GraphStatus::Ok;
  fill(to, off);
  for_each_hot(indices, hot, [&](const Index4& at) { set_element(to, at, on); });
  return GraphStatus::Ok;
}

// The on and off codes are stored bits, an 8-bit one widened; the whole of the output's storage starts off. Positions
// beyond the output are dropped.
GraphStatus onehot_flat_impl(Tensor& out, const Tensor& indices, const Tensor& depth, const Tensor& axis,
                             const Tensor& on_value, const Tensor& off_value) {
  const OneHot hot{ptrdiff_t{scalar<int32_t>(axis)} - 1, static_cast<uint32_t>(scalar<int32_t>(depth))};
  const ElementBits on(static_cast<uint16_t>(ElementBits::first_of(on_value).bits));
  const ElementBits off(static_cast<uint16_t>(ElementBits::first_of(off_value).bits));
  fill(Region::with_padding(out), off);
  if (hot.position < 0 || hot.position > 3) return GraphStatus::Ok;
  const Region to(out);
  for_each_hot(indices, hot, [&](const Index4& at) {
    if (to.contains(at, {1, 1, 1, 1})) set_element(to, at, on);
  });
  return GraphStatus::Ok;
}

// The low byte of each 16-bit element.
GraphStatus onehot_pack(Tensor& out, const Tensor& in) {
  const size_t count = in.element_count();
  if (out.element_count() < count) return GraphStatus::ShapeMismatch;
  if (count == 0) return GraphStatus::Ok;
  const Region bytes = Region::dense(in.raw_data(), sizeof(uint16_t), IndexN(count)).bytes_along(0);
  copy(Region::dense(out.raw_data(), 1, IndexN(count)), bytes.window(IndexN(0), IndexN(count), IndexN(2)));
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<dense_impl>, {"Dense@f5B.fB.fi*3", "Dense@f5f.ff.fi*3"}, op_flags::kVector},
    {op<dense_single_batch_impl>, {"Dense@f5f.ff.fi*2", "Dense@f5B.fB.fi*2"}, op_flags::kVector},
    {op<onehot_ref_impl<true>>,
     {"VREK_OneHot@fi*2.t*4", "VREK_OneHot@fi.Fi.t*4", "VREK_OneHot@Fi.fi.t*4"},
     op_flags::kVector},
    {op<onehot_ref_impl<false>>, {"VREK_OneHot@t.{f,F}i.t*4"}, op_flags::kVector},
    {op<onehot_flat_impl>,
     {"Onehot.opt@FH.{Fi.fi*2,fi*3}.f{B,H}*2", "Onehot.opt@Fh.{Fi.fi*2,fi*3}.fh*2",
      "Onehot.opt.fp16.tcm@Fe.Fi.fi*2.fe*2"},
     op_flags::kVector},
    {op<onehot_pack>, {"Onehot.opt.pack@{f,F}B.{f,F}H"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
