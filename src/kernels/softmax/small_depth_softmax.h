// Softmax over a few 8-bit codes, with weights from tables that the host has made for its beta and input step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kivra {

class SmallDepthSoftmax {
 public:
  static constexpr size_t kMinDepth = 3;
  static constexpr size_t kMaxDepth = 16;

  // The weight of a code that lies 16 * i + j below the largest is the Q15 product of coarse(i) and fine(j).
  struct Record {
    struct Factors {
      int16_t coarse;
      int16_t fine;
    };
    std::array<Factors, 16> factors;

    // The coarse factors of the last of four channels. The first is the gain instead: a probability of 1 gives a 64th
    // of it as its code.
    std::array<Factors, 16> fourth_channel;
  };
  static_assert(sizeof(Record) == 128);

  SmallDepthSoftmax(const Record& record, size_t depth);

  // One pixel. The output may be the input.
  void operator()(uint8_t* out, const uint8_t* in) const;

 private:
  using Weights = std::array<int16_t, 256>;

  size_t depth_;
  int16_t gain_;
  Weights weights_;  // by the distance from the largest code
  Weights last_channel_weights_;
};

}  // namespace kivra
