/*
 * Runs float16 layer normalization ops and checks their outputs against the same formula evaluated
 * in double. The main path is a chain: a moments op reduces the blocked input to two rows of
 * statistics, one place for each position, a further op prepares gamma, and normalize takes the
 * input again together with gamma, beta and those statistics. The statistics can come from one op,
 * or from partial moments of depth slices that a variadic op merges. Signatures with _sf get their
 * weight tables as plain floats, the blocked moments without it as extended words. Further tests
 * compare two execution paths word for word, or expect a shape that does not fit to be refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

// The values are already float16, so the reference in double starts from exactly the numbers the
// op reads. The default mean is not 0, which makes a mean that is left out or wrong show in the
// result.
std::vector<double> normal_values(size_t count, uint32_t seed, double mean = 0.5, double spread = 2) {
  return normal_halves(count, seed, mean, spread);
}

// Widening the first factor makes the whole product a size_t one, since it is evaluated from left
// to right.
size_t volume(const Dims& dims) { return size_t{dims[0]} * dims[1] * dims[2] * dims[3]; }

// y = (x - mean) / sqrt(var + epsilon) * gamma + beta over groups of `group` consecutive elements, in double.
std::vector<double> exact_layer_norm(const std::vector<double>& x, size_t group, const std::vector<double>& gamma,
                                     const std::vector<double>& beta, double epsilon) {
  // x must hold whole groups, because the inner loops read `group` elements from each start
  // without checking the end.
  std::vector<double> y(x.size());
  for (size_t start = 0; start < x.size(); start += group) {
    double mean = 0, var = 0;
    for (size_t i = 0; i < group; ++i) mean += x[start + i] / group;
    // The mean has to be complete before this loop starts. The sum is divided by the full count,
    // not by one less: the group {1, 3} has mean 2 and variance 0.5 + 0.5 = 1.
    for (size_t i = 0; i < group; ++i) var += (x[start + i] - mean) * (x[start + i] - mean) / group;
    for (size_t i = 0; i < group; ++i) {
      // The index into gamma and beta starts again with each group, and the modulo lets a vector
      // of one value serve a group of any size.
      y[start + i] = (x[start + i] - mean) / std::sqrt(var + epsilon) * gamma[i % gamma.size()] + beta[i % beta.size()];
    }
  }
  return y;
}

// Keeps the bytes and changes just the type label. The merge op declares its weights as fi, next
// to the partial moments, while their words are still those of floats or extended numbers.
HostTensor retyped(const HostTensor& tensor, const char* type) {
  TensorSpec spec = tensor.spec();
  spec.type = type;
  return HostTensor::from_storage(spec, tensor.storage());
}

// Goes through the values and encodes them anew, unlike `retyped`, which leaves the words as they
// are.
HostTensor extended(const HostTensor& tensor) { return extended_words(tensor.spec(), tensor.values()); }

HostTensor floats(const std::vector<double>& values) {
  return HostTensor::from_values({"ff", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

// Channel c falls in lane c % 32, so the first depth % 32 lanes hold one value more than the
// others. A depth of 40 gives 2 in lanes 0 to 7 and 1 in the other 24; a depth of 20 leaves the
// last 12 lanes with 0.
std::vector<double> lane_counts(size_t depth) {
  std::vector<double> counts;
  for (size_t j = 0; j < 32; ++j) counts.push_back(static_cast<double>(depth / 32 + (j < depth % 32)));
  return counts;
}

// The values of channels [first, first + count) of each position.
std::vector<double> channel_slice(const std::vector<double>& x, size_t depth, size_t first, size_t count) {
  // The slice must lie within the depth, or it would run into the next position. With depth 64,
  // first 40 and count 24, position 1 yields elements 104 to 127.
  std::vector<double> slice;
  for (size_t p = 0; p < x.size() / depth; ++p) {
    slice.insert(slice.end(), x.begin() + p * depth + first, x.begin() + p * depth + first + count);
  }
  return slice;
}

TEST(Float16LayerNorm, SlicedMomentsMergeAndNormalizeOverTheDepth) {
  const Dims dims = {2, 3, 5, 64};
  // Neither slice fills its last chunk of 32 channels: 40 leaves 8 in a second chunk and 24 falls
  // short of one. The lanes thus hold unequal counts, 2 and 1 or 1 and 0, which the weights have
  // to account for.
  const size_t slices[] = {40, 24};
  const std::vector<double> x = normal_values(volume(dims), 1);
  const std::vector<double> gamma = normal_values(64, 2, 1, 0.5), beta = normal_values(64, 3, 0, 1);
  const double epsilon = 1e-3;
  const uint32_t positions = 2 * 3 * 8;  // the width rounded up to whole blocks
  const std::vector<double> expected = exact_layer_norm(x, 64, gamma, beta, epsilon);

  for (const bool ieee : {true, false}) {
    const std::string sf = ieee ? "_sf" : "";
    // The same weights serve both number formats; just their encoding follows the signature.
    const auto words = [&](const HostTensor& t) { return ieee ? t : extended(t); };
    GraphWriter graph;
    std::vector<TensorId> partials;
    size_t first = 0;
    for (const size_t depth : slices) {
      const TensorSpec spec{"ce", {dims[0], dims[1], dims[2], static_cast<uint32_t>(depth)}, {}, {0, 1, 2, 0}};
      // The lane tree is weighted by the counts of this slice alone. The other slice enters at the
      // later merge.
      const MergeWeightTensors tree = lane_tree_weights(lane_counts(depth));
      partials.push_back(graph.op("layernorm_2d_fp16_moments" + sf + "@fi.ce.ff*3", {"fi", {1, 1, 2, positions}},
                                  {graph.constant(padded_with_nan(spec, channel_slice(x, 64, first, depth))),
                                   graph.constant(words(welford_weights((depth + 31) / 32))),
                                   graph.constant(words(tree.m2)), graph.constant(words(tree.mean))}));
      // The next slice starts where this one ends, so the two cover channels 0 to 63 once.
      first += depth;
    }
    // The counts stand in the order in which the partial moments are passed below; swapping one
    // list without the other would give the 40 channels the weight of the 24.
    const MergeWeightTensors merge = chan_weights({40, 24});
    // 1/64 is the reciprocal of the merged depth, 40 + 24. Epsilon enters here, as normalize has
    // no operand for it. The partial moments come last because their number may vary.
    const TensorId moments =
        graph.op("layernorm_2d_fp16_va_reduce" + sf + "@fi.t.ff.fi*4", {"fi", {1, 1, 2, positions}},
                 {graph.constant(floats({1.0 / 64})), graph.constant(floats({epsilon})),
                  graph.constant(retyped(words(merge.m2), "fi")), graph.constant(retyped(words(merge.mean), "fi")),
                  partials[0], partials[1]},
                 {.variadic = true});
    const TensorId prepared = graph.op("layernorm_2d_fp16_preprocess_gamma" + sf + "@fi.ff", {"fi", {1, 1, 1, 64}},
                                       {graph.constant(floats(gamma))});
    // The offsets differ from those of the slices, so normalize has to match statistics to
    // elements by position and not by their place in storage.
    const TensorSpec whole{"ce", dims, {}, {0, 2, 1, 0}};
    const TensorId y =
        graph.op("layernorm_2d_fp16_normalize" + sf + "@ce*2.fi.ff.fi", {"ce", dims},
                 {graph.constant(padded_with_nan(whole, x)), prepared, graph.constant(floats(beta)), moments});
    graph.output(y);
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0) << sf;
    // Outputs near 0 come from cancelling terms, so their tolerance stops shrinking at 1/64: the
    // unit there is 2^-6 * 2^-10 = 2^-16, and an error of 2^-15 is still accepted.
    expect_within_two_units(words_of(run.outputs.at(0)), expected, "layer norm" + sf, 1.0 / 64);
  }
}

TEST(Float16LayerNorm, OneShotMomentsMaskTheLastChunk) {
  // 64 is two full chunks, 40 a full one and 8 channels, and 20 less than one. In the last two the
  // channels past the depth are NaN padding, which would spoil the moments if it were summed.
  for (const uint32_t depth : {64u, 40u, 20u}) {
    const Dims dims = {1, 2, 3, depth};
    const std::vector<double> x = normal_values(volume(dims), depth);
    const std::vector<double> gamma(depth, 1.0), beta(depth, 0.0);
    // The structured binding needs both members in each entry. The larger epsilon is big enough
    // against a variance near 4 to show if it were dropped.
    for (const auto& [ieee, epsilon] : {std::pair{true, 1e-4}, {false, 1e-4}, {true, 0.25}, {false, 0.25}}) {
      if (!ieee && depth % 32 != 0) continue;  // its lane tree halves the means, so lanes must hold equal counts
      const std::string sf = ieee ? "_sf" : "";
      const auto words = [&](const HostTensor& t) { return ieee ? t : extended(t); };
      const MergeWeightTensors tree = lane_tree_weights(lane_counts(depth));
      GraphWriter graph;
      // The rows have 32 places although 8 positions need them: two heights of three columns
      // rounded up to four. Here the op takes epsilon itself, and there is no table for the means.
      const TensorId moments = graph.op(
          "layernorm_2d_fp16_oneshot_moments" + sf + "@fi.ce.ff*3", {"fi", {1, 1, 2, 32}},
          {graph.constant(padded_with_nan({"ce", dims}, x)), graph.constant(words(welford_weights((depth + 31) / 32))),
           graph.constant(words(tree.m2)), graph.constant(floats({epsilon}))});
      const TensorId prepared = graph.op("layernorm_2d_fp16_preprocess_gamma" + sf + "@fi.ff", {"fi", {1, 1, 1, depth}},
                                         {graph.constant(floats(gamma))});
      graph.output(graph.op(
          "layernorm_2d_fp16_normalize" + sf + "@ce*2.fi.ff.fi", {"ce", dims},
          {graph.constant(padded_with_nan({"ce", dims}, x)), prepared, graph.constant(floats(beta)), moments}));
      const Inspection run = inspect(graph);
      ASSERT_EQ(run.status, 0);
      expect_within_two_units(
          words_of(run.outputs.at(0)), exact_layer_norm(x, depth, gamma, beta, epsilon),
          "one-shot" + sf + " depth " + std::to_string(depth) + " epsilon " + std::to_string(epsilon), 1.0 / 64);
    }
  }
}

TEST(Float16LayerNorm, OneShotExtendedMomentsStoreEveryNaNAsPlusTwoToThe128) {
  // Channels hold 0.5 but for +inf and a NaN, in lanes 0 and 16 of one position and the other way round in the next.
  // The lane with +inf gets the mean +inf and the M2 (inf - inf) * inf, a NaN, so both statistics come out NaN,
  // whichever NaN the merges keep and whatever its sign. Each is stored as the word of +2^128, which reads back as
  // +inf; the normalize then gives (0.5 - inf) * (1 * inf) = -inf for the finite channels and NaN for the other two.
  constexpr uint32_t kDepth = 32;
  const Dims dims = {1, 1, 2, kDepth};
  std::vector<double> x(2 * kDepth, 0.5);
  x[0] = x[kDepth + 16] = INFINITY;
  x[16] = x[kDepth] = NAN;
  GraphWriter graph;
  // Both ops read this one tensor, so the special values reach the normalize directly as well as
  // through the statistics.
  const TensorId input = graph.constant(padded_with_nan({"ce", dims}, x));
  const TensorId moments =
      graph.op("layernorm_2d_fp16_oneshot_moments@fi.ce.ff*3", {"fi", {1, 1, 2, 32}},
               {input, graph.constant(extended(welford_weights(1))),
                graph.constant(extended(lane_tree_weights(lane_counts(kDepth)).m2)), graph.constant(floats({1e-3}))});
  const TensorId gamma = graph.op("layernorm_2d_fp16_preprocess_gamma@fi.ff", {"fi", {1, 1, 1, kDepth}},
                                  {graph.constant(floats(std::vector<double>(kDepth, 1.0)))});
  const TensorId y = graph.op("layernorm_2d_fp16_normalize@ce*2.fi.ff.fi", {"ce", dims},
                              {input, gamma, graph.constant(floats(std::vector<double>(kDepth, 0.0))), moments});
  graph.output(y);
  const Inspection run = inspect(graph);
  ASSERT_EQ(run.status, 0);

  // Two rows of 32 places, the first statistic and then the second.
  std::vector<uint32_t> words(64);
  std::memcpy(words.data(), run[moments].storage().data(), words.size() * sizeof(uint32_t));
  // Places 0 and 1 of each row belong to the two positions; the second row starts at word 32. The
  // remaining places have no position and are not checked.
  for (const size_t at : {0, 1, 32, 33}) EXPECT_EQ(words[at], 0x400000FFu) << "word " << at;
  const std::vector<uint16_t> out = words_of(run[y]);
  for (size_t i = 0; i < out.size(); ++i) {
    if (std::isnan(x[i]) || std::isinf(x[i])) {
      // At the infinity the numerator is inf - inf, so it turns into a NaN too. Its sign and
      // payload are left open.
      EXPECT_TRUE(std::isnan(half_value(out[i]))) << i;
    } else {
      // 0xFC00 is the float16 word of -inf.
      EXPECT_EQ(out[i], 0xFC00) << i;
    }
  }
}

// The words of the output of one op whose inputs are laid out in blocks scattered or in one piece.
std::vector<uint16_t> output_words(const std::string& signature, const TensorSpec& output,
                                   const std::vector<HostTensor>& inputs, bool scattered) {
  GraphWriter graph;
  std::vector<TensorId> operands;
  for (const HostTensor& input : inputs) operands.push_back(graph.preset(input, {.scattered = scattered}));
  const TensorId out = graph.op(signature, output, operands);
  const Inspection run = inspect(graph);
  // A function that returns a value cannot use ASSERT_EQ, so a failed run is reported here and
  // execution goes on to the return.
  EXPECT_EQ(run.status, 0) << signature;
  return words_of(run[out]);
}

TEST(Float16LayerNorm, OneShotMomentsOfColumnPairsMatchThoseOfSinglePositions) {
  // An odd width offset keeps the columns from pairing up, so each position sums and folds its lanes alone. Even ones
  // go by pairs, a block's pairs together, whose edges the offsets and sizes move.
  // Values of many scales, so that sums taken in another order round differently.
  const Dims dims = {2, 11, 13, 768};
  std::vector<double> x = normal_values(volume(dims), 9);
  // The exponent runs from -8 to 8. As 7 and 17 have no common factor, 17 consecutive elements
  // meet each of the 17 scales once.
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::ldexp(x[i], static_cast<int>(i * 7 % 17) - 8);
  // Every 41st element becomes the largest finite float16 or a tiny negative one. -3e-7 is rounded
  // to the subnormal -5 * 2^-24 when the tensor is filled.
  for (size_t i = 0; i < x.size(); i += 41) x[i] = i % 2 == 0 ? 65504 : -3e-7;
  // The output has 2 * 11 * 16 places in a row: two batches, 11 heights and the 13 columns rounded
  // up to 16. The offset does not change where a position's result goes, so outputs can be
  // compared word by word.
  const auto moments = [&](Dims pad, bool scattered) {
    return output_words("layernorm_2d_fp16_oneshot_moments_sf@ff.ce.ff*3", {"ff", {1, 1, 2, 2 * 11 * 16}},
                        {padded_with_nan({"ce", dims, {}, pad}, x), floats({0}), floats({0}), floats({1e-5})},
                        scattered);
  };
  // The reference takes the path without pairs.
  const std::vector<uint16_t> alone = moments({0, 0, 1, 0}, true);
  for (const Dims& pad : {Dims{0, 0, 0, 0}, Dims{0, 3, 2, 0}, Dims{0, 7, 0, 0}}) {
    for (const bool scattered : {true, false}) {
      // Equality is exact, so the paired path has to add in the same order as the single one. A
      // tolerance would hide a changed order.
      EXPECT_EQ(moments(pad, scattered), alone) << pad[1] << " " << pad[2] << (scattered ? " scattered" : "");
    }
  }
}

TEST(Float16LayerNorm, OverHeightWidthAndDepth) {
  const Dims dims = {1, 3, 5, 64};
  const std::vector<double> x = normal_values(volume(dims), 5);
  const std::vector<double> gamma = normal_values(volume(dims), 6, 1, 0.3), beta = normal_values(volume(dims), 7, 0, 1);
  const double epsilon = 1e-3;
  // Level 0 merges the two chunks of 15 values per lane, the five after it lanes of 30, 60, ... values.
  std::vector<double> tree;
  // Merging two groups of n values weights the squared difference of their means by n * n / (2 *
  // n) = n / 2. The six entries are therefore 7.5, 15, 30, 60, 120 and 240, one for the chunks and
  // five to bring 32 lanes down to one.
  for (double count = 15; tree.size() < 6; count *= 2) tree.push_back(count / 2);
  GraphWriter graph;
  const TensorId in = graph.constant(padded_with_nan({"ce", dims, {}, {0, 1, 0, 0}}, x));
  // There are 15 weights because each lane meets 3 * 5 positions in a chunk.
  const TensorId partial = graph.op(
      "layernorm_fp16_moments_hwd_sf@ff.ce.ff*3", {"ff", {1, 1, 2, 32}},
      {in, graph.constant(welford_weights(15)), graph.constant(lane_vectors(tree)), graph.constant(floats({0}))});
  // There is a single partial result, so the weights describe one group and nothing to merge it
  // with.
  const MergeWeightTensors none = chan_weights({1});
  // 1 / (15 * 64) is the reciprocal of the number of elements, as the whole tensor forms one
  // group.
  const TensorId moments =
      graph.op("va_qf32_parallel_welford_sf@ff*3.t.ff*4", {"ff", {1, 1, 2, 32}},
               {graph.constant(none.m2), graph.constant(none.mean), graph.constant(floats({1.0 / (15 * 64)})),
                graph.constant(floats({epsilon})), graph.constant(floats(std::vector<double>(32, 1.0))), partial},
               {.variadic = true});
  const TensorSpec full{"ff", {1, 3, 5, 64}};
  graph.output(graph.op("layernorm_fp16_normalize_hwd_sf@ce*2.ff*3", {"ce", dims},
                        {in, graph.constant(HostTensor::from_values(full, gamma)),
                         graph.constant(HostTensor::from_values(full, beta)), moments}));
  const Inspection run = inspect(graph);
  ASSERT_EQ(run.status, 0);
  // Gamma and beta are left neutral here and applied element by element below, since in this form
  // they have the shape of the input.
  std::vector<double> expected = exact_layer_norm(x, volume(dims), {1.0}, {0.0}, epsilon);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = expected[i] * gamma[i] + beta[i];
  expect_within_two_units(words_of(run.outputs.at(0)), expected, "hwd", 1.0 / 64);

  // One batch, and a depth of two chunks, are all that its statistics have room for.
  for (const Dims& bad : {Dims{2, 3, 5, 64}, Dims{1, 3, 5, 32}, Dims{1, 3, 5, 65}}) {
    const OpRun refused = run_op("layernorm_fp16_moments_hwd_sf@ff.ce.ff*3", {{"ff", {1, 1, 2, 32}}},
                                 {padded_with_nan({"ce", bad}, std::vector<double>(volume(bad), 1.0)),
                                  welford_weights(15), lane_vectors(tree), floats({0})});
    EXPECT_EQ(refused.status, kShapeMismatch) << bad[0] << " " << bad[3];
  }
}

TEST(Float16LayerNorm, ShortDepthsNormalizeEachPosition) {
  for (const uint32_t depth : {4u, 8u, 16u}) {
    const Dims dims = {2, 9, 5, depth};
    std::vector<double> x = normal_values(volume(dims), depth);
    // These are the channels of the very first position. 1.5 and its sums over 4, 8 or 16 channels
    // are exact, so the deviations from the mean are exactly 0.
    for (uint32_t c = 0; c < depth; ++c) x[c] = 1.5;  // a constant position
    // Both have 32 entries at every depth, of which the comparison uses the first `depth`.
    const std::vector<double> gamma = normal_values(32, 8, 1, 0.3), beta = normal_values(32, 9, 0, 1);
    const std::string signature = "fp16_layernorm_short_depth_" + std::to_string(depth) + ".tcm@Ce*2.Ff*2.t";
    for (const double epsilon : {1e-3, 0.0}) {
      const OpRun run = run_op(
          signature, {{"Ce", dims}},
          {padded_with_nan({"Ce", dims, {}, {0, 3, 1, 0}}, x), HostTensor::from_values({"Ff", {1, 1, 1, 32}}, gamma),
           HostTensor::from_values({"Ff", {1, 1, 1, 32}}, beta), one_float(epsilon)});
      ASSERT_EQ(run.status, 0) << signature;
      const std::vector<uint16_t> words = words_of(run.output());
      // Zero times an infinite reciprocal would be NaN, so this also shows that the reciprocal
      // stays finite. The other positions are compared at the epsilon above 0.
      if (epsilon == 0) {
        // A zero variance gives a large finite reciprocal deviation, and so beta.
        for (uint32_t c = 0; c < depth; ++c) EXPECT_EQ(words[c], half_bits(beta[c])) << signature;
        continue;
      }
      const std::vector<double> g(gamma.begin(), gamma.begin() + depth), b(beta.begin(), beta.begin() + depth);
      expect_within_two_units(words, exact_layer_norm(x, depth, g, b, epsilon), signature, 1.0 / 64);
    }
    // Input and output agree in shape, so the depth alone, twice the one in the op's name, is the
    // reason to refuse.
    EXPECT_EQ(run_op(signature, {{"Ce", {1, 1, 1, 2 * depth}}},
                     {padded_with_nan({"Ce", {1, 1, 1, 2 * depth}}, std::vector<double>(2 * depth, 1)),
                      HostTensor::from_values({"Ff", {1, 1, 1, 32}}, gamma),
                      HostTensor::from_values({"Ff", {1, 1, 1, 32}}, beta), one_float(0)})
                  .status,
              kShapeMismatch);
  }
}

TEST(Float16LayerNorm, LargeOutputsNormalizeAsSmallOnes) {
  // Output beyond a few megabytes may go around the caches; an odd width offset takes the element-by-element path.
  const Dims dims = {1, 48, 48, 1024};
  const std::vector<double> x = normal_values(volume(dims), 5), gamma = normal_values(1024, 6, 1, 0.5),
                            beta = normal_values(1024, 7, 0, 1);
  // The statistics are random and unrelated to x, which is enough because the runs are compared
  // with one another and not with the formula.
  std::vector<double> moments = normal_values(2 * 48 * 48, 8, 0, 1);
  // The second row is kept at 0.25 or more, while the first may have either sign.
  for (size_t p = 48 * 48; p < moments.size(); ++p) moments[p] = std::abs(moments[p]) + 0.25;
  const auto words = [&](Dims pad, bool scattered) {
    return output_words("layernorm_2d_fp16_normalize_sf@ce*2.ff*3", {"ce", dims},
                        {padded_with_nan({"ce", dims, {}, pad}, x), floats(gamma), floats(beta),
                         HostTensor::from_values({"ff", {1, 1, 2, 48 * 48}}, moments)},
                        scattered);
  };
  const std::vector<uint16_t> alone = words({0, 0, 1, 0}, true);
  EXPECT_EQ(words({}, true), alone);
  EXPECT_EQ(words({}, false), alone);
}

TEST(Float16LayerNorm, RefusesStatisticsThatDoNotCoverEveryPosition) {
  const Dims dims = {1, 2, 3, 32};
  const std::vector<double> x(volume(dims), 1.0);
  const MergeWeightTensors tree = lane_tree_weights(lane_counts(32));
  // Eight positions (the width rounded up to 4) need eight places in each row.
  EXPECT_EQ(run_op("layernorm_2d_fp16_moments_sf@fi.ce.ff*3", {{"fi", {1, 1, 2, 7}}},
                   {padded_with_nan({"ce", dims}, x), welford_weights(1), tree.m2, tree.mean})
                .status,
            kShapeMismatch);
  // The rows are long enough now; what does not fit is the single value given for the M2 weights
  // of the lane tree.
  EXPECT_EQ(run_op("layernorm_2d_fp16_moments_sf@fi.ce.ff*3", {{"fi", {1, 1, 2, 8}}},
                   {padded_with_nan({"ce", dims}, x), welford_weights(1), floats({0.5}), tree.mean})
                .status,
            kShapeMismatch);
  EXPECT_EQ(run_op("layernorm_2d_fp16_normalize_sf@ce*2.ff*3", {{"ce", dims}},
                   {padded_with_nan({"ce", dims}, x), floats(std::vector<double>(31, 1)),
                    floats(std::vector<double>(32, 0)), floats(std::vector<double>(16, 0))})
                .status,
            kShapeMismatch);
}

// Gamma and beta must hold the batch that is normalized, not only its positions.
TEST(Float16LayerNorm, OverHeightWidthAndDepthRefusesConstantsWithoutABatch) {
  const Dims dims = {1, 2, 3, 33};
  const HostTensor in = padded_with_nan({"ce", dims}, std::vector<double>(volume(dims), 1.0));
  const HostTensor full = HostTensor::from_values({"ff", dims}, std::vector<double>(volume(dims), 1.0));
  // Height, width and depth agree with the input and the batch count is 0, so the tensor has no
  // elements. A check of the last three dimensions alone would let it pass and the op would read
  // past its end.
  const HostTensor none({"ff", {0, 2, 3, 33}});
  const HostTensor moments = HostTensor::from_values({"ff", {1, 1, 2, 32}}, std::vector<double>(64, 0.5));
  // Each constant is the empty one in turn while the other is valid, so both checks are needed to
  // pass.
  for (const auto& [gamma, beta] : {std::pair{&none, &full}, std::pair{&full, &none}}) {
    EXPECT_EQ(run_op("layernorm_fp16_normalize_hwd_sf@ce*2.ff*3", {{"ce", dims}}, {in, *gamma, *beta, moments}).status,
              kShapeMismatch);
  }
}

}  // namespace
}  // namespace vrek::testing
