#pragma once

#include <cstddef>
#include <cstdint>

// The compaction beneath the score filters: of a row of 8- or 16-bit codes, the ones that reach a floor, each packed
// with its position into one word, (position << 8 or 16) | code, in ascending position order.

namespace kivra {

// Writes the packed words of the codes of row[0 .. count) that are at least `floor` into out[0 ..], and answers how
// many it wrote. `out` must have room for `count` words; the words after the last one written are left alone.
size_t pack_codes_at_least(const uint8_t* row, size_t count, uint8_t floor, uint32_t* out);
size_t pack_codes_at_least(const uint16_t* row, size_t count, uint16_t floor, uint32_t* out);

}  // namespace kivra
