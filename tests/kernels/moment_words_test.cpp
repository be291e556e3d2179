// The reciprocal standard deviation of each family's policy against 1 / sqrt in double, over every exponent of a normal
// float, and at the values whose bits are no number.
#include "kernels/moment_words.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivra {
namespace {

struct Policy {
  const char* name;
  RsqrtPolicy policy;
  double relative;  // what its Newton steps leave
};

const Policy kPolicies[] = {
    {"WelfordFinish", kWelfordFinish, 1e-5},           {"LayerNormReduce", kLayerNormReduce, 5e-7},
    {"OneShotMoments", kOneShotMoments, 5e-7},         {"GroupCollect", kGroupCollect, 5e-7},
    {"GroupCollectCompat", kGroupCollectCompat, 5e-7},
};

TEST(ReciprocalStd, EveryPolicyFollowsTheRootOverTheNormalFloats) {
  for (const Policy& p : kPolicies) {
    for (int exponent = -126; exponent <= 127; ++exponent) {
      for (const double significand : {1.0, 1.37, 1.9999999}) {
        const auto variance = static_cast<float>(std::ldexp(significand, exponent));
        // The group collection passes variances within 1e-9 of zero as they are.
        if (p.policy.guard == RsqrtPolicy::Guard::kPassTiny && variance <= 1e-9f) continue;
        const double exact = 1 / std::sqrt(double{variance});
        ASSERT_NEAR(reciprocal_std(variance, p.policy) / exact, 1, p.relative) << p.name << " " << variance;
      }
    }
  }
}

// +infinity has the reciprocal root 0, which the estimate and its Newton steps would make -infinity and then
// +infinity; a NaN stays NaN.
TEST(ReciprocalStd, InfinityGivesZeroAndNaNStaysNaN) {
  for (const Policy& p : kPolicies) {
    EXPECT_EQ(reciprocal_std(std::numeric_limits<float>::infinity(), p.policy), 0.0f) << p.name;
    EXPECT_TRUE(std::isnan(reciprocal_std(std::numeric_limits<float>::quiet_NaN(), p.policy))) << p.name;
  }
}

}  // namespace
}  // namespace kivra
