/*
 * Writes runs of evenly spaced block addresses, and overwrites chosen bytes in the rows of blocks.
 */
#include "kernels/block_fill.h"

#include <cstring>

namespace kivra {
namespace {

constexpr size_t kRowBytes = 2 * sizeof(HalfRow);
constexpr size_t kRowsPerBlock = 8;

}  // namespace

// The sum is done on integers, so a negative step works too. The returned address can start the
// next run; with a count of 0 it is `previous`.
void* blocktable_run_fill_asm(void** entries, size_t count, void* previous, ptrdiff_t step) {
  auto address = reinterpret_cast<uintptr_t>(previous);
  for (size_t i = 0; i < count; ++i) entries[i] = reinterpret_cast<void*>(address += step);
  return reinterpret_cast<void*>(address);
}

void blockzap_normal_inplace_LR(void* const* blocks, size_t count, uint32_t mask, size_t masked_offset,
                                size_t full_offset, const HalfRow& selector, const HalfRow& fill) {
  // The choice of bytes is the same for every row, so it is worked out once. Byte j = 5, for
  // example, tests selector[5] against bits 8 to 15 of `mask`.
  HalfRow kept_bits, set_bits;
  for (size_t j = 0; j < fill.size(); ++j) {
    const bool selected = (selector[j] & (mask >> 8 * (j % 4))) != 0;
    kept_bits[j] = selected ? 0 : 0xFF;
    set_bits[j] = selected ? fill[j] : 0;
  }
  for (size_t block = 0; block < count; ++block) {
    for (size_t r = 0; r < kRowsPerBlock; ++r) {
      uint8_t* row = static_cast<uint8_t*>(blocks[block]) + r * kRowBytes;
      uint8_t* masked = row + masked_offset;
      for (size_t j = 0; j < fill.size(); ++j) masked[j] = (masked[j] & kept_bits[j]) | set_bits[j];
      // Runs after the masked store, so it wins where the two overlap.
      if (full_offset != 0) std::memcpy(row + full_offset, fill.data(), fill.size());
    }
  }
}

}  // namespace kivra
