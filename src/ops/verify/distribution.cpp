// The distribution tests: whether the values of a tensor that a random generator made look like samples of a normal
// distribution of a given mean and deviation, or of a uniform one over a given range. The quantized tests work in
// stored codes and need only histograms; the float test keeps its sample to find the largest gap between the sample's
// distribution and the target's.
//
// Every element of the tensor is a sample, whatever its rank.

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <numbers>
#include <span>

#include "kernels/arithmetic.h"
#include "ops/verify/verify_flags.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Runs each test as one pass over the dut that gathers figures, logs them all and then holds them
// against limits, returning at the first one missed. Both normality tests feed a Moments that was
// given the target before its first value. The quantized one moves the target into code units
// instead of turning every code into a real value, and compares histograms; the float one sorts
// its copy of the sample in a work area that plan_sample sized beforehand. The normality tests
// answer ValueMismatch for a sample that misses its target and Failed for a dut they can't read,
// while the uniformity test answers Failed for both.
constexpr const char* kSource = "close";

// Copies the bytes instead of casting the address, so neither alignment nor the element's declared
// type matters. The index is flat, which lets the callers ignore rank.
template <typename Code>
Code code_at(const Tensor& tensor, size_t index) {
  Code code;
  std::memcpy(&code, tensor.element_addr(index), sizeof(Code));
  return code;
}

// The mean, the deviation and the third and fourth moments about a target, of a sample fed one value at a time.
struct Moments {
  // The target must be set before the first add, because each value is standardized as it arrives.
  // sigma is a divisor there.
  double mu = 0, sigma = 1;
  // sum and squares take the raw values, cubes and fourths the standardized ones, so the mean and
  // variance come out in the sample's units and the higher moments without units.
  double sum = 0, squares = 0, cubes = 0, fourths = 0;

  void add(double x) {
    sum += x;
    squares += x * x;
    // Standardized by the target and not by the sample's own mean and deviation, which aren't
    // known until the pass ends. A sample that is off target therefore also shifts its skewness
    // and kurtosis.
    const double zeta = (x - mu) / sigma;
    cubes += zeta * zeta * zeta;
    fourths += zeta * zeta * zeta * zeta;
  }
  double mean(size_t n) const { return sum / static_cast<double>(n); }
  // The mean of the squares less the square of the mean, dividing by n and not by n - 1. For 1 and
  // 3 that is 5 - 4 = 1.
  double variance(size_t n) const { return squares / static_cast<double>(n) - mean(n) * mean(n); }
};

