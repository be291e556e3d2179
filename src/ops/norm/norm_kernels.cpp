/*
 * Rescales 16-bit blocks by channel, sums codes and their squares over the depth at each position,
 * and normalizes positions by their own mean and reciprocal deviation. The entries keep no state
 * and do not call each other; they share the block layout, and both writers of codes round through
 * code16_half_up. The sums, means and reciprocal deviations use the same index, 4 * row + column
 * within a block column, so values derived word for word from the sums fit the normalize pass.
 */
#include "ops/norm/norm_kernels.h"

#include <algorithm>

#include "kernels/extended_float.h"

namespace kivra {
namespace {

constexpr size_t kBlockRowWords = 128;  // 16-bit elements in one row of a block
constexpr uint32_t kChannels = 32;
constexpr uint32_t kColumns = 4;

// Rounds up, so a partly filled block counts: 33 channels by 32 give 2 blocks, and 0 gives 0.
uint32_t divide_up(uint32_t value, uint32_t divisor) { return (value + divisor - 1) / divisor; }

}  // namespace

void instancenorm_apply_h_crouton(const crouton_desc& out, const crouton_desc& in, const float* scale,
                                  const float* bias) {
  const uint32_t block_rows = divide_up(out.height, 8), block_columns = divide_up(out.width, kColumns);
  for (uint32_t k = 0; k < out.depth_blocks; ++k) {
    const float* block_scale = scale + k * kChannels;
    const float* block_bias = bias + k * kChannels;
    for (uint32_t row = 0; row < block_rows; ++row) {
      // The last block row may be partial: a height of 12 gives 8 rows, then 4, and the rows below
      // them are not written.
      const uint32_t rows = std::max(std::min(out.height - row * 8, 8u), 1u);
      for (uint32_t column = 0; column < block_columns; ++column) {
        uint16_t* target = out.block<uint16_t>(row, column, k);
        const uint16_t* source = in.block<const uint16_t>(row, column, k);
        for (size_t i = 0; i < rows * kBlockRowWords; ++i) {
          // A row is two runs of 64 elements, one for each pair of columns, with the pair's two
          // values adjacent: element 67 is channel 1 of column 3.
          const size_t channel = i % 64 / 2;
          target[i] = code16_half_up(static_cast<float>(source[i]) * block_scale[channel] + block_bias[channel]);
        }
      }
    }
  }
}

void layernorm2d_reshaped_moments_h_crouton(uint32_t* sums, uint32_t* squares_low, uint32_t* squares_high,
                                            const crouton_desc& in) {
  const uint32_t rows = std::min(in.height, 8u), block_columns = divide_up(in.width, kColumns);
  for (uint32_t j = 0; j < block_columns; ++j) {
    for (uint32_t r = 0; r < 8; ++r) {
      for (uint32_t c = 0; c < kColumns; ++c) {
        // 32 bits hold this sum up to a depth of 65537, since 65537 * 65535 is 2^32 - 1; the
        // squares need 64 bits far sooner.
        uint32_t sum = 0;
        uint64_t squares = 0;
        if (r < rows) {
          for (uint32_t d = 0; d < in.depth; ++d) {
            const uint16_t* block = in.block<const uint16_t>(0, j, d / kChannels);
            const uint32_t x = block[r * kBlockRowWords + block16_lane(c, d % kChannels)];
            sum += x;
            squares += uint64_t{x} * x;
          }
        }
        const size_t word = 32 * j + 4 * r + c;
        sums[word] = sum;
        squares_low[word] = static_cast<uint32_t>(squares);
        squares_high[word] = static_cast<uint32_t>(squares >> 32);
      }
    }
  }
}

void layernorm2d_normalize_h_crouton(void* const* out_entry, const void* const* in_entry, const float* means,
                                     const float* rstd, const uint32_t* gamma, const uint32_t* beta,
                                     const uint8_t* /*broadcast_table*/, uint32_t depth, uint32_t vectors,
                                     uint32_t step) {
  const uint32_t depth_blocks = divide_up(depth, kChannels);
  // Vector v is half a row: v = 5 is columns 2 and 3 of row 2. A step of 0 counts as 1, or the
  // loop would not end.
  for (uint32_t v = 0; v < vectors; v += std::max(step, 1u)) {
    const uint32_t row = v / 2, first_column = 2 * (v % 2);
    for (uint32_t k = 0; k < depth_blocks; ++k) {
      auto* target = static_cast<uint16_t*>(out_entry[k]);
      const auto* source = static_cast<const uint16_t*>(in_entry[k]);
      for (uint32_t c = first_column; c < first_column + 2; ++c) {
        const size_t p = 4 * row + c;
        // Runs over whole blocks, so a depth of 40 reads 64 words each of gamma and beta.
        for (uint32_t d = 0; d < kChannels; ++d) {
          const size_t lane = row * kBlockRowWords + block16_lane(c, d);
          const size_t channel = k * kChannels + d;
          const float s = rstd[p] * from_extended_float(gamma[channel]);
          const float t = (static_cast<float>(source[lane]) - means[p]) * s + from_extended_float(beta[channel]);
          target[lane] = code16_half_up(t);
        }
      }
    }
  }
}

}  // namespace kivra
