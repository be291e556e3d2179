/*
 * Splits 16-bit tensors into 8-bit ones with twice the batches, and joins them again. Both
 * directions go through two small helpers that build the signature from the specs' types, output
 * first. The split is checked against planes computed here, and the join starts from those same
 * planes, so that a fault in one direction cannot hide one in the other. The last test covers
 * batch counts and sizes that are refused.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

OpRun to_batched(const TensorSpec& out, const HostTensor& in) {
  return run_op("ConvLayer.opt.convert_to_batched@" + out.type + '.' + in.spec().type, {out}, {in});
}

OpRun from_batched(const TensorSpec& out, const HostTensor& in) {
  return run_op("ConvLayer.opt.convert_from_batched@" + out.type + '.' + in.spec().type, {out}, {in});
}

TEST(BatchedConversion, SplitsWordsIntoBatchesOfLowAndHighBytesAndJoinsThem) {
  struct Case {
    TensorSpec words, planes;
  };
  // The pairs differ in padding between the two sides, on one side only or on both. One pair has
  // planes smaller than the words, which crops, and one has no batches at all.
  const Case cases[] = {
      {{"cH", {3, 10, 9, 40}}, {"cHB", {6, 10, 9, 40}}},
      {{"CH", {1, 3, 5, 1}}, {"CHB", {2, 3, 5, 1}}},
      {{"CH", {2, 9, 5, 33}, {}, {0, 8, 4, 0}}, {"CHB", {4, 9, 5, 33}, {}, {0, 0, 8, 32}}},
      {{"CH", {2, 9, 5, 33}, {}, {0, 1, 3, 0}}, {"CHB", {4, 9, 5, 33}, {}, {0, 7, 0, 0}}},
      {{"CH", {2, 9, 5, 33}}, {"CHB", {4, 9, 5, 33}, {}, {0, 7, 0, 0}}},
      {{"CH", {2, 9, 5, 33}, {}, {0, 1, 3, 0}}, {"CHB", {4, 9, 5, 33}}},
      {{"cH", {2, 17, 20, 70}}, {"cHB", {4, 3, 5, 33}}},
      {{"cH", {0, 8, 8, 32}}, {"cHB", {0, 8, 8, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    const auto words = HostTensor::random(c.words, 1);
    const auto planes = HostTensor::from_formula(c.planes, [&](const Index& i) {
      // Batch b of the words becomes batches 2b, the low bytes, and 2b + 1, the high ones. A word
      // of 4660 gives 52 and 18.
      const int word = words.code({i[0] / 2, i[1], i[2], i[3]});
      return i[0] % 2 == 0 ? word % 256 : word / 256;
    });
    const OpRun split = to_batched(c.planes, words);
    EXPECT_EQ(split.status, 0);
    EXPECT_EQ(split.output().codes(), planes.codes());

    // The joined tensor has the batches of the words but the other extents of the planes, so where
    // the split cropped, only what was kept is compared.
    TensorSpec joined = c.words;
    std::copy(c.planes.dims.begin() + 1, c.planes.dims.end(), joined.dims.begin() + 1);
    EXPECT_EQ(from_batched(joined, planes).output().largest_error([&](const Index& i) { return words.code(i); }), 0);
  }
}

TEST(BatchedConversion, RefusesOtherBatchesAndAnInputThatIsTooSmall) {
  const HostTensor words({"cH", {3, 8, 4, 32}});
  const LogCapture log;
  EXPECT_EQ(to_batched({"cHB", {5, 8, 4, 32}}, words).status, kUnsupported);
  EXPECT_EQ(to_batched({"cHB", {7, 8, 4, 32}}, words).status, kUnsupported);
  EXPECT_TRUE(
      log.contains(":46::ERROR:ConvLayer.opt.convert_to_batched expects 6 output batches for 3 input batches, "
                   "got 5 batches\n"));
  // Halving 5 batches rounds down to 2, but an odd count is refused all the same.
  EXPECT_EQ(from_batched({"cH", {2, 8, 4, 32}}, HostTensor({"cHB", {5, 8, 4, 32}})).status, kUnsupported);
  EXPECT_TRUE(log.contains(":98::ERROR:ConvLayer.opt.convert_from_batched expects 2 output batches for 5 input"));

  // The batch counts are right in these two, but the output is wider or higher than the input,
  // which gives a different status.
  EXPECT_EQ(to_batched({"cHB", {6, 8, 5, 32}}, words).status, kShapeMismatch);
  EXPECT_EQ(from_batched({"cH", {1, 9, 4, 32}}, HostTensor({"cHB", {2, 8, 4, 32}})).status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
