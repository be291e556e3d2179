// The position of the largest or the smallest element along one axis: Argmax and Argmin.
//
// Among equal elements the first wins. Codes of 8 and 16 bits are compared as stored, since a quantization keeps their
// order; the reference forms compare the real values in float, where a NaN is neither larger nor smaller than
// anything, so one at position 0 is never replaced and one further on is never chosen. Outputs have the input's sizes
// with 1 along the reduced axis, and a reduced axis of no elements gives index 0.

#include <algorithm>

#include "kernels/argminmax_kernels.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lines.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

enum class Extreme : bool { kSmallest, kLargest };

template <Extreme kExtreme, typename T>
bool beats(T candidate, T best) {
  return kExtreme == Extreme::kLargest ? candidate > best : candidate < best;
}

// Within each run the kernels' search finds the first extreme; across runs only a strictly better one counts.
template <Extreme kExtreme, typename Code>
uint32_t first_extreme(const Line<const Code>& line) {
  Code best = 0;
  size_t index = 0;
  line.for_each_run([&](size_t first, std::span<const Code> run) {
    const uint32_t found = first_extreme_index(run.data(), run.size(), 1, kExtreme == Extreme::kLargest);
    if (first == 0 || beats<kExtreme>(run[found], best)) {
      best = run[found];
      index = first + found;
    }
  });
  return static_cast<uint32_t>(index);
}

template <Extreme kExtreme>
uint32_t first_extreme(const RealLine& line) {
  if (line.empty()) return 0;
  float best = line.read(0);
  size_t index = 0;
  for (size_t position = 1; position < line.size(); ++position) {
    const float value = line.read(position);
    if (beats<kExtreme>(value, best)) {
      best = value;
      index = position;
    }
  }
  return static_cast<uint32_t>(index);
}

// Whether `out` has the sizes of `in`, and its rank, with 1 along `axis`.
bool is_reduction_of(const Tensor& out, const Tensor& in, size_t axis) {
  if (out.rank() != in.rank()) return false;
  for (size_t i = 0; i < in.rank(); ++i) {
    if (out.dim(i) != (i == axis ? 1 : in.dim(i))) return false;
  }
  return true;
}

template <Extreme kExtreme, typename Out, typename In>
GraphStatus reduce(Out& out, const In& in, size_t axis, OsS slice) {
  if (!is_reduction_of(out, in, axis)) return GraphStatus::ShapeMismatch;
  return map_lines(
      out, in, axis, [](auto result, auto line) { result[0] = static_cast<int32_t>(first_extreme<kExtreme>(line)); },
      slice);
}

// Axis -4 to 3 of the four, where a negative one counts from the end. Depth too: the depth forms reduce it faster.
template <Extreme kExtreme, typename Code>
GraphStatus search_axis(TensorOf<int32_t>& out, const TensorOf<Code>& in, const TensorOf<int32_t>& axis_tensor,
                        OsS slice) {
  const std::optional<int32_t> axis = try_scalar<int32_t>(axis_tensor);
  const std::optional<size_t> resolved = axis ? resolve_axis(*axis, Index4::kAxes) : std::nullopt;
  if (!resolved) {
    return KIVRA_FAIL(GraphStatus::Failed, "nn_axis", 12,
                      "Axis value %d is out of range. Must be in the range -%d < axis < %d\n\n", axis.value_or(0), 4,
                      4);
  }
  return reduce<kExtreme>(out, in, *resolved, slice);
}

template <Extreme kExtreme, typename Code>
GraphStatus search_depth(TensorOf<int32_t>& out, const TensorOf<Code>& in, const Tensor&, OsS slice) {
  return reduce<kExtreme>(out, in, kDepth, slice);
}

