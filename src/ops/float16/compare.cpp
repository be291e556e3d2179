// Float16 comparisons of two tensors broadcast by shape, into bytes 0 and 1, or float16 0 and 1 for the one form that
// gives floats. The mask operand of the DSP's walk is not read: every extent of 1 repeats.
//
// The words are compared as integers, in an order that is that of their values: +0 equals -0, and a NaN equals
// nothing, itself included. The order tests are false where either operand is a NaN.
#include <cstdint>
#include <type_traits>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

enum class Relation { kEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual };

// 0x8000 plus the value's magnitude, or minus it for a negative value: both zeros give 0x8000.
auto ordered(auto words) {
  const auto magnitude = words & simd::splat_like(words, 0x7FFF);
  const auto middle = simd::splat_like(words, 0x8000);
  return simd::IfThenElse(words == magnitude, middle + magnitude, middle - magnitude);
}

template <Relation kRelation>
auto holds(auto x, auto y) {
  const auto limit = simd::splat_like(x, 0x7C00);
  const auto numbers = simd::And(simd::Not((x & simd::splat_like(x, 0x7FFF)) > limit),
                                 simd::Not((y & simd::splat_like(y, 0x7FFF)) > limit));
  const auto a = ordered(x), b = ordered(y);
  if constexpr (kRelation == Relation::kEqual) return simd::And(numbers, a == b);
  if constexpr (kRelation == Relation::kNotEqual) return simd::Not(simd::And(numbers, a == b));
  if constexpr (kRelation == Relation::kLess) return simd::And(numbers, a < b);
  if constexpr (kRelation == Relation::kLessEqual) return simd::And(numbers, simd::Not(a > b));
  if constexpr (kRelation == Relation::kGreater) return simd::And(numbers, a > b);
  if constexpr (kRelation == Relation::kGreaterEqual) return simd::And(numbers, simd::Not(a < b));
}

// A true result is 1, or 1.0 in a float16 output.
template <typename Result>
constexpr uint16_t kTrue = std::is_same_v<Result, Float16> ? 0x3C00 : 1;

template <Relation kRelation, typename Result>
GraphStatus compare(TensorOf<Result>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b, const Tensor&) {
  if (!is_broadcast_of(out, a, b)) return GraphStatus::ShapeMismatch;
  return map_lanes<uint16_t>(out, std::tie(a, b), [](auto x, auto y) {
    return simd::IfThenElseZero(holds<kRelation>(x, y), simd::splat_like(x, kTrue<Result>));
  });
}

using op_flags::kVector;

#define COMPARISON_ROW(relation, name) \
  { op<compare<Relation::relation, uint8_t>>, {name ".fp16@cB.ce*2.fi", name ".fp16.tcm@{c,C}B.{c,C}e*2.fi"}, kVector }

constexpr OpVariant kVariants[] = {
    COMPARISON_ROW(kEqual, "Equal"),
    COMPARISON_ROW(kNotEqual, "NotEqual"),
    COMPARISON_ROW(kLess, "Less"),
    COMPARISON_ROW(kLessEqual, "LessEqual"),
    COMPARISON_ROW(kGreater, "Greater"),
    COMPARISON_ROW(kGreaterEqual, "GreaterEqual"),
    {op<compare<Relation::kNotEqual, Float16>>, {"NotEqual.fp16@ce*3.fi", "NotEqual.fp16.tcm@Ce*3.fi"}, kVector},
};
#undef COMPARISON_ROW
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
