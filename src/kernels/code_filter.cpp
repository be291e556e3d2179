#include "kernels/code_filter.h"

#include <bit>

#include "kernels/simd.h"

namespace kivra {
namespace {

// Few codes pass, so whole vectors are compared and only those with a passing lane are looked at lane by lane.
template <typename Code>
size_t pack_at_least(const Code* row, size_t count, Code floor, uint32_t* out) {
  constexpr uint32_t kShift = 8 * sizeof(Code);
  const simd::Tag<Code> d;
  constexpr size_t kStep = simd::kLanes<Code>;
  static_assert(kStep <= 64);
  const auto lowest = simd::Set(d, floor);
  size_t kept = 0;
  size_t column = 0;
  for (; column + kStep <= count; column += kStep) {
    const auto codes = simd::LoadU(d, row + column);
    const auto passing = simd::Eq(simd::Max(codes, lowest), codes);
    if (simd::AllFalse(d, passing)) continue;
    uint8_t bytes[8] = {};
    simd::StoreMaskBits(d, passing, bytes);
    uint64_t bits;
    std::memcpy(&bits, bytes, sizeof bits);
    while (bits != 0) {
      const size_t lane = static_cast<size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      out[kept++] = static_cast<uint32_t>(column + lane) << kShift | row[column + lane];
    }
  }
  for (; column < count; ++column) {
    if (row[column] >= floor) out[kept++] = static_cast<uint32_t>(column) << kShift | row[column];
  }
  return kept;
}

}  // namespace

size_t pack_codes_at_least(const uint8_t* row, size_t count, uint8_t floor, uint32_t* out) {
  return pack_at_least(row, count, floor, out);
}

size_t pack_codes_at_least(const uint16_t* row, size_t count, uint16_t floor, uint32_t* out) {
  return pack_at_least(row, count, floor, out);
}

}  // namespace kivra
