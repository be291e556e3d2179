// Slices and splits: windows of a tensor, taken at a start and with steps that operands give, over the extent of the
// output. Every window is compared with the input before anything is written; one that does not fit answers
// ShapeMismatch.
//
// Typed forms move stored bits; those over any tensor move values, in the output's own type and quantization.

#include <cmath>

#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/region.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

enum class Move { kBits, kValues };

template <Move kMove>
void move_window(const Tensor& out, const Region& to, const Tensor& in, const Region& from) {
  if constexpr (kMove == Move::kBits) {
    copy(to, from);
  } else {
    copy_values(Reals(out, to), Reals(in, from));
  }
}

// The host's integers pass through a float on their way, as the DSP reads them.
ptrdiff_t through_float(int32_t word) { return truncated_int32(static_cast<float>(word)); }

// ---- Strided slices: element i of an axis is begin + i * stride of the input. The end operand is the host's.

std::optional<IndexN> read_axes(const Tensor& words, size_t rank) {
  const auto span = try_parameter_span<int32_t>(words, rank);
  if (!span) return std::nullopt;
  IndexN values = IndexN::filled(rank, 0);
  for (size_t axis = 0; axis < rank; ++axis) values[axis] = through_float((*span)[axis]);
  return values;
}

template <Move kMove>
GraphStatus strided_slice(const Tensor& out, const Region& to, const Tensor& in, const Region& from,
                          const Tensor& begin, const Tensor& stride) {
  const std::optional<IndexN> first = read_axes(begin, from.rank()), steps = read_axes(stride, from.rank());
  if (!first || !steps) return GraphStatus::BadParameter;
  if (to.sizes().empty()) return GraphStatus::Ok;
  if (!from.contains(*first, to.sizes(), *steps)) return GraphStatus::ShapeMismatch;
  move_window<kMove>(out, to, in, from.window(*first, to.sizes(), *steps));
  return GraphStatus::Ok;
}

GraphStatus stridedslice_4D_impl(Tensor& out, const Tensor& in, const Tensor& begin, const Tensor&,
                                 const Tensor& stride) {
  return strided_slice<Move::kBits>(out, out, in, in, begin, stride);
}

GraphStatus stridedslice_generic(Tensor& out, const Tensor& in, const Tensor& begin, const Tensor&,
                                 const Tensor& stride) {
  return strided_slice<Move::kValues>(out, four_axes(out), in, four_axes(in), begin, stride);
}

GraphStatus stridedslice_5D_impl(Tensor& out, const Tensor& in, const Tensor& begin, const Tensor&,
                                 const Tensor& stride) {
  KIVRA_DEBUG("stridedslice", 216, "stridedslice_5D execute... dims=%zdx%zdx%zdx%zdx%zd\n", size_t(in.dim(0)),
              size_t(in.dim(1)), size_t(in.dim(2)), size_t(in.dim(3)), size_t(in.dim(4)));
  return strided_slice<Move::kBits>(out, Region::all_axes(out), in, Region::all_axes(in), begin, stride);
}

// Blocked tensors are sliced along batch and height alone; every column and channel comes along.
GraphStatus stridedslice_4D_crt_impl(Tensor& out, const Tensor& in, const Tensor& begin, const Tensor&,
                                     const Tensor& stride) {
  const std::optional<IndexN> first = read_axes(begin, 2), steps = read_axes(stride, 2);
  if (!first || !steps) return GraphStatus::BadParameter;
  const Index4 sizes = sizes_of(out);
  if (sizes.batch == 0 || sizes.height == 0) return GraphStatus::Ok;
  if (sizes.width != in.dim(kWidth) || sizes.depth != in.dim(kDepth)) return GraphStatus::ShapeMismatch;
  const Index4 corner((*first)[0], (*first)[1], 0, 0), step((*steps)[0], (*steps)[1], 1, 1);
  const Region from(in);
  if (!from.contains(corner, sizes, step)) return GraphStatus::ShapeMismatch;
  copy(out, from.window(corner, sizes, step));
  return GraphStatus::Ok;
}

// ---- Slices whose start and size are shapes

using Shape4 = TensorShape<4>;
using Shape5 = TensorShape<5>;

