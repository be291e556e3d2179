// Logical ops. A value is false when it is zero: 0.0 (or -0.0) for real values, and the zero offset for 8-bit codes,
// whose results are the raw bytes 1 and 0. A NaN is true.

#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

struct Logical {
  const char* name;
  bool (*combine)(bool a, bool b);
};

constexpr Logical kAnd{"logical_and", [](bool a, bool b) { return a && b; }};
constexpr Logical kOr{"logical_or", [](bool a, bool b) { return a || b; }};

template <const Logical& kLogical>
GraphStatus combine_reals(Tensor& out, const Tensor& a, const Tensor& b, OsS slice) {
  KIVRA_DEBUG("logical", 28, "%s execute... dims=%s, %s \n", kLogical.name, dims_text(a).c_str(), dims_text(b).c_str());
  KIVRA_DEBUG("logical", 30, "ins=%p,%p out=%p\n", address_of(a), address_of(b), address_of(out));
  if (const std::optional<size_t> axis = broadcast_clash(a, b)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, "logical", 45, "incompatible on dim %d\n", static_cast<int>(*axis));
  }
  if (!is_broadcast_of(out, a, b)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, "logical", 50, "output %s is not the shape of the inputs together\n",
                      dims_text(out).c_str());
  }
  const auto truth = [](float x, float y) { return kLogical.combine(x != 0.0f, y != 0.0f) ? 1.0f : 0.0f; };
  return map_reals(out, std::tie(a, b), truth, slice);
}

// The low byte of a zero offset, as 8-bit codes hold it.
uint8_t zero_code(const Tensor& tensor) { return static_cast<uint8_t>(tensor.interface().offset()); }

// 1 where a code is its input's zero, and the output's zero elsewhere.
GraphStatus logical_not(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const auto zero = simd::splat<uint8_t>(zero_code(in));
  const auto otherwise = simd::splat<uint8_t>(zero_code(out));
  const auto invert = [=](auto codes) {
    return simd::IfThenElse(codes == zero, simd::splat_like(codes, 1), otherwise);
  };
  return map_lanes<uint8_t>(out, in, invert, slice);
}

enum class Combination : uint8_t { kAnd, kXor, kOr };

template <Combination kCombination>
GraphStatus combine_with(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& a, const TensorOf<uint8_t>& b, OsS slice) {
  const auto zero_a = simd::splat<uint8_t>(zero_code(a)), zero_b = simd::splat<uint8_t>(zero_code(b));
  const auto combine = [=](auto x, auto y) {
    const auto x_true = x != zero_a, y_true = y != zero_b;
    const auto one = simd::splat_like(x, 1);
    if constexpr (kCombination == Combination::kAnd) return simd::IfThenElseZero(simd::And(x_true, y_true), one);
    if constexpr (kCombination == Combination::kXor) return simd::IfThenElseZero(simd::Xor(x_true, y_true), one);
    if constexpr (kCombination == Combination::kOr) return simd::IfThenElseZero(simd::Or(x_true, y_true), one);
  };
  return map_lanes<uint8_t>(out, std::tie(a, b), combine, slice);
}

GraphStatus combine_codes(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& a, const TensorOf<uint8_t>& b,
                          Combination combination, OsS slice) {
  if (!is_broadcast_of(out, a, b)) return GraphStatus::ShapeMismatch;
  switch (combination) {
    case Combination::kAnd:
      return combine_with<Combination::kAnd>(out, a, b, slice);
    case Combination::kXor:
      return combine_with<Combination::kXor>(out, a, b, slice);
    case Combination::kOr:
      return combine_with<Combination::kOr>(out, a, b, slice);
  }
  return GraphStatus::BadParameter;
}

// The mode, the real value of the fourth operand cut towards zero: 0 AND, 1 XOR, 2 OR; any other fails.
GraphStatus logical_compare(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& a, const TensorOf<uint8_t>& b,
                            const Tensor& mode, OsS slice) {
  const std::optional<int32_t> chosen = try_scalar<int32_t>(mode);
  if (!chosen || *chosen < 0 || *chosen > 2) return GraphStatus::BadParameter;
  return combine_codes(out, a, b, static_cast<Combination>(*chosen), slice);
}

GraphStatus both_true(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& a, const TensorOf<uint8_t>& b, OsS slice) {
  return combine_codes(out, a, b, Combination::kAnd, slice);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<combine_reals<kAnd>>, {"LogicalAnd@{t*3,t.ff*2}"}, kVector},
    {op<combine_reals<kOr>>, {"LogicalOr@{t*3,t.ff*2}"}, kVector},
    {op<logical_not>, {"logical_not@{f,F,c,C}B*2"}, kVector},
    {op<logical_compare>, {"LogicalCompare@{f,F,c,C}B*3.t"}, kVector},
    {op<both_true>, {"And@{f,F,c,C}B*3"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
