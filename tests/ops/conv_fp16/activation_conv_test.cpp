// Convolutions whose output stages come from the host's activation generators, as a graph would have them, against
// the real function of each double-precision sum plus its bias.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kernels/float16.h"
#include "tests/ops/conv_fp16/fp16_conv_case.h"

namespace vrek::testing {
namespace {

// Not a multiple of 32, so the last group of channels is only partly filled; per_channel supplies
// values up to the next multiple, 64.
constexpr uint32_t kChannels = 40;

HostTensor per_channel(double (*value)(int)) {
  return HostTensor::from_formula({"fe", {1, 1, 1, 64}}, [&](const Index& i) { return value(i[3]); });
}

// The periods 7, 5 and 3 differ, so a parameter taken from the wrong channel tends to change the
// result. Slopes such as 0.05 have no exact half-precision form, whereas the gains and shifts do.
double slope(int o) { return 0.05 * (o % 7); }
double gain(int o) { return 0.25 + 0.125 * (o % 5); }
double shift(int o) { return 0.5 - 0.25 * (o % 3); }

TEST(Fp16Activations, GeneratedStagesComputeTheirFunctions) {
  struct Case {
    const char* name;
    Fp16Activation activation;
    std::function<double(double, int)> real;
  };
  // Each function takes the sum with its bias already added, and the output channel. The
  // per-channel slope is rounded to half precision first, so that the reference uses the same
  // number as the layer; the constants written as 0.375 or 0.25 are exact.
  const Case cases[] = {
      {"relu", Fp16Activation::relu(), [](double x, int) { return std::max(x, 0.0); }},
      {"identity", Fp16Activation::nop(), [](double x, int) { return x; }},
      {"identity_scaled", Fp16Activation::nop_with_scale(HostTensor::scalar(0.375f)),
       [](double x, int) { return x * 0.375; }},
      {"prelu_shared", Fp16Activation::prelu(HostTensor::scalar(0.25f)),
       [](double x, int) { return x < 0 ? 0.25 * x : x; }},
      {"prelu_per_channel", Fp16Activation::prelu(per_channel(slope)),
       [](double x, int o) { return x < 0 ? double{kivra::Float16(static_cast<float>(slope(o)))} * x : x; }},
      {"clipped", Fp16Activation::relu_min_max(0.5f, 3), [](double x, int) { return std::clamp(x, 0.5, 3.0); }},
      {"clipped_balanced", Fp16Activation::relu_min_max(0, 3, true),
       [](double x, int) { return std::clamp(x, 0.0, 3.0); }},
      {"clipped_balanced_above_zero", Fp16Activation::relu_min_max(0.5f, 3, true),
       [](double x, int) { return std::clamp(x, 0.5, 3.0); }},
      {"clipped_balanced_three", Fp16Activation::relu_min_max(-1, 2, true, 3),
       [](double x, int) { return std::clamp(x, -1.0, 2.0); }},
      {"hard_swish", Fp16Activation::hard_swish(), [](double x, int) { return x * std::clamp(x / 6 + 0.5, 0.0, 1.0); }},
      {"hard_sigmoid", Fp16Activation::hard_sigmoid(0.25f, 0.5f),
       [](double x, int) { return std::clamp(0.25 * x + 0.5, 0.0, 1.0); }},
      {"batch_norm", Fp16Activation::batch_norm(per_channel(gain), per_channel(shift)),
       [](double x, int o) { return x * gain(o) + shift(o); }},
  };
  for (const Case& c : cases) {
    // A 3 by 3 filter over 6 by 7 without padding gives the 4 by 5 output.
    Fp16Problem p{HostTensor::random({"Ce", {1, 6, 7, 40}}, 3, -2, 2),
                  {.weights = HostTensor::random({"fe", {3, 3, 40, kChannels}}, 4, -0.5, 0.5),
                   .output = {"Ce", {1, 4, 5, kChannels}},
                   .activation = c.activation}};
    for (uint32_t o = 0; o < kChannels; ++o) p.layer.biases.push_back(static_cast<float>(std::cos(o) * 1.5));
    // The bias goes through half precision before it joins the double sum, so its rounding is not
    // counted as an error of the convolution.
    const auto with_bias = [&](double sum, int o) {
      return c.real(sum + double{kivra::Float16(p.layer.biases[o])}, o);
    };
    EXPECT_LE(p.error(with_bias), 1) << c.name;
  }
}

}  // namespace
}  // namespace vrek::testing
