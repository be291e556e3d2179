// Rows of quantized activations times weights packed for the vector unit, into raw integer accumulators.
//
// The packed layout: chunks of 32 output columns, each a run of 128-byte groups, one for every four depth positions.
// Byte ((chunk * groups + g) * 32 + j) * 4 + t is the weight of column 32 * chunk + j at depth 4 * g + t. A column
// term `ws` (the bias and the activation offset's share, prepared by the graph) starts each sum.
//
// Sums are exact. The 32-bit forms wrap modulo 2^32 as the DSP's lanes do; the 64-bit form cannot overflow for any
// depth that fits memory, and is stored as a low-word vector and a high-word vector of 32 lanes per chunk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra {

inline constexpr size_t kMatmulChunk = 32;        // output columns of one chunk
inline constexpr size_t kMatmulGroupBytes = 128;  // four depth positions of a chunk

// Rows of activations that lie `a_stride` elements apart, and accumulators `out_stride` words apart.
struct MatmulRows {
  size_t count;
  size_t a_stride;
  size_t out_stride;
};

// out[n] = ws[n] + sum over 4 * groups positions of a[k] * w[k][n], signed weights. The activations must hold all
// 4 * groups positions.
void matmul_qu8xqi8_32(int32_t* out, const uint8_t* a, const int8_t* w, const int32_t* ws, size_t chunks,
                       size_t full_blocks, size_t remaining_groups);
void matmul_qu8xqi8_32_rows(int32_t* out, const uint8_t* a, const int8_t* w, const int32_t* ws, size_t chunks,
                            size_t groups, MatmulRows rows);

// out[n] = ws[n] + K * a_zero * w_zero + sum over K positions of a[k] * (w[k][n] - w_zero), unsigned weights. A
// chunk has ceil(K / 4) groups; the positions of a partial last group past K count as zero.
void matmul_qu8xqu8_32(int32_t* out, const uint8_t* a, const uint8_t* w, const int32_t* ws, int32_t w_zero,
                       int32_t a_zero, size_t depth, size_t chunks);

// The same, storing only the first `columns` sums of the row.
void matmul_qu8xqu8_32_columns(int32_t* out, const uint8_t* a, const uint8_t* w, const int32_t* ws, int32_t w_zero,
                               int32_t a_zero, size_t depth, size_t chunks, size_t columns);

// The same for rows that share the weights, each storing its first `columns` sums.
void matmul_qu8xqu8_32_rows(int32_t* out, const uint8_t* a, const uint8_t* w, const int32_t* ws, int32_t w_zero,
                            int32_t a_zero, size_t depth, size_t chunks, size_t columns, MatmulRows rows);

// The same sum for 16-bit activations in 64 bits. `ws` and `out` are in the split form, 64 words a chunk.
void matmul_qu16xqu8_64(int32_t* out, const uint16_t* a, const uint8_t* w, const int32_t* ws, size_t chunks,
                        size_t depth, int32_t w_zero, int32_t a_zero);

// Accumulators into codes: each shifted left by `shift` with saturation, times
// multiplier / 2^31 rounded a half upwards and saturated, plus `offset` with saturation, then limited to [low, high].
template <typename Code>
void rescale_accumulators(Code* out, const int32_t* in, size_t count, int shift, int32_t multiplier, int32_t offset,
                          int32_t low, int32_t high);

// The split form: 32 low words, then 32 high words, for each chunk.
inline int64_t split_word_at(const int32_t* chunk, size_t j) {
  const uint64_t low = static_cast<uint32_t>(chunk[j]);
  return static_cast<int64_t>(static_cast<uint64_t>(chunk[kMatmulChunk + j]) << 32 | low);
}
inline void set_split_word(int32_t* chunk, size_t j, int64_t value) {
  chunk[j] = static_cast<int32_t>(static_cast<uint32_t>(value));
  chunk[kMatmulChunk + j] = static_cast<int32_t>(static_cast<uint64_t>(value) >> 32);
}

}  // namespace kivra
