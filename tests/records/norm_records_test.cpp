// The layouts of the normalization statistics against words worked out by hand.
#include "testing/records/norm_records.h"

#include <gmock/gmock.h>

#include "testing/byte_fixture.h"

namespace vrek::testing {
namespace {

TEST(NormRecords, StatisticsLayoutsEndWithTheChannelCount) {
  // Two batches of four rows of three groups of five bytes; the 1 at the end selects the grouped layout.
  EXPECT_EQ(StatisticsLayout::grouped(2, 4, 3, 5).bytes(), ByteString().u32({2, 4, 3, 5, 1}));
  // Two blocks, three rows each, eight channels.
  EXPECT_EQ(StatisticsLayout::by_channel(2, 4, 3, 8).bytes(), ByteString().u32({0, 2, 4, 3, 8}));
  EXPECT_THROW(StatisticsLayout::by_channel(2, 4, 3, 1), std::invalid_argument);
}

}  // namespace
}  // namespace vrek::testing
