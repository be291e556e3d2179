/*
 * Looks up a weight for each code by its distance from the largest, then scales the weights by the
 * gain over their sum in integer arithmetic.
 */
#include "kernels/softmax/small_depth_softmax.h"

#include <algorithm>

#include "kernels/fixed_point.h"
#include "kernels/segment_polynomial.h"

namespace kivra {
SmallDepthSoftmax::SmallDepthSoftmax(const Record& record, size_t depth)
    : depth_(depth), gain_(record.fourth_channel[0].coarse) {
  for (size_t distance = 0; distance < weights_.size(); ++distance) {
    const int16_t fine = record.factors[distance % 16].fine;
    // Entry 0 of the fourth channel's factors is the gain, so distances below 16 take the common
    // coarse factor. Distance 37 combines coarse 2 with fine 5.
    const auto& last_channel = depth == 4 && distance >= 16 ? record.fourth_channel : record.factors;
    weights_[distance] = rounding_q15_multiply(fine, record.factors[distance / 16].coarse);
    last_channel_weights_[distance] = rounding_q15_multiply(fine, last_channel[distance / 16].coarse);
  }
}

void SmallDepthSoftmax::operator()(uint8_t* out, const uint8_t* in) const {
  const uint8_t largest = *std::max_element(in, in + depth_);
  std::array<int16_t, kMaxDepth> weights;
  int32_t sum = 0;
  for (size_t i = 0; i < depth_; ++i) {
    weights[i] = (i + 1 < depth_ ? weights_ : last_channel_weights_)[largest - in[i]];
    sum += weights[i];
  }

  const auto half_sum = static_cast<uint16_t>(sum >> 1);
  const int zeros = std::countl_zero(half_sum);
  // The shift drops the leading one and leaves the fraction: 0x6000 is 1.5 * 2^14 and gives
  // 0x8000, a half.
  const int16_t reciprocal = q14_reciprocal_of_one_plus(shift_left(half_sum, zeros + 1));
  const int16_t gain = rounding_q15_multiply(saturating_shift_left(reciprocal, 1), gain_);
  for (size_t i = 0; i < depth_; ++i) {
    // Shifting by the leading zeros restores the power of two removed from the sum.
    const int32_t scaled = shift_left(int32_t{rounding_q15_multiply(weights[i], gain)}, zeros - 2);
    out[i] = saturate_cast<uint8_t>(rounding_shift_right(scaled, 5));
  }
}

}  // namespace kivra
