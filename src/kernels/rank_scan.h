#pragma once

#include <cstddef>
#include <cstdint>

// The scans beneath the top-k ops of 16-bit elements. An element's rank is its code (or the code's complement for the
// smallest), or for float16 bits a number that orders values, +0 and -0 alike and a NaN below every number: 0x8000 +
// magnitude for positive values, 0x8000 - magnitude for negative ones, 0 for a NaN, and 0x10000 less that for the
// smallest.

namespace kivra {

enum class RankedBits { kCodes, kCodesSmallest, kHalves, kHalvesSmallest };

// The rank of one element, as the scans compute it.
inline uint32_t rank_of_bits(uint16_t bits, RankedBits form) {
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

// A rank that at least n different elements of the run reach, or 0 where the run is too short to tell. It is the n-th
// largest of the best ranks of disjoint groups of positions (the lanes of a few vectors), so it costs one pass of
// vector maxima and leaves, on long rows, only about 1.5 n elements above it.
uint32_t rank_reached_by(const uint16_t* elements, size_t count, size_t n, RankedBits form);

// The positions in [from, count) whose elements rank at least `floor`, in order, into positions[0 ..]: at most
// `capacity` of them. Returns how many were found and sets *next to the position after the last one looked at (count
// when the scan reached the end).
size_t ranks_at_least(const uint16_t* elements, size_t from, size_t count, uint32_t floor, RankedBits form,
                      uint32_t* positions, size_t capacity, size_t* next);

// Keys rank << 16 | position, listed by increasing position, in order, largest first: sorted[p] = keys[i] where p is
// the number of keys larger than keys[i]. A counting sort on the ranks, one pass where they span fewer than 256
// values and two (by their low byte, then their high byte) where they span more, each taking the keys from the last
// position back, so that of equal ranks the later position comes first; on AVX-512, ranks that span fewer values than
// a vector has lanes are taken one at a time, their keys packed out of vectors. At most kMaxSortedKeys of them.
constexpr size_t kMaxSortedKeys = 256;
void sort_listed_keys(const uint32_t* keys, size_t count, uint32_t* sorted);

// The keys for sort_listed_keys of the elements at positions[0 .. count), each below 65536; at most kMaxSortedKeys.
void key_listed(const uint16_t* elements, const uint32_t* positions, size_t count, RankedBits form, uint32_t* keys);

}  // namespace kivra
