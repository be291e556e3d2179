/*
 * Checks the ops that merge partial statistics, a mean and a sum of squared deviations (M2) per
 * column, into the statistics of all the values together. MergeFixture draws the values, reduces
 * each group to a partial and keeps the exact mean and variance of the pooled values to compare
 * with. The two merge tests run once on IEEE floats and once on extended words, which have to be
 * encoded on the way in and, where the op keeps that format, decoded on the way out. The remaining
 * tests cover the layer norm reduction, the choice of output format in an accumulation, and the
 * refusal of shapes that do not fit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/moment_weights.h"

namespace vrek::testing {
namespace {

// Both vectors are flat, batch * 32 + column. `m2` is not divided by the count.
struct Sample {
  std::vector<double> mean, m2;  // [batch][column]
};

// Partials of `counts` values per batch and column, and the exact population statistics of all of them.
struct MergeFixture {
  static constexpr uint32_t kBatches = 2, kColumns = 32;
  std::vector<Sample> partials;
  std::vector<double> mean, variance;

  // Each count must be above 0, since it divides the sum. The fixed seed gives the same values on
  // every run.
  explicit MergeFixture(const std::vector<size_t>& counts) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-3, 5);
    std::vector<std::vector<double>> all(kBatches * kColumns);
    for (const size_t count : counts) {
      Sample sample;
      for (uint32_t i = 0; i < kBatches * kColumns; ++i) {
        double sum = 0, squares = 0;
        std::vector<double> values;
        // Rounded to multiples of 1/64, so the sums of these few values are exact in double.
        for (size_t k = 0; k < count; ++k) values.push_back(std::round(value(random) * 64) / 64);
        for (const double v : values) sum += v;
        for (const double v : values) squares += (v - sum / count) * (v - sum / count);
        sample.mean.push_back(sum / count);
        sample.m2.push_back(squares);
        // The values are pooled per column, so the reference below is computed from them directly
        // and not through any merge formula.
        all[i].insert(all[i].end(), values.begin(), values.end());
      }
      partials.push_back(sample);
    }
    for (const auto& values : all) {
      double sum = 0, squares = 0;
      for (const double v : values) sum += v;
      const double m = sum / values.size();
      for (const double v : values) squares += (v - m) * (v - m);
      mean.push_back(m);
      // Divides by the full number of values and not by one less.
      variance.push_back(squares / values.size());
    }
  }

  // The batched layout [B, 1, 2, C]: means in column row 0, M2 in row 1.
  HostTensor batched(size_t k, bool extended) const {
    // Each batch adds 32 means and then its 32 M2, so the means of batch 1 start at value 64 and
    // its M2 at 96.
    std::vector<double> values;
    for (uint32_t b = 0; b < kBatches; ++b) {
      values.insert(values.end(), partials[k].mean.begin() + b * kColumns,
                    partials[k].mean.begin() + (b + 1) * kColumns);
      values.insert(values.end(), partials[k].m2.begin() + b * kColumns, partials[k].m2.begin() + (b + 1) * kColumns);
    }
    const TensorSpec spec{"ff", {kBatches, 1, 2, kColumns}};
    return extended ? extended_words(spec, values) : HostTensor::from_values(spec, values);
  }
};

HostTensor as_extended(const HostTensor& tensor) { return extended_words(tensor.spec(), tensor.values()); }

std::vector<double> read_words(const HostTensor& tensor, bool extended) {
  std::vector<double> values = tensor.values();
  if (!extended) return values;
  const std::vector<uint32_t> words = tensor.storage_as<uint32_t>();
  // values() read the words as IEEE floats, which is meaningless for extended ones. Only the size
  // of that vector is used, and each element is replaced by its decoded word.
  for (size_t i = 0; i < values.size(); ++i) values[i] = extended_value(words[i]);
  return values;
}

TEST(WelfordMerge, ChanWeightsGiveTheStatisticsOfAllPartials) {
  const std::vector<size_t> counts = {4, 4, 8};
  const MergeFixture fixture(counts);
  const MergeWeightTensors weights = chan_weights({4, 4, 8});
  std::vector<double> gamma;
  for (uint32_t c = 0; c < MergeFixture::kColumns; ++c) gamma.push_back(0.5 + c / 8.0);
  const HostTensor scale = HostTensor::from_values({"ff", {1, 1, 1, 32}}, gamma);
  const HostTensor epsilon = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1e-3});
  // One over the total of 4 + 4 + 8 values, which turns the merged M2 into a variance.
  const HostTensor t = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1.0 / 16});
  const TensorSpec out{"ff", {2, 1, 2, 32}};

  for (const bool extended : {false, true}) {
    const std::string signature =
        extended ? "va_qf32_parallel_welford@ff*3.t.ff*4" : "va_qf32_parallel_welford_sf@ff*3.t.ff*4";
    // Only the weights go through this, and the partials are encoded by batched(). t, epsilon and
    // scale stay IEEE floats in both forms.
    const auto words = [&](const HostTensor& tensor) { return extended ? as_extended(tensor) : tensor; };
    const OpRun run = run_op(signature, {out},
                             {words(weights.m2), words(weights.mean), t, epsilon, scale, fixture.batched(0, extended),
                              fixture.batched(1, extended), fixture.batched(2, extended)},
                             {.variadic = true});
    ASSERT_EQ(run.status, 0) << signature;
    const std::vector<double> result = read_words(run.output(), extended);
    for (uint32_t b = 0; b < 2; ++b) {
      for (uint32_t c = 0; c < 32; ++c) {
        const size_t i = b * 32 + c;
        EXPECT_NEAR(result[b * 64 + c], fixture.mean[i] * gamma[c], 1e-5) << signature << " mean " << i;
        // The second row holds the reciprocal standard deviation, with epsilon added under the
        // root. Unlike the mean, it is not multiplied by gamma.
        EXPECT_NEAR(result[b * 64 + 32 + c], 1 / std::sqrt(fixture.variance[i] + 1e-3), 2e-5) << signature << " " << i;
      }
    }
  }
}

TEST(WelfordMerge, TreeLevelsKeepPartialsAndConvertToIeee) {
  const MergeFixture fixture({3, 3});
  const MergeWeightTensors weights = chan_weights({3, 3});
  const TensorSpec out{"ff", {2, 1, 2, 32}};
  for (const bool extended : {false, true}) {
    const auto words = [&](const HostTensor& tensor) { return extended ? as_extended(tensor) : tensor; };
    const std::string signature =
        extended ? "va_qf32_parallel_welford_no_moments@ff*5" : "va_qf32_parallel_welford_no_moments_sf@ff*5";
    const OpRun run =
        run_op(signature, {out},
               {words(weights.m2), words(weights.mean), fixture.batched(0, extended), fixture.batched(1, extended)},
               {.variadic = true});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> result = run.output().values();  // IEEE in both forms
    for (size_t i = 0; i < 64; ++i) {
      // Steps over the M2 rows: i = 40 is column 8 of batch 1, with its mean at 72 and its M2 at
      // 104.
      EXPECT_NEAR(result[i / 32 * 64 + i % 32], fixture.mean[i], 1e-5) << signature;
      // This form has no t and leaves M2 undivided, so the variance is multiplied by the 3 + 3
      // values.
      EXPECT_NEAR(result[i / 32 * 64 + 32 + i % 32], fixture.variance[i] * 6, 1e-4) << signature;
    }
    // With no further partial the first passes through.
    const OpRun alone = run_op(signature, {out}, {words(weights.m2), words(weights.mean), fixture.batched(0, extended)},
                               {.variadic = true});
    ASSERT_EQ(alone.status, 0);
    EXPECT_NEAR(alone.output().values()[5], fixture.partials[0].mean[5], 1e-6);
  }
}

TEST(WelfordMerge, LayerNormReduceGuardsAZeroVariance) {
  // Position-major rows: means, then M2. A zero M2 with epsilon 0 gives about 2^75 in the IEEE form.
  std::vector<double> values(64, 1.5);
  for (size_t i = 32; i < 64; ++i) values[i] = 0;
  const HostTensor state = HostTensor::from_values({"ff", {1, 1, 2, 32}}, values);
  const MergeWeightTensors weights = chan_weights({1, 1});
  const HostTensor zero = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.0});
  const HostTensor t = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1.0});
  const OpRun run = run_op("layernorm_2d_fp16_va_reduce_sf@ff.t.ff*5", {{"ff", {1, 1, 2, 32}}},
                           {t, zero, weights.m2, weights.mean, state}, {.variadic = true});
  ASSERT_EQ(run.status, 0);
  const double rstd = run.output().values()[32];
  // Checked on its own, since an infinite result is just what a plain 1/sqrt(0) would give.
  EXPECT_TRUE(std::isfinite(rstd));
  EXPECT_NEAR(std::log2(rstd), 75, 0.01);
  // A single state has nothing to be merged with, so its mean comes out exactly as it went in.
  EXPECT_EQ(run.output().values()[0], 1.5);

  // A tiny variance gives its reciprocal square root within the refinement error, in every form.
  values.assign(64, 0.0);
  // 1e-40 is below the smallest normal float, about 1.18e-38, so it is stored as a subnormal. Code
  // that flushed it to zero would miss the expected 1e20.
  for (size_t i = 32; i < 64; ++i) values[i] = 1e-40;
  for (const char* signature :
       {"layernorm_2d_fp16_va_reduce_sf@ff.t.ff*5", "layernorm_2d_fp16_va_reduce_sf@fi.t.ff.fi*4"}) {
    const bool ints = std::string(signature).find("fi") != std::string::npos;
    const TensorSpec spec{ints ? "fi" : "ff", {1, 1, 2, 32}};
    HostTensor tiny(spec);
    const std::vector<uint32_t> words = HostTensor::from_values({"ff", {1, 1, 2, 32}}, values).storage_as<uint32_t>();
    // Copies the bits of the floats, because the tensor may have the "fi" type, where going
    // through from_values could convert the numbers instead of keeping their words.
    std::memcpy(tiny.storage().data(), words.data(), words.size() * 4);
    const HostTensor w2 = ints ? HostTensor(TensorSpec{"fi", {1, 1, 1, 32}}) : weights.m2;
    const OpRun tiny_run = run_op(signature, {spec}, {t, zero, w2, w2, tiny}, {.variadic = true});
    ASSERT_EQ(tiny_run.status, 0) << signature;
    float result;
    // Word 32 is the first of the second row. It is read as a float whatever the type of the
    // output tensor.
    std::memcpy(&result, tiny_run.output().storage().data() + 32 * 4, 4);
    // Compared as a ratio, as an absolute tolerance means little for a result near 1e20.
    EXPECT_NEAR(result / (1 / std::sqrt(1e-40)), 1, 1e-4) << signature;
  }
}

TEST(WelfordMerge, AccumulationKeepsExtendedWordsUnlessAskedForIeee) {
  // The expectations at the end of this test are built with extended_word, so two known encodings
  // are pinned first.
  ASSERT_EQ(extended_word(1.0), 0x4000007Fu);
  ASSERT_EQ(extended_word(-1.0), 0xC000007Fu);
  const TensorSpec spec{"ff", {1, 1, 1, 32}};
  const HostTensor a = extended_words(spec, std::vector<double>(32, 1.25));
  const HostTensor b = extended_words(spec, std::vector<double>(32, 2.75));
  const HostTensor t = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5});
  // 0.7 truncates to 0 and so must behave like 0: the flag counts as an integer, not as true for
  // anything nonzero.
  for (const double flag : {0.0, 1.0, 0.7}) {
    const HostTensor format = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {flag});
    const OpRun run = run_op("va_accumulate_qf32_depth@ff.t*2.ff*2", {spec}, {format, t, a, b}, {.variadic = true});
    ASSERT_EQ(run.status, 0);
    const uint32_t word = run.output().storage_as<uint32_t>()[3];
    // (1.25 + 2.75) * 0.5 is 2.0, and 0x40000000 is 2.0 as an IEEE float. The two formats give
    // different words for it, so the word shows which one was written.
    EXPECT_EQ(word, static_cast<int>(flag) == 0 ? extended_word(2.0) : 0x40000000u) << flag;
  }
}

TEST(WelfordMerge, RefusesTensorsThatDoNotCoverTheMerge) {
  const MergeFixture fixture({2, 2});
  const MergeWeightTensors weights = chan_weights({2, 2});
  // 16 columns of weights for a merge of 32.
  const HostTensor short_weights = HostTensor::from_values({"ff", {1, 1, 1, 16}}, std::vector<double>(16, 0.5));
  // One batch, where the first partial and the output have two.
  const HostTensor small_partial = HostTensor::from_values({"ff", {1, 1, 2, 32}}, std::vector<double>(64, 0.0));
  const TensorSpec out{"ff", {2, 1, 2, 32}};
  const std::string signature = "va_qf32_parallel_welford_no_moments_sf@ff*5";
  EXPECT_EQ(
      run_op(signature, {out}, {short_weights, weights.mean, fixture.batched(0, false), fixture.batched(1, false)},
             {.variadic = true})
          .status,
      kShapeMismatch);
  EXPECT_EQ(
      run_op(signature, {out}, {weights.m2, weights.mean, fixture.batched(0, false), small_partial}, {.variadic = true})
          .status,
      kShapeMismatch);
  // Here the inputs agree with each other and only the output is a batch short.
  EXPECT_EQ(run_op(signature, {{"ff", {1, 1, 2, 32}}},
                   {weights.m2, weights.mean, fixture.batched(0, false), fixture.batched(1, false)}, {.variadic = true})
                .status,
            kShapeMismatch);

  // Has to exist before the run below, whose message it is to catch.
  const LogCapture log;
  // Weights without a single partial fail on the number of inputs, so the message is checked
  // rather than one particular status.
  EXPECT_NE(run_op(signature, {out}, {weights.m2, weights.mean}, {.variadic = true}).status, 0);
  EXPECT_TRUE(log.contains("VariadicOp inputs/outputs mismatch"));
}

}  // namespace
}  // namespace vrek::testing
