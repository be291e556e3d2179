// The reduction records against words worked out by hand.
#include "testing/records/reduction_records.h"

#include <gmock/gmock.h>

#include "testing/byte_fixture.h"

namespace vrek::testing {
namespace {

std::vector<uint8_t> view_words(std::initializer_list<uint32_t> values) { return ByteString().u32(values); }

TEST(ReductionRecords, ViewsSplitTheAxesIntoKeptAndReducedRuns) {
  // Height and width of 2 × 3 × 4 × 5: two batches kept, twelve pixels summed, five channels kept.
  EXPECT_EQ((ReductionView{{2, 3, 4, 5}, 6}.record().bytes()), view_words({2, 12, 5, 1, 1, 6}));
  // Batch and width: nothing before the first run, the rows between, the channels behind.
  EXPECT_EQ((ReductionView{{2, 3, 4, 5}, 5}.record().bytes()), view_words({1, 2, 3, 4, 5, 5}));
  // Height and depth.
  EXPECT_EQ((ReductionView{{2, 3, 4, 5}, 10}.record().bytes()), view_words({2, 3, 4, 5, 1, 10}));
  // The depth of a 5-D tensor, with its outermost dimension of 3 summed too.
  EXPECT_EQ((ReductionView{{2, 3, 4, 5}, 8, 3}.record().bytes()), view_words({24, 5, 1, 1, 1, 8, 3}));
}

TEST(ReductionRecords, AxesEndWithTheirCount) {
  EXPECT_THAT(reduction_axes({1, 2}).values(), ::testing::ElementsAre(1, 2, 0, 0, 2));
  EXPECT_THAT(reduction_axes({}).values(), ::testing::ElementsAre(0, 0, 0, 0, 0));
}

}  // namespace
}  // namespace vrek::testing
