/*
 * Averages windows by summing their codes in 32-bit lanes and rescaling the sums. reduce_windows
 * walks the output and folds each window; an Averager then takes the sum with its pixel count,
 * removes the zero point and applies a multiplier matched to that count. Both public entries end
 * in average_windows and differ in the block format of their images.
 */
#include "kernels/pooling/average_pool.h"

#include "kernels/pooling/reduce_windows.h"
#include "kernels/simd_fixed_point.h"

namespace kivra {
namespace {

using Sums = simd::Vector<int32_t>;

// multiplier * base_count / count, by way of a 16-bit fraction, with ties to even.
int32_t multiplier_for(const AverageScale& average, ptrdiff_t count) {
  // With base_count 4 and count 6 the fraction is (262144 + 3) / 6 = 43691, which turns a
  // multiplier of 16384 into 10923. Equal counts give 65536 and leave the multiplier as it is.
  const int64_t fraction = divide_or((average.base_count << 16) + count / 2, count, 0);
  const int64_t product = average.scale.multiplier * fraction;
  // The added bit is the lowest of the quotient, so an exact half goes up only from an odd one:
  // 2.5 becomes 2, 3.5 becomes 4.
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
    // The sum holds the input zero once per pixel: four codes that sum to 520 with a zero of 128
    // leave 520 - 512 = 8.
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
    if (average_.rounding == AverageRounding::kLongShiftTwice && shift > 16) {
      // Twice the half is 2^shift, which adds exactly 1 to the shifted product, even when that is
      // 0.
      return simd::shift_right(product, shift) + simd::splat<int32_t>(1);
    }
    return simd::rounding_shift_right(product, shift);
  }

  AverageScale average_;
  ptrdiff_t count_ = 0;  // of the last window, which mostly is that of the next
  int32_t multiplier_ = 0;
};

template <typename Image>
void average_windows(const Image& out, const Image& in, const PoolWindow& window, const AverageScale& average) {
  const auto add = [](Sums sums, Sums codes) { return sums + codes; };
  reduce_windows<int32_t>(out, in, window, add, Averager(average));
}

template <size_t kRows>
void average_in_blocks(const crouton_desc& out, const crouton_desc& in, const PoolWindow& window,
                       const AverageScale& average) {
  using Image = CroutonImage<BlockFormat{.element_bytes = 1, .rows = kRows, .columns = 64 / kRows}>;
  average_windows(Image(out), Image(in), window, average);
}

}  // namespace

template <typename Code>
void average_pool(const ImageOf<Code>& out, const ImageOf<Code>& in, const PoolWindow& window,
                  const AverageScale& average) {
  average_windows(out, in, window, average);
}

template void average_pool<uint8_t>(const ImageOf<uint8_t>&, const ImageOf<uint8_t>&, const PoolWindow&,
                                    const AverageScale&);
template void average_pool<uint16_t>(const ImageOf<uint16_t>&, const ImageOf<uint16_t>&, const PoolWindow&,
                                     const AverageScale&);

void average_pool_in_blocks_of(size_t block_rows, const crouton_desc& out, const crouton_desc& in,
                               const PoolWindow& window, const AverageScale& average) {
  constexpr std::array kByRowBits = {average_in_blocks<1>, average_in_blocks<2>, average_in_blocks<4>,
                                     average_in_blocks<8>, average_in_blocks<16>};
  // 8 rows give index 3. Zero gives 64 and 32 gives 5, both past the table, so nothing is written.
  // Only the lowest set bit counts, hence the need for a power of two.
  const size_t row_bits = std::countr_zero(block_rows);
  if (row_bits < kByRowBits.size()) kByRowBits[row_bits](out, in, window, average);
}

}  // namespace kivra
