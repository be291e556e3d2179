// Passes over long arrays of bytes, which go at the speed of memory and so read no more than their answers need.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra {

// out[i] = condition[i] != 0 ? x[i] : y[i]. Where the condition is nonzero throughout a 64-byte line, or zero
// throughout, that line of y, or of x, is never loaded: conditions that come in runs, as masks mostly do, cost three
// streams instead of four. `out` may be any one of the inputs.
void choose_bytes(size_t count, uint8_t* out, const uint8_t* condition, const uint8_t* x, const uint8_t* y);

// Whether a[0 .. count) and b[0 .. count) hold the same bytes. Equal arrays are read once, with no branch on each
// vector; unequal ones stop within a few kilobytes of their first difference.
bool same_bytes(const uint8_t* a, const uint8_t* b, size_t count);

}  // namespace kivra
