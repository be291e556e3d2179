// Casts: every stored element converted to another element type by a fixed rule. No cast reads a zero offset or a
// step; the output keeps whatever quantization the graph gave it, and has the input's sizes.

#include <bit>
#include <cmath>
#include <limits>

#include "kernels/arithmetic.h"
#include "kernels/float16.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

// Towards zero, saturating; a NaN goes to the bound on the side of its sign.
int32_t truncate_float(float value) {
  if (std::isnan(value))
    return std::signbit(value) ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  return truncate_to<int32_t>(value);
}

// Keeps the 24 highest significant bits and drops the rest, so large magnitudes round towards zero: 2147483647
// becomes 2147483520.0, where rounding to nearest would give 2^31.
float truncating_float(int32_t value) {
  const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  const int dropped = std::max(0, static_cast<int>(std::bit_width(magnitude)) - 24);
  const float kept = static_cast<float>(magnitude >> dropped << dropped);
  return value < 0 ? -kept : kept;
}

// Towards zero, saturating to 0..255; infinities and NaNs go by their sign.
uint8_t truncate_to_byte(float value) {
  if (std::isnan(value)) return std::signbit(value) ? 0 : 255;
  return static_cast<uint8_t>(std::clamp(std::trunc(value), 0.0f, 255.0f));
}

template <typename Out, typename In>
GraphStatus cast_with(TensorOf<Out>& out, const TensorOf<In>& in, auto convert, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_elements(out, std::tie(in), convert, slice);
}

// The sign bit flipped, both ways: u8 q is i8 q - 128, and likewise with 32768 for 16 bits.
template <typename Code>
GraphStatus flip_sign(TensorOf<Code>& out, const TensorOf<Code>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const auto top = simd::splat<Code>(static_cast<Code>(Code{1} << (8 * sizeof(Code) - 1)));
  return map_lanes<Code>(
      out, in, [=](auto codes) { return simd::Xor(codes, top); }, slice);
}

// Integers widened, or narrowed with saturation; the lanes store saturated.
template <typename Out, typename In>
GraphStatus convert_integers(TensorOf<Out>& out, const TensorOf<In>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_lanes<int32_t>(
      out, in, [](auto values) { return values; }, slice);
}

GraphStatus int32_to_float(TensorOf<float>& out, const TensorOf<int32_t>& in, OsS slice) {
  return cast_with(out, in, truncating_float, slice);
}

GraphStatus float16_to_byte(TensorOf<uint8_t>& out, const TensorOf<Float16>& in, OsS slice) {
  return cast_with(
      out, in, [](Float16 value) { return truncate_to_byte(static_cast<float>(value)); }, slice);
}

GraphStatus float_to_int32(TensorOf<int32_t>& out, const TensorOf<float>& in, OsS slice) {
  return cast_with(out, in, truncate_float, slice);
}

GraphStatus float_to_byte(TensorOf<uint8_t>& out, const TensorOf<float>& in, OsS slice) {
  return cast_with(
      out, in, [](float value) { return saturate_cast<uint8_t>(truncate_float(value)); }, slice);
}

// The low 32 bits, wrapping: 2^32 + 5 becomes 5.
GraphStatus int64_to_int32(TensorOf<int32_t>& out, const TensorOf<int64_t>& in, OsS slice) {
  return cast_with(
      out, in, [](int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }, slice);
}

GraphStatus int32_to_int64(TensorOf<int64_t>& out, const TensorOf<int32_t>& in, OsS slice) {
  return cast_with(
      out, in, [](int32_t value) { return int64_t{value}; }, slice);
}

// Graphs name these casts by two variant names each, and may place either operand in either memory, so every
// placement is served, by a row that yields to any other claim.
#define KIVRA_CASTS(kTypes) "Cast@" kTypes, "Cast_flat@" kTypes
#define KIVRA_UNSCALED_CASTS(kTypes) "Cast.scale1.off0@" kTypes, "Cast.scale1.off0_flat@" kTypes

constexpr uint32_t kCastFlags = op_flags::kVector | 0x40 | 0x2;

constexpr OpVariant kVariants[] = {
    {op<flip_sign<uint8_t>>,
     {},
     kCastFlags,
     {KIVRA_CASTS("[f,F]B.[f,F]b"), KIVRA_CASTS("[f,F]b.[f,F]B"), KIVRA_CASTS("[c,C]B.[c,C]b"),
      KIVRA_CASTS("[c,C]b.[c,C]B")}},
    {op<flip_sign<uint16_t>>,
     {},
     kCastFlags,
     {KIVRA_CASTS("[f,F]H.[f,F]h"), KIVRA_CASTS("[f,F]h.[f,F]H"), KIVRA_CASTS("[c,C]H.[c,C]h"),
      KIVRA_CASTS("[c,C]h.[c,C]H")}},
    {op<convert_integers<uint8_t, int32_t>>,
     {},
     kCastFlags,
     {KIVRA_CASTS("[f,F]B.[f,F]i"), KIVRA_CASTS("[f,F]B.[f,F]s")}},
    {op<convert_integers<uint16_t, int32_t>>,
     {},
     kCastFlags,
     {KIVRA_CASTS("[f,F]H.[f,F]i"), KIVRA_CASTS("[f,F]H.[f,F]s")}},
    {op<convert_integers<int32_t, uint8_t>>,
     {},
     kCastFlags,
     {KIVRA_CASTS("[f,F]i.[f,F]B"), KIVRA_CASTS("[f,F]s.[f,F]B"), KIVRA_CASTS("[c,C]i.[c,C]B"),
      KIVRA_UNSCALED_CASTS("[f,F]i.[f,F]B")}},
    {op<convert_integers<int32_t, uint16_t>>, {}, kCastFlags, {KIVRA_UNSCALED_CASTS("[f,F]i.[f,F]H")}},
    {op<convert_integers<int32_t, int16_t>>, {}, kCastFlags, {KIVRA_UNSCALED_CASTS("[f,F]i.[f,F]h")}},
    {op<int32_to_float>, {}, kCastFlags, {KIVRA_CASTS("[f,F]f.[f,F]i"), KIVRA_CASTS("[f,F]f.[f,F]s")}},
    {op<float16_to_byte>, {}, kCastFlags, {KIVRA_CASTS("[f,F]B.[f,F]e")}},
    {op<int64_to_int32>, {}, kCastFlags, {KIVRA_CASTS("[f,F]i.[f,F]l")}},
    {op<int32_to_int64>, {}, kCastFlags, {KIVRA_CASTS("[f,F]l.[f,F]i")}},
    {op<float_to_int32>, {}, kCastFlags, {KIVRA_CASTS("[f,F]i.[f,F]f"), KIVRA_CASTS("[f,F]s.[f,F]f")}},
    {op<float_to_byte>, {}, kCastFlags, {KIVRA_CASTS("[f,F]B.[f,F]f")}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