// The normality test of 8-bit codes (kShift 0) or 16-bit codes binned by their high byte (kShift 8).
template <typename Code, int kShift>
GraphStatus normality_quantized(const Tensor& dut, const Tensor& mean_operand, const Tensor& deviation_operand) {
  // code_at copies sizeof(Code) bytes from each element's address, so a narrower element would be
  // read past its end.
  if (!dut.layout().has_storage() || dut.element_bytes() < sizeof(Code)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 1210, "Normality_Test: dut holds no %zu-bit codes\n",
                      sizeof(Code) * 8);
  }
  const float mu_t = scalar<float>(mean_operand), sigma_t = scalar<float>(deviation_operand);
  const float s = dut.interface_scale();
  // The target in code units. With scale 0.05, offset 128, mean 0 and deviation 1, mu_q is 128 and
  // sigma_q is 20; the deviation takes no offset, since a shift doesn't change a spread. The
  // tolerance below is then 2 codes.
  const float mu_q = mu_t / s + static_cast<float>(dut.interface_offset());
  const float sigma_q = sigma_t / s;
  // One tolerance serves the mean and the deviation: a tenth of a real unit, in codes.
  const float tolerance = 0.1f / s;
  const size_t n = static_cast<uint32_t>(dut.element_count());

  Moments moments{.mu = mu_q, .sigma = sigma_q};
  std::array<double, 256> observed{};
  for (size_t i = 0; i < n; ++i) {
    const Code x = code_at<Code>(dut, i);
    // The moments take the whole code; only the histogram drops the low byte of a 16-bit one, so
    // 0x1234 is counted in bin 0x12.
    moments.add(x);
    observed[x >> kShift] += 1;
  }
  const double m = moments.mean(n), v = moments.variance(n);
  const float deviation = static_cast<float>(std::sqrt(v));
  const float skewness = static_cast<float>(moments.cubes / static_cast<double>(n));
  const float kurtosis = static_cast<float>(moments.fourths / static_cast<double>(n));

  std::array<double, 256> expected{};
  // The normal distribution function is 0.5 * (1 + erf((x - mu) / (sigma * sqrt(2)))), so dividing
  // an edge's distance by this width gives the argument of erf.
  const double width = static_cast<double>(sigma_q) * std::numbers::sqrt2;
  for (int b = 0; b < 256; ++b) {
    // Edges lie half a code outside the codes that a bin holds, so neighbouring bins meet without
    // a gap. For 16-bit codes, bin 1 runs from 255.5 to 511.5 and holds 256 to 511.
    const double low_edge = kShift == 0 ? b - 0.5 : 256.0 * b - 0.5;
    const double high_edge = kShift == 0 ? b + 0.5 : 256.0 * (b + 1) - 0.5;
    // The first and last bins take the whole tails of the normal, as erf is practically -1 and 1
    // at these arguments. The differences then add up to 2 and the expected counts to n, the same
    // total as the observed ones.
    const double lower = b == 0 ? -8.0 : (low_edge - mu_q) / width;
    const double upper = b == 255 ? 8.0 : (high_edge - mu_q) / width;
    expected[b] = 0.5 * static_cast<double>(n) * (std::erf(upper) - std::erf(lower));
  }
  // The tails are pooled until each pool expects at least 5.
  int left_end = 0;
  // The left pool starts with bin 0 and grows to the right. If the first bins expect 1, 2 and 3,
  // it ends at left_end 2 with 6 expected. Small expected counts are divisors in the chi-squared
  // terms and would let a few stray samples dominate the sum.
  double left_observed = observed[0], left_expected = expected[0];
  while (left_expected < 5 && left_end < 254) {
    ++left_end;
    left_observed += observed[left_end];
    left_expected += expected[left_end];
  }
  // The first bin of the right pool, with 256 meaning that the pool is empty.
  int right_start = 256;
  double right_observed = 0, right_expected = 0;
  if (left_end < 254) {
    right_start = 255;
    right_observed = observed[255];
    right_expected = expected[255];
    // The second condition keeps the pools apart with at least one bin between them: with left_end
    // 100, right_start goes no lower than 102 and bin 101 stays on its own.
    while (right_expected < 5 && right_start - 1 > left_end + 1) {
      --right_start;
      right_observed += observed[right_start];
      right_expected += expected[right_start];
    }
  }
  const auto term = [](double o, double e) { return (o - e) * (o - e) / e; };
  double chi = term(left_observed, left_expected) + term(right_observed, right_expected);
  int middle = 0;
  // With the left pool up to bin 254, the last bin belongs to no pool and the empty right pool's term is NaN.
  const int middle_end = left_end < 254 ? right_start : 255;
  for (int b = left_end + 1; b < middle_end; ++b, ++middle) {
    chi += term(observed[b], expected[b]);
  }
  // The number of terms less one: the middle bins plus two pools, minus 1. Nothing more is taken
  // off, because the mean and deviation are given and not estimated from the sample. It is only
  // logged; the verdict rests on chi_per_n.
  const int df = middle + 1;
  // For a fixed departure from the target, chi-squared grows in proportion to n. Dividing by n
  // gives the square of Cohen's w, so the limit of 0.01 stands for w = 0.1 at any sample size.
  const double chi_per_n = chi / static_cast<double>(n);

  // All figures and limits are logged ahead of the checks, since the first failing check returns
  // and would hide the rest.
  KIVRA_DEBUG(kSource, 1265, "Normality Test Results (quantized space):\n");
  KIVRA_DEBUG(kSource, 1266, "  Sample Size:           %zu\n", n);
  KIVRA_DEBUG(kSource, 1267, "  Mean (quantized):      %f (Target %f)\n", m, double{mu_q});
  KIVRA_DEBUG(kSource, 1268, "  Variance (quantized):  %f (Target %f)\n", v, double{sigma_q} * sigma_q);
  KIVRA_DEBUG(kSource, 1269, "  Std Dev (quantized):   %f (Target %f)\n", double{deviation}, double{sigma_q});
  KIVRA_DEBUG(kSource, 1270, "  Skewness (3rd Moment): %f (Target 0.0)\n", double{skewness});
  KIVRA_DEBUG(kSource, 1271, "  Kurtosis (4th Moment): %f (Target ~3.0)\n", double{kurtosis});
  KIVRA_DEBUG(kSource, 1272, "  Chi-Squared:           %f (df=%d, chi2/n=%f)\n", chi, df, chi_per_n);
  KIVRA_DEBUG(kSource, 1273, "Thresholds:\n");
  KIVRA_DEBUG(kSource, 1274, "  Mean tolerance (q):    \u00b1%f (1%% of std_q)\n", double{tolerance});
  KIVRA_DEBUG(kSource, 1275, "  Std Dev tolerance (q): \u00b1%f (5%% of std_q)\n", double{tolerance});
  KIVRA_DEBUG(kSource, 1276, "  Skewness threshold:    \u00b1%f\n", double{0.15f});
  KIVRA_DEBUG(kSource, 1277, "  Kurtosis range:        [%f, %f]\n", double{2.75f}, double{3.15f});
  KIVRA_DEBUG(kSource, 1278, "  Chi-Squared/n threshold: %f (Cohen's w=0.1)\n", double{0.01f});

  if (std::fabs(m - mu_q) > tolerance) {
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 1282,
                      "Normality Test FAILED: Mean %f deviates from target %f by more than %f (n=%zu)\n", m,
                      double{mu_q}, double{tolerance}, n);
  }
  if (std::fabs(deviation - sigma_q) > tolerance) {
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 1287,
                      "Normality Test FAILED: Std Dev %f deviates from target %f by more than %f (n=%zu)\n",
                      double{deviation}, double{sigma_q}, double{tolerance}, n);
  }
  if (std::fabs(skewness) > 0.15f) {
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 1292,
                      "Normality Test FAILED: Skewness %f exceeds threshold %f (should be near 0, n=%zu)\n",
                      double{skewness}, double{0.15f}, n);
  }
  if (kurtosis < 2.75f || kurtosis > 3.15f) {
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 1297,
                      "Normality Test FAILED: Kurtosis %f out of range [%f, %f] (n=%zu)\n", double{kurtosis},
                      double{2.75f}, double{3.15f}, n);
  }
  if (chi_per_n > 0.01f) {
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 1302,
                      "Normality Test FAILED: Chi-Squared/n %f > threshold %f (df=%d, n=%zu)\n", chi_per_n,
                      double{0.01f}, df, n);
  }
  KIVRA_DEBUG(kSource, 1306, "Normality Test PASSED: All checks within thresholds\n");
  return GraphStatus::Ok;
}

