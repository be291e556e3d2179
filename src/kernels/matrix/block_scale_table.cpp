/*
 * Splits each scale word into a scale without its offset field and a bias word, writing 32 scales
 * and then 32 biases for each block.
 */
#include "kernels/matrix/block_scale_table.h"

#include "kernels/arithmetic.h"
#include "kernels/matrix/weight_layout.h"

namespace kivra {

void conv_lpbq_create_scale_bias_gen7_sorvik(uint32_t* table, const uint32_t* scale_words, const int32_t* biases,
                                             int32_t offset_gain, size_t groups, size_t blocks) {
  using matrix::kGroupColumns;
  constexpr uint32_t kOffsetField = 0x3FF << 15;
  for (size_t entry = 0; entry < groups * blocks; ++entry, table += 2 * kGroupColumns, scale_words += kGroupColumns) {
    const int32_t* const group_biases = biases + entry / blocks * kGroupColumns;
    for (size_t c = 0; c < kGroupColumns; ++c) {
      // The shifts sign-extend the ten-bit field, so 0x3FF becomes -1.
      const int32_t offset = wrapping_mul(static_cast<int32_t>(scale_words[c] << 7) >> 22, offset_gain);
      table[c] = scale_words[c] & ~kOffsetField;
      // With offset -160, a bias of 1000 gives 840 >> 4 = 52 in the first block, and later blocks
      // get -10240 >> 10 = -10.
      table[kGroupColumns + c] =
          entry % blocks == 0 ? wrapping_add(group_biases[c], offset) >> 4 : wrapping_mul(offset, 64) >> 10;
    }
  }
}

}  // namespace kivra
