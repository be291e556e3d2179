// Arithmetic on flat tensors of 32-bit integers, taken as plain arrays. Quantized ones are combined by their codes.

#include <bit>

#include "kernels/elementwise/int32_kernels.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Integers = FlatTensor<int32_t>;

// Runs elementwise kernels over contiguous 32-bit arrays, each call handling one slice's index
// range. Kernels taking two input arrays pass through apply, which checks lengths and moves all
// three pointers by the same offset. A kernel is bound at compile time by combine, or wrapped with
// a shift read at run time by multiply_and_scale. Division by shifting has its own loop, since its
// divisor is a single value.
template <typename Kernel>
GraphStatus apply(Kernel kernel, Integers& out, const Integers& a, const Integers& b, OsS slice) {
  const size_t count = out.element_count();
  // Kernels see only pointers and a count, so a shorter input would be read past its end. Nothing
  // is broadcast: one element against six is refused, while a longer input just has its tail
  // ignored.
  if (a.element_count() < count || b.element_count() < count) return GraphStatus::ShapeMismatch;
  const IndexRange share = slice_range(count, slice);
  kernel(out.data() + share.first, a.data() + share.first, b.data() + share.first, share.size());
  return GraphStatus::Ok;
}

template <auto kKernel>
GraphStatus combine(Integers& out, const Integers& a, const Integers& b, OsS slice) {
  return apply(kKernel, out, a, b, slice);
}

// Of a divisor that is not a power of two, only the largest such factor counts.
int exponent_of(const Integers& power_of_two) { return std::countr_zero(read_record<uint32_t>(power_of_two)); }

GraphStatus multiply_and_scale(Integers& out, const Integers& a, const Integers& b, const Integers& scale, OsS slice) {
  // Appends the shift to the four arguments that apply passes, so the scaling kernel can be called
  // like a plain one. A scale of 8 gives a shift of 3.
  const auto kernel = [shift = exponent_of(scale)](auto... arrays_and_count) {
    elementwise_mul_flat_i32_with_scaling(arrays_and_count..., shift);
  };
  return apply(kernel, out, a, b, slice);
}

// Rounds down, unlike a division.
GraphStatus divide_by_shifting(Integers& out, const Integers& a, const Integers& divisor, OsS slice) {
  if (a.element_count() < out.element_count()) return GraphStatus::ShapeMismatch;
  // A divisor of 0 has 32 trailing zeros, and shifting a 32-bit value by 32 is undefined. Capped
  // at 31, the result is 0 or -1.
  const int shift = std::min(exponent_of(divisor), 31);
  const IndexRange share = slice_range(out.element_count(), slice);
  // With divisor 8, -9 >> 3 is -2, where integer division gives -1.
  std::ranges::transform(a.elements().subspan(share.first, share.size()), out.data() + share.first,
                         [=](int32_t value) { return value >> shift; });
  return GraphStatus::Ok;
}

using op_flags::kVector;

// The first four rows serve both i and s operands with one kernel, which is handed no scale or
// zero.
constexpr OpVariant kVariants[] = {
    {op<combine<elementwise_add_flat_i32>>, {"Add@{f,F}{i,s}*3", "Add@F{i,s}*2.f$1", "Add@F{i,s}.f$1.F$1"}, kVector},
    {op<combine<elementwise_sub_flat_i32>>, {"Sub@{f,F}{i,s}*3", "Sub@F{i,s}*2.f$1", "Sub@F{i,s}.f$1.F$1"}, kVector},
    {op<combine<elementwise_mul_flat_i32>>, {"Mul@{f,F}{i,s}*3", "Mul@F{i,s}*2.f$1", "Mul@F{i,s}.f$1.F$1"}, kVector},
    {op<combine<sorvik_divide_flat_i32>>, {"Div@{f,F}{i,s}*3", "Div@F{i,s}*2.f$1", "Div@F{i,s}.f$1.F$1"}, kVector},
    {op<combine<modulo_flat_i32>>, {"Modulo@{fi*3,Fi*3,Fi*2.fi,Fi.fi.Fi}"}, kVector},
    {op<combine<elementwise_max_flat_i32>>, {"Maximum@{fi*3,Fi*3,Fi*2.fi,Fi.fi.Fi}"}, kVector},
    {op<combine<elementwise_min_flat_i32>>, {"Minimum@{fi*3,Fi*3,Fi*2.fi,Fi.fi.Fi}"}, kVector},
    {op<multiply_and_scale>, {"Mul_with_scaling@{f,F}i*3.fi"}, kVector},
    {op<divide_by_shifting>, {"Div_shift_by_power_of_2@{f,F}i*2.fi"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
