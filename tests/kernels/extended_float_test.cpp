#include "kernels/extended_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace kivra {
namespace {

TEST(ExtendedFloat, WordsStandForMantissaTimesPowerOfTwo) {
  for (const uint32_t code : {0, 1, 65535}) EXPECT_EQ(from_extended_float(code << 15 | 142), code);
  for (const int32_t mantissa : {1, -1, 0x123457, 0x7FFFFF, -0x800000}) {
    for (int exponent = 0; exponent < 256; ++exponent) {
      ASSERT_EQ(from_extended_float(mantissa << 8 | exponent),
                std::ldexp(static_cast<float>(mantissa), exponent - 149));
    }
  }
}

TEST(ExtendedFloat, KeepsAllButTheLastBitOfAFloat) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  EXPECT_EQ(to_extended_float(1), 0x4000007F);
  EXPECT_EQ(to_extended_float(-0.0f), 0);

  const std::pair<float, float> cases[] = {{0x1.000004p3f, 0x1.000004p3f},
                                           {0x1.000002p0f, 1},
                                           {0x1.000006p0f, 0x1.000008p0f},
                                           {0x1.FFFFFEp0f, 2},
                                           {0x1p-149f, 0x1p-149f},
                                           {0x1.FFFFFCp-127f, 0x1.FFFFFCp-127f},
                                           {0x1.FFFFFCp127f, 0x1.FFFFFCp127f},
                                           {kInfinity, kInfinity},
                                           {std::nanf(""), kInfinity}};
  for (const auto& [value, kept] : cases) {
    EXPECT_EQ(from_extended_float(to_extended_float(value)), kept) << value;
    EXPECT_EQ(from_extended_float(to_extended_float(-value)), -kept) << value;
  }
}

}  // namespace
}  // namespace kivra
