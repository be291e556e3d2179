// The model that the rows of products share: what a sum's rounding allows, whether a channel's start fits its word,
// and the weights, inputs, scales and zero points that reach the ends of the codes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/op_statuses.h"
#include "testing/writer/host_tensor.h"
#include "tests/ops/requantizing/factor_limits.h"

namespace vrek::testing::product_model {

// What an op's stated rounding allows around the exact code: some codes, and a share of the distance from the zero.
struct Rounding {
  double codes = 1;
  double relative = 0;
  std::function<double(const Index&)> of_element = [](const Index&) { return 0.0; };  // more codes for an element
};

// The first few elements of `got` whose codes lie further from the exact values than the rounding allows. Where the
// exact code lies beyond the codes, the allowance is taken before it is limited, so an answer at the wrong end shows.
inline std::string elements_off(const HostTensor& got, const HostTensor::Formula& exact_value, Rounding rounding) {
  const Quantization& quant = got.spec().quant;
  const double largest = got.geometry().element_bytes() == 2 ? 65535 : 255;
  std::ostringstream wrong;
  int count = 0;
  for_each_index(got.dims(), [&](const Index& at) {
    const double exact = exact_value(at) / quant.step;
    const double spread = rounding.codes + rounding.relative * std::abs(exact) + rounding.of_element(at);
    const double low = std::clamp(quant.offset + exact - spread, 0.0, largest);
    const double high = std::clamp(quant.offset + exact + spread, 0.0, largest);
    const double code = got.code(at);
    if ((code < low || code > high) && count++ < 4) {
      wrong << "at " << at[1] << "," << at[2] << "," << at[3] << ": " << code << " for " << quant.offset + exact
            << "; ";
    }
  });
  if (count > 4) wrong << count << " in all";
  return wrong.str();
}

// The output's step that gives sums of `sum_step` the scale `scale`. Where the sums' step is a power of two, the scale
// that an op forms from the steps in float lies on the same side of each limit of its 15-bit factor as `scale`.
inline float out_step_of(double sum_step, double scale) {
  int exponent = 0;
  if (std::frexp(sum_step, &exponent) != 0.5) return static_cast<float>(sum_step / scale);
  return out_step_for_factor(static_cast<float>(scale), static_cast<float>(sum_step));
}

// A channel starts its sums from a word of 32 bits that holds its bias and the output's zero carried over its scale.
// Where these need more, no word gives the channel its codes, and the preparation refuses; at the edge of the range,
// where single precision decides, either answer is right.
enum class Start { kFits, kEdge, kBeyond };

inline Start start_of(const std::vector<double>& sums) {
  Start start = Start::kFits;
  for (const double sum : sums) {
    const double excess = std::abs(sum) / 0x1p31;
    if (excess > 1 + 1e-5) return Start::kBeyond;
    if (excess > 1 - 1e-5) start = Start::kEdge;
  }
  return start;
}

// What a run gives where the channels' starts are `start`.
inline std::string checked(int32_t status, Start start, const std::function<std::string()>& codes_off) {
  if (start == Start::kBeyond || (start == Start::kEdge && status != 0)) {
    return status == kUnsupported ? "" : "status " + std::to_string(status) + " where the start leaves 32 bits";
  }
  return status != 0 ? "status " + std::to_string(status) : codes_off();
}

// Scales from below the least that a scale word's exponent holds to just below the largest, some of them not powers
// of two.
inline constexpr double kScaleWordRange = 0x1p8;
inline const double kScales[] = {0x1p-26, 0x1p-24, 0.77 * 0x1p-20, 0x1p-12, 0.77 * 0x1p-2, 1.37, 0x1p4, 135, 200};
inline const double kWeightSteps[] = {0x1p-25, 0.77 * 0x1p-3, 0x1p10};
// Weights whose zero lies at the lowest code are brought into the signed range by a factor of about 2, which costs
// them their last bit and doubles the combined scale.
inline const bool kWeightZeroAtEnd[] = {false, true, false};
inline constexpr double kSignedRangeFactor = 2.01;
// Each channel but the first has a step of its own: one so small that it stands for the channel of near-zero weights.
inline const std::vector<double> kChannelSteps = {1, 0x1p-21, 0.77 * 0x1p-9, 1.37};

struct Zeros {
  int32_t in, out;  // as shares of the largest code
};

inline std::vector<Zeros> zero_pairs(int32_t largest) {
  return {{0, largest}, {largest, 0}, {(largest + 1) / 2, (largest + 1) / 2}};
}

// Four output channels of weights at their ends and between: all highest, all lowest, alternating, and one tap alone.
inline double weight_code(size_t input, size_t channel, double largest) {
  const double middle = (largest + 1) / 2;
  switch (channel % 4) {
    case 0:
      return largest;
    case 1:
      return 0;
    case 2:
      return input % 2 ? middle + (largest - middle) / 3 : middle - middle / 5;
    default:
      return input == 0 ? largest : middle;
  }
}

// Codes of each pixel: the same in every channel from the lowest to the highest, and then mixed.
inline double input_code(size_t pixel, size_t channel, size_t pixels, double largest) {
  if (pixel + 8 < pixels) return std::round(largest * pixel / (pixels - 9));
  return std::fmod(std::round(largest * 0.37 * (channel + 3 * pixel)), largest + 1);
}

}  // namespace vrek::testing::product_model
