#include "kernels/matrix/dulmar_params.h"

#include <gmock/gmock.h>

#include <cstring>

namespace kivra {
namespace {

using ::testing::ElementsAreArray;

constexpr uint32_t kKept = 0xAAAAAAAA;
constexpr uint32_t kBytes = 0x700, kWords = 0x70B, kHalfFloats = 0x70F;

template <typename Setter, typename... Arguments>
std::array<uint32_t, 13> words_of(Setter set, Arguments... arguments) {
  dulmar_params params;
  std::memset(static_cast<void*>(&params), 0xAA, sizeof params);
  set(&params, arguments...);
  std::array<uint32_t, 13> words;
  std::memcpy(&words, &params, sizeof words);
  return words;
}

// In the order of the record: output start and range, two input starts and ranges, four spans, two starts, flags.
TEST(DulmarParams, SettersWriteTheWordsOfTheirCaseOnly) {
  const uint32_t k = kKept;
  const std::pair<std::array<uint32_t, 13>, std::array<uint32_t, 13>> cases[] = {
      // 16 channels in the last chunk; the same as a deep fetch; three channels as a narrow input.
      {words_of(set_dulmar_params_conv1x1, kBytes, 48, 3, 2, 0),
       {96, 0x700, 0x600, 0x70F, k, k, 511, k, k, k, k, k, 0}},
      {words_of(set_dulmar_params_conv1x1, kBytes, 48, 0, 0, 32), {0, 0x700, 0, 0x71F, k, k, 2047, k, k, k, k, k, 32}},
      {words_of(set_dulmar_params_conv1x1, kBytes, 3, 0, 0, 0x308), {0, 0x700, 29, 0x702, k, k, 95, k, k, k, k, k, 8}},
      // Two channels of bytes are not a narrow input, and keep their count in the flags.
      {words_of(set_dulmar_params_conv1x1, kBytes, 3, 0, 0, 0x208),
       {0, 0x700, 0, 0x703, k, k, 127, k, k, k, k, k, 0x208}},
      // Only the output is spatial-major.
      {words_of(set_dulmar_params_convw4b1x1, 0x702, 64, 1, 5, 0, 0x180000),
       {1, 0x700, 160, 0x71F, k, k, 410, 410, k, k, k, k, 0x180000}},
      {words_of(set_dulmar_params_convw2b1x1, kWords, 64, 3, 7, 32),
       {0, 0x700, 0x103, 0x77C, k, k, 511, k, k, k, k, k, 32}},
      // Blocks of 4 x 16 pixels.
      {words_of(set_dulmar_params_stride1, 48 << 5, 3, 3, 32, 0, 0, 0),
       {0, 0x600, 0x440, 0x61F, k, k, 9215, k, k, k, k, k, 0}},
      // Blocks of 16 x 4 pixels.
      {words_of(set_dulmar_params_stride1, 60 << 5, 3, 3, 32, 0, 0, 0),
       {0, 0x780, 0x140, 0x79F, k, k, 9215, k, k, k, k, k, 0}},
      {words_of(set_dulmar_params_stride1, kBytes, 3, 3, 32, 6, 1, 8),
       {192, 0x700, 0x140, 0x71F, 0x740, 0x71F, 6143, 3071, k, k, k, k, 8}},
      {words_of(set_dulmar_params_stride1, kHalfFloats, 5, 5, 8, 0, 2, 0),
       {0, 0x700, 0x283, 0x71C, 0x683, 0x71C, 6143, 4095, 1535, 1023, 0x201, 0x601, 0}},
      {words_of(set_dulmar_params_convw4b_stride1, kBytes, 3, 3, 32, 2, 0, 0),
       {0, 0x700, 64, 0x71F, 0x200, 0x71F, 3071, ~0u, k, k, k, k, 64}},
      {words_of(set_dulmar_params_convw2b_stride1, kWords, 2, 3, 8, 4, 0, 0),
       {0x80, 0x700, 0x181, 0x77C, k, k, 1535, k, k, k, k, k, 0}},
      // A spatial-major input of bytes converts the first part of a wide window only.
      {words_of(set_dulmar_params_convw2b_stride1, 0x701, 2, 6, 8, 0, 0, 0),
       {0, 0x700, 0x183, 0x77C, k, k, 2047, k, 1023, k, 0x160, k, 0}},
      {words_of(set_dulmar_params_stride2, kBytes, 3, 3, 32, 7, 0),
       {224, 0x700, 0x120, 0x71F, 0x100, 0x71F, 4095, 2047, 2047, 1023, 0x20, 0, 0}},
      // Words against words: a phase's last pixel ends a byte column early.
      {words_of(set_dulmar_params_stride2, 0x70C, 3, 3, 32, 0, 0),
       {0, 0x700, 0x140, 0x71F, 0x100, 0x71F, 8191, 4095, 4095, 2047, 0x40, 0, 0}},
      {words_of(set_dulmar_params_convw4b_stride2, kBytes, 5, 5, 32, 6),
       {0, 0x700, 0x2C0, 0x71F, 0x1C0, 0x71F, 6143, 4095, 3071, 2047, 0x200, 0x120, 0}},
      {words_of(set_dulmar_params_convw2b_stride2, kWords, 3, 3, 32, 6),
       {0x82, 0x700, 0x103, 0x77C, 0x101, 0x77C, 1023, 511, 511, 255, 3, 1, 0}},
      {words_of(set_dulmar_params_dilatedConv, 0x709, 3, 2, 12, 0, 128),
       {0, 0x700, 0, 0x72C, k, k, 2303, 383, k, k, k, k, 128}},
      {words_of(set_dulmar_params_convw4b_dilatedConv, kBytes, 3, 2, 12, 0, 0),
       {0, 0x700, 0, 0x71F, k, k, 3071, 511, k, k, k, k, 0}},
  };
  for (const auto& c : cases) EXPECT_THAT(c.first, ElementsAreArray(c.second)) << "case " << &c - cases;
}

TEST(DulmarParams, Stride2TapsGoByPhaseWithColumnsDescending) {
  std::vector<int> slots;
  for (uint32_t tap = 0; tap < 9; ++tap) {
    int32_t row, column;
    weight_index(&row, &column, tap / 3, tap % 3, 3, 3);
    slots.push_back(row * 3 + column);
  }
  EXPECT_THAT(slots, ElementsAreArray({1, 4, 0, 7, 8, 6, 3, 5, 2}));
}

}  // namespace
}  // namespace kivra
