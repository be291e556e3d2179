// The position of the largest or the smallest float16 value along the channels, as the float16 arg-max and arg-min
// ops and the ops built on them (box suppression, the class map of an upsampled head) search it.
//
// Values are compared as keys: the value itself for a maximum, the value with its sign flipped for a minimum, so both
// directions look for the greatest key. A comparison with NaN is false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "kernels/crouton.h"
#include "kernels/float16.h"

namespace kivra {

// Channels are reduced in groups of this many, each by a tournament.
inline constexpr size_t kArgmaxGroup = 32;

struct ArgmaxKeys {
  bool largest = true;
  bool nan_as_lowest = false;  // A NaN becomes -infinity, so that it is never chosen over a number.

  float operator()(Float16 value) const {
    const float key = largest ? float{value} : -float{value};
    return nan_as_lowest && key != key ? -std::numeric_limits<float>::infinity() : key;
  }
};

// The winner of a tournament over at most kArgmaxGroup keys: key 2k meets 2k + 1, then the winners of each four, and
// so on; the right one wins only when strictly greater, so equal keys give the first and a NaN on the right never wins.
size_t tournament_winner(std::span<const float> keys);

// The winner of `count` keys, key_at(i) for i below it: each group of kArgmaxGroup is decided by tournament, and a
// later group's winner replaces the earlier one only when strictly greater.
template <typename KeyAt>
size_t grouped_winner(size_t count, KeyAt&& key_at) {
  std::array<float, kArgmaxGroup> keys;
  size_t winner = 0;
  float best = 0;
  for (size_t first = 0; first < count; first += kArgmaxGroup) {
    const size_t size = count - first < kArgmaxGroup ? count - first : kArgmaxGroup;
    for (size_t i = 0; i < size; ++i) keys[i] = key_at(first + i);
    const size_t found = tournament_winner(std::span<const float>(keys.data(), size));
    if (first == 0 || keys[found] > best) {
      best = keys[found];
      winner = first + found;
    }
  }
  return winner;
}

// For each of b * h * w positions of a flat tensor, the first channel of d that holds the largest value, written one
// int32 per position in order. Groups of kArgmaxGroup channels are reduced by tournament and a later group's winner
// replaces the earlier one only when strictly greater. NaN takes part as it is.
void argmax_depth_flat_fp16(int32_t* out, const Float16* in, uint32_t b, uint32_t h, uint32_t w, uint32_t d);

// The class map of a segmentation head: the input (one batch of a blocked float16 tensor of at most 32 channels,
// from its first block) upsampled 4 times in height and width by bilinear blends, and for each output pixel the first
// channel of the largest blended value. Only the width and height of `out_geometry` are read; `out` receives its
// rows of int32 one after the other. Output row 4i + k blends input rows first_row + i and the next (the last row
// repeats), column 4j + k columns j and j + 1 (the last column repeats), with weights k / 4. `fill` holds one entry
// per group of 4 rows and 32 columns, row-major; an entry other than -1 is written to its whole group unread.
void argmax_upsample4x_crouton_fp16(const crouton_desc& out_geometry, int32_t* out, const crouton_desc& in_geometry,
                                    const int32_t* fill, uint32_t first_row);

}  // namespace kivra
