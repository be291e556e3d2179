#pragma once

#include <cstddef>
#include <cstdint>

// The scan beneath the top-k ops of 16-bit elements: where the next element lies that could still enter a list of the
// best. An element's rank is its code (or the code's complement for the smallest), or for float16 bits a number that
// orders values, +0 and -0 alike and a NaN below every number: 0x8000 + magnitude for positive values, 0x8000 -
// magnitude for negative ones, 0 for a NaN, and 0x10000 less that for the smallest.

namespace kivra {

enum class RankedBits { kCodes, kCodesSmallest, kHalves, kHalvesSmallest };

// The rank of one element, as the scan computes it.
uint32_t rank_of_bits(uint16_t bits, RankedBits form);

// The first position in [from, count) whose element has a rank of at least `floor`, or count if none has.
size_t first_rank_at_least(const uint16_t* elements, size_t from, size_t count, uint32_t floor, RankedBits form);

// What a run of elements holds: `reached`, a rank that some element of the run has at least (0 if that is not known),
// and `bound`, a rank that none exceeds.
struct BlockBounds {
  uint16_t reached;
  uint16_t bound;
};

// The bounds of each run of `block` elements, the last run perhaps shorter, into bounds[0 ..].
void block_bounds(const uint16_t* elements, size_t count, size_t block, RankedBits form, BlockBounds* bounds);

}  // namespace kivra
