// Arcsine: the reference form on real values through the runtime library, and the 16-bit form in fixed point, where a
// magnitude in units of 2^-16 finds its cubic (or, nearer 1, quadratic) piece in one of three regions of segments, or
// its value in a table for the last 32 units. Angles are counted in units of 2^-15 radian before requantization.

#include <array>
#include <cmath>

#include "kernels/arithmetic.h"
#include "ops/compare/angle_codes.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

using Piece = std::array<uint32_t, 4>;  // c0 + c1 u / 8 + c2 u^2 / 64 + c3 u^3 / 512 for u in [0, 1)

// Segments of 4096 units from 0.
constexpr Piece kFirst[] = {
    {0, 16384, 0, 686},           {2049, 16416, 256, 711},      {4107, 16514, 522, 762},    {6181, 16680, 807, 846},
    {8280, 16921, 1122, 973},     {10414, 17248, 1485, 1157},   {12596, 17674, 1916, 1428}, {14838, 18221, 2446, 1831},
    {17157, 18919, 3124, 2454},   {19576, 19817, 4029, 3464},   {22123, 20991, 5296, 5224}, {24839, 22566, 7182, 8613},
    {27789, 24781, 10207, 16214}, {31078, 28140, 15494, 38154},
};
// Segments of 512 units from 57344.
constexpr Piece kSecond[] = {
    {34912, 4230, 493, 138},   {35449, 4361, 544, 163},    {36003, 4504, 605, 194},     {36576, 4664, 677, 236},
    {37170, 4845, 765, 291},   {37788, 5050, 874, 365},    {38433, 5285, 1009, 469},    {39111, 5560, 1184, 621},
    {39825, 5886, 1413, 849},  {40585, 6279, 1726, 1217},  {41399, 6769, 2171, 1851},   {42283, 7401, 2839, 3068},
    {43258, 8261, 3917, 5784}, {44363, 9528, 5804, 13601}, {45671, 11710, 8827, 51292},
};
// Quadratic segments of 32 units from 65024.
constexpr Piece kThird[] = {
    {47373, 2051, 536, 0},  {47503, 2118, 593, 0},  {47638, 2192, 660, 0},   {47778, 2275, 741, 0},
    {47923, 2367, 840, 0},  {48074, 2472, 963, 0},  {48232, 2592, 1119, 0},  {48399, 2731, 1323, 0},
    {48575, 2895, 1597, 0}, {48762, 3094, 1980, 0}, {48963, 3339, 2547, 0},  {49182, 3653, 3447, 0},
    {49424, 4074, 5043, 0}, {49698, 4676, 8420, 0}, {50024, 5604, 18693, 0},
};
// The values at the upper ends of the last 32 units; the last is pi/2.
constexpr uint16_t kNearOne[] = {50463, 50480, 50497, 50513, 50531, 50548, 50566, 50585, 50603, 50622, 50642,
                                 50662, 50682, 50703, 50725, 50747, 50770, 50794, 50819, 50844, 50871, 50899,
                                 50928, 50959, 50992, 51028, 51067, 51109, 51158, 51215, 51290, 51471};

constexpr uint32_t kSecondStart = 57344, kThirdStart = 65024, kTableStart = 65504;

uint32_t times(uint32_t a, uint32_t f) { return (a * f) >> 16; }

int32_t cubic(const Piece& c, uint32_t f) {
  const uint32_t p = c[1] + times(c[2] + times(c[3], f), f);
  return static_cast<int32_t>(2 * ((c[0] + times(p, f) + 1) >> 1));
}

int32_t quadratic(const Piece& c, uint32_t f) {
  return static_cast<int32_t>(2 * ((c[0] + times(c[1] + times(c[2], f), f) + 1) >> 1));
}

// asin(t / 65536) in units of 2^-15 radian.
int32_t arcsine(uint32_t t) {
  if (t < kSecondStart) return cubic(kFirst[t >> 12], (t & 4095) << 1);
  if (t < kThirdStart) return cubic(kSecond[(t >> 9) - 112], (t & 511) << 4);
  if (t < kTableStart) return quadratic(kThird[(t >> 5) - 2032], (t & 31) << 7);
  return kNearOne[t - kTableStart];
}

// A magnitude d·s_in in whole units of 2^-16, rounded down and saturated at 65535, from the input's step exactly: its
// 24 bits of mantissa and a shift. Near 1 the last units hold values at their upper ends, so a unit too many is an
// arcsine two units off; a step rounded to 15 bits is up to 2^-16 of itself off, a whole unit at the top of the codes.
class UnitsOf2To16 {
 public:
  explicit UnitsOf2To16(float step) {
    const float magnitude = std::abs(step);
    if (!std::isfinite(magnitude)) return;  // every magnitude from one step on is far above 1
    int exponent = 0;
    mantissa_ = static_cast<int64_t>(std::ldexp(std::frexp(magnitude, &exponent), 24));
    shift_ = exponent - 8;
  }

  uint32_t operator()(int64_t d) const {
    const int64_t product = d * mantissa_;  // below 2^40
    if (product == 0 || shift_ < -40) return 0;
    if (shift_ >= 16) return kLast;
    return static_cast<uint32_t>(std::min<int64_t>(shift_ < 0 ? product >> -shift_ : product << shift_, kLast));
  }

 private:
  static constexpr int64_t kLast = 65535;
  int64_t mantissa_ = 1;
  int shift_ = 16;
};

struct AsinRule {
  int32_t in_zero;
  UnitsOf2To16 magnitude;
  AngleCodes codes;

  AsinRule(const Tensor& out, const Tensor& in)
      : in_zero(static_cast<uint16_t>(in.interface().offset())),
        magnitude(in.interface().scale()),
        codes(out.interface().scale_recip(), static_cast<uint16_t>(out.interface().offset())) {}

  uint16_t operator()(uint16_t code) const {
    const bool negative = code < in_zero;
    const int64_t d = negative ? in_zero - code : code - in_zero;
    // Every magnitude of 1 or more is 1.
    return codes(arcsine(magnitude(d)), negative);
  }
};

GraphStatus asin_codes(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_elements(out, std::tie(in), AsinRule(out, in), slice);
}

GraphStatus asin_reals(Tensor& out, const Tensor& in, OsS slice) {
  KIVRA_DEBUG("asin", 35, "ElementWiseAsin reference execute... dims=%s\n", dims_text(in).c_str());
  KIVRA_DEBUG("asin", 36, "ins=%p out=%p\n", address_of(in), address_of(out));
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_reals(
      out, std::tie(in), [](float value) { return std::asin(value); }, slice);
}

constexpr uint32_t kFlags = op_flags::kVector | 0x40 | 0x2;

constexpr OpVariant kVariants[] = {
    {op<asin_reals>, {"Asin@t*2"}, kFlags},
    {op<asin_codes>, {"Asin_16@{f,F,c,C}H*2"}, kFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