// Room for the sample, which is sorted to measure its distribution.
struct SampleRoom {
  WorkArea<float> sample;
};

// Asks for one float for each value that the dut stores. normality_float relies on this size and
// compares it with the element count before it writes.
SampleRoom plan_sample(const Tensor& dut) { return {WorkArea<float>(static_cast<uint32_t>(stored_values(dut)))}; }

// The normality test of values read as floats, with the largest gap between the sample's distribution and the
// target's. A sample holding NaN fails.
GraphStatus normality_float(const SampleRoom& room, const Tensor& dut, const Tensor& mean_operand,
                            const Tensor& deviation_operand) {
  const float mu_t = scalar<float>(mean_operand), sigma_t = scalar<float>(deviation_operand);
  const size_t n = static_cast<uint32_t>(dut.element_count());
  const std::span<float> sample = room.sample.part(OsS{});
  // The loop below writes n entries, so a room planned for fewer values must be refused first.
  if (sample.size() < n) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "Normality_Test_fp16: dut holds no values\n");
  }
  Moments moments{.mu = mu_t, .sigma = sigma_t};
  bool holds_nan = false;
  for (size_t i = 0; i < n; ++i) {
    sample[i] = dut.get_float(i);
    holds_nan |= std::isnan(sample[i]);
    moments.add(sample[i]);
  }
  const double m = moments.mean(n);
  const float deviation = static_cast<float>(std::sqrt(moments.variance(n)));
  const float skewness = static_cast<float>(moments.cubes / static_cast<double>(n));
  const float kurtosis = static_cast<float>(moments.fourths / static_cast<double>(n));

  double d = 0;
  // NaN has no place in the order that the sort requires, so such a sample is not measured. d is
  // then logged as 0 and the verdict comes from the NaN check further down.
  if (!holds_nan) {
    std::ranges::sort(sample);
    double below = 0;
    for (size_t i = 0; i < n;) {
      // A run of equal values is one step of the sample's distribution, and the gap can be largest
      // on either side of it, so d is updated before and after the step. For -1, 0, 0, 1 against
      // mean 0 and deviation 1, the step at 0 goes from 0.25 to 0.75 around a phi of 0.5, which
      // gives d = 0.25.
      size_t j = i;
      while (j < n && sample[j] == sample[i]) ++j;
      const double phi = 0.5 * (1 + std::erf((sample[i] - double{mu_t}) / (double{sigma_t} * std::numbers::sqrt2)));
      d = std::max(d, std::fabs(below - phi));
      below += static_cast<double>(j - i) / static_cast<double>(n);
      d = std::max(d, std::fabs(below - phi));
      i = j;
    }
  }
  // The spacing of float16 values at the magnitude of the target mean widens the allowance. A NaN target has the
  // least exponent, and so no spacing.
  const int exponent = saturate_cast<int>(int64_t{std::ilogb(std::fabs(mu_t) + 1e-10f)} - 10);
  // Float16 has 10 fraction bits, hence the 10 taken from the exponent: a mean of 1 gives 2^-10
  // and a mean of 5 gives 2^-8. The 1e-10 keeps a mean of 0 away from the special result of ilogb
  // for zero, and leaves a negligible spacing.
  const double spacing = std::ldexp(1.0, exponent);
  // With n = 10000 the first term is 0.03. The second matters when the deviation is small beside
  // the spacing, because many samples then round to the same value and make tall steps.
  const double threshold = 3 / std::sqrt(static_cast<double>(n)) + spacing / (double{sigma_t} * 2.5066282746310002);

  KIVRA_DEBUG(kSource, 1350, "Normality_Test_fp16 Results:\n");
  KIVRA_DEBUG(kSource, 1351, "  Sample Size:           %zu\n", n);
  KIVRA_DEBUG(kSource, 1352, "  Mean:                  %f (Target %f)\n", m, double{mu_t});
  KIVRA_DEBUG(kSource, 1353, "  Std Dev:               %f (Target %f)\n", double{deviation}, double{sigma_t});
  KIVRA_DEBUG(kSource, 1354, "  Skewness (3rd Moment): %f (Target 0.0)\n", double{skewness});
  KIVRA_DEBUG(kSource, 1355, "  Kurtosis (4th Moment): %f (Target ~3.0)\n", double{kurtosis});
  KIVRA_DEBUG(kSource, 1356, "  KS Statistic (D):      %f (threshold=%f)\n", d, threshold);

  // This has to come before the other checks. A NaN makes the moments NaN, every comparison with
  // NaN is false, and the sample would get through them all.
  if (holds_nan) {
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 1359,
                      "Normality_Test_fp16 FAILED: sample holds NaN (n=%zu)\n", n);
  }
  // Proportional to the deviation, unlike the fixed real tolerance of the quantized test: a target
  // deviation of 2 allows 0.04 for the mean and for the deviation.
  const float allowed = 0.02f * sigma_t;
  if (std::fabs(m - mu_t) > allowed) {
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 1364,
                      "Normality_Test_fp16 FAILED: Mean %f deviates from target %f by more than %f (n=%zu)\n", m,
                      double{mu_t}, double{allowed}, n);
  }
  if (std::fabs(deviation - sigma_t) > allowed) {
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 1369,
                      "Normality_Test_fp16 FAILED: Std Dev %f deviates from target %f by more than %f (n=%zu)\n",
                      double{deviation}, double{sigma_t}, double{allowed}, n);
  }
  if (std::fabs(skewness) > 0.05f) {
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 1374,
                      "Normality_Test_fp16 FAILED: Skewness %f exceeds threshold %f (n=%zu)\n", double{skewness},
                      double{0.05f}, n);
  }
  if (kurtosis < 2.9f || kurtosis > 3.1f) {
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 1379,
                      "Normality_Test_fp16 FAILED: Kurtosis %f out of range [%f, %f] (n=%zu)\n", double{kurtosis},
                      double{2.9f}, double{3.1f}, n);
  }
  if (d > threshold) {
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 1384,
                      "Normality_Test_fp16 FAILED: KS statistic D=%f > threshold %f (n=%zu)\n", d, threshold, n);
  }
  KIVRA_DEBUG(kSource, 1387, "Normality_Test_fp16 PASSED: All checks within thresholds\n");
  return GraphStatus::Ok;
}

