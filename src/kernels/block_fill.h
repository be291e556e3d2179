// Two fills that serve the graph runtime: runs of block-table entries, and the edge columns of blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kivra {

// Makes each entry its predecessor plus `step` bytes, starting from `previous`. Returns the last entry.
void* blocktable_run_fill_asm(void** entries, size_t count, void* previous, ptrdiff_t step);

// One half of a block's 256-byte row.
using HalfRow = std::array<uint8_t, 128>;

// In every row of every block, stores `fill` over the half row at `masked_offset`, but only in the bytes j where
// selector[j] has a bit in common with byte j mod 4 of `mask`. Unless `full_offset` is 0, all of the half row there
// is filled too.
void blockzap_normal_inplace_LR(void* const* blocks, size_t count, uint32_t mask, size_t masked_offset,
                                size_t full_offset, const HalfRow& selector, const HalfRow& fill);

}  // namespace kivra