// Each index goes to channel 0 of an output with the input's sizes, or of one with a single channel.
GraphStatus search_short_depth(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, OsS slice) {
  constexpr uint32_t kBlockDepth = 32;
  const bool fits = same_dims(out, in) || has_dims(out, sizes_of(in).with(kDepth, 1));
  if (!fits || in.dim(kDepth) > kBlockDepth) return GraphStatus::ShapeMismatch;
  // An output of the input's sizes and no channels has nowhere to put an index.
  if (out.dim(kDepth) == 0) return GraphStatus::Ok;
  const auto search = [](Line<uint8_t> result, Line<const uint8_t> line) {
    result[0] = static_cast<uint8_t>(first_extreme<Extreme::kLargest>(line));
  };
  return map_lines(out, in, kDepth, search, slice);
}

template <Extreme kExtreme>
GraphStatus search_reals(Tensor& out, const Tensor& in, const Tensor& axis_tensor, OsS slice) {
  constexpr const char* kName = kExtreme == Extreme::kLargest ? "Argmax" : "Argmin";
  KIVRA_DEBUG("argminmax", 74, "%s execute... dims=%s \n", kName, dims_text(in).c_str());
  KIVRA_DEBUG("argminmax", 76, "ins=%p axis=%p out=%p\n", address_of(in), address_of(axis_tensor), address_of(out));
  // Coordinates beyond four have no axis here.
  if (in.rank() > Index4::kAxes) return GraphStatus::ShapeMismatch;
  // Read as a real value and cut towards zero, so that a float 1.9 is axis 1.
  const std::optional<int32_t> axis = try_scalar<int32_t>(axis_tensor);
  const std::optional<size_t> resolved = axis ? resolve_axis(*axis, in.rank()) : std::nullopt;
  if (!resolved) return KIVRA_FAIL(GraphStatus::Failed, "argminmax", 81, "%s axis is out of range\n", kName);
  if (!is_reduction_of(out, in, *resolved)) return GraphStatus::ShapeMismatch;
  const auto search = [](RealLine result, RealLine line) {
    result.write(0, static_cast<float>(first_extreme<kExtreme>(line)));
  };
  return map_lines(out, in, *resolved, search, slice);
}

using op_flags::kVector;
constexpr Extreme kMax = Extreme::kLargest;
constexpr Extreme kMin = Extreme::kSmallest;

// Where a graph may place the flat operands of a depth search into int32 in either memory, every placement is served.
#define KIVRA_DEPTH_SEARCH_ROW(kExtreme, Code, kName, kCode)                                             \
  {                                                                                                      \
    op<search_depth<kExtreme, Code>>,                                                                    \
        {kName ".depth@f{i,s}.{f,c}" kCode ".t", kName ".depth.tcm@F{i,s}.{F,C}" kCode ".t"}, kVector, { \
      kName ".depth@[f,F]i.[f,F]" kCode ".t", kName ".depth.tcm@[f,F]i.[f,F]" kCode ".t"                 \
    }                                                                                                    \
  }

constexpr OpVariant kVariants[] = {
    {op<search_reals<kMax>>, {"Argmax@{t*3,t.ff.t}"}, kVector},
    {op<search_reals<kMin>>, {"Argmin@{t*3,t.ff.t}"}, kVector},
    {op<search_axis<kMax, uint8_t>>, {"Argmax@fi.{f,c}B.fi"}, kVector},
    {op<search_axis<kMin, uint8_t>>, {"Argmin@fi.{f,c}B.fi"}, kVector},
    {op<search_axis<kMax, uint16_t>>, {"Argmax@fi.{f,c}H.fi"}, kVector},
    {op<search_axis<kMin, uint16_t>>, {"Argmin@fi.{f,c}H.fi"}, kVector},
    KIVRA_DEPTH_SEARCH_ROW(kMax, uint8_t, "Argmax", "B"),
    KIVRA_DEPTH_SEARCH_ROW(kMin, uint8_t, "Argmin", "B"),
    KIVRA_DEPTH_SEARCH_ROW(kMax, uint16_t, "Argmax", "H"),
    KIVRA_DEPTH_SEARCH_ROW(kMin, uint16_t, "Argmin", "H"),
    {op<search_short_depth>, {"Argmax.depth.short@cB*2", "Argmax.depth.short.tcm@CB*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
