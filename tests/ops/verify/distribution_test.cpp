// The distribution tests through real graphs, on samples drawn here: normal ones by the Box-Muller transform and
// uniform ones from a plain generator, then shifted, scaled or skewed so that one check fails at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "tests/ops/verify/check_cases.h"

namespace vrek::testing {
namespace {

constexpr int32_t kRefused = kivra::to_result(kivra::GraphStatus::Failed);
constexpr size_t kSamples = 100000;

// Standard normal draws, bent by `skew` (x + skew (x^2 - 1), rescaled to unit variance) where asked.
std::vector<double> normal_draws(uint32_t seed, double skew = 0) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> draws;
  while (draws.size() < kSamples) {
    const double r = std::sqrt(-2 * std::log(1 - unit(random))), angle = 2 * std::numbers::pi * unit(random);
    for (const double g : {r * std::cos(angle), r * std::sin(angle)}) {
      draws.push_back((g + skew * (g * g - 1)) / std::sqrt(1 + 2 * skew * skew));
    }
  }
  return draws;
}

// Codes of a tensor whose values stand for mean + deviation x draw.
HostTensor quantized_sample(const std::string& type, Quantization quant, double mean, double deviation,
                            const std::vector<double>& draws, double largest_code) {
  std::vector<double> codes;
  for (const double g : draws) {
    codes.push_back(std::clamp(std::round((mean + deviation * g) / quant.step + quant.offset), 0.0, largest_code));
  }
  return HostTensor::from_codes({type, {1, 1, 100, kSamples / 100}, quant}, codes);
}

int32_t run_test(const std::string& signature, const HostTensor& dut, float first, float second) {
  return run_op(signature, {}, {dut, HostTensor::scalar(first), HostTensor::scalar(second)}).status;
}

struct Verdict {
  const char* what;
  double mean, deviation, skew;
  int32_t status;
  const char* first_failure;
};

const Verdict kVerdicts[] = {
    {"the target", 0.0, 1.0, 0.0, 0, nullptr},
    {"shifted", 0.15, 1.0, 0.0, 3, "Mean"},
    {"scaled", 0.0, 1.2, 0.0, 3, "Std Dev"},
    {"skewed", 0.0, 1.0, 0.1, 3, "Skewness"},
};

TEST(Distribution, NormalityOf8BitCodes) {
  // Step 0.05 around 128: the target is 128 codes, deviation 20 codes, tolerance 2 codes.
  for (const Verdict& v : kVerdicts) {
    const LogCapture log;
    const HostTensor dut = quantized_sample("fB", {128, 0.05f}, v.mean, v.deviation, normal_draws(7, v.skew), 255);
    EXPECT_EQ(run_test("Normality_Test@t*3", dut, 0.0f, 1.0f), v.status) << v.what;
    if (v.first_failure) {
      EXPECT_TRUE(log.contains(std::string("Normality Test FAILED: ") + v.first_failure)) << v.what << log.text();
    }
    EXPECT_EQ(occurrences(log.text(), "FAILED"), v.first_failure ? 1u : 0u) << v.what;
  }
}

TEST(Distribution, NormalityOf16BitCodes) {
  for (const Verdict& v : kVerdicts) {
    const HostTensor dut =
        quantized_sample("fH", {32768, 0.001f}, 2.0 * v.mean, 5.0 * v.deviation, normal_draws(8, v.skew), 65535);
    EXPECT_EQ(run_test("Normality_Test_u16@t*3", dut, 0.0f, 5.0f), v.status) << v.what;
  }
}

TEST(Distribution, NormalityOfFloats) {
  for (const Verdict& v : kVerdicts) {
    std::vector<double> values;
    for (const double g : normal_draws(9, v.skew)) values.push_back(0.5 + v.mean + v.deviation * g);
    const HostTensor dut = HostTensor::from_values({"fe", {1, 1, 100, kSamples / 100}}, values);
    EXPECT_EQ(run_test("Normality_Test_fp16@t*3", dut, 0.5f, 1.0f), v.status) << v.what;
  }
  // Heavier tails alone: draws of variance 0.7 and 1.3 in turn have the target's mean, deviation and skewness, and a
  // kurtosis of 3.27.
  std::vector<double> heavy;
  for (const double g : normal_draws(11)) heavy.push_back(0.5 + g * std::sqrt(heavy.size() % 2 == 0 ? 0.7 : 1.3));
  const LogCapture log;
  EXPECT_EQ(run_test("Normality_Test_fp16@t*3", HostTensor::from_values({"fe", {1, 1, 100, kSamples / 100}}, heavy),
                     0.5f, 1.0f),
            3);
  EXPECT_TRUE(log.contains("Normality_Test_fp16 FAILED: Kurtosis")) << log.text();
}

// Every slice runs the whole test on a sample of its own.
TEST(Distribution, NormalityOfFloatsInSlices) {
  std::vector<double> values;
  for (const double g : normal_draws(9)) values.push_back(0.5 + g);
  const HostTensor dut = HostTensor::from_values({"fe", {1, 1, 100, kSamples / 100}}, values);
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(
        run_op("Normality_Test_fp16@t*3", {}, {dut, HostTensor::scalar(0.5f), HostTensor::scalar(1.0f)}, {.slices = 3})
            .status,
        0);
  }
}

