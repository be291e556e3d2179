#include "kernels/float16_argmax.h"

#include <array>

namespace kivra {

size_t tournament_winner(std::span<const float> keys) {
  std::array<float, kArgmaxGroup> best{};
  std::array<uint8_t, kArgmaxGroup> index{};
  const size_t count = keys.size() < kArgmaxGroup ? keys.size() : kArgmaxGroup;
  for (size_t i = 0; i < count; ++i) {
    best[i] = keys[i];
    index[i] = static_cast<uint8_t>(i);
  }
  for (size_t step = 1; step < count; step *= 2) {
    for (size_t left = 0; left + step < count; left += 2 * step) {
      if (best[left + step] > best[left]) {
        best[left] = best[left + step];
        index[left] = index[left + step];
      }
    }
  }
  return index[0];
}

void argmax_depth_flat_fp16(int32_t* out, const Float16* in, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  const size_t positions = size_t{b} * h * w;
  if (d == 0) return;
  const ArgmaxKeys key{.largest = true};
  for (size_t position = 0; position < positions; ++position) {
    const Float16* channels = in + position * d;
    out[position] = static_cast<int32_t>(grouped_winner(d, [&](size_t c) { return key(channels[c]); }));
  }
}

}  // namespace kivra
