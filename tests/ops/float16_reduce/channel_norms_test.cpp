/*
 * Checks half-precision normalization ops against references computed in double. Instance and
 * group norm run as graphs: partial sums are taken per channel, a reduce op merges them into
 * moments, and a normalize op applies those moments with gamma and beta. InstanceChain supplies
 * the data both chains share, and exact_group_norm gives the expected result, with a group of one
 * channel standing for instance norm. Batch norm and RMS norm are single ops with their
 * expectations worked out inside the tests. Scale factors reach the normalize ops as adjacent
 * pairs, so those lists are twice as deep as the image.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/records/moment_weights.h"
#include "testing/writer/graph_writer.h"
#include "tests/ops/float16_reduce/float16_fixtures.h"

namespace vrek::testing {
namespace {

std::vector<double> spread_values(size_t count, uint32_t seed, double mean = 0.25, double spread = 1.5) {
  return normal_halves(count, seed, mean, spread);
}

// Without dims the values become one line along the depth, so 40 values get {1, 1, 1, 40} and an
// empty list gets a depth of 0.
HostTensor list_of(const char* type, const std::vector<double>& values, Dims dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, static_cast<uint32_t>(values.size())};
  return HostTensor::from_values({type, dims}, values);
}

// Keeps the spec and re-encodes the values through extended_words; the instance norm test feeds
// such tensors to the ops without "_sf".
HostTensor as_extended(const HostTensor& tensor) { return extended_words(tensor.spec(), tensor.values()); }

const Dims kImage = {2, 3, 5, 40};
// Rows times columns of kImage, 3 * 5. The references and merge weights divide by it, so it has to
// change together with kImage.
constexpr size_t kPositions = 15;

// Row-major offset, widened to size_t before the first multiplication. In kImage the index {1, 2,
// 4, 39} gives ((1 * 3 + 2) * 5 + 4) * 40 + 39 = 1199, the last of 1200 elements.
size_t index_of(const Index& at, const Dims& dims) {
  return ((size_t(at[0]) * dims[1] + at[1]) * dims[2] + at[2]) * dims[3] + at[3];
}

// Each batch's channels normalized over the positions, in groups of `group` channels.
std::vector<double> exact_group_norm(const std::vector<double>& x, size_t group, const std::vector<double>& gamma,
                                     const std::vector<double>& beta, double epsilon, bool relu = false) {
  std::vector<double> y(x.size());
  for (uint32_t b = 0; b < kImage[0]; ++b) {
    // The group has to divide the 40 channels, as 1, 5 and 8 do; otherwise the last group would
    // hold fewer channels than the divisor n counts.
    for (uint32_t first = 0; first < kImage[3]; first += group) {
      double mean = 0, var = 0;
      // The number of elements that share one mean: 8 channels over 15 positions make 120.
      const double n = double(group) * kPositions;
      for_each_index(kImage, [&](const Index& at) {
        if (at[0] == int(b) && at[3] >= int(first) && at[3] < int(first + group)) mean += x[index_of(at, kImage)] / n;
      });
      // A second pass, because the deviations need the finished mean. Dividing by n rather than n
      // - 1 gives the population variance.
      for_each_index(kImage, [&](const Index& at) {
        if (at[0] == int(b) && at[3] >= int(first) && at[3] < int(first + group)) {
          var += std::pow(x[index_of(at, kImage)] - mean, 2) / n;
        }
      });
      for_each_index(kImage, [&](const Index& at) {
        if (at[0] != int(b) || at[3] < int(first) || at[3] >= int(first + group)) return;
        const size_t i = index_of(at, kImage);
        // Epsilon is added to the variance before the root is taken. Gamma and beta are looked up
        // per channel, even when a whole group shares its mean and variance.
        const double value = (x[i] - mean) / std::sqrt(var + epsilon) * gamma[at[3]] + beta[at[3]];
        y[i] = relu ? std::max(value, 0.0) : value;
      });
    }
  }
  return y;
}

// Input data shared by the instance and group norm tests. The member initializers run before the
// constructor body, so gamma and beta are filled by the time the paired and per-batch copies are
// built from them.
struct InstanceChain {
  std::vector<double> x = spread_values(2 * 3 * 5 * 40, 1);
  std::vector<double> gamma = spread_values(40, 2, 1, 0.3), beta = spread_values(40, 3, 0, 1);
  // 160 and 80 values, shaped by the tests as {2, 1, 1, 80} and {2, 1, 1, 40}: both batches use
  // the same factors, but the ops take a line for each batch.
  std::vector<double> paired_gamma, batch_beta;
  double epsilon = 1e-3;

  InstanceChain() {
    for (uint32_t b = 0; b < 2; ++b) {
      // Gamma {a, b} becomes a, a, b, b, the order that preprocess_gamma is shown to produce in
      // GammaIsPreparedInPairs.
      for (const double g : gamma) paired_gamma.insert(paired_gamma.end(), {g, g});
      batch_beta.insert(batch_beta.end(), beta.begin(), beta.end());
    }
  }

  // The image in two slices of rows, 2 and 1, whose partial sums are merged.
  std::vector<double> rows(uint32_t first, uint32_t count) const {
    std::vector<double> part;
    for_each_index({2, count, 5, 40}, [&](const Index& at) {
      // Rows are shifted by `first` on the way in, so row 0 of the slice that starts at 2 is row 2
      // of the image.
      part.push_back(x[index_of({at[0], at[1] + int(first), at[2], at[3]}, kImage)]);
    });
    return part;
  }
};

// Changes the first letter of the type and carries the storage over byte for byte, so words
// already put in the extended encoding are not converted again.
HostTensor placed_in(const HostTensor& tensor, char memory) {
  TensorSpec spec = tensor.spec();
  spec.type[0] = memory;
  return HostTensor::from_storage(spec, tensor.storage());
}

TEST(Float16InstanceNorm, SlicesMergeAndNormalizeEveryChannel) {
  const InstanceChain chain;
  for (const bool ieee : {true, false}) {
    for (const bool relu : {false, true}) {
      // Three chains remain: "_sf" with and without ReLU, and the form without "_sf" and without
      // ReLU.
      if (relu && !ieee) continue;
      // The fused ReLU exists for VTCM tensors only, so that chain keeps everything there.
      const char flat = relu ? 'F' : 'f';
      const std::string tcm = relu ? ".tcm" : "", io = relu ? "Ce" : "ce";
      // Helper tensors need both the encoding and the memory letter of the current chain. Encoding
      // comes first, since placed_in then moves the finished words unchanged.
      const auto words = [&](const HostTensor& t) { return placed_in(ieee ? t : as_extended(t), flat); };
      const std::string sf = ieee ? "_sf" : "";
      GraphWriter graph;
      std::vector<TensorId> partials;
      // Rows 0 and 1, then row 2. With five columns the slices cover 10 and 5 positions, which is
      // what welford_weights receives for each of them.
      for (const auto& [first, count] : {std::pair<uint32_t, uint32_t>{0, 2}, {2, 1}}) {
        const TensorSpec slice{io, {2, count, 5, 40}, {}, {0, 1, 3, 0}};
        partials.push_back(graph.op(
            "InstanceNorm.fp16.compute_welford_partial_sums" + sf + tcm + "@" + flat + "f." + io + "." + flat + "f",
            {std::string(1, flat) + "f", {2, 1, 2, 40}},
            {graph.constant(padded_with_nan(slice, chain.rows(first, count))),
             graph.constant(words(welford_weights(count * 5)))}));
      }
      // The counts follow the order in which the partials are passed to the reduce op. Together
      // they make 15 positions, hence the factor 1.0 / 15 below.
      const MergeWeightTensors merge = chan_weights({10, 5});
      // The signature counts the output as well. In "@ff*3.t.ff*4" the first three are the output
      // and two weight lists, then come the factor, epsilon, gamma and the two partials.
      const std::string reduce = std::string(ieee ? "va_qf32_parallel_welford_sf" : "va_qf32_parallel_welford") +
                                 (relu ? ".tcm@Ff*3.t.ff.Ff*3" : "@ff*3.t.ff*4");
      const TensorId moments =
          graph.op(reduce, {std::string(1, flat) + "f", {2, 1, 2, 40}},
                   {graph.constant(words(merge.m2)), graph.constant(words(merge.mean)),
                    graph.constant(list_of("ff", {1.0 / 15})), graph.constant(list_of("ff", {chain.epsilon})),
                    graph.constant(placed_in(list_of("ff", chain.gamma), flat)), partials[0], partials[1]},
                   {.variadic = true});
      // preprocess_gamma doubles the depth but leaves the batch alone, so gamma is repeated here
      // to fill a {2, 1, 1, 40} tensor.
      std::vector<double> both_batches = chain.gamma;
      both_batches.insert(both_batches.end(), chain.gamma.begin(), chain.gamma.end());
      const TensorId gamma = graph.op("preprocess_gamma.fp16@fe*2", {"fe", {2, 1, 1, 80}},
                                      {graph.constant(list_of("fe", both_batches, {2, 1, 1, 40}))});
      const std::string normalize =
          ieee ? (relu ? "InstanceNorm_sf.fp16.tcm.relu@Ce*2.Ff.Fe.Ff" : "InstanceNorm_sf.fp16@ce*2.ff.fe.ff")
               : "InstanceNorm.fp16@ce*2.ff.fe.ff";
      // The ReLU chain takes its pairs ready made as an "Fe" constant, while the others use the
      // output of preprocess_gamma. Both carry the same values in the same order.
      const TensorId y = graph.op(normalize, {io, kImage},
                                  {graph.constant(padded_with_nan({io, kImage, {}, {0, 2, 1, 0}}, chain.x)), moments,
                                   relu ? graph.constant(list_of("Fe", chain.paired_gamma, {2, 1, 1, 80})) : gamma,
                                   graph.constant(list_of(relu ? "Ff" : "ff", chain.batch_beta, {2, 1, 1, 40}))});
      graph.output(y);
      const Inspection run = inspect(graph);
      ASSERT_EQ(run.status, 0) << normalize;
      expect_within_two_units(words_of(run.outputs.at(0)),
                              exact_group_norm(chain.x, 1, chain.gamma, chain.beta, chain.epsilon, relu), normalize,
                              1.0 / 64);
    }
  }
}

TEST(Float16InstanceNorm, GammaIsPreparedInPairs) {
  // Pairs are formed within the depth of each column: 1, 2, 3 and 4, 5, 6 are separate lines and
  // widen from 3 to 6 channels.
  const OpRun run =
      run_op("preprocess_gamma.fp16@fe*2", {{"fe", {1, 1, 2, 6}}}, {list_of("fe", {1, 2, 3, 4, 5, 6}, {1, 1, 2, 3})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().values(), ::testing::ElementsAre(1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6));
  // A depth of 5 is not twice 3, so the op has to refuse the output.
  EXPECT_EQ(
      run_op("preprocess_gamma.fp16@fe*2", {{"fe", {1, 1, 2, 5}}}, {list_of("fe", {1, 2, 3, 4, 5, 6}, {1, 1, 2, 3})})
          .status,
      kShapeMismatch);
}

TEST(Float16GroupNorm, GroupsMergeTheirChannels) {
  const InstanceChain chain;
  for (const bool ieee : {true, false}) {
    const std::string sf = ieee ? "_sf" : "";
    // Both sizes divide 40, as exact_group_norm requires, and they differ in being a power of two
    // or not.
    for (const uint32_t group : {8u, 5u}) {
      std::vector<double> m2_weights, mean_weights;
      for (uint32_t k = 0; k < group; ++k) {
        // Weights for adding channel k to the k channels already merged, each over 15 positions.
        // The squared difference of means counts 15k * 15 / (15k + 15) = 15k / (k + 1), and the
        // new mean moves by 1 / (k + 1) of that difference. For k = 0 this gives 0 and 1, so the
        // first channel is taken over as it is; k = 1 gives 7.5 and 0.5.
        m2_weights.push_back(k * kPositions / (k + 1.0));
        mean_weights.push_back(1.0 / (k + 1));
      }
      GraphWriter graph;
      // The whole image goes through in one piece, because the merging tested here is across
      // channels rather than slices.
      const TensorId partial = graph.op(
          "InstanceNorm.fp16.compute_welford_partial_sums_sf@ff.ce.ff", {"ff", {2, 1, 2, 40}},
          {graph.constant(padded_with_nan({"ce", kImage}, chain.x)), graph.constant(welford_weights(kPositions))});
      // The factor 1 / (group * 15) turns a group's summed squares into its variance: 1 / 120 for
      // a group of 8.
      const TensorId moments = graph.op(
          "va_parallel_welford_reduce_grouped_moments" + sf + "@ff*3.t.ff*2.ni.ff", {"ff", {2, 1, 2, 40}},
          {graph.constant(list_of("ff", m2_weights)), graph.constant(list_of("ff", mean_weights)),
           graph.constant(list_of("ff", {1.0 / (group * kPositions)})), graph.constant(list_of("ff", {chain.epsilon})),
           graph.constant(list_of("ff", chain.gamma)), graph.scalar(static_cast<int32_t>(group)), partial});
      const std::string normalize = ieee ? "InstanceNorm_sf.fp16@ce*2.ff.fe.ff" : "InstanceNorm.fp16@ce*2.ff.fe.ff";
      graph.output(graph.op(normalize, {"ce", kImage},
                            {graph.constant(padded_with_nan({"ce", kImage}, chain.x)), moments,
                             graph.constant(list_of("fe", chain.paired_gamma, {2, 1, 1, 80})),
                             graph.constant(list_of("ff", chain.batch_beta, {2, 1, 1, 40}))}));
      const Inspection run = inspect(graph);
      ASSERT_EQ(run.status, 0);
      expect_within_two_units(words_of(run.outputs.at(0)),
                              exact_group_norm(chain.x, group, chain.gamma, chain.beta, chain.epsilon),
                              "group " + std::to_string(group) + sf, 1.0 / 64);
    }
  }
}

TEST(Float16GroupNorm, TinyVariancesAndEmptyGroups) {
  // Four channels of constant partials: a zero variance with epsilon 0 gives rstd 0 in the IEEE form.
  std::vector<double> partials(2 * 40, 0.0);
  // The first 40 entries are the means, set to 1.5. The second 40, the summed squares, stay 0, so
  // every channel is constant.
  for (size_t c = 0; c < 40; ++c) partials[c] = 1.5;
  // Everything but the signature, group size and output shape is held fixed, so the refusals below
  // come from those alone.
  const auto collect = [&](const char* signature, int32_t group, Dims out) {
    return run_op(signature, {{"ff", out}},
                  {list_of("ff", std::vector<double>(40, 1.0)), list_of("ff", std::vector<double>(40, 0.5)),
                   list_of("ff", {0.1}), list_of("ff", {0.0}), list_of("ff", std::vector<double>(40, 2.0)),
                   HostTensor::scalar(group), list_of("ff", partials, {1, 1, 2, 40})});
  };
  // Groups of 12 fill channels 0 to 35 and leave 36 to 39 over.
  const OpRun ieee = collect("va_parallel_welford_reduce_grouped_moments_sf@ff*3.t.ff*2.ni.ff", 12, {1, 1, 2, 40});
  ASSERT_EQ(ieee.status, 0);
  const std::vector<double> values = ieee.output().values();
  // Merging equal means leaves 1.5, and gamma is 2.0, so the first row holds 3.0.
  EXPECT_EQ(values[0], 3.0);   // gamma times the mean
  EXPECT_EQ(values[40], 0.0);  // the variance itself
  // Channel 37 lies in the leftover part. Had it been merged like the rest it would hold 3.0 here
  // and 0.0 at index 77, its place in the second row.
  EXPECT_NE(values[37], 3.0) << "a trailing partial group is left as it was";
  EXPECT_NE(values[77], 0.0);
  EXPECT_EQ(collect("va_parallel_welford_reduce_grouped_moments_sf@ff*3.t.ff*2.ni.ff", 0, {1, 1, 2, 40}).status,
            kBadParameter);
  // The partials have 40 channels, so an output depth of 48 cannot match.
  EXPECT_EQ(collect("va_parallel_welford_reduce_grouped_moments@ff*3.t.ff*2.ni.ff", 8, {1, 1, 2, 48}).status,
            kShapeMismatch);
}

TEST(Float16BatchNorm, ScalesAndOffsetsEveryBatch) {
  const Dims dims = {2, 9, 5, 40};
  const std::vector<double> x = spread_values(2 * 9 * 5 * 40, 4);
  const std::vector<double> scale = spread_values(40, 5, 1, 0.5), bias = spread_values(40, 6, 0, 1);
  std::vector<double> paired;
  for (const double s : scale) paired.insert(paired.end(), {s, s});
  // The parts of each name select the expectation below: "relu" clamps at zero, and "scalar"
  // applies one scale and one bias to all channels.
  for (const char* signature : {"Batchnorm.fp16.tcm@Ce*2.Fe.Ff", "Batchnorm.fp16.relu.tcm@Ce*2.Fe.Ff",
                                "Batchnorm.fp16.scalar.tcm@Ce*2.fe.ff"}) {
    const std::string s = signature;
    const bool scalar = s.find("scalar") != std::string::npos, relu = s.find("relu") != std::string::npos;
    const OpRun run = run_op(signature, {{"Ce", dims}},
                             {padded_with_nan({"Ce", dims, {}, {0, 3, 2, 0}}, x), list_of(scalar ? "fe" : "Fe", paired),
                              list_of(scalar ? "ff" : "Ff", bias)});
    ASSERT_EQ(run.status, 0) << signature;
    std::vector<double> expected(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      // The scalar form is given the full lists too, yet it must use their first entries for each
      // channel.
      const size_t c = scalar ? 0 : i % 40;
      // Scale and bias are rounded to half and to float first, as the tensors hold them, so the
      // reference does not count that rounding as an error of the op.
      const double value = x[i] * half_value(half_bits(scale[c])) + static_cast<float>(bias[c]);
      expected[i] = relu ? std::max(0.0, value) : value;
    }
    expect_within_two_units(words_of(run.output()), expected, signature, 1.0 / 64);
  }
  // The scale is passed unpaired, 40 deep where 80 is needed, and must be refused.
  EXPECT_EQ(run_op("Batchnorm.fp16.tcm@Ce*2.Fe.Ff", {{"Ce", dims}},
                   {padded_with_nan({"Ce", dims}, x), list_of("Fe", scale), list_of("Ff", bias)})
                .status,
            kShapeMismatch);
}

// Pixels without channels have nothing to normalize: a quarter of a billion of them is passed over at once.
TEST(Float16RmsNorm, PixelsWithoutChannelsAreLeftAtOnce) {
  // The depth of 0 makes the element count 0, so the tensors need no data although 4194304 * 2 *
  // 31 pixels remain to be looped over.
  const TensorSpec empty{"ce", {4194304, 2, 31, 0}};
  EXPECT_EQ(run_op("rmsnorm_fp16@ce*2.fe.t", {empty}, {HostTensor(empty), list_of("fe", {}), one_float(1e-4)}).status,
            0);
  const TensorSpec in_vtcm = empty.as("Ce");
  EXPECT_EQ(run_op("Batchnorm.fp16.scalar.tcm@Ce*2.fe.ff", {in_vtcm},
                   {HostTensor(in_vtcm), list_of("fe", {1}), list_of("ff", {0})})
                .status,
            0);
}

TEST(Float16RmsNorm, ScalesByTheRootMeanSquareOfTheRealChannels) {
  const Dims dims = {2, 3, 5, 40};
  std::vector<double> x = spread_values(2 * 3 * 5 * 40, 7);
  // This is the second position of the first row, index 1 in the loop over p. Its mean square is
  // 0, which matters once epsilon is 0 as well.
  for (size_t c = 0; c < 40; ++c) x[40 + c] = 0;  // a position of zeros
  const std::vector<double> weight = spread_values(40, 8, 1, 0.3);
  std::vector<double> paired;
  for (const double w : weight) paired.insert(paired.end(), {w, w});
  // With 0.0 nothing keeps the root of the zeroed position above zero; with 0.5 epsilon is large
  // enough to shift the results visibly if it were left out.
  for (const double epsilon : {1e-4, 0.5, 0.0}) {
    for (const char* signature : {"rmsnorm_fp16@ce*2.fe.t", "rmsnorm_fp16.tcm@Ce*2.Fe.t"}) {
      const bool vtcm = std::string(signature).find("tcm") != std::string::npos;
      const OpRun run = run_op(signature, {{vtcm ? "Ce" : "ce", dims}},
                               {padded_with_nan({vtcm ? "Ce" : "ce", dims, {}, {0, 1, 0, 0}}, x),
                                list_of(vtcm ? "Fe" : "fe", paired), one_float(epsilon)});
      ASSERT_EQ(run.status, 0);
      std::vector<double> expected(x.size());
      for (size_t p = 0; p < x.size() / 40; ++p) {
        double squares = 0;
        // The mean is over the 40 channels of dims, whatever the stored depth may be.
        for (size_t c = 0; c < 40; ++c) squares += x[p * 40 + c] * x[p * 40 + c] / 40;
        for (size_t c = 0; c < 40; ++c) {
          const double root = std::sqrt(squares + epsilon);
          // A root of 0 would make the reference 0 / 0, which is NaN, while the op is expected to
          // give 0. The weight is rounded to half first, as the op reads it.
          expected[p * 40 + c] = root == 0 ? 0 : x[p * 40 + c] * half_value(half_bits(weight[c])) / root;
        }
      }
      expect_within_two_units(words_of(run.output()), expected, signature, 1.0 / 64);
    }
  }
}

// An infinity in a pixel makes its mean square +infinity, whose reciprocal root is 0, as IEEE arithmetic gives it:
// every finite element becomes a signed 0 and the infinity NaN. The next pixel keeps its values.
TEST(Float16RmsNorm, AnInfinityInAPixelGivesZerosAndNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  const Dims dims = {1, 1, 2, 4};
  const std::vector<double> x = {1.5, -inf, -2, 0, 1, 1, 1, 1};
  for (const char* signature : {"rmsnorm_fp16@ce*2.fe.t", "rmsnorm_fp16.tcm@Ce*2.Fe.t"}) {
    const bool vtcm = std::string(signature).find("tcm") != std::string::npos;
    // Eight ones are the paired weights for four channels, so the scaling leaves the values to the
    // root alone.
    const OpRun run = run_op(signature, {{vtcm ? "Ce" : "ce", dims}},
                             {padded_with_nan({vtcm ? "Ce" : "ce", dims}, x),
                              list_of(vtcm ? "Fe" : "fe", std::vector<double>(8, 1.0)), one_float(1e-4)});
    ASSERT_EQ(run.status, 0);
    const std::vector<uint16_t> words = words_of(run.output());
    // With a reciprocal root of 0 the sign of each element survives: 1.5 gives +0 and -2 gives -0,
    // word 0x8000. Comparing words tells these apart, where comparing values would not.
    EXPECT_EQ(words[0], 0x0000) << signature;
    EXPECT_TRUE(std::isnan(half_value(words[1]))) << signature;
    EXPECT_EQ(words[2], 0x8000) << signature;
    EXPECT_EQ(words[3], 0x0000) << signature;
    // The second pixel has a mean square of 1, so the op divides by sqrt(1.0001), about 1.00005,
    // which is well inside the tolerance.
    for (size_t c = 4; c < 8; ++c) EXPECT_NEAR(half_value(words[c]), 1, 1e-3) << signature << " " << c;
  }
}

}  // namespace
}  // namespace vrek::testing
