// Comparisons of the real values that the elements of any two tensors stand for, one element at a time, in float.
//
// The result is 1.0 or 0.0, stored as the output's own type stores it: a quantized output with step 0.5 and offset 10
// holds 12 for true and 10 for false.

#include "ops/compare/relations.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

template <const Relation& kRelation>
GraphStatus compare_reals(Tensor& out, const Tensor& a, const Tensor& b, OsS slice) {
  KIVRA_DEBUG("compare", 29, "%s execute... dims=%s, %s \n", kRelation.name, dims_text(a).c_str(),
              dims_text(b).c_str());
  KIVRA_DEBUG("compare", 31, "ins=%p,%p out=%p\n", address_of(a), address_of(b), address_of(out));
  if (const std::optional<size_t> axis = broadcast_clash(a, b)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, "compare", 46, "incompatible on dim %d\n", static_cast<int>(*axis));
  }
  // The graph fixed the output's shape when it loaded, so a wrong one is refused rather than changed.
  if (!is_broadcast_of(out, a, b)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, "compare", 52, "output %s is not the shape of the inputs together\n",
                      dims_text(out).c_str());
  }
  const auto truth = [](float x, float y) { return Holds<kRelation>()(x, y) ? 1.0f : 0.0f; };
  return map_reals(out, std::tie(a, b), truth, slice);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<compare_reals<kEqual>>, {"Equal@{t*3,t.ff*2,cB.ce*2,CB.Ce*2}"}, kVector},
    {op<compare_reals<kNotEqual>>, {"NotEqual@{t*3,t.ff*2}"}, kVector},
    {op<compare_reals<kLess>>, {"Less@{t*3,t.ff*2}"}, kVector},
    {op<compare_reals<kLessEqual>>, {"LessEqual@{t*3,t.ff*2}"}, kVector},
    {op<compare_reals<kGreater>>, {"Greater@{t*3,t.ff*2}"}, kVector},
    {op<compare_reals<kGreaterEqual>>, {"GreaterEqual@{t*3,t.ff*2}"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
