// The rotary embeddings' parameter blocks against bytes worked out by hand.
#include "testing/records/rope_records.h"

#include <gmock/gmock.h>

#include "testing/byte_fixture.h"

namespace vrek::testing {
namespace {

// x and the output at steps of 1/512, tables at 1/16384: each term's factor is 2^34 / 2^14.
TEST(RopeRecords, SixteenBitBlocksFollowTheRecipe) {
  const RopeParams16 params{{30000, 1.0f / 512}, {32768, 1.0f / 16384}, {32768, 1.0f / 16384}, {31000, 1.0f / 512}};
  ByteString block;
  block.u32({1048576, 1048576, 1048576, 1048576}).u16({30000, 32768, 32768, 31000}).u32({0, 0, 0, 0});
  block.u32({983040000, 983040000, 983040000, 983040000}).u32({248000, 248000});
  // The pass-through keeps the step: a Q15 factor of 1, and 2^15 times the difference of the zero offsets.
  const std::vector<uint8_t> first = ByteString(block).u16({32768, 0}).u32({32768000});
  EXPECT_EQ(params.record().bytes(), first);

  RopeParams16 q31 = params;
  q31.q31_pass = true;
  const std::vector<uint8_t> second = ByteString(block).u32({2147483647, 31000});
  EXPECT_EQ(q31.record().bytes(), second);
}

// Q15 factors with five bits more: 2^20 * (1/32) * (1/64) / (1/16).
TEST(RopeRecords, EightBitBlocksCarryTheirFinalShift) {
  const RopeParams8 params{{128, 1.0f / 32}, {128, 1.0f / 64}, {128, 1.0f / 64}, {120, 1.0f / 16}, 5};
  ByteString block;
  block.u16({8192, 8192, 8192, 8192}).u8({128, 128, 128, 120}).u16({0, 0, 0, 0});
  block.u16({16384, 16384, 16384, 16384}).u16({3840, 3840}).u32({5});
  block.u8({128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128});
  block.u16({16384, 0});
  EXPECT_EQ(params.record().bytes(), static_cast<const std::vector<uint8_t>&>(block));
}

}  // namespace
}  // namespace vrek::testing