// From a 5-D input, the box of `size` at the start's last four coordinates, in slab start[0] of the leading axis.
// Every form copies that box, so that the typed ones agree with the reference wherever the host's data was contiguous
// as it assumed.
GraphStatus slice_reduce_batch(Tensor& out, const Tensor& in, const Shape5& start, const Shape4& size) {
  const Index4 box = sizes_of(size);
  const Region from = Region::all_axes(in);
  IndexN corner = IndexN::filled(5, 0);
  for (size_t axis = 0; axis < 5; ++axis) corner[axis] = start.dim(axis);
  const IndexN extent(1, box.batch, box.height, box.width, box.depth);
  const Index4 sizes = sizes_of(out);
  const Region to = Region(out).reshaped({1, sizes.batch, sizes.height, sizes.width, sizes.depth});
  if (box.empty()) return GraphStatus::Ok;
  if (!to.contains({}, extent) || !from.contains(corner, extent)) return GraphStatus::ShapeMismatch;
  copy(to.window({}, extent), from.window(corner, extent));
  return GraphStatus::Ok;
}

void log_slice_shapes(int first_line, const Tensor& in, const Shape5& start, const Shape4& size) {
  KIVRA_DEBUG("slice", first_line, "input shape %zdx%zdx%zdx%zdx%zd\n", size_t(in.dim(0)), size_t(in.dim(1)),
              size_t(in.dim(2)), size_t(in.dim(3)), size_t(in.dim(4)));
  KIVRA_DEBUG("slice", first_line + 1, "start shape %zdx%zdx%zdx%zdx%zd\n", size_t(start.dim(0)), size_t(start.dim(1)),
              size_t(start.dim(2)), size_t(start.dim(3)), size_t(start.dim(4)));
  KIVRA_DEBUG("slice", first_line + 2, "output size shape %s\n", dims_text(size).c_str());
}

GraphStatus slice_shape_reduce_batch_impl_ref(Tensor& out, const Tensor& in, const Shape5& start, const Shape4& size) {
  KIVRA_WARNING("slice", 29, "Slice_shape uses reference codes\n");
  log_slice_shapes(30, in, start, size);
  return slice_reduce_batch(out, in, start, size);
}

GraphStatus slice_shape_reduce_batch_impl(Tensor& out, const Tensor& in, const Shape5& start, const Shape4& size) {
  log_slice_shapes(62, in, start, size);
  return slice_reduce_batch(out, in, start, size);
}

GraphStatus slice_any_axis_shape_reduce_batch_impl(Tensor& out, const Tensor& in, const Shape5& start,
                                                   const Shape4& size) {
  log_slice_shapes(88, in, start, size);
  return slice_reduce_batch(out, in, start, size);
}

// The output's extent from the start; the size operand is the host's.
GraphStatus slice_contiguous_impl(Tensor& out, const Tensor& in, const Shape4& start, const Shape4&) {
  const Index4 corner = sizes_of(start), sizes = sizes_of(out);
  if (sizes.empty()) return GraphStatus::Ok;
  const Region from(in);
  if (!from.contains(corner, sizes)) return GraphStatus::ShapeMismatch;
  copy(out, from.window(corner, sizes));
  return GraphStatus::Ok;
}

// ---- Splits: output k is the block of its own sizes at start k along the axis. The axis may count from the end.

constexpr int kAxes = Index4::kAxes;

std::optional<size_t> split_axis(float value) {
  const int32_t axis = truncated_int32(value);
  if (axis < -kAxes || axis >= kAxes) {
    KIVRA_ERROR("nn_axis", 12, "Axis value %d is out of range. Must be in the range -%d < axis < %d\n\n", axis, kAxes,
                kAxes);
    return std::nullopt;
  }
  return axis < 0 ? axis + kAxes : axis;
}

