#include "kernels/tile_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kivra {
namespace {

// Rows of four 16-bit pixels of 32 channels in memory, of which a region takes the first three: the fourth column
// must come through a round trip through an interleaved tile untouched, whatever the width of the region.
TEST(TileCopy, InterleavedPairsStopAtTheRegionsLastColumn) {
  constexpr size_t kPixelBytes = kTileDepth * sizeof(uint16_t), kRowBytes = 4 * kPixelBytes;
  for (const ptrdiff_t width : {1, 2, 3}) {
    SCOPED_TRACE(width);
    std::vector<uint8_t> source(2 * kRowBytes), target(2 * kRowBytes, 0xEE);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(1 + i % 251);
    const TileRegion region{
        {0, 1, 0, 0}, {1, 2, width, kTileDepth}, ptrdiff_t(kRowBytes), ptrdiff_t(kPixelBytes), true};
    alignas(64) uint8_t tile[kTileHeight * kTileRowBytes] = {};
    extract_tile_vmemu_u16(tile, source.data(), region);
    scatter_tile_u16(target.data(), tile, region);
    for (size_t row = 0; row < 2; ++row) {
      const size_t first = row * kRowBytes, taken = size_t(width) * kPixelBytes;
      EXPECT_EQ(std::memcmp(&target[first], &source[first], taken), 0) << row;
      for (size_t i = first + taken; i < first + kRowBytes; ++i) ASSERT_EQ(target[i], 0xEE) << row << " " << i;
    }
  }
}

}  // namespace
}  // namespace kivra
