#pragma once

#include <array>
#include <cstdint>

// Kernels of the detection, non-zero and top-k ops: center-size box decoding, byte score masks, a sort of 256 bytes
// and the two "keep the 32 best keys" accumulators. Every result is fixed by the inputs, whatever the CPU.

namespace kivra {

// One vector of the accumulators: 32 unsigned keys.
using KeyGroup = std::array<uint32_t, 32>;
// One vector of bytes.
using ByteGroup = std::array<uint8_t, 128>;

// Half of e^v by the integer steps of the box decoder: the fixed-point exponent of exp_from_bits, with the exponent of
// the result lowered by one. E(0) is 0.49998134.
float half_exp_from_bits(float v);

// Turns n center-size encodings (ty, tx, th, tw) against n anchors (ya, xa, ha, wa) into corner boxes
// (ymin, xmin, ymax, xmax). inv_scales holds 1 / y, 1 / x, 1 / h and 1 / w scale. Boxes are 16 packed bytes and need
// no alignment; exactly n boxes are written, none for n of at most 0.
void decode_center_size_boxes_sorvik(void* out, const void* encodings, const void* anchors, const float* inv_scales,
                                     int32_t n);

// For each of the 2 * npairs groups of 128 scores: copies the group to copy_dst + k * copy_stride and writes its
// 16-byte mask to mask_dst + k * mask_stride, bit j of byte b set when score 8 b + j is above the threshold.
void sorvik_make_masks_pipelined_b(const uint8_t* scores, uint8_t* copy_dst, uint8_t* mask_dst, int32_t copy_stride,
                                   int32_t mask_stride, int32_t npairs, uint8_t threshold);

// Sorts the 256 bytes of both groups: lo ends with the 128 smallest ascending, hi with the 128 largest ascending.
void sorvik_bitonic_sort_256_b(ByteGroup& lo, ByteGroup& hi);

// Keeps in list_a (and list_b) the 32 smallest keys of all the groups passed for it since the last reset, ascending.
// Bit 0 of continue_flag clear starts a new accumulation (every entry 0xFFFFFFFF) before keys_a and keys_b are taken.
void sorvik_bitonic_min32_pair_w(KeyGroup& list_a, KeyGroup& list_b, int32_t continue_flag, KeyGroup keys_a,
                                 KeyGroup keys_b);

// The mirror image: the 32 largest keys, descending; a reset sets every entry to 0.
void sorvik_bitonic_max32_pair_w(KeyGroup& list_a, KeyGroup& list_b, int32_t continue_flag, KeyGroup keys_a,
                                 KeyGroup keys_b);

// The names the score-filter and top-k ops use for the same networks.
inline void sorvik_sort_u32_pair(KeyGroup& list_a, KeyGroup& list_b, int32_t continue_flag, KeyGroup keys_a,
                                 KeyGroup keys_b) {
  sorvik_bitonic_min32_pair_w(list_a, list_b, continue_flag, keys_a, keys_b);
}
inline void bitonic_merge_u32x2x32(KeyGroup& list_a, KeyGroup& list_b, int32_t continue_flag, KeyGroup keys_a,
                                   KeyGroup keys_b) {
  sorvik_bitonic_min32_pair_w(list_a, list_b, continue_flag, keys_a, keys_b);
}
inline void sorvik_sort2x32_u32(KeyGroup& list_a, KeyGroup& list_b, int32_t continue_flag, KeyGroup keys_a,
                                KeyGroup keys_b) {
  sorvik_bitonic_max32_pair_w(list_a, list_b, continue_flag, keys_a, keys_b);
}
inline void bitonic_merge_u32x2x32_largest(KeyGroup& list_a, KeyGroup& list_b, int32_t continue_flag, KeyGroup keys_a,
                                           KeyGroup keys_b) {
  sorvik_bitonic_max32_pair_w(list_a, list_b, continue_flag, keys_a, keys_b);
}
inline void bitonic_sort_u8x256(ByteGroup& lo, ByteGroup& hi) { sorvik_bitonic_sort_256_b(lo, hi); }

}  // namespace kivra
