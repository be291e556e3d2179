// Stores of both pixels of an interleaved 16-bit pair, against the block's own element formula.
#include <gtest/gtest.h>

#include <algorithm>

#include "kernels/simd_pixels.h"

namespace kivra {
namespace {

// Element (h, w, d) of a 16-bit block of 8 rows, 4 columns and 32 channels, whose column pairs interleave.
size_t element_of(size_t h, size_t w, size_t d) { return h * 128 + w / 2 * 64 + d * 2 + w % 2; }

// The values come through a plain function pointer, so a lambda passed here must not capture. The
// lane count has to divide 32 for the depth loop to end exactly at the last channel.
template <typename Lane>
void store_every_pair(void* const* table, int32_t (*value)(size_t h, size_t w, size_t d)) {
  constexpr size_t kLanes = simd::kLanes<Lane>;
  for (size_t h = 0; h < 8; ++h) {
    for (size_t w = 0; w < 4; w += 2) {
      for (size_t d = 0; d < 32; d += kLanes) {
        Lane even[kLanes], odd[kLanes];
        for (size_t i = 0; i < kLanes; ++i) {
          // This cast does not saturate: for uint16_t lanes the value must already lie within 0 to
          // 65535.
          even[i] = static_cast<Lane>(value(h, w, d + i));
          odd[i] = static_cast<Lane>(value(h, w + 1, d + i));
        }
        const simd::Tag<Lane> tag;
        // The pointer is that of the even pixel; the store also writes the odd one, whose elements
        // lie between, so w advances by 2.
        simd::store_pair_channels(simd::LoadU(tag, even), simd::LoadU(tag, odd),
                                  CroutonImage<kCrouton16>::pixel_in(table, h, w), d);
      }
    }
  }
}

TEST(PixelPairs, StoreBothPixelsWhereTheBlockPutsThemAndSaturate) {
  alignas(2048) static uint16_t block[1024];
  void* const table[] = {block};
  const auto wide = [](size_t h, size_t w, size_t d) {
    // Runs from -5000 to 31 * 3000 + 217 - 5000 = 88217, so both ends of the clamp are reached.
    return static_cast<int32_t>((h * 4 + w) * 3000 + d * 7) - 5000;
  };
  // The largest value is 31 * 2000 + 93 = 62093, which fits 16 bits, so the comparison needs no
  // clamp.
  const auto narrow = [](size_t h, size_t w, size_t d) { return static_cast<int32_t>((h * 4 + w) * 2000 + d * 3); };

  std::fill(std::begin(block), std::end(block), 0xA5A5);
  store_every_pair<int32_t>(table, wide);
  for (size_t h = 0; h < 8; ++h) {
    for (size_t w = 0; w < 4; ++w) {
      for (size_t d = 0; d < 32; ++d) {
        ASSERT_EQ(block[element_of(h, w, d)], std::clamp(wide(h, w, d), 0, 0xFFFF)) << h << ' ' << w << ' ' << d;
      }
    }
  }
  store_every_pair<uint16_t>(table, narrow);
  for (size_t h = 0; h < 8; ++h) {
    for (size_t w = 0; w < 4; ++w) {
      for (size_t d = 0; d < 32; ++d)
        ASSERT_EQ(block[element_of(h, w, d)], narrow(h, w, d)) << h << ' ' << w << ' ' << d;
    }
  }
}

}  // namespace
}  // namespace kivra
