/*
 * Runs the dynamic DMA variants and checks that they refuse with a logged message, what they trace
 * before that, and when a predicate skips them. All runs go through one helper, which builds the
 * operands from the variant's own types. Results are read from the status, the captured log and
 * the output's poison.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

constexpr char kRefusal[] = "graph:4420::ERROR:Oops! currently dynamic inputs switching is only supported";

OpRun run_dynamic(const Variant& variant, const Dims& dims, float predicate = 1) {
  std::vector<HostTensor> operands = {HostTensor::scalar(2.9f), HostTensor::scalar(-2.9f), HostTensor::scalar(16777217),
                                      HostTensor(variant.operand(4, dims))};
  // Variants whose last operand type is "t" take the predicate, and the others must not be given
  // one.
  if (variant.types.back() == "t") operands.push_back(HostTensor::scalar(predicate));
  return run_op(variant.signature, {variant.operand(0, dims)}, operands);
}

TEST(DynamicDma, EveryVariantFailsBecauseItsAddressCannotBeDecoded) {
  const auto variants = variants_matching("DynamicDMA.*");
  EXPECT_EQ(variants.size(), 129u);
  for (const Variant& variant : variants) {
    const LogCapture log;
    EXPECT_EQ(run_dynamic(variant, {1, 1, 32, 32}).status, kUnsupported) << variant.signature;
    EXPECT_TRUE(log.contains(kRefusal)) << variant.signature;
  }
}

// The scalars 2.9 and -2.9 are cut toward zero to 2 and -2. The offset 16777217 is 2^24 + 1, which
// a float cannot hold, so it is traced as 16777216, and the effective column is 16777216 - 2. The
// 24 elements of 8 bytes make 192.
TEST(DynamicDma, TracesWhatItWouldCopy) {
  const LogCapture log(VELKOR_LOG_DEBUG);
  run_dynamic(variants_matching("DynamicDMABlocking@Fl.*").at(0), {1, 2, 3, 4});
  for (const char* piece :
       {"Int64_TCM>, TtypeC = Tensor, Intype = ConcreteTensor<Tdefs::Int64>, PUREDATA = true, block_on_dma = true]\n",
        "row_cond=2 col_cond=-2 offset=16777216 effective_col=16777214 shape=[1,2,3,4] total_bytes=192 ",
        "token(lower8)=0x0,", "src_farvm=0x0, size=192, mode=0x0, compressed=0, use_bypass=0\n"}) {
    EXPECT_TRUE(log.contains(piece)) << piece;
  }
}

TEST(DynamicDma, APredicateOfZeroSkipsIt) {
  const Variant variant = variants_matching(R"(DynamicDMA\.pred@CB.*)").at(0);
  const LogCapture log;
  // A predicate of 0.5 counts as 0: the op succeeds and writes nothing. One of -1 does not skip,
  // and the refusal comes even though that output has no elements.
  const OpRun run = run_dynamic(variant, {1, 8, 8, 32}, 0.5f);
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.output().storage(), ::testing::Each(kPoison));
  EXPECT_FALSE(log.contains(kRefusal));
  EXPECT_EQ(run_dynamic(variant, {1, 0, 8, 32}, -1).status, kUnsupported);
}

}  // namespace
}  // namespace vrek::testing
