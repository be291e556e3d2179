#include "ops/pooling/average_choice.h"

#include <bit>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/dims_text.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Windows of 2 x 2 to 5 x 5 keep their sums in 16 bits, which bounds the ratio of the scales and the left shift.
struct SmallSums {
  float lowest_ratio;
  float ratio_limit;
  ShiftLimits shifts;

  bool admit(float ratio) const { return ratio >= lowest_ratio && ratio < ratio_limit; }
};
constexpr SmallSums kUpTo3x3{1.0f / 64, 32, {.right = 7, .left = 3}};
constexpr SmallSums k5x5{9.0f / 256, 36, {.right = 7, .left = 2}};

// The small windows that are served at stride 2. `top` and `left` say how far before a block the first one starts.
struct HalvingWindow {
  ptrdiff_t size, top, left;
  ptrdiff_t base_count;
  SmallSums sums;
  std::optional<AverageRounding> rounding_16_bit = {};  // nothing if only 8-bit codes are served
};
constexpr HalvingWindow kHalvingWindows[] = {
    {3, 0, 0, 4, kUpTo3x3, AverageRounding::kTruncatedProduct}, {3, 1, 1, 4, kUpTo3x3}, {3, 0, 1, 6, kUpTo3x3},
    {2, 0, 0, 4, kUpTo3x3, AverageRounding::kNearest},          {5, 1, 1, 9, k5x5},     {5, 2, 2, 9, k5x5},
};

class Choice {
 public:
  Choice(const Tensor& out, const Tensor& in, const PaddedFrame& frame)
      : out_(out), in_(in), frame_(frame), window_(frame.pooling.window()) {}

  std::optional<AverageScale> make(bool serves_8x8) const {
    const Index4& sizes = frame_.pooling.sizes;
    if (window_.is_square(3, 1) && window_.rows.origin != 0 && window_.columns.origin != 0 && kUpTo3x3.admit(ratio())) {
      return scale_for(4, kUpTo3x3.shifts);
    }
    if (sizes.height == 1 && sizes.width == 1 && frame_.start_offset.height == 0 && frame_.before_pad.height == 0) {
      return global();
    }
    if (const auto scale = halving()) return scale;
    if (is_8_bit() && window_.is_square(5, 1) && k5x5.admit(ratio()) && frame_.before_pad.width == 2) {
      return in_.dim(kWidth) == 5 ? std::nullopt : std::optional(scale_for(9, k5x5.shifts));
    }
    if (serves_8x8 && window_.is_square(8, 1) && frame_.before_pad == Index4() && frame_.total_size == sizes_of(in_)) {
      return scale_for(64, {.right = 15, .left = 16});
    }
    if (tiles_input()) return wide_sum(window_.rows.size * window_.columns.size, 15, 328);

    KIVRA_WARNING("avgpool", 350, "Avgpool pad execute reference code! in = %s window = %zdx%zd stride = %zdx%zd\n",
                  dims_text(in_).c_str(), window_.rows.size, window_.columns.size, window_.rows.stride,
                  window_.columns.stride);
    return std::nullopt;
  }

  // The pixels of the window that has the fewest inside the input.
  ptrdiff_t smallest_window() const {
    return window_.rows.shortest(frame_.pooling.sizes.height, in_.dim(kHeight)) *
           window_.columns.shortest(frame_.pooling.sizes.width, in_.dim(kWidth));
  }

 private:
  bool is_8_bit() const { return in_.element_bytes() == 1; }
  float ratio() const { return in_.interface_scale() * out_.interface_scale_recip(); }

  AverageScale scale_for(ptrdiff_t count, ShiftLimits shifts, AverageRounding rounding = {}) const {
    const float factor = ratio() / static_cast<float>(count);
    return {PoolScale::of(factor, shifts, in_.interface_offset(), out_.interface_offset()), count, rounding};
  }

  std::optional<AverageScale> halving() const {
    const ptrdiff_t top = floor_mod(-window_.rows.origin, in_.layout().block[kHeight]);
    const ptrdiff_t left = floor_mod(-window_.columns.origin, in_.layout().block[kWidth]);
    for (const HalvingWindow& row : kHalvingWindows) {
      if (!window_.is_square(row.size, 2) || row.top != top || row.left != left || !row.sums.admit(ratio())) continue;
      if (is_8_bit()) return scale_for(row.base_count, row.sums.shifts);
      if (row.rounding_16_bit) return scale_for(row.base_count, row.sums.shifts, *row.rounding_16_bit);
    }
    return std::nullopt;
  }

  // One window for the whole image.
  std::optional<AverageScale> global() const {
    std::optional<AverageScale> average = wide_sum(std::max<ptrdiff_t>(smallest_window(), 1), 31, 177);
    if (average && !is_8_bit()) average->rounding = AverageRounding::kLongShiftTwice;
    return average;
  }

  // Whether the windows follow each other without gap or overlap, wholly inside the input.
  bool tiles_input() const {
    const auto tiles = [&](size_t axis) {
      const WindowAxis& along = frame_.pooling.axes[axis];
      return along.size == along.stride && along.shortest(frame_.pooling.sizes[axis], in_.dim(axis)) == along.size;
    };
    return tiles(kHeight) && tiles(kWidth) && !window_.is_square(1, 1);
  }

  // Sums in 32 bits may be shifted left by the bits that neither the codes nor their number need.
  std::optional<AverageScale> wide_sum(ptrdiff_t count, int right_shift_limit, int warning_line) const {
    const int headroom = 31 - std::bit_width(static_cast<size_t>(count)) - 8 * static_cast<int>(in_.element_bytes());
    if (headroom >= 0) return scale_for(count, {.right = right_shift_limit, .left = headroom});
    KIVRA_WARNING("avgpool", warning_line, "Too large window size for AvgPool, using reference code!\n");
    return std::nullopt;
  }

  const Tensor& out_;
  const Tensor& in_;
  const PaddedFrame& frame_;
  PoolWindow window_;
};

}  // namespace

std::optional<AverageScale> choose_average_scale(const Tensor& out, const Tensor& in, const PaddedFrame& frame,
                                                 bool serves_8x8) {
  const Choice choice(out, in, frame);
  const std::optional<AverageScale> average = choice.make(serves_8x8);
  // The multiplier can be lowered for a larger window, but not raised for a smaller one.
  return average && choice.smallest_window() >= average->base_count ? average : std::nullopt;
}

}  // namespace kivra
