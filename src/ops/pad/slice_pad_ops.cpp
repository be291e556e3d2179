// Slice-pads whose amounts come as shapes: the padding before the data, the start of the window, and a third that only
// the host needs. The last operand holds the fill.

#include <cstring>

#include "kernels/crouton.h"
#include "kernels/tile_copy.h"
#include "ops/pad/slice_pad.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Shape4 = TensorShape<4>;
using Shape5 = TensorShape<5>;

// Fills with zero, whatever the last operand holds.
void slicepad_shape_impl(Tensor& out, const Tensor& in, const Shape4& before, const Shape4& start, Inputs) {
  slice_pad_values(out, in, window_shift(before.dims(), start.dims()), 0);
}

// ---- Rank 5

void slice_pad_5d(Tensor& out, const Tensor& in, const Shape5& before, const Shape5& start, ElementBits value) {
  if (out.element_count() == 0) return;
  const auto part = [](const Tensor& tensor, ptrdiff_t index) {
    return Region(tensor).slab(kBatch, index * tensor.dim(1), tensor.dim(1));
  };
  const Index4 inner_shift = window_shift(before.dims(), start.dims(), 1);
  for (ptrdiff_t index = 0; index < out.dim(0); ++index) {
    const ptrdiff_t source = index + window_shift(before.dim(0), start.dim(0));
    if (source >= 0 && source < in.dim(0)) {
      slice_pad(part(out, index), part(in, source), inner_shift, value);
    } else {
      fill(part(out, index), value);
    }
  }
}

// The integer is a code for quantized elements, and a value for floats.
ElementBits element_for(const Tensor& tensor, int32_t integer) {
  if (is_quantized(tensor.dtype())) return integer;
  if (tensor.dtype() == DType::BFloat16) return BFloat16(integer);
  return ElementBits::of(tensor, static_cast<float>(integer));
}

void slicepad_shape_5d_impl(Tensor& out, const Tensor& in, const Shape5& before, const Shape5& start, const Shape5&,
                            const Tensor& value) {
  slice_pad_5d(out, in, before, start, element_for(out, scalar<int32_t>(value)));
}

void slicepad_shape_5d_impl_generic_padval(Tensor& out, const Tensor& in, const Shape5& before, const Shape5& start,
                                           const Shape5&, const Tensor& value) {
  slice_pad_5d(out, in, before, start, ElementBits::of(out, scalar<float>(value)));
}

// ---- The forms that take the fill as stored bits

void slice_pad_flat(Tensor& out, const Tensor& in, const Shape4& before, const Shape4& start, const Shape4&,
                    const Tensor& value) {
  const slicepad_flat_parms parms{static_cast<uint32_t>(out.element_bytes()),
                                  static_cast<uint32_t>(ElementBits::first_of(value).bits), out.raw_data(),
                                  in.raw_data(), get_dims_4d(in)};
  slicepad_flat_bytes(parms, get_dims_4d(before), get_dims_4d(start), get_dims_4d(out));
}

void slice_pad_wide(Tensor& out, const Tensor& in, const Shape4& before, const Shape4& start, const Shape4&,
                    const Tensor& value) {
  slice_pad(out, in, window_shift(before.dims(), start.dims()), ElementBits::first_of(value));
}

// A byte window that takes nothing from its input and covers whole blocks, such as the block of fill behind a padded
// tensor, is the tile in every block: a byte tile is laid out as a block is.
bool fill_whole_byte_blocks(Tensor& out, const Index4& overlap, const std::byte* tile) {
  if (out.layout().id != Ldefs::Crouton_8 || !overlap.empty()) return false;
  const BlockedView<uint8_t> blocks(out);
  const Index4& sizes = blocks.sizes();
  if (!blocks.is_aligned() || sizes.height % kCrouton8.rows != 0 || sizes.width % kCrouton8.columns != 0 ||
      sizes.depth % kCrouton8.channels != 0) {
    return false;
  }
  const Index4& counts = blocks.counts();
  for_each_index(counts, [&](size_t b, size_t row, size_t column, size_t depth_block) {
    std::memcpy(blocks.block(b, row, column, depth_block).data(), tile, kCroutonBytes);
  });
  return true;
}

// Here the fill is a pattern: the first 128 bytes of a tile, which hold 32 channels of one to four columns.
GraphStatus slice_pad_blocks(Tensor& out, const Tensor& in, const Shape4& before, const Shape4& start, const Shape4&,
                             const Tensor& pattern) {
  constexpr size_t kPatternBytes = 128;
  if (pattern.element_count() == 0) return GraphStatus::BadParameter;
  alignas(kPatternBytes) std::byte tile[kCroutonBytes] = {};
  const void* first = pattern.read_tile(0, tile, 0, 0, 0, 0);
  for (size_t at = 0; at < kCroutonBytes; at += kPatternBytes) std::memmove(tile + at, first, kPatternBytes);
  const Index4 shift = window_shift(before.dims(), start.dims());
  if (fill_whole_byte_blocks(out, Overlap(sizes_of(out), sizes_of(in), shift).sizes, tile)) return GraphStatus::Ok;
  slice_pad(out, in, shift, tile_map(tile, out.element_bytes(), true));
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<slicepad_shape_impl>, {"SlicePad_shape@{t,ff,cB,cH,cs,ci,ce,cg}*2.s4*3.t"}},
    {op<slicepad_shape_5d_impl>, {"SlicePad_shape@f5{B,H,f,e,g}*2.s5*3.fi"}},
    {op<slicepad_shape_5d_impl_generic_padval>, {"SlicePad_shape@f5{e,g}*2.s5*3.t"}},
    {op<slice_pad_blocks>,
     {"SlicePad_shape_inplace@{c,C}{B,H,e,g}*2.s4*3.{c,C}$2", "SlicePad_shape_inplace@C{b,h,i}*2.s4*3.C$1",
      "SlicePad_shape_inplace@{c,C}{s,i}*2.s4*3.c$2", "SlicePad_shape_inplace@CHB*2.s4*3.{c,C}HB"},
     op_flags::kVector},
    {op<slice_pad_flat>,
     {"SlicePad_shape_inplace@{f,F}{B,H,e,g,i}*2.s4*3.{c,C}$2", "SlicePad_shape_inplace@{f,F}{b,h,s}*2.s4*3.c$2",
      "SlicePad_shape_inplace@{f,F}f*2.s4*3.ci", "SlicePad_shape_inplace@{f,F}H*2.s4*3.{w1,W1}H"},
     op_flags::kVector},
    {op<slice_pad_wide>, {"SlicePad_shape_inplace@{w1,W1}H*2.s4*3.{w1,W1}H"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
