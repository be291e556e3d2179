// The stage words that the activation ops write, against the words worked out by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

// Channel 0's words, row after row, of a bias of 1.0 (0x3C00) for each of 3 channels.
std::vector<uint32_t> channel_0(const HostTensor& words, uint32_t rows) {
  // The words lie row by row with 3 channels to a row, so channel 0 of row r is word 3 * r.
  const std::vector<uint32_t> all = words.storage_as<uint32_t>();
  std::vector<uint32_t> column;
  for (uint32_t r = 0; r < rows; ++r) column.push_back(all[r * 3]);
  return column;
}

const HostTensor kBias = HostTensor::from_values({"fe", {1, 1, 1, 3}}, {1, 1, 1});

TEST(Fp16ActivationWords, TablesCarryTheirExtensions) {
  const struct {
    const char* name;
    std::vector<uint32_t> low_halves;
  } cases[] = {
      {"genTanhBiasFP16", {0x03FD, 0x0700, 0x07A4, 0x0010, 0, 0}},
      {"genGeluBiasFP16", {0x0375, 0x0796, 0x078E, 0x00E0, 0}},
      {"genSigmoidBiasFP16", {0x0369, 0x0702, 0x0745, 0x007F, 0}},
      {"genSwishBiasFP16", {0x0369, 0x0702, 0x0745, 0x007F, 0}},
  };
  for (const auto& c : cases) {
    const uint32_t rows = static_cast<uint32_t>(c.low_halves.size());
    const OpRun run = run_op(std::string(c.name) + "@fi.fe", {{"fi", {1, 1, rows, 3}}}, {kBias});
    ASSERT_EQ(run.status, 0) << c.name;
    std::vector<uint32_t> expected;
    // The bias fills the high half of the word in every row, even where the low half is 0: the
    // last tanh row is 0x3C000000.
    for (const uint32_t low : c.low_halves) expected.push_back(0x3C000000 | low);
    EXPECT_THAT(channel_0(run.output(), rows), ElementsAreArray(expected)) << c.name;
  }
}

// Bias words then multiplier words of channel 0.
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> stage_words(const std::string& signature, uint32_t rows,
                                                                    std::vector<HostTensor> inputs) {
  const OpRun run = run_op(signature, {{"fi", {1, 1, rows, 3}}, {"fi", {1, 1, rows, 3}}}, inputs);
  EXPECT_EQ(run.status, 0) << signature;
  // A failed run yields two empty lists, so its outputs are never indexed and the caller's
  // comparisons fail too. ASSERT_EQ cannot be used here, as it needs a function that returns void.
  if (run.status != 0) return {};
  return {channel_0(run.outputs[0], rows), channel_0(run.outputs[1], rows)};
}

TEST(Fp16ActivationWords, StagesOfEachActivation) {
  using Words = std::vector<uint32_t>;
  const HostTensor half = HostTensor::scalar(0.5f), six = HostTensor::scalar(6.0f), zero = HostTensor::scalar(0.0f);
  // Multiplier words pack two half-precision numbers, with the factor in the low half. Hard swish
  // has 0x3155, about 1/6, below 0x3800, which is 0.5. A limit takes a high half too: 0x4600 is 6.
  // In the second prelu row, 0x7BFF is 65504, the largest finite value, above a factor of 1.
  const struct {
    std::string signature;
    uint32_t rows;
    std::vector<HostTensor> inputs;
    Words biases, multipliers;
  } cases[] = {
      {"genReluParamsFP16@fi*2.fe", 1, {kBias}, {0x3C000200}, {0x3C00}},
      {"genHardSwishParamsFP16@fi*2.fe", 2, {kBias}, {0x3C000050, 0x3C000000}, {0x38003155, 0x3C00}},
      {"genPreluParamsFP16@fi*2.t.fe", 2, {half, kBias}, {0x3C000100, 0x3C000200}, {0x3800, 0x7BFF3C00}},
      // 1 - 0.5 in the high half of the first bias word, the minimum as the addend.
      {"genReluMinMaxParamsFP16@fi*2.t*2.fe", 2, {half, six, kBias}, {0x38000200, 0}, {0x38003C00, 0x46000000}},
      {"genReluMinMaxParamsFP16^010@fi*2.t*2.fe", 2, {zero, six, kBias}, {0x3C000200, 0}, {0x3C00, 0x46000000}},
      // A minimum other than 0 takes the rows that can carry it.
      {"genReluMinMaxParamsFP16^010@fi*2.t*2.fe", 2, {half, six, kBias}, {0x38000200, 0}, {0x38003C00, 0x46000000}},
      {"genReluMinMaxParamsFP16^010@fi*2.t*2.fe",
       3,
       {half, six, kBias},
       {0x3C000000, 0, 0},
       {0x3C00, 0x38000000, 0x46000000}},
      {"genHardSigmoidParamsFP16@fi*2.fe.t*2",
       2,
       {kBias, HostTensor::scalar(0.25f), half},
       {0x3C000000, 0},
       {0x38003400, 0x3C000000}},
  };
  for (const auto& c : cases) {
    // The row count is reported with the signature because the ^010 form appears with both 2 and 3
    // rows. With 3, the bias stays 1.0 and the minimum 0.5 gets a row of its own; with 2, the bias
    // becomes 0.5.
    const auto [biases, multipliers] = stage_words(c.signature, c.rows, c.inputs);
    EXPECT_THAT(biases, ElementsAreArray(c.biases)) << c.signature << " " << c.rows;
    EXPECT_THAT(multipliers, ElementsAreArray(c.multipliers)) << c.signature << " " << c.rows;
  }
}

TEST(Fp16ActivationWords, RefusesVectorsShorterThanTheChannels) {
  // Two values suit neither of the accepted lengths seen here: one per channel, which would be 3,
  // or a single shared one.
  const HostTensor two = HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 2});
  const std::vector<TensorSpec> outputs = {{"fi", {1, 1, 1, 3}}, {"fi", {1, 1, 1, 3}}};
  EXPECT_EQ(run_op("genNopWithScaleParamsFP16@fi*2.fe.t", outputs, {kBias, two}).status, kShapeMismatch);
  // Prelu writes two rows per output, so these shapes are right and only the slope vector is too
  // short.
  EXPECT_EQ(run_op("genPreluParamsFP16@fi*2.t.fe", {{"fi", {1, 1, 2, 3}}, {"fi", {1, 1, 2, 3}}}, {two, kBias}).status,
            kShapeMismatch);
  // A single value is spread over all channels: 0x3800 is 0.5, with nothing in the high half.
  const OpRun broadcast = run_op("genNopWithScaleParamsFP16@fi*2.fe.t", outputs, {kBias, HostTensor::scalar(0.5f)});
  ASSERT_EQ(broadcast.status, 0);
  EXPECT_THAT(broadcast.outputs[1].storage_as<uint32_t>(), ElementsAreArray({0x3800u, 0x3800u, 0x3800u}));
}

}  // namespace
}  // namespace vrek::testing
