/*
 * Portable versions of the vector kernels behind box decoding, score masks and top-k, written with
 * plain loops and standard sorts. Nothing is kept between calls: the two key accumulators hold
 * their progress in the caller's lists, which must come back unchanged while bit 0 of the flag is
 * set. Both run through accumulate_pair and differ only in the comparison and in the reset value,
 * which must be the key that sorts last under it.
 */
#include "kernels/detection_kernels.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <functional>

#include "kernels/float_math.h"

namespace kivra {
namespace {

struct Box {
  float values[4];
};
// The copy length and the step between boxes both come from this size, so padding would misplace
// every box after the first.
static_assert(sizeof(Box) == 16);

Box load_box(const void* boxes, int32_t index) {
  Box box;
  std::memcpy(&box, static_cast<const std::byte*>(boxes) + size_t(index) * sizeof(Box), sizeof(Box));
  return box;
}

// Keeps in list, in the order of before, the first 32 of its own keys and those of keys.
template <typename Before>
void merge_first_32(KeyGroup& list, KeyGroup keys, Before before) {
  // Only keys is sorted here; list must already be in the order of before, as a reset or an
  // earlier merge leaves it. As 32 slots are filled from two groups of 32, neither index can run
  // past its end.
  std::sort(keys.begin(), keys.end(), before);
  KeyGroup merged;
  size_t from_list = 0;
  size_t from_keys = 0;
  for (uint32_t& slot : merged) {
    // The old list wins ties; equal keys are the same value either way.
    if (before(keys[from_keys], list[from_list])) {
      slot = keys[from_keys++];
    } else {
      slot = list[from_list++];
    }
  }
  list = merged;
}

template <typename Before>
void accumulate_pair(KeyGroup& list_a, KeyGroup& list_b, int32_t continue_flag, const KeyGroup& keys_a,
                     const KeyGroup& keys_b, uint32_t reset, Before before) {
  // After a reset the merge yields just the 32 new keys in order, since no key sorts after the
  // reset value.
  if ((continue_flag & 1) == 0) {
    list_a.fill(reset);
    list_b.fill(reset);
  }
  merge_first_32(list_a, keys_a, before);
  merge_first_32(list_b, keys_b, before);
}

}  // namespace

float half_exp_from_bits(float v) {
  // Taking one from the exponent field halves a normal float without rounding: 1.0 is 0x3F800000
  // and becomes 0x3F000000, which is 0.5. The field must be at least 2 for this to hold.
  return std::bit_cast<float>(std::bit_cast<uint32_t>(exp_from_bits(v)) - 0x800000u);
}

void decode_center_size_boxes_sorvik(void* out, const void* encodings, const void* anchors, const float* inv_scales,
                                     int32_t n) {
  for (int32_t index = 0; index < n; ++index) {
    // Both boxes are read before the result is stored, so out may be the very array of encodings
    // or of anchors.
    const Box code = load_box(encodings, index);
    const Box anchor = load_box(anchors, index);
    const float a = code.values[0] * inv_scales[0];
    const float b = code.values[1] * inv_scales[1];
    const float c = code.values[2] * inv_scales[2];
    const float d = code.values[3] * inv_scales[3];
    // An offset is measured in anchor sizes: with a = 0.1, an anchor height of 0.2 and a centre of
    // 0.5, the new centre is 0.1 * 0.2 + 0.5 = 0.52.
    const float y_center = a * anchor.values[2] + anchor.values[0];
    const float x_center = b * anchor.values[3] + anchor.values[1];
    const float half_height = half_exp_from_bits(c) * anchor.values[2];
    const float half_width = half_exp_from_bits(d) * anchor.values[3];
    const Box corners = {
        {y_center - half_height, x_center - half_width, y_center + half_height, x_center + half_width}};
    std::memcpy(static_cast<std::byte*>(out) + size_t(index) * sizeof(Box), &corners, sizeof(Box));
  }
}

void sorvik_make_masks_pipelined_b(const uint8_t* scores, uint8_t* copy_dst, uint8_t* mask_dst, int32_t copy_stride,
                                   int32_t mask_stride, int32_t npairs, uint8_t threshold) {
  constexpr size_t kGroup = 128;
  for (int32_t group = 0; group < 2 * std::max(npairs, 0); ++group) {
    const uint8_t* in = scores + size_t(group) * kGroup;
    std::memcpy(copy_dst + ptrdiff_t(group) * copy_stride, in, kGroup);
    uint8_t mask[kGroup / 8] = {};
    for (size_t position = 0; position < kGroup; ++position) {
      // Score 10 sets bit 2 of byte 1. The comparison is strict, so a threshold of 255 leaves the
      // mask empty.
      mask[position / 8] |= uint8_t((in[position] > threshold) << (position % 8));
    }
    std::memcpy(mask_dst + ptrdiff_t(group) * mask_stride, mask, sizeof(mask));
  }
}

void sorvik_bitonic_sort_256_b(ByteGroup& lo, ByteGroup& hi) {
  // A counting sort gives the network's lists: the result is fixed by the values alone.
  size_t counts[256] = {};
  // Both groups are counted before either is written, because the output overwrites them. The
  // counts add up to 256, so 130 zeros would fill lo and take the first two places of hi.
  for (const uint8_t value : lo) ++counts[value];
  for (const uint8_t value : hi) ++counts[value];
  size_t position = 0;
  for (size_t value = 0; value < 256; ++value) {
    for (size_t copy = 0; copy < counts[value]; ++copy, ++position) {
      (position < lo.size() ? lo[position] : hi[position - lo.size()]) = uint8_t(value);
    }
  }
}

void sorvik_bitonic_min32_pair_w(KeyGroup& list_a, KeyGroup& list_b, int32_t continue_flag, KeyGroup keys_a,
                                 KeyGroup keys_b) {
  accumulate_pair(list_a, list_b, continue_flag, keys_a, keys_b, 0xFFFFFFFFu, std::less<uint32_t>());
}

void sorvik_bitonic_max32_pair_w(KeyGroup& list_a, KeyGroup& list_b, int32_t continue_flag, KeyGroup keys_a,
                                 KeyGroup keys_b) {
  accumulate_pair(list_a, list_b, continue_flag, keys_a, keys_b, 0u, std::greater<uint32_t>());
}

}  // namespace kivra