GraphStatus split_va_impl(Tensor& first, Outputs rest, const Tensor& data, const Tensor& axis_value,
                          const Tensor& starts) {
  const std::optional<size_t> axis = split_axis(scalar<float>(axis_value));
  if (!axis) return GraphStatus::Failed;
  const Region from = four_axes(data);
  const size_t count = rest.size() + 1;
  const auto output = [&](size_t k) -> Tensor& { return k == 0 ? first : rest[k - 1]; };
  // Where block k starts in the data, once its start is known to be there.
  const auto corner = [&](size_t k) {
    return Index4().with(*axis, static_cast<uint32_t>(std::max(truncated_int32(*try_scalar<float>(starts, k)), 0)));
  };
  // Every block is compared with the data before any is written.
  for (size_t k = 0; k < count; ++k) {
    if (!try_scalar<float>(starts, k)) return GraphStatus::BadParameter;
    if (!from.contains(corner(k), four_axes(output(k)).sizes())) return GraphStatus::ShapeMismatch;
  }
  for (size_t k = 0; k < count; ++k) {
    const Region to = four_axes(output(k));
    if (!to.sizes().empty()) copy_values(Reals(output(k), to), Reals(data, from.window(corner(k), to.sizes())));
  }
  return GraphStatus::Ok;
}

// Output k is slice k along the axis, the other three axes moved to its last three places; its first axis has
// position 0 alone.
GraphStatus unpack_impl(Tensor& first, Outputs rest, const Tensor& data, const Tensor& axis_value) {
  int32_t axis = truncated_int32(scalar<float>(axis_value));
  if (axis < 0) axis += kAxes;
  if (axis < 0 || axis >= kAxes) {
    return KIVRA_FAIL(GraphStatus::Failed, "unpack", 40, "UnPack axis %d is out of range\n",
                      truncated_int32(scalar<float>(axis_value)));
  }
  const Region from = four_axes(data);
  const size_t count = rest.size() + 1;
  if (count > size_t(from.sizes()[axis])) return GraphStatus::ShapeMismatch;
  IndexN order = IndexN::filled(kAxes, axis);
  for (int k = 0, to = 1; k < kAxes; ++k) {
    if (k != axis) order[to++] = k;
  }
  const auto output = [&](size_t k) -> Tensor& { return k == 0 ? first : rest[k - 1]; };
  for (size_t k = 0; k < count; ++k) {
    const Region slice = from.slab(axis, k, 1).transposed(order);
    const IndexN sizes = four_axes(output(k)).sizes().with(0, 1);
    if (!slice.contains({}, sizes)) return GraphStatus::ShapeMismatch;
  }
  for (size_t k = 0; k < count; ++k) {
    const Region to = four_axes(output(k));
    const IndexN sizes = to.sizes().with(0, 1);
    if (sizes.empty()) continue;
    const Region slice = from.slab(axis, k, 1).transposed(order);
    copy_values(Reals(output(k), to.window({}, sizes)), Reals(data, slice.window({}, sizes)));
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<stridedslice_4D_impl>,
     {"StridedSlice@{f,F}{B,H,e,g,f}*2.fi*3", "StridedSlice@fi*5", "StridedSlice@Fi*2.fi*3"},
     op_flags::kVector},
    {op<stridedslice_generic>, {"StridedSlice@t*2.fi*3"}, op_flags::kVector},
    {op<stridedslice_5D_impl>,
     {"StridedSlice@{f,F}5{B,H,e,g}*2.fi*3", "StridedSlice@f5{f,i}*2.fi*3"},
     op_flags::kVector},
    {op<stridedslice_4D_crt_impl>, {"StridedSlice_bh_crt@{c,C}{B,H,e,g}*2.fi*3"}, op_flags::kVector},
    {op<slice_shape_reduce_batch_impl_ref>,
     {"Slice_reduce_batch@fi.f5i.s5.s4", "Slice_reduce_batch@Fi.F5i.s5.s4"},
     op_flags::kVector},
    {op<slice_shape_reduce_batch_impl>,
     {"Slice_reduce_batch@f{B,H,e,g,f}.f5$1.s5.s4", "Slice_reduce_batch@F{B,H,e,g,f}.F5$1.s5.s4"},
     op_flags::kVector},
    {op<slice_any_axis_shape_reduce_batch_impl>,
     {"Slice_any_axis_reduce_batch@fB.f5B.s5.s4", "Slice_any_axis_reduce_batch@FB.F5B.s5.s4"},
     op_flags::kVector},
    {op<slice_contiguous_impl>, {"Slice_contig.tcm@F{B,b,H,h,e,g,f,i}*2.s4*2"}, op_flags::kVector},
    {variadic_op<split_va_impl>, {"Split@t.t*.t*3"}, op_flags::kVector},
    {variadic_op<unpack_impl>, {"UnPack@t.t*.t*2"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
