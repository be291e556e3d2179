#include "kernels/rank_scan.h"

#include <algorithm>
#include <limits>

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

// The largest exact rank of elements [first, end).
template <RankedBits kForm>
uint32_t exact_top(const uint16_t* elements, size_t first, size_t end) {
  const simd::Tag<uint16_t> d;
  const size_t lanes = simd::Lanes(d);
  auto tops = simd::Zero(d);
  size_t i = first;
  for (; i + lanes <= end; i += lanes) tops = simd::Max(tops, ranks_of<kForm>(simd::LoadU(d, elements + i)));
  uint32_t top = simd::GetLane(simd::MaxOfLanes(d, tops));
  for (; i < end; ++i) top = std::max(top, rank_of_bits(elements[i], kForm));
  return top;
}

// The extreme stored bits of elements [first, end): the largest code, the smallest one, the largest bits read as
// signed (a float16 of the highest value, if any is positive), or the largest unsigned (the most negative float16, if
// any is negative).
template <RankedBits kForm>
uint16_t extreme_bits(const uint16_t* elements, size_t first, size_t end) {
  const simd::Tag<uint16_t> d;
  const simd::Tag<int16_t> di;
  const size_t lanes = simd::Lanes(d);
  size_t i = first;
  if constexpr (kForm == RankedBits::kHalves) {
    auto tops = simd::Set(di, std::numeric_limits<int16_t>::min());
    for (; i + lanes <= end; i += lanes) tops = simd::Max(tops, simd::BitCast(di, simd::LoadU(d, elements + i)));
    auto top = static_cast<int16_t>(simd::GetLane(simd::MaxOfLanes(di, tops)));
    for (; i < end; ++i) top = std::max(top, static_cast<int16_t>(elements[i]));
    return static_cast<uint16_t>(top);
  } else if constexpr (kForm == RankedBits::kCodesSmallest) {
    auto lows = simd::Set(d, 0xFFFF);
    for (; i + lanes <= end; i += lanes) lows = simd::Min(lows, simd::LoadU(d, elements + i));
    uint16_t low = simd::GetLane(simd::MinOfLanes(d, lows));
    for (; i < end; ++i) low = std::min(low, elements[i]);
    return low;
  } else {
    auto tops = simd::Zero(d);
    for (; i + lanes <= end; i += lanes) tops = simd::Max(tops, simd::LoadU(d, elements + i));
    uint16_t top = simd::GetLane(simd::MaxOfLanes(d, tops));
    for (; i < end; ++i) top = std::max(top, elements[i]);
    return top;
  }
}

// The bounds of one block from its extreme bits, where those tell the best rank; else from every rank.
template <RankedBits kForm>
BlockBounds bounds_of(const uint16_t* elements, size_t first, size_t end) {
  const uint16_t extreme = extreme_bits<kForm>(elements, first, end);
  uint32_t top = 0;
  if constexpr (kForm == RankedBits::kCodes) {
    top = extreme;
  } else if constexpr (kForm == RankedBits::kCodesSmallest) {
    top = static_cast<uint16_t>(~extreme);
  } else {
    // A positive value for the largest (a negative one for the smallest) is what the block's best is, unless it
    // is a NaN, which ranks lowest: then the block's best number is not known.
    const bool signed_best = kForm == RankedBits::kHalves ? extreme < 0x8000 : extreme >= 0x8000;
    if (signed_best && (extreme & 0x7FFF) > 0x7C00) return {0, 0xFFFF};
    top = signed_best ? rank_of_bits(extreme, kForm) : exact_top<kForm>(elements, first, end);
  }
  return {static_cast<uint16_t>(top), static_cast<uint16_t>(top)};
}

template <RankedBits kForm>
void block_maxima(const uint16_t* elements, size_t count, size_t block, BlockBounds* bounds) {
  for (size_t first = 0; first < count; first += block)
    *bounds++ = bounds_of<kForm>(elements, first, std::min(count, first + block));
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
