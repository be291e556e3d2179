/*
 * Selects between two byte arrays by a condition, and compares two byte arrays. Both work in large
 * blocks with few branches, then finish the remainder by other means. Neither needs aligned
 * pointers, since vectors are loaded and stored unaligned.
 */
#include "kernels/byte_streams.h"

#include <cstring>

#include "kernels/simd.h"

namespace kivra {
namespace {

constexpr size_t kLine = 64;
constexpr size_t kStep = simd::kLanes<uint8_t>;
constexpr size_t kVectorsPerLine = kLine / kStep;
// A line must split into whole vectors: two of 32 bytes, say, or four of 16.
static_assert(kLine % kStep == 0);

HWY_INLINE void copy_line(uint8_t* out, const uint8_t* from) {
  const simd::Tag<uint8_t> d;
  for (size_t v = 0; v < kVectorsPerLine; ++v) simd::StoreU(simd::LoadU(d, from + v * kStep), d, out + v * kStep);
}

}  // namespace

void choose_bytes(size_t count, uint8_t* out, const uint8_t* condition, const uint8_t* x, const uint8_t* y) {
  const simd::Tag<uint8_t> d;
  const auto zero = simd::Zero(d);
  size_t i = 0;
  for (; i + kLine <= count; i += kLine) {
    // The masks of a whole line are taken before its first store, so writing over the condition
    // cannot change a choice still to be made.
    simd::MFromD<decltype(d)> takes_x[kVectorsPerLine];
    for (size_t v = 0; v < kVectorsPerLine; ++v) takes_x[v] = simd::Ne(simd::LoadU(d, condition + i + v * kStep), zero);
    auto all = takes_x[0], any = takes_x[0];
    for (size_t v = 1; v < kVectorsPerLine; ++v) {
      all = simd::And(all, takes_x[v]);
      any = simd::Or(any, takes_x[v]);
    }
    if (simd::AllTrue(d, all)) {
      copy_line(out + i, x + i);
    } else if (simd::AllFalse(d, any)) {
      copy_line(out + i, y + i);
    } else {
      for (size_t v = 0; v < kVectorsPerLine; ++v) {
        const size_t at = i + v * kStep;
        simd::StoreU(simd::IfThenElse(takes_x[v], simd::LoadU(d, x + at), simd::LoadU(d, y + at)), d, out + at);
      }
    }
  }
  // Handles the last 0 to 63 bytes: a count of 150 leaves 22. The zero takes its type from the
  // test vector, whatever that is.
  const auto choose = [](auto test, auto first, auto second) {
    return simd::IfThenElse(test != simd::Zero(simd::DFromV<decltype(test)>()), first, second);
  };
  simd::transform<uint8_t>(count - i, choose, out + i, condition + i, x + i, y + i);
}

bool same_bytes(const uint8_t* a, const uint8_t* b, size_t count) {
  const simd::Tag<uint8_t> d;
  // Differences are gathered over a stretch and tested once at its end.
  constexpr size_t kStretch = 4096;
  constexpr size_t kGroup = 4 * kStep;
  static_assert(kStretch % kGroup == 0);
  size_t i = 0;
  for (; i + kStretch <= count; i += kStretch) {
    // A bit set by any differing pair stays set through the Or, so one test at the end of the
    // stretch misses nothing.
    auto differences = simd::Zero(d);
    for (size_t at = i; at < i + kStretch; at += kGroup) {
      for (size_t v = 0; v < 4; ++v) {
        const size_t offset = at + v * kStep;
        differences = simd::Or(differences, simd::Xor(simd::LoadU(d, a + offset), simd::LoadU(d, b + offset)));
      }
    }
    if (!simd::AllTrue(d, simd::Eq(differences, simd::Zero(d)))) return false;
  }
  // For 10000 bytes, two stretches cover 8192 and memcmp takes 1808. With nothing left it is not
  // called, so null pointers with a count of 0 never reach it.
  return i == count || std::memcmp(a + i, b + i, count - i) == 0;
}

}  // namespace kivra
