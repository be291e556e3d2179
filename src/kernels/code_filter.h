#pragma once

#include <cstddef>
#include <cstdint>

// The compaction beneath the score filters: of a row of 8- or 16-bit codes, the ones that reach a floor, each packed
// with its position into one word, (position << 8 or 16) | code, in ascending position order. And the searches beneath
// the fast suppression: which rows hold a code that reaches a floor, and where a row's largest code lies.

namespace kivra {

// Of `rows` rows of `count` codes, one after the other, writes the packed words of the codes of each that are at least
// `floor` into the row's own `count` words of `out`, and how many it wrote into counts[row]. The words after the last
// one written in each row are left alone.
void pack_rows_at_least(const uint8_t* codes, size_t rows, size_t count, uint8_t floor, uint32_t* out, int32_t* counts);
void pack_rows_at_least(const uint16_t* codes, size_t rows, size_t count, uint16_t floor, uint32_t* out,
                        int32_t* counts);

// Of `rows` rows of `row_length` codes, one after the other, the indices of those whose codes first .. first + count -
// 1 hold one that is at least `floor`, ascending, into out[0 ..]; answers how many. `out` must have room for `rows`.
size_t rows_with_code_at_least(const uint8_t* codes, size_t rows, size_t row_length, size_t first, size_t count,
                               uint8_t floor, uint32_t* out);
size_t rows_with_code_at_least(const uint16_t* codes, size_t rows, size_t row_length, size_t first, size_t count,
                               uint16_t floor, uint32_t* out);

// The first position of the largest of row[0 .. count), count > 0.
uint32_t first_largest_code(const uint8_t* row, size_t count);
uint32_t first_largest_code(const uint16_t* row, size_t count);

}  // namespace kivra
