// The joins of predicated branches do nothing, whatever the predicate, and say what they mean in their flag words.
#include <gmock/gmock.h>

#include "ops_framework/bound_variant.h"
#include "ops_framework/op_registry.h"
#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"

namespace vrek::testing::predication_test {
namespace {

using ::testing::Each;

TEST(UnusedIf, LeavesTheOutputAsItWasAndReportsItsMeaningInTheFlags) {
  const std::vector<Variant> variants = variants_matching("UnusedIf(Not)?_free@.*");
  EXPECT_EQ(variants.size(), 28u);
  for (const Variant& variant : variants) {
    // UnusedIf is a prefix of both names, so the longer one is what tells them apart.
    const bool if_not = variant.signature.starts_with("UnusedIfNot");
    const auto entry = kivra::find_op_deserializer(variant.signature);
    const kivra::BoundVariant* bound = kivra::BoundVariant::of(entry->deserializer);
    ASSERT_NE(bound, nullptr) << variant.signature;
    EXPECT_EQ(bound->flags(), if_not ? 0x2000000u : 0x4000000u) << variant.signature;
    for (const double predicate : {0.0, 1.0}) {
      // Index 0 is the output, 1 the predicate and 2 the data input, so the input's type is asked
      // for at 2.
      const HostTensor in = HostTensor::random(variant.operand(2, {1, 2, 3, 4}, {0, 1}), 1);
      const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 2, 3, 4}, {0, 1})},
                               {HostTensor::from_codes({"qB", {1, 1, 1, 1}}, {predicate}), in});
      EXPECT_EQ(run.status, 0) << variant.signature;
      // Bytes that a kernel does not write still hold kPoison after the run, so a kernel that
      // copied its random input would show here, for either predicate.
      EXPECT_THAT(run.output().storage(), Each(kPoison)) << variant.signature;
    }
  }
}

}  // namespace
}  // namespace vrek::testing::predication_test