// Whether the 8-bit codes of a tensor spread evenly over the codes of [low, high).
GraphStatus uniformity(const Tensor& dut, const Tensor& low_operand, const Tensor& high_operand) {
  if (!dut.layout().has_storage()) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 1396, "RandomUniform_Uniformity: dut has no stored codes\n");
  }
  const float s = dut.interface_scale();
  const float z = static_cast<float>(dut.interface_offset());
  const float low = scalar<float>(low_operand), high = scalar<float>(high_operand);
  // The scale divides both bounds below, and an empty or reversed range has no codes to spread
  // over.
  if (s == 0 || low >= high) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 1400,
                      "RandomUniform_Uniformity: invalid scale=%f or range [%f, %f)\n", double{s}, double{low},
                      double{high});
  }
  // An end is narrowed only when the range lies wholly on one side of zero; the other end stays at
  // the limit of the code. This expects a quantization that reaches from zero to the far bound,
  // because codes that can't occur would count as empty bins. For [0.5, 1) with scale 1/256 and
  // offset 0, q_lo is 128, q_hi stays 255 and k is 128.
  int q_lo = 0, q_hi = 255;
  if (low > 0 && high > 0) q_lo = std::clamp(truncate_to<int32_t>(std::ceil(low / s + z)), 0, 255);
  if (low < 0 && high < 0) q_hi = std::max(q_lo, std::min(255, truncate_to<int32_t>(high / s + z)));
  const int k = q_hi - q_lo + 1;
  const size_t n = static_cast<uint32_t>(dut.element_count());
  std::array<size_t, 256> counts{};
  int min_byte = 255, max_byte = 0, outside = 0;
  for (size_t i = 0; i < n; ++i) {
    const int v = code_at<uint8_t>(dut, i);
    min_byte = std::min(min_byte, v);
    max_byte = std::max(max_byte, v);
    // Codes outside the range are kept out of the histogram, whose indices start at q_lo, and fail
    // the test once the figures are logged.
    if (v < q_lo || v > q_hi) {
      ++outside;
    } else {
      ++counts[v - q_lo];
    }
  }
  const size_t in_range = n - static_cast<size_t>(outside);
  // Asks for one sample per bin on average. As k is at least 1, this also turns away an empty
  // tensor, so e is never 0 where it divides.
  if (in_range < static_cast<size_t>(k)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 1424,
                      "RandomUniform_Uniformity: in_range=%zu samples insufficient for K=%d-bin uniformity test (need "
                      ">= %zu)\n",
                      in_range, k, static_cast<size_t>(k));
  }
  const double e = static_cast<double>(in_range) / k;
  double chi = 0;
  for (int b = 0; b < k; ++b) chi += (static_cast<double>(counts[b]) - e) * (static_cast<double>(counts[b]) - e) / e;
  const double df = k - 1;
  // The Wilson-Hilferty approximation of a chi-squared quantile, with 3.09 as its normal deviate.
  // For k = 256 it gives a of about 1.090 and a limit of about 331.
  const double a = 1 - 2 / (9 * df) + 3.09 * std::sqrt(2 / (9 * df));
  // The second term grows with the sample, as does the chi-squared of a steady unevenness. At k =
  // 256 and 65536 samples it adds 1024, which leaves room for bins that are off by an eighth of e
  // however many samples there are.
  const double threshold = df * a * a * a + 4.0 * k * static_cast<double>(in_range) / 65536;
  // Logged as a warning ahead of the verdict, so the figures also appear for a run that passes.
  KIVRA_WARNING(kSource, 1436,
                "RandomUniform_Uniformity: requested [%f, %f), q_range=[%d, %d], n=%zu, K=%d, min_byte=%d, "
                "max_byte=%d, out_of_range=%d, chi_sq=%f (threshold=%f)\n",
                double{low}, double{high}, q_lo, q_hi, n, k, min_byte, max_byte, outside, chi, threshold);
  KIVRA_WARNING(kSource, 1440, "RandomUniform_Uniformity: expected ~%f per bin\n", e);
  if (outside != 0) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 1443,
                      "RandomUniform_Uniformity: %d/%zu values fell outside q_range [%d, %d]\n", outside, n, q_lo,
                      q_hi);
  }
  if (chi > threshold) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 1447,
                      "RandomUniform_Uniformity: chi_sq=%f exceeds threshold %f - non-uniform distribution\n", chi,
                      threshold);
  }
  return GraphStatus::Ok;
}

// Only the float test needs working memory, so it is registered together with plan_sample, whose
// result is its first parameter. The two signatures have to change together.
constexpr OpVariant kVariants[] = {
    {op<normality_quantized<uint8_t, 0>>, {"Normality_Test@t*3"}, verify::kFlags},
    {op<normality_quantized<uint16_t, 8>>, {"Normality_Test_u16@t*3"}, verify::kFlags},
    {compiled_op<normality_float, plan_sample>, {"Normality_Test_fp16@t*3"}, verify::kFlags},
    {op<uniformity>, {"RandomUniform_Uniformity_test@t*3"}, verify::kFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
