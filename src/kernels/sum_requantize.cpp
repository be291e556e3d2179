#include "kernels/sum_requantize.h"

#include "kernels/fixed_point.h"
#include "kernels/simd.h"

namespace kivra {

void requantize_q31(const int32_t* sums, int32_t* out, size_t count, int32_t factor, int32_t offset) {
  const simd::Tag<int32_t> d;
  const simd::Repartition<int64_t, decltype(d)> d64;
  const size_t lanes = simd::Lanes(d);
  const auto f = simd::Set(d, factor);
  const auto half = simd::Set(d64, int64_t{1} << 30);
  const auto o = simd::Set(d, offset);
  const auto lowest = simd::Set(d, INT32_MIN), highest = simd::Set(d, INT32_MAX);
  size_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    const auto v = simd::LoadU(d, sums + i);
    // Even lanes and odd lanes each become 64-bit products; a factor below 2^31 keeps every rounded one in 32 bits.
    const auto even = simd::ShiftRight<31>(simd::Add(simd::MulEven(v, f), half));
    const auto odd_v = simd::BitCast(d, simd::ShiftRight<32>(simd::BitCast(d64, v)));
    const auto odd = simd::ShiftRight<31>(simd::Add(simd::MulEven(odd_v, f), half));
    const auto r = simd::OddEven(simd::BitCast(d, simd::ShiftLeft<32>(odd)), simd::BitCast(d, even));
    const auto total = simd::BitCast(d, simd::Add(simd::BitCast(simd::RebindToUnsigned<decltype(d)>(), r),
                                                  simd::BitCast(simd::RebindToUnsigned<decltype(d)>(), o)));
    const auto overflow = simd::Lt(simd::And(simd::Xor(r, total), simd::Xor(o, total)), simd::Zero(d));
    const auto bound = simd::IfThenElse(simd::Lt(r, simd::Zero(d)), lowest, highest);
    simd::StoreU(simd::IfThenElse(overflow, bound, total), d, out + i);
  }
  for (; i < count; ++i) out[i] = saturating_add(rounding_q31_multiply(sums[i], factor), offset);
}

}  // namespace kivra
