// The parameter words of the 16-bit activations against words worked out by hand from the steps.
#include "testing/records/activation_records.h"

#include <gmock/gmock.h>

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

TEST(ActivationRecords, TanhArgumentsInTwelveThousandths) {
  // 12288 / 4096 = 3 = 24576 / 2^13; the sigmoid halves it to 24576 / 2^14.
  EXPECT_THAT(tanh16_words({32768, 1.0f / 4096}, false).values(), ElementsAre(24576, 13, 32768, 0));
  EXPECT_THAT(tanh16_words({1000, 1.0f / 4096}, true).values(), ElementsAre(24576, 14, 1000, 1));
  // The swish: 8 eighths times a ratio of steps of 1/2, over the sigmoid's 2^16, is 2^-14 in Q31; the zero in eighths.
  EXPECT_THAT(swish16_words({32768, 1.0f / 4096}, {100, 1.0f / 2048}).values(),
              ElementsAre(24576, 14, 32768, 1u << 17, 0, 800));
  // SwiGLU: the swish into its own steps (8 / 2^16 = 2^-13), then b's zero, the product's 8 * 2^-12 * 2^-13 / 2^-11
  // = 2^-11 in Q31, the zeros' product, the output's zero in eighths and the swish's zero.
  EXPECT_THAT(
      swiglu16_words({32768, 1.0f / 4096}, {8192, 1.0f / 4096}, {30000, 1.0f / 8192}, {5, 1.0f / 2048}).values(),
      ElementsAre(24576, 14, 32768, 1u << 18, 0, 65536, 30000, 1u << 20, 8192u * 30000, 40, 8192));
}

TEST(ActivationRecords, PreluWordsForBothWidths) {
  // Ratio 0.5 as 2^30, and 0.5 * 0.25 as 2^28, both without a shift.
  EXPECT_THAT(prelu_words({128, 0.5f}, {100, 0.25f}, {10, 1.0f}, false).values(),
              ElementsAre(1u << 30, 1u << 28, 0, 0, 128, 10, 100, 12800, 0, 0, 0, 0));
  // Ratio 0.25; the 16-bit negative side is in eighths: 8 * 0.5 * 0.25 / 2 = 0.5.
  EXPECT_THAT(prelu_words({32768, 0.5f}, {100, 0.25f}, {7, 2.0f}, true).values(),
              ElementsAre(1u << 29, 1u << 30, 0, 0, 32768, 7, 100, 3276800, 56, 0, 0, 0));
  // A ratio of 3 is 0.75 after a left shift of 2, on both sides.
  EXPECT_THAT(prelu_words({0, 1.5f}, {0, 1.0f}, {0, 0.5f}, false).values(),
              ElementsAre(3u << 29, 3u << 29, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0));
}

}  // namespace
}  // namespace vrek::testing
