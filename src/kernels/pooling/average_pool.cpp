#include "kernels/pooling/average_pool.h"

#include "kernels/pooling/reduce_windows.h"
#include "kernels/simd_fixed_point.h"

namespace kivra {
namespace {

using Sums = simd::Vector<int32_t>;

// multiplier * base_count / count, by way of a 16-bit fraction, with ties to even.
int32_t multiplier_for(const AverageScale& average, ptrdiff_t count) {
  const int64_t fraction = ((average.base_count << 16) + count / 2) / count;
  const int64_t product = average.scale.multiplier * fraction;
  return static_cast<int32_t>((product + 0x7FFF + (product >> 16 & 1)) >> 16);
}

// Turns the sum of a window into output codes.
class Averager {
 public:
  explicit Averager(const AverageScale& average) : average_(average) {}

  HWY_INLINE Sums operator()(Sums sums, ptrdiff_t count) {
    if (count != count_) {
      count_ = count;
      multiplier_ = multiplier_for(average_, count);
    }
    const PoolScale& scale = average_.scale;
    const Sums centred = sums - simd::splat<int32_t>(saturate_cast<int32_t>(count * scale.input_zero));
    const Sums steps = rescale(simd::saturating_shift_left(centred, scale.left_shift));
    return simd::saturating_add(steps, simd::splat<int32_t>(scale.output_zero));
  }

 private:
  HWY_INLINE Sums rescale(Sums values) const {
    const Sums multiplier = simd::splat<int32_t>(multiplier_);
    const int shift = average_.scale.right_shift;
    const Sums product = average_.rounding == AverageRounding::kTruncatedProduct
                             ? simd::q15_multiply(values, multiplier)
                             : simd::rounding_q15_multiply(values, multiplier);
    if (average_.rounding == AverageRounding::kTwice) {
      return simd::shift_right(product, shift) + simd::splat<int32_t>(1);
    }
    return simd::rounding_shift_right(product, shift);
  }

  AverageScale average_;
  ptrdiff_t count_ = 0;  // of the last window, which mostly is that of the next
  int32_t multiplier_ = 0;
};

}  // namespace

template <typename Code>
void average_pool(const ImageOf<Code>& out, const ImageOf<Code>& in, const PoolWindow& window,
                  const AverageScale& average) {
  const auto add = [](Sums sums, Sums codes) { return sums + codes; };
  reduce_windows<int32_t>(out, in, window, add, Averager(average));
}

template void average_pool<uint8_t>(const ImageOf<uint8_t>&, const ImageOf<uint8_t>&, const PoolWindow&,
                                    const AverageScale&);
template void average_pool<uint16_t>(const ImageOf<uint16_t>&, const ImageOf<uint16_t>&, const PoolWindow&,
                                     const AverageScale&);

}  // namespace kivra
