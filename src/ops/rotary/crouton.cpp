// rope.crouton and its kin: the rotary position embedding of blocked codes of one batch, whose rows are heads and whose
// columns are positions, in the fixed point of the parameter block.
//
// The plain forms pair (d, d + R/2) and read cosine and sine tables with the columns of x: row by row where a table has
// the rows of x (more than one), else its row 0 for every row. The interleaved forms pair (2i, 2i + 1) and read
// coefficient tensors from the packing ops, row 0 for every row: in 16 bits (cos, -sin) and (sin, cos) at depths 2i
// and 2i + 1, in 8 bits the cosine or the sine at 2i. Channels from R on pass through, rescaled by the block's factor.
// The "^010" form of rope.crouton passes them through with a Q31 factor, the plain one with a Q15 factor.

#include "ops/rotary/rotation.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra::rotary {
namespace {

// Whether the tables serve x: one batch, the columns of x, and enough channels.
bool fits(const Tensor& out, const Tensor& in, const Tensor& first, const Tensor& second, size_t rotary,
          size_t channels) {
  const auto serves = [&](const Tensor& table) {
    return table.dim(kBatch) >= 1 && table.dim(kHeight) >= 1 && table.dim(kWidth) == in.dim(kWidth) &&
           table.dim(kDepth) >= channels;
  };
  return same_dims(out, in) && in.dim(kBatch) == 1 && rotary <= in.dim(kDepth) && serves(first) && serves(second);
}

size_t table_row(const Tensor& table, const Tensor& in, size_t h) {
  return table.dim(kHeight) == in.dim(kHeight) && in.dim(kHeight) > 1 ? h : 0;
}

// Calls rotate(x1, x2, entry of the first table, entry of the second) for each pair of each pixel, and pass(x) for the
// rest; an entry is a function of the table's channel.
template <typename Code, typename Rotate, typename Pass>
void for_each_pixel(TensorOf<Code>& out, const TensorOf<Code>& in, const Tensor& first, const Tensor& second,
                    const Pairing& pairing, bool row_by_row, Rotate rotate, Pass pass) {
  const View<Code> to(out);
  const View<const Code> from(in), firsts(first), seconds(second);
  for (size_t h = 0; h < in.dim(kHeight); ++h) {
    const size_t first_row = row_by_row ? table_row(first, in, h) : 0;
    const size_t second_row = row_by_row ? table_row(second, in, h) : 0;
    for (size_t w = 0; w < in.dim(kWidth); ++w) {
      for (size_t i = 0; i < pairing.half; ++i) {
        const size_t a = pairing.first(i), b = pairing.second(i);
        const auto first_entry = [&](size_t d) { return firsts(0, first_row, w, d); };
        const auto second_entry = [&](size_t d) { return seconds(0, second_row, w, d); };
        const auto [x, y] = rotate(from(0, h, w, a), from(0, h, w, b), i, first_entry, second_entry);
        to(0, h, w, a) = x;
        to(0, h, w, b) = y;
      }
      for (size_t d = 2 * pairing.half; d < in.dim(kDepth); ++d) to(0, h, w, d) = pass(from(0, h, w, d));
    }
  }
}

uint16_t pass_q15(const Block16& block, uint16_t x) {
  const int64_t sum = int64_t{x} * static_cast<uint16_t>(block.pass_multiplier) + block.pass_add + (1 << 14);
  return saturate_cast<uint16_t>(sum >> 15);
}

uint16_t pass_q31(const Block16& block, uint16_t x) {
  const int64_t scaled = ((int64_t{x} - block.zero_in) * block.pass_multiplier) >> 31;
  return saturate_cast<uint16_t>(saturating_add(saturate_cast<int32_t>(scaled), block.pass_add));
}

uint8_t pass_8(const Block8& block, uint8_t x) {
  const int32_t scaled =
      saturate_cast<int16_t>((2 * (int32_t{x} - block.zero_in) * block.pass_multiplier + (1 << 15)) >> 16);
  return saturate_cast<uint8_t>(scaled + block.zero_out);
}

template <bool kQ31Pass>
GraphStatus rotate_blocks(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const TensorOf<uint16_t>& cosines,
                          const TensorOf<uint16_t>& sines, const Tensor&, const Tensor& rotary_dim,
                          const Tensor& parameters) {
  const size_t rotary = count_of(rotary_dim);
  if (!fits(out, in, cosines, sines, rotary, rotary / 2)) return GraphStatus::ShapeMismatch;
  const Block16 block = read_record<Block16>(parameters);
  const Rotation16 rotation{block, false};
  for_each_pixel(
      out, in, cosines, sines, {rotary / 2, false}, true,
      [&](uint16_t x1, uint16_t x2, size_t i, auto c, auto s) { return rotation(x1, x2, c(i), s(i)); },
      [&](uint16_t x) { return kQ31Pass ? pass_q31(block, x) : pass_q15(block, x); });
  return GraphStatus::Ok;
}

GraphStatus rotate_blocks_8(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, const TensorOf<uint8_t>& cosines,
                            const TensorOf<uint8_t>& sines, const Tensor&, const Tensor& rotary_dim,
                            const Tensor& parameters) {
  const size_t rotary = count_of(rotary_dim);
  if (!fits(out, in, cosines, sines, rotary, rotary / 2)) return GraphStatus::ShapeMismatch;
  const Block8 block = read_record<Block8>(parameters);
  const Rotation8 rotation{block, false};
  for_each_pixel(
      out, in, cosines, sines, {rotary / 2, false}, false,
      [&](uint8_t x1, uint8_t x2, size_t i, auto c, auto s) { return rotation(x1, x2, c(i), s(i)); },
      [&](uint8_t x) { return pass_8(block, x); });
  return GraphStatus::Ok;
}

// Each result is the dual product of the pair with its two coefficients, less the zero offsets.
GraphStatus rotate_interleaved(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const TensorOf<uint16_t>& x_pack,
                               const TensorOf<uint16_t>& y_pack, const Tensor& rotary_dim, const Tensor& parameters,
                               const Tensor& x_postadd, const Tensor& y_postadd, const Tensor& shift_tensor) {
  const size_t rotary = count_of(rotary_dim);
  if (!fits(out, in, x_pack, y_pack, rotary, 2 * (rotary / 2))) return GraphStatus::ShapeMismatch;
  const Block16 block = read_record<Block16>(parameters);
  const int32_t post_x = scalar<int32_t>(x_postadd), post_y = scalar<int32_t>(y_postadd);
  const int shift = scalar<int32_t>(shift_tensor);
  const int32_t zero = block.zero_in;
  const auto stored = [&](int64_t sum, int32_t postadd) {
    const int32_t total = saturating_add(saturate_cast<int32_t>(sum), postadd);
    return saturate_cast<uint16_t>(rounding_shift_right(total, shift));
  };
  // The packs' elements are signed coefficients: (cos, -sin) in x's, (sin, cos) in y's.
  const auto rotate = [&](uint16_t x1, uint16_t x2, size_t i, auto x_pack_at, auto y_pack_at) {
    const auto coefficient = [&](auto pack_at, size_t d) { return int64_t{static_cast<int16_t>(pack_at(d))}; };
    const int64_t a = int64_t{x1} - zero, b = int64_t{x2} - zero;
    const int64_t x = a * coefficient(x_pack_at, 2 * i) + b * coefficient(x_pack_at, 2 * i + 1);
    const int64_t y = a * coefficient(y_pack_at, 2 * i) + b * coefficient(y_pack_at, 2 * i + 1);
    return std::pair<uint16_t, uint16_t>{stored(x, post_x), stored(y, post_y)};
  };
  for_each_pixel(out, in, x_pack, y_pack, {rotary / 2, true}, false, rotate,
                 [&](uint16_t x) { return pass_q31(block, x); });
  return GraphStatus::Ok;
}

GraphStatus rotate_interleaved_8(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, const TensorOf<uint8_t>& x_pack,
                                 const TensorOf<uint8_t>& y_pack, const Tensor& rotary_dim, const Tensor& parameters) {
  const size_t rotary = count_of(rotary_dim);
  if (!fits(out, in, x_pack, y_pack, rotary, 2 * (rotary / 2))) return GraphStatus::ShapeMismatch;
  const Block8 block = read_record<Block8>(parameters);
  const Rotation8 rotation{block, false};
  for_each_pixel(
      out, in, x_pack, y_pack, {rotary / 2, true}, false,
      [&](uint8_t x1, uint8_t x2, size_t i, auto c, auto s) { return rotation(x1, x2, c(2 * i), s(2 * i)); },
      [&](uint8_t x) { return pass_8(block, x); });
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<rotate_blocks<false>>, {"rope.crouton@{c,C}H*4.fi*3"}, kVector},
    {op<rotate_blocks<true>>, {"rope.crouton^010@{c,C}H*4.fi*3"}, kVector},
    {op<rotate_interleaved>, {"rope.crouton.intrl^010@{c,C}H*4.fi*5"}, kVector},
    {op<rotate_blocks_8>, {"rope.crouton.u8@{c,C}B*4.fi*3"}, kVector},
    {op<rotate_interleaved_8>, {"rope.crouton.intrl.u8@{c,C}B*4.fi*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::rotary