TEST(Distribution, NormalityEdges) {
  const TensorSpec empty{"fe", {1, 0, 4, 4}};
  EXPECT_EQ(run_test("Normality_Test_fp16@t*3", HostTensor(empty), 0.0f, 1.0f), 0);
  // A NaN target: no float16 spacing widens the allowance, and no check can fail.
  EXPECT_EQ(run_test("Normality_Test_fp16@t*3", HostTensor(empty), std::nanf(""), 1.0f), 0);
  EXPECT_EQ(run_test("Normality_Test@t*3", HostTensor(empty.as("fB")), 0.0f, 1.0f), 0);
  EXPECT_EQ(run_test("Normality_Test_u16@t*3", HostTensor(empty.as("fH")), 0.0f, 1.0f), 0);
  // A single NaN among good samples.
  std::vector<double> values = normal_draws(10);
  values[500] = std::nan("");
  EXPECT_EQ(
      run_test("Normality_Test_fp16@t*3", HostTensor::from_values({"ff", {1, 1, 1, kSamples}}, values), 0.0f, 1.0f), 3);
  // 8-bit elements hold no 16-bit codes.
  EXPECT_EQ(run_test("Normality_Test_u16@t*3", HostTensor::from_codes({"fB", {1, 1, 1, 2}}, {1, 2}), 0.0f, 1.0f),
            kRefused);
}

HostTensor uniform_codes(uint32_t seed, int lowest, int highest, bool triangular = false) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> code(lowest, highest);
  std::vector<double> codes;
  for (size_t i = 0; i < kSamples; ++i)
    codes.push_back(triangular ? std::max(code(random), code(random)) : code(random));
  return HostTensor::from_codes({"fB", {1, 1, 100, kSamples / 100}, {0, 1 / 256.0f}}, codes);
}

TEST(Distribution, Uniformity) {
  const std::string test = "RandomUniform_Uniformity_test@t*3";
  EXPECT_EQ(run_test(test, uniform_codes(1, 0, 255), 0.0f, 1.0f), 0);
  EXPECT_EQ(run_test(test, uniform_codes(2, 0, 255, true), 0.0f, 1.0f), kRefused);
  // [0.5, 1) holds codes 128 to 255.
  EXPECT_EQ(run_test(test, uniform_codes(3, 128, 255), 0.5f, 1.0f), 0);
  LogCapture log;
  EXPECT_EQ(run_test(test, uniform_codes(4, 127, 255), 0.5f, 1.0f), kRefused);
  EXPECT_TRUE(log.contains("values fell outside q_range [128, 255]"));
  EXPECT_EQ(run_test(test, uniform_codes(5, 0, 255), 1.0f, 1.0f), kRefused);
  EXPECT_EQ(run_test(test, HostTensor({"fB", {1, 1, 0, 1}}), 0.0f, 1.0f), kRefused);
  // [-1, -0.5) in steps of 1 holds code 0 alone: one bin, nothing to spread.
  EXPECT_EQ(run_test(test, HostTensor::from_codes({"fB", {1, 1, 1, 3}}, {0, 0, 0}), -1.0f, -0.5f), 0);
  // Code 1 lies above it.
  log.clear();
  EXPECT_EQ(run_test(test, HostTensor::from_codes({"fB", {1, 1, 1, 3}}, {0, 0, 1}), -1.0f, -0.5f), kRefused);
  EXPECT_TRUE(log.contains("values fell outside q_range [0, 0]")) << log.text();
}

}  // namespace
}  // namespace vrek::testing
