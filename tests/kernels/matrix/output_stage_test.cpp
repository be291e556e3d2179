#include "kernels/matrix/output_stage.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kivra::matrix {
namespace {

// The 32-bit stage of 8-bit outputs gives the codes of the general 64-bit one, across exponents, mantissas and
// addends, with and without a ReLU, for sums that land inside the range and beyond both of its ends.
TEST(OutputStage, TheShortStageGivesTheCodesOfTheFullOne) {
  std::array<uint32_t, kEntryWords> entry{};
  for (size_t c = 0; c < kGroupColumns; ++c) {
    const Scale scale{.mantissa = static_cast<uint32_t>(32 + c * 127 % 4064),
                      .exponent = static_cast<int>(8 + c % 13),
                      .addend = static_cast<uint32_t>(c * 389 % 4096),
                      .rectify = c % 3 == 0 ? Rectify::KeepPositive : Rectify::None};
    entry[c] = pack_scale12(scale);
    entry[kGroupColumns + c] = static_cast<uint32_t>((static_cast<int32_t>(c) - 16) * 40503);
  }
  constexpr int64_t kLargestSum = int64_t{1} << 30;
  const ShortStage short_stage(entry.data(), kGroupColumns, kLargestSum);
  ASSERT_TRUE(short_stage.is_exact());
  const Stage stage(entry.data(), EntryFormat::Words12, StageMode::Plain, false);

  const int32_t sums[] = {0, 1, -1, 77, -300, 4096, -65536, 1 << 20, -(1 << 22), 123456789, -987654321, 1 << 30};
  TileSums tile;
  for (size_t first = 0; first < std::size(sums); ++first) {
    WideLines<kTileLines> wide, buffer{};
    for (size_t line = 0; line < kTileLines; ++line) {
      for (size_t c = 0; c < kGroupColumns; ++c) {
        const int32_t sum = sums[(first + line + c) % std::size(sums)] >> c % 11;
        tile[line][c] = sum;
        wide[line][c] = sum;
      }
    }
    std::array<uint8_t, kTileLines * kGroupColumns> short_codes{}, codes{};
    short_stage.store(short_codes.data(), tile);
    stage.apply(buffer, wide);
    store_bytes(codes.data(), buffer);
    EXPECT_EQ(short_codes, codes) << "from sum " << first;
  }
}

}  // namespace
}  // namespace kivra::matrix
