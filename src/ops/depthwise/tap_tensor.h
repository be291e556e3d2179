// The tensor that holds the taps of a depthwise filter: rows x (4 bytes for each tap group) x channels x 1.
#pragma once

#include "kernels/depthwise/operands.h"
#include "tensors/typed_tensor.h"

namespace kivra {

using TapTensor = ConcreteTensor<Tdefs::dwUWeights>;

// The layout counts blocks by the sizes, so these must be whole.
inline bool holds_taps(const TapTensor& taps, size_t rows, size_t groups, size_t channels) {
  return taps.dim(0) >= rows && taps.dim(1) >= groups * kTapGroupBytes && taps.dim(2) >= channels && taps.dim(3) >= 1 &&
         taps.dim(1) % kTapGroupBytes == 0 && taps.dim(2) % kChunkChannels == 0;
}

inline uint32_t read_tap_group(const TapTensor& taps, Coord row, size_t group, Coord channel) {
  uint32_t word = 0;
  for (size_t byte = 0; byte < kTapGroupBytes; ++byte) {
    word |= uint32_t{taps.at(row, group * kTapGroupBytes + byte, channel, 0)} << 8 * byte;
  }
  return word;
}

// Sets bits in a group.
inline void merge_tap_group(TapTensor& taps, Coord row, size_t group, Coord channel, uint32_t word) {
  for (size_t byte = 0; byte < kTapGroupBytes; ++byte) {
    taps.at(row, group * kTapGroupBytes + byte, channel, 0) |= static_cast<uint8_t>(word >> 8 * byte);
  }
}

}  // namespace kivra
