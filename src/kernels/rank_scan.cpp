#include "kernels/rank_scan.h"

#include <algorithm>

#include "kernels/simd.h"

namespace kivra {
namespace {

template <RankedBits kForm, typename V>
HWY_INLINE V ranks_of(V bits) {
  const simd::DFromV<V> d;
  if constexpr (kForm == RankedBits::kCodes) {
    return bits;
  } else if constexpr (kForm == RankedBits::kCodesSmallest) {
    return simd::Not(bits);
  } else {
    const V magnitude = simd::And(bits, simd::Set(d, 0x7FFF));
    const V negative = simd::Sub(simd::Zero(d), simd::ShiftRight<15>(bits));  // all ones for a negative value
    const V largest = simd::Add(simd::Set(d, 0x8000), simd::Sub(simd::Xor(magnitude, negative), negative));
    const V ranked = simd::IfThenZeroElse(simd::Gt(magnitude, simd::Set(d, 0x7C00)), largest);
    return kForm == RankedBits::kHalves ? ranked : simd::Sub(simd::Zero(d), ranked);
  }
}

template <RankedBits kForm>
size_t first_at_least(const uint16_t* elements, size_t from, size_t count, uint16_t floor) {
  const simd::Tag<uint16_t> d;
  const size_t lanes = simd::Lanes(d);
  const auto lowest = simd::Set(d, floor);
  size_t i = from;
  for (; i + lanes <= count; i += lanes) {
    const auto ranks = ranks_of<kForm>(simd::LoadU(d, elements + i));
    const intptr_t hit = simd::FindFirstTrue(d, simd::Eq(simd::Max(ranks, lowest), ranks));
    if (hit >= 0) return i + static_cast<size_t>(hit);
  }
  for (; i < count; ++i) {
    if (rank_of_bits(elements[i], kForm) >= floor) return i;
  }
  return count;
}

// A cheaper order for float16 bits, within one of the true rank: the bits with the sign turned into an offset, so
// that -0 lies just below +0, and a NaN beyond the infinity of its sign.
template <RankedBits kForm, typename V>
HWY_INLINE V near_ranks_of(V bits) {
  if constexpr (kForm == RankedBits::kCodes || kForm == RankedBits::kCodesSmallest) {
    return ranks_of<kForm>(bits);
  } else {
    const simd::DFromV<V> d;
    const simd::RebindToSigned<decltype(d)> di;
    const V sign = simd::BitCast(d, simd::ShiftRight<15>(simd::BitCast(di, bits)));
    const V ordered = simd::Xor(bits, simd::Or(sign, simd::Set(d, 0x8000)));
    return kForm == RankedBits::kHalves ? ordered : simd::Not(ordered);
  }
}

template <RankedBits kForm>
void block_maxima(const uint16_t* elements, size_t count, size_t block, BlockBounds* bounds) {
  const simd::Tag<uint16_t> d;
  const size_t lanes = simd::Lanes(d);
  constexpr bool kHalves = kForm == RankedBits::kHalves || kForm == RankedBits::kHalvesSmallest;
  for (size_t first = 0; first < count; first += block, ++bounds) {
    const size_t end = std::min(count, first + block);
    uint32_t top = 0;
    size_t i = first;
    if (end - first >= lanes) {
      auto tops = simd::Zero(d);
      for (; i + lanes <= end; i += lanes) tops = simd::Max(tops, near_ranks_of<kForm>(simd::LoadU(d, elements + i)));
      top = simd::GetLane(simd::MaxOfLanes(d, tops));
    }
    if constexpr (kHalves) {
      // Beyond either infinity lies a NaN, which ranks lowest: the block's best number is then not known.
      for (; i < end; ++i) top = std::max<uint32_t>(top, rank_of_bits(elements[i], kForm));
      if (top > 0xFC00) {
        *bounds = {0, 0xFFFF};
      } else {
        *bounds = {static_cast<uint16_t>(top), static_cast<uint16_t>(top + 1)};
      }
    } else {
      for (; i < end; ++i) top = std::max<uint32_t>(top, rank_of_bits(elements[i], kForm));
      *bounds = {static_cast<uint16_t>(top), static_cast<uint16_t>(top)};
    }
  }
}

}  // namespace

uint32_t rank_of_bits(uint16_t bits, RankedBits form) {
  switch (form) {
    case RankedBits::kCodes:
      return bits;
    case RankedBits::kCodesSmallest:
      return static_cast<uint16_t>(~bits);
    case RankedBits::kHalves:
    case RankedBits::kHalvesSmallest:
      break;
  }
  const uint32_t magnitude = bits & 0x7FFFu;
  if (magnitude > 0x7C00u) return 0;
  const uint32_t largest = (bits & 0x8000u) != 0 ? 0x8000u - magnitude : 0x8000u + magnitude;
  return form == RankedBits::kHalves ? largest : 0x10000u - largest;
}

size_t first_rank_at_least(const uint16_t* elements, size_t from, size_t count, uint32_t floor, RankedBits form) {
  if (floor > 0xFFFF) return count;
  const auto at_least = static_cast<uint16_t>(floor);
  switch (form) {
    case RankedBits::kCodes:
      return first_at_least<RankedBits::kCodes>(elements, from, count, at_least);
    case RankedBits::kCodesSmallest:
      return first_at_least<RankedBits::kCodesSmallest>(elements, from, count, at_least);
    case RankedBits::kHalves:
      return first_at_least<RankedBits::kHalves>(elements, from, count, at_least);
    case RankedBits::kHalvesSmallest:
      break;
  }
  return first_at_least<RankedBits::kHalvesSmallest>(elements, from, count, at_least);
}

}  // namespace kivra

namespace kivra {

void block_bounds(const uint16_t* elements, size_t count, size_t block, RankedBits form, BlockBounds* bounds) {
  switch (form) {
    case RankedBits::kCodes:
      return block_maxima<RankedBits::kCodes>(elements, count, block, bounds);
    case RankedBits::kCodesSmallest:
      return block_maxima<RankedBits::kCodesSmallest>(elements, count, block, bounds);
    case RankedBits::kHalves:
      return block_maxima<RankedBits::kHalves>(elements, count, block, bounds);
    case RankedBits::kHalvesSmallest:
      break;
  }
  block_maxima<RankedBits::kHalvesSmallest>(elements, count, block, bounds);
}

}  // namespace kivra
