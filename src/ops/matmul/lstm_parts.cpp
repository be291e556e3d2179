/*
 * Reads the parameter record of a quantized LSTM step and supplies scalar pieces of its
 * arithmetic. One segmented cubic serves both number formats: the integer gate activation calls it
 * directly, and the half-precision tanh, on which the sigmoid is built, calls it for larger
 * inputs. The step's intermediate arrays are carved out of a single scratch tensor.
 */
#include "ops/matmul/lstm_parts.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "kernels/arithmetic.h"
#include "kernels/elementwise/gated_activations.h"
#include "kernels/fixed_point.h"
#include "platform/log.h"

namespace kivra {

std::optional<LstmParameters> LstmParameters::of(const Tensor& record, size_t words) {
  const size_t stored = record.total_storage_bytes() / 4;
  if (stored < words || !record.layout().is_contiguous()) return std::nullopt;
  return LstmParameters({static_cast<const uint32_t*>(record.raw_data()), stored});
}

float LstmParameters::real(size_t i) const { return std::bit_cast<float>(word(i)); }

// A limit within 1e-6 of zero counts as switched off, and so does NaN, which fails the comparison.
bool LstmParameters::clips(size_t i) const { return std::fabs(real(i)) > 1e-6f; }

int16_t lstm_cubic(uint16_t v) { return segment_cubic(kSwishTable, v); }

namespace {

constexpr uint16_t kSignBit = 0x8000;
constexpr uint16_t kFive = 0x4500;              // 5.0
constexpr uint16_t kBelowQuarter = 0x33FF;      // the largest value under 0.25
constexpr uint16_t kCubicCoefficient = 0xB533;  // -0.324951171875

// p / 32768 with p rounded half up to the 11 significant bits that a half-precision value holds.
float q15_as_half(int16_t p) {
  int32_t value = p;
  const int bits = std::bit_width(static_cast<uint32_t>(std::abs(value)));
  // 5001 has 13 bits, so it is rounded to a multiple of 4 and gives 5000. Ties go up for either
  // sign: 5002 becomes 5004, but -5002 becomes -5000.
  if (bits > 11) {
    const int shift = bits - 11;
    value = ((value + (1 << (shift - 1))) >> shift) << shift;
  }
  return static_cast<float>(value) / 32768.0f;
}

// tanh in half precision: an odd cubic below 0.25, the segmented cubic from there up to 5.
}  // namespace

Float16 lstm_half_tanh(Float16 y) {
  const uint16_t sign = y.bits() & kSignBit;
  // Without the sign, half-precision bits sort as their values do, so an integer minimum limits
  // the magnitude to 5. Infinity and NaN end there too.
  const uint16_t a = std::min<uint16_t>(y.bits() & ~kSignBit, kFive);
  float r;
  if (a <= kBelowQuarter) {
    const double x = Float16::from_bits(a), c = Float16::from_bits(kCubicCoefficient);
    r = static_cast<float>(x + c * x * x * x);
  } else {
    // The exponent field is 13 to 17 here, so the shift below cannot be negative. For 1.0 the
    // significand is 1024 and the field 15, which gives m = 4096.
    const uint32_t significand = (a & 0x3FF) | 0x400, exponent = a >> 10;
    const uint32_t m = significand << (exponent - 13);  // a * 4096, exactly
    // The limit of 5 keeps this from wrapping: there m is 20480 and lack is 4095.
    const uint32_t lack = 65535 - 3 * m;
    r = q15_as_half(lstm_cubic(static_cast<uint16_t>(lack * lack >> 16)));
  }
  return Float16::from_bits(Float16(r).bits() | sign);
}

Float16 lstm_half_sigmoid(Float16 x) {
  const float t = lstm_half_tanh(Float16(static_cast<float>(x) * 0.5f));
  return Float16(std::min((t + 1.0f) * 0.5f, 1.0f));
}

uint16_t GateActivation::operator()(uint16_t x) const {
  const bool negative = x < midpoint;
  const uint64_t distance = negative ? midpoint - x : x - midpoint;
  const uint32_t scaled = static_cast<uint32_t>(std::min<uint64_t>(shift_right(distance * multiplier, shift), 65535));
  const uint32_t lack = 65535 - scaled;
  int16_t p = lstm_cubic(static_cast<uint16_t>(lack * lack >> 16));
  // The complement mirrors the curve so that both sides add up to 65535: p = 10000 gives 42768
  // above the midpoint and 22767 below.
  if (negative) p = static_cast<int16_t>(~p);
  const auto result = static_cast<uint16_t>(p + 32768);
  return form != 0 ? static_cast<uint16_t>(result & ~1u) : result;
}

OutputStateFormation OutputStateFormation::of(const LstmParameters& p) {
  return {p.halfword(104),
          p.halfword(105),
          p.signed_word(51),
          p.signed_word(53),
          p.signed_word(54),
          static_cast<int16_t>(p.low_half(64)),
          static_cast<int16_t>(p.low_half(63)),
          p.word(65)};
}

// With 64 cells, 2 rows and 32 outputs a plane is 128: the gates start at byte 512, the projection
// at 1536, the cell at 1792 and the output at 2048, of 2304 required. The pointers lead into the
// scratch tensor and own nothing.
std::optional<LstmScratch> LstmScratch::of(Tensor& scratch, size_t cells, size_t rows, size_t outputs) {
  const size_t plane = cells * rows;
  if (!scratch.layout().is_contiguous() || scratch.total_storage_bytes() < 16 * plane + 4 * rows * outputs) {
    return std::nullopt;
  }
  std::byte* const base = static_cast<std::byte*>(scratch.raw_data());
  const auto at = [&](size_t offset) { return base + offset; };
  LstmScratch s;
  s.products = reinterpret_cast<int32_t*>(at(0));
  for (size_t g = 0; g < 4; ++g) s.gates[g] = reinterpret_cast<uint16_t*>(at((4 + 2 * g) * plane));
  s.projection = reinterpret_cast<int32_t*>(at(12 * plane));
  s.cell = reinterpret_cast<uint16_t*>(at(12 * plane + 4 * rows * outputs));
  s.output = reinterpret_cast<uint8_t*>(at(14 * plane + 4 * rows * outputs));
  return s;
}

// Only logs, and the caller carries on: a width of 100 is reported with remainder 36.
void warn_unaligned(const char* source, int line, const char* what, size_t width) {
  if (width % 64 != 0)
    KIVRA_WARNING(source, line, "%s should be aligned 64, %s & 63 = %u\n", what, what,
                  static_cast<unsigned>(width % 64));
}

}  // namespace kivra
