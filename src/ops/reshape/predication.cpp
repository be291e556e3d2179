// The joins of predicated branches. They pass a tensor on and do no work: what they mean is in their flag word, for
// whoever prepares the graph. Skipping a branch is the engine's business.

#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

// The output is unused when the predicate is true, or, for the other kind, when it is false.
constexpr uint32_t kUnusedIfTrue = 0x4000000;
constexpr uint32_t kUnusedIfFalse = 0x2000000;

void mark_unused(Tensor&, const Tensor&, const Tensor&) {}

constexpr OpVariant kVariants[] = {
    {op<mark_unused>, {"UnusedIf_free@{f,F,c,C}{B,H,e}.qB.$1$2", "UnusedIf_free@{f,F}f.qB.$1f"}, kUnusedIfTrue},
    {op<mark_unused>, {"UnusedIfNot_free@{f,F,c,C}{B,H,e}.qB.$1$2", "UnusedIfNot_free@{f,F}f.qB.$1f"}, kUnusedIfFalse},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
