/*
 * Writes the index of the largest channel at each position as a 32-bit integer. One path walks a
 * flat array; the other enlarges a crouton tensor four times in height and width by bilinear
 * blending, without storing the enlarged tensor. There, corner pixels are widened to float,
 * blended, narrowed to Float16 and handed to the tournament. A table of ready answers lets whole
 * blocks skip that work.
 */
#include "kernels/float16_argmax.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace kivra {

// Winners of blocks of 1, 2, 4 and so on meet in turn, each kept in its block's first slot. The
// strict comparison gives a tie to the lower index: {1, 3, 3} yields 1. A NaN on the right loses,
// but one on the left stays. Empty keys yield 0.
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
  // Without channels there is no winner, and `out` stays untouched.
  if (d == 0) return;
  const ArgmaxKeys key{.largest = true};
  for (size_t position = 0; position < positions; ++position) {
    const Float16* channels = in + position * d;
    out[position] = static_cast<int32_t>(grouped_winner(d, [&](size_t c) { return key(channels[c]); }));
  }
}

namespace {

// The channels of one input pixel, widened.
struct Pixel {
  std::array<float, kArgmaxGroup> channels;
};

// Channels from `depth` on are not written, so readers must stop at the same depth.
void load(Pixel& pixel, const AddressMap& map, size_t row, size_t column, size_t depth) {
  for (size_t c = 0; c < depth; ++c) {
    Float16 value;
    std::memcpy(&value, map.at(Index4(0, row, column, c)), sizeof value);
    pixel.channels[c] = value;
  }
}

}  // namespace

void argmax_upsample4x_crouton_fp16(const crouton_desc& out_geometry, int32_t* out, const crouton_desc& in_geometry,
                                    const int32_t* fill, uint32_t first_row) {
  const size_t out_width = out_geometry.width, out_height = out_geometry.height;
  const size_t width = in_geometry.width, height = in_geometry.height;
  const size_t depth = std::min<size_t>(in_geometry.depth, kArgmaxGroup);
  if (out_width == 0 || out_height == 0 || width == 0 || height == 0) return;
  const AddressMap map = in_geometry.map(kCrouton16);
  constexpr size_t kGroupColumns = 32, kGroupRows = 4;
  const size_t groups_per_row = (out_width + kGroupColumns - 1) / kGroupColumns;
  // The weights of the right column in output columns 4j to 4j + 3.
  constexpr float kSteps[4] = {0.0f, 0.25f, 0.5f, 0.75f};

  for (size_t group_row = 0; group_row * kGroupRows < out_height; ++group_row) {
    // Rows past the input's end repeat its last row. `first_row` shifts only the input, not `out`
    // or `fill`.
    const size_t top = std::min(first_row + group_row, height - 1), bottom = std::min(top + 1, height - 1);
    const size_t rows = std::min(kGroupRows, out_height - group_row * kGroupRows);
    int32_t* const first_out = out + group_row * kGroupRows * out_width;
    Pixel top_left, top_right, bottom_left, bottom_right;
    // Matches no column, so the corners are loaded afresh for each group row, whose input rows may
    // differ.
    size_t loaded = SIZE_MAX;
    for (size_t group = 0; group < groups_per_row; ++group) {
      const size_t first_column = group * kGroupColumns;
      const size_t columns = std::min(kGroupColumns, out_width - first_column);
      const int32_t entry = fill[group_row * groups_per_row + group];
      // Any entry but -1 is the answer for its whole block of 4 rows by 32 columns, cut at the
      // output's edges.
      if (entry != -1) {
        for (size_t k = 0; k < rows; ++k) std::fill_n(first_out + k * out_width + first_column, columns, entry);
        continue;
      }
      for (size_t x = first_column; x < first_column + columns; ++x) {
        const size_t left = std::min(x / 4, width - 1), right = std::min(left + 1, width - 1);
        if (left != loaded) {
          load(top_left, map, top, left, depth);
          load(top_right, map, top, right, depth);
          load(bottom_left, map, bottom, left, depth);
          load(bottom_right, map, bottom, right, depth);
          loaded = left;
        }
        const float step = kSteps[x % 4];
        std::array<std::array<float, kArgmaxGroup>, kGroupRows> blended;
        for (size_t c = 0; c < depth; ++c) {
          // Top corners 2 and 6 at step 0.25 give t = 3; with u = 7 the four rows get 3, 4, 5 and
          // 6. Narrowing comes before the comparison, so blends that round to the same Float16
          // tie.
          const float t = top_left.channels[c] + (top_right.channels[c] - top_left.channels[c]) * step;
          const float u = bottom_left.channels[c] + (bottom_right.channels[c] - bottom_left.channels[c]) * step;
          blended[0][c] = Float16(t);
          blended[1][c] = Float16(0.75f * t + 0.25f * u);
          blended[2][c] = Float16((t + u) * 0.5f);
          blended[3][c] = Float16(0.25f * t + 0.75f * u);
        }
        for (size_t k = 0; k < rows; ++k) {
          first_out[k * out_width + x] = static_cast<int32_t>(tournament_winner(std::span(blended[k].data(), depth)));
        }
      }
    }
  }
}

}  // namespace kivra
