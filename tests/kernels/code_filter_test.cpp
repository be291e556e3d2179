// The compaction beneath the score filters, against a plain loop: rows of every length around the vectors and groups,
// from nearly empty to full, with the words after the last one left as they were.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernels/code_filter.h"

namespace kivra {
namespace {

template <typename Code>
void expect_plain_packing(size_t count, unsigned percent_passing, uint32_t seed) {
  std::mt19937 random(seed);
  constexpr Code kFloor = 200;
  std::vector<Code> row(count);
  for (Code& code : row)
    code = random() % 100 < percent_passing ? Code(kFloor + random() % 56) : Code(random() % kFloor);
  std::vector<uint32_t> want(count + 1, 0xDEADBEEF), got = want;
  size_t wanted = 0;
  for (size_t i = 0; i < count; ++i) {
    if (row[i] >= kFloor) want[wanted++] = uint32_t(i) << (8 * sizeof(Code)) | row[i];
  }
  EXPECT_EQ(pack_codes_at_least(row.data(), count, kFloor, got.data()), wanted);
  EXPECT_EQ(got, want);
}

TEST(CodeFilter, PacksThePassingCodesAndLeavesTheRestAlone) {
  for (const size_t count : {0, 1, 15, 17, 31, 33, 63, 64, 65, 97, 127, 128, 129, 200, 2000}) {
    for (const unsigned percent : {0u, 2u, 5u, 30u, 100u}) {
      SCOPED_TRACE(std::to_string(count) + " codes, " + std::to_string(percent) + " % passing");
      expect_plain_packing<uint8_t>(count, percent, uint32_t(count * 131 + percent));
      expect_plain_packing<uint16_t>(count, percent, uint32_t(count * 131 + percent));
    }
  }
}

}  // namespace
}  // namespace kivra
