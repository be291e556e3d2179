// The staged instance and group normalization against a double-precision model, the words of its sums and parameter
// tensors read back, and the named entry on a block built by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "ops/norm/norm_kernels.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

// Four words a channel as the sums tensor holds them.
struct SumWords {
  // Both totals use 64 bits because the tensor splits each into two 32-bit words: words 0 and 1
  // are the low and high half of the sum, words 2 and 3 those of the squares.
  uint64_t sum, squares;
};

SumWords read_sum_words(const HostTensor& sums, int b, int r, int d) {
  // A word with its top bit set is stored as a negative code, -1 for 0xFFFFFFFF. Going through
  // int64_t makes the step to uint32_t wrap modulo 2^32; a negative floating value cast straight
  // to an unsigned type would be undefined.
  const auto word = [&](int k) { return static_cast<uint32_t>(static_cast<int64_t>(sums.code({b, r, k, d}))); };
  // Each word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return {uint64_t{word(1)} << 32 | word(0), uint64_t{word(3)} << 32 | word(2)};
}

// The inverse of read_sum_words. The list must not be empty: it starts over when it runs out, so
// one entry fills every channel, and a list as long as the depth gives each row the same set.
HostTensor sum_words_tensor(Dims dims, const std::vector<SumWords>& channels_by_row) {
  HostTensor sums(TensorSpec{"fi", dims});
  size_t i = 0;
  // The word axis is visited once per channel, because the body writes all four words itself.
  for_each_index({dims[0], dims[1], 1, dims[3]}, [&](const Index& at) {
    const SumWords& words = channels_by_row[i++ % channels_by_row.size()];
    const uint64_t parts[] = {words.sum & 0xFFFFFFFF, words.sum >> 32, words.squares & 0xFFFFFFFF, words.squares >> 32};
    for (int k = 0; k < 4; ++k) {
      // The detour through uint32_t and int32_t keeps the bit pattern while giving the signed
      // value that the tensor's codes hold; a double represents every int32_t exactly.
      sums.set_code({at[0], at[1], k, at[3]},
                    static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(parts[k]))));
    }
  });
  return sums;
}

// One layout to run. The second letter of the type selects the code range, up to 65535 for H and
// 255 for B, and the extents are read as batch, height, width and channels.
struct Staged {
  const char* type;
  Dims dims;
  Dims pad = {};
};

// Chains the three passes in one graph: codes to sums, sums to one multiplier and one bias per
// channel, and those applied to the same codes. The sums must match exactly, the final codes only
// within a tolerance.
TEST(InstanceNorm, StagedPassesTrackADoublePrecisionModel) {
  // Depths of 40 and 33 leave a partly filled group after the first 32 channels, and the padded
  // cases check that padding stays out of the sums.
  const Staged layouts[] = {
      {"fB", {2, 5, 7, 40}},
      {"cB", {2, 9, 11, 40}, {0, 1, 3, 0}},
      {"fH", {1, 6, 5, 33}},
      {"cH", {2, 9, 6, 33}, {0, 2, 1, 0}},
  };
  for (const Staged& layout : layouts) {
    for (const int32_t precision : {0, 1}) {
      SCOPED_TRACE(std::string(layout.type) + (precision ? " exact" : " single"));
      const bool wide = layout.type[1] == 'H';
      const Quantization in_quant{wide ? 30000 : 120, wide ? 0.001f : 0.05f};
      const Quantization out_quant{wide ? 32000 : 128, wide ? 0.0002f : 0.03f};
      const TensorSpec in_spec{layout.type, layout.dims, in_quant, layout.pad};
      const uint32_t batches = layout.dims[0], channels = layout.dims[3];
      // Positions per channel and batch, without padding: 5 * 7 = 35 for the first layout.
      const uint32_t count = layout.dims[1] * layout.dims[2];
      const HostTensor in = HostTensor::random(in_spec, 7);
      const TensorSpec row{"ff", {1, 1, 1, channels}};
      const HostTensor gamma = HostTensor::random(row, 3, 0.5, 1.5), beta = HostTensor::random(row, 4, -0.5, 0.5);
      const float eps = 1e-3f;

      GraphWriter graph;
      const TensorId input = graph.preset(in);
      const TensorId sums = graph.op(std::string("InstanceNorm.SumAndSquares_Tile@fi.") + layout.type,
                                     {"fi", {batches, 1, 4, channels}}, {input});
      // Row 0 of the result is the multiplier and row 1 the bias, both acting on raw codes. The
      // input offset is not among the operands because it cancels when the mean is subtracted.
      const TensorId params =
          graph.op("InstanceNorm.ReduceParams@ff.fi.ff*3.nf.ni.nf.ni*2", {"ff", {batches, 1, 2, channels}},
                   {sums, graph.constant(gamma), graph.constant(beta),
                    graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {eps})), graph.scalar(out_quant.step),
                    graph.scalar(out_quant.offset), graph.scalar(in_quant.step),
                    graph.scalar(static_cast<int32_t>(count)), graph.scalar(precision)});
      const TensorId out = graph.op(std::string("InstanceNorm.Apply@") + layout.type + "*2.ff",
                                    {layout.type, layout.dims, out_quant, layout.pad}, {input, params});
      graph.output(out);
      const Inspection run = inspect(graph);
      ASSERT_EQ(run.status, 0);

      // The intermediate sums are read back beside the result, so a failure can be placed before
      // or after the parameter pass.
      const HostTensor sum_words = run[sums], result = run[out];
      for (uint32_t b = 0; b < batches; ++b) {
        for (uint32_t d = 0; d < channels; ++d) {
          uint64_t sum = 0, squares = 0;
          double mean = 0, spread = 0;
          for (uint32_t h = 0; h < layout.dims[1]; ++h) {
            for (uint32_t w = 0; w < layout.dims[2]; ++w) {
              // The sums are over raw codes with the offset left in, whereas the mean below is
              // over real values.
              const auto x = static_cast<uint64_t>(in.code({int(b), int(h), int(w), int(d)}));
              sum += x;
              squares += x * x;
              mean += in.value({int(b), int(h), int(w), int(d)});
            }
          }
          const SumWords words = read_sum_words(sum_words, int(b), 0, int(d));
          ASSERT_EQ(words.sum, sum);
          ASSERT_EQ(words.squares, squares);
          mean /= count;
          // The spread needs the finished mean, hence a second walk over the positions.
          for (uint32_t h = 0; h < layout.dims[1]; ++h) {
            for (uint32_t w = 0; w < layout.dims[2]; ++w) {
              spread += std::pow(in.value({int(b), int(h), int(w), int(d)}) - mean, 2);
            }
          }
          // The variance divides by the full count, not count - 1, and epsilon is added under the
          // root, so a constant channel does not divide by zero.
          const double inverse = 1 / std::sqrt(spread / count + eps);
          for (uint32_t h = 0; h < layout.dims[1]; ++h) {
            for (uint32_t w = 0; w < layout.dims[2]; ++w) {
              const Index at{int(b), int(h), int(w), int(d)};
              const double y =
                  gamma.value({0, 0, 0, int(d)}) * (in.value(at) - mean) * inverse + beta.value({0, 0, 0, int(d)});
              const double code = std::clamp(y / out_quant.step + out_quant.offset, 0.0, wide ? 65535.0 : 255.0);
              // The model's code is left unrounded, so the tolerance has to cover the rounding to
              // an integer as well as the arithmetic error.
              ASSERT_NEAR(result.code(at), code, wide ? 2.0 : 1.0) << ::testing::PrintToString(at);
            }
          }
        }
      }
    }
  }
}

// The parameter pass straight from sums tensors written by hand.
OpRun reduce_params(const HostTensor& sums, uint32_t count, int32_t precision, float gamma = 1.5f, float beta = 0.25f,
                    float eps = 0.01f, float out_scale = 0.5f, int32_t out_zero = 10, float in_scale = 2.0f) {
  const uint32_t channels = sums.dims()[3];
  const TensorSpec row{"ff", {1, 1, 1, channels}};
  // With mean and variance in codes, the multiplier is gamma / (out_scale * sqrt(variance + eps /
  // in_scale^2)) and the bias is beta / out_scale - multiplier * mean + out_zero. The sums may
  // have several rows per batch; the output has one pair of rows for them all.
  return run_op(
      "InstanceNorm.ReduceParams@ff.fi.ff*4.fi.ff.ni*2", {{"ff", {sums.dims()[0], 1, 2, channels}}},
      {sums, HostTensor::from_values(row, std::vector<double>(channels, gamma)),
       HostTensor::from_values(row, std::vector<double>(channels, beta)),
       HostTensor::from_values({"ff", {1, 1, 1, 1}}, {eps}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {out_scale}),
       HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(out_zero)}),
       HostTensor::from_values({"ff", {1, 1, 1, 1}}, {in_scale}), HostTensor::scalar(int32_t(count)),
       HostTensor::scalar(precision)});
}

TEST(InstanceNorm, PartialRowsGiveTheParametersOfTheirTotals) {
  // 60000 codes near 30000: the sum stays in 32 bits, the squares do not, and the rows' low words carry.
  const std::vector<SumWords> parts = {{600000000, 0xFFFFFFF0ull + 18000000000000ull},
                                       {600000000, 0x00000020ull + 18000000000000ull},
                                       {600123456, 0xFFFFFFFFull + 18000000000000ull}};
  SumWords total{};
  for (const SumWords& p : parts) total = {total.sum + p.sum, total.squares + p.squares};
  HostTensor partial(TensorSpec{"fi", {1, 3, 4, 32}});
  for (int r = 0; r < 3; ++r) {
    // Each part becomes a tensor of one row first and is then copied word by word into row r of
    // the partial tensor.
    const HostTensor one = sum_words_tensor({1, 1, 4, 32}, {parts[r]});
    for_each_index({1, 1, 4, 32}, [&](const Index& i) { partial.set_code({0, r, i[2], i[3]}, one.code(i)); });
  }
  for (const int32_t precision : {0, 1}) {
    SCOPED_TRACE(precision);
    // The count covers all three rows together, not each row.
    const OpRun rows = reduce_params(partial, 60000, precision);
    const OpRun whole = reduce_params(sum_words_tensor({1, 1, 4, 32}, {total}), 60000, precision);
    ASSERT_EQ(rows.status, 0);
    ASSERT_EQ(whole.status, 0);
    // Bitwise equality requires the rows to be added up with their carries before anything is
    // rounded.
    EXPECT_EQ(rows.output().storage(), whole.output().storage());
    // And about what the formula gives.
    const double mean = double(total.sum) / 60000, variance = double(total.squares) / 60000 - mean * mean;
    // The input step is 2, so epsilon is divided by 4 to bring it into squared codes. The variance
    // is near 19705 beside a squared mean near 9.0e8, which makes this multiplier about 0.0214.
    const double a = 1.5 / 0.5 / std::sqrt(variance + 0.01 / 4);
    // Floats lose most of a variance this small beside the mean; the integers keep it.
    EXPECT_NEAR(rows.output().value({0, 0, 0, 5}), a, a * (precision ? 1e-4 : 1e-2));
    // The bias is 0.5 - 641.2 + 10, about -630.7. The product of multiplier and mean dominates it,
    // so the tolerance scales with that product.
    EXPECT_NEAR(rows.output().value({0, 0, 1, 5}), 0.25 / 0.5 - a * mean + 10,
                (precision ? 2e-4 : 2e-2) * std::abs(a * mean));
  }
}

TEST(InstanceNorm, CountsChooseTheExactOrTheDoublePath) {
  // A channel whose codes all equal 100.
  for (const uint32_t count : {65535u, 65536u}) {
    SCOPED_TRACE(count);
    const HostTensor sums = sum_words_tensor({1, 1, 4, 32}, {{100ull * count, 10000ull * count}});
    const OpRun run = reduce_params(sums, count, 1);
    ASSERT_EQ(run.status, 0);
    const double a = run.output().value({0, 0, 0, 0}), b = run.output().value({0, 0, 1, 0});
    // On the exact path a spread of zero gives a multiplier of zero, epsilon notwithstanding, and
    // leaves 0.25 / 0.5 + 10 = 10.5 as the bias.
    if (count == 65535) {
      EXPECT_EQ(a, 0);
      EXPECT_FLOAT_EQ(b, 0.25 / 0.5 + 10);
    } else {
      // On the double path epsilon alone stays under the root: 0.01 / 4 = 0.0025 has the root
      // 0.05, so the multiplier is near 1.5 / (0.5 * 0.05) = 60 and the bias near -5989.5.
      const double expected = 1.5 / (0.5 * std::sqrt(double(0.01f / 4.0f)));
      EXPECT_NEAR(a, expected, expected * 1e-6);
      EXPECT_NEAR(b, (0.25 - 1.5 / std::sqrt(double(0.01f / 4.0f)) * 100) / 0.5 + 10, 1e-2);
    }
  }
  // The single-precision path treats a rounding-negative spread as none.
  const OpRun single = reduce_params(sum_words_tensor({1, 1, 4, 32}, {{3 * 7, 3 * 49}}), 3, 0);
  // Three codes of 7 have no spread, so the result is zero as on the exact path, not the 60 that
  // epsilon alone would give.
  EXPECT_EQ(single.output().value({0, 0, 0, 0}), 0);
  EXPECT_FLOAT_EQ(single.output().value({0, 0, 1, 0}), 10.5);
}

TEST(InstanceNorm, TinyExactVarianceStaysFinite) {
  // Two codes 0 and 1 over 65535 positions with no epsilon: a variance near 1.5e-5 in squared codes, and a second
  // case far below the smallest normal float once scaled.
  const HostTensor sums = sum_words_tensor({1, 1, 4, 32}, {{1, 1}});
  // Unit gamma and steps with zero beta, epsilon and offset reduce the multiplier to 1 /
  // sqrt(variance), here about 256. The count is the largest the exact path takes.
  const OpRun run = reduce_params(sums, 65535, 1, 1.0f, 0.0f, 0.0f, 1.0f, 0, 1.0f);
  const double variance = 1.0 / 65535 - 1.0 / (65535.0 * 65535.0);
  EXPECT_NEAR(run.output().value({0, 0, 0, 0}), 1 / std::sqrt(variance), 1e-3 / std::sqrt(variance));
}

TEST(InstanceNorm, ApplyRoundsHalvesByForm) {
  struct Case {
    double bias;
    int vector8, vector16, reference;
  };
  // Half precision has steps of 0.125 between 128 and 256, so adding the rounding half to 254.499
  // lands on 255 there.
  const Case cases[] = {
      {2.5, 3, 3, 2},                                  // the vector forms round a half up, the reference to even
      {3.5, 4, 4, 4},       {-0.6, 0, 0, 0},           // below zero saturates
      {-7, 0, 0, 0},        {254.499, 255, 254, 254},  // 254.999 becomes 255 in half precision
      {300, 255, 300, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bias);
    // The first 32 values are multipliers of zero, so the random input codes drop out and the
    // output is the rounded bias alone.
    const HostTensor params = HostTensor::from_values({"ff", {1, 1, 2, 32}}, [&] {
      std::vector<double> values(64, 0.0);
      std::fill(values.begin() + 32, values.end(), c.bias);
      return values;
    }());
    for (const char* type : {"cB", "cH", "fB"}) {
      const TensorSpec spec{type, {1, 3, 5, 32}};
      const OpRun run =
          run_op(std::string("InstanceNorm.Apply@") + type + "*2.ff", {spec}, {HostTensor::random(spec, 2), params});
      ASSERT_EQ(run.status, 0);
      // The layout letter is tested first, because fB also ends in B but follows the reference
      // rounding.
      const int expected = type[0] == 'f' ? c.reference : type[1] == 'B' ? c.vector8 : c.vector16;
      EXPECT_EQ(run.output().code({0, 2, 4, 31}), expected) << type;
    }
  }
  // Parameters for another depth are refused.
  const TensorSpec spec{"cB", {1, 3, 5, 32}};
  EXPECT_EQ(run_op("InstanceNorm.Apply@cB*2.ff", {spec},
                   {HostTensor::random(spec, 2), HostTensor::random({"ff", {1, 1, 2, 16}}, 1)})
                .status,
            kShapeMismatch);
}

TEST(InstanceNorm, ReferenceOpFollowsTheFormula) {
  const TensorSpec in_spec{"fB", {2, 3, 4, 5}, {100, 0.05f}}, out_spec{"fB", {2, 3, 4, 5}, {128, 0.02f}};
  const HostTensor in = HostTensor::random(in_spec, 11);
  const HostTensor gamma = HostTensor::random({"ff", {1, 1, 1, 5}}, 12, 0.5, 1.0);
  const HostTensor beta = HostTensor::random({"ff", {1, 1, 1, 5}}, 13, -0.5, 0.5);
  const OpRun run = run_op("InstanceNorm@t*4.ff", {out_spec},
                           {in, gamma, beta, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1e-4})});
  ASSERT_EQ(run.status, 0);
  for (int b = 0; b < 2; ++b) {
    for (int d = 0; d < 5; ++d) {
      double mean = 0, spread = 0;
      for_each_index({1, 3, 4, 1}, [&](const Index& i) { mean += in.value({b, i[1], i[2], d}) / 12; });
      for_each_index({1, 3, 4, 1}, [&](const Index& i) { spread += std::pow(in.value({b, i[1], i[2], d}) - mean, 2); });
      for_each_index({1, 3, 4, 1}, [&](const Index& i) {
        const Index at{b, i[1], i[2], d};
        const double y = (in.value(at) - mean) * gamma.value({0, 0, 0, d}) / std::sqrt(spread / 12 + 1e-4) +
                         beta.value({0, 0, 0, d});
        // Rounding to nearest accounts for at most 0.5; the remainder allows for floating-point
        // error.
        ASSERT_NEAR(run.output().code(at), std::clamp(y / 0.02 + 128, 0.0, 255.0), 0.5001);
      });
    }
  }
}

// The output keeps the input's depth: every channel of a group receives the total of that whole
// group.
TEST(GroupNorm, CollectionAddsEachGroupWithCarries) {
  // Channel d holds low words near 2^32, so every pair of channels carries.
  std::vector<SumWords> channels;
  for (uint64_t d = 0; d < 8; ++d) channels.push_back({0xFFFFFFF0ull + d + (d << 32), 0xFFFFFFFFull * (d + 1)});
  const HostTensor in = sum_words_tensor({2, 1, 4, 8}, channels);
  for (const auto& [groups, per_group] : {std::pair{8, 1}, {2, 4}, {4, 2}}) {
    SCOPED_TRACE(per_group);
    const OpRun run = run_op("GroupNorm_group_collect@fi*2.ni*2", {{"fi", {2, 1, 4, 8}}},
                             {in, HostTensor::scalar(int32_t(groups)), HostTensor::scalar(int32_t(per_group))});
    ASSERT_EQ(run.status, 0);
    for (int b = 0; b < 2; ++b) {
      for (int d = 0; d < 8; ++d) {
        SumWords total{};
        // Integer division finds the start of the group: with four channels per group, channel 6
        // sums channels 4 to 7.
        for (int c = d / per_group * per_group; c < (d / per_group + 1) * per_group; ++c) {
          total = {total.sum + channels[c].sum, total.squares + channels[c].squares};
        }
        const SumWords got = read_sum_words(run.output(), b, 0, d);
        EXPECT_EQ(got.sum, total.sum);
        EXPECT_EQ(got.squares, total.squares);
      }
    }
  }
  // Groups past the channels are refused.
  EXPECT_EQ(run_op("GroupNorm_group_collect@fi*2.ni*2", {{"fi", {2, 1, 4, 8}}},
                   {in, HostTensor::scalar(int32_t(3)), HostTensor::scalar(int32_t(3))})
                .status,
            kShapeMismatch);
  // Groups without channels hold nothing to add, however many of them there are.
  EXPECT_EQ(run_op("GroupNorm_group_collect@fi*2.ni*2", {{"fi", {2, 1, 4, 8}}},
                   {in, HostTensor::scalar(int32_t(0x7FFFFFFF)), HostTensor::scalar(int32_t(0))})
                .status,
            0);
}

TEST(InstanceNorm, TileSumsAddWithCarries) {
  // The same entry is run with two and with three tensors, so its operands are passed as a list of
  // varying length.
  const OpOptions kListed{.variadic = true};
  const HostTensor a = sum_words_tensor({1, 1, 4, 64}, {{0xFFFFFFFFull + (5ull << 32), 0xFFFFFFFFull}});
  const HostTensor b = sum_words_tensor({1, 1, 4, 64}, {{1 + (7ull << 32), 0xFFFFFFFFull + (2ull << 32)}});
  const HostTensor c = sum_words_tensor({1, 1, 4, 64}, {{0xFFFFFFFFull, 3}});
  const TensorSpec out{"fi", {1, 1, 4, 64}};
  const OpRun two = run_op("InstanceNorm.SumAndSquares_TileReduce@fi*3", {out}, {a, b}, kListed);
  ASSERT_EQ(two.status, 0);
  // The low words 0xFFFFFFFF and 1 wrap to zero and carry one, so the high word is 5 + 7 + 1 = 13.
  EXPECT_EQ(read_sum_words(two.output(), 0, 0, 63).sum, 13ull << 32);
  const OpRun three = run_op("InstanceNorm.SumAndSquares_TileReduce@fi*3", {out}, {a, b, c}, kListed);
  ASSERT_EQ(three.status, 0);
  const SumWords words = read_sum_words(three.output(), 0, 0, 40);
  EXPECT_EQ(words.sum, (13ull << 32) + 0xFFFFFFFFull);
  EXPECT_EQ(words.squares, 0xFFFFFFFFull * 2 + (2ull << 32) + 3);  // the low words wrap twice
  // A tensor that holds fewer than the four positions is refused.
  EXPECT_EQ(run_op("InstanceNorm.SumAndSquares_TileReduce@fi*3", {out},
                   {a, HostTensor::random({"fi", {1, 1, 3, 64}}, 1)}, kListed)
                .status,
            kShapeMismatch);
}

TEST(InstanceNormKernel, AppliesScaleAndBiasPerChannel) {
  alignas(128) std::array<uint16_t, 1024> in{}, out{};
  // The codes stay below 1000, so adding one further down cannot saturate.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint16_t>(i * 37 % 1000);
  void* in_table[] = {in.data()};
  void* out_table[] = {out.data()};
  std::array<float, 32> scale{}, bias{};
  // With a scale of zero these biases become the codes directly: 0.5 rounds up to 1, -7 saturates
  // at 0, 65535.4 rounds down to 65535 and 70000 saturates there.
  const float biases[] = {0.3f, 0.5f, -7.0f, 65535.4f, 70000.0f};
  for (size_t d = 0; d < 32; ++d) {
    // The other channels keep their code and add a bias of 0.5, which rounds up to the code plus
    // one.
    scale[d] = d < 5 ? 0.0f : 1.0f;
    bias[d] = d < 5 ? biases[d] : 0.5f;
  }
  const kivra::crouton_desc in_desc{in_table, 1, 1, 4, 8, 32}, out_desc{out_table, 1, 1, 4, 8, 32};
  kivra::instancenorm_apply_h_crouton(out_desc, in_desc, scale.data(), bias.data());
  const int expected[] = {0, 1, 0, 65535, 65535};
  for (size_t row = 0; row < 8; ++row) {
    for (size_t column = 0; column < 4; ++column) {
      for (size_t d = 0; d < 32; ++d) {
        // Each row takes 128 lanes, four columns of 32 channels, and block16_lane gives the place
        // of a column and channel within them.
        const size_t lane = row * 128 + kivra::block16_lane(column, d);
        EXPECT_EQ(out[lane], d < 5 ? expected[d] : in[lane] + 1) << row << " " << column << " " << d;
      }
    }
  }
}

// Operands without an element where the input has some are refused before anything is read or written.
TEST(InstanceNorm, EmptyOperandsAreRefused) {
  const TensorSpec in_spec{"fB", {1, 2, 3, 4}};
  const HostTensor in = HostTensor::random(in_spec, 1), row = HostTensor::random({"ff", {1, 1, 1, 4}}, 2);
  // The empty operand has a depth of zero, so it is tried first as gamma and then as beta against
  // an input of four channels.
  const HostTensor eps = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1e-4}), none({"ff", {1, 1, 1, 0}});
  EXPECT_EQ(run_op("InstanceNorm@t*4.ff", {in_spec}, {in, none, row, eps}).status, kShapeMismatch);
  EXPECT_EQ(run_op("InstanceNorm@t*4.ff", {in_spec}, {in, row, none, eps}).status, kShapeMismatch);
  // Parameters need a row for a and one for b; an output without rows has neither.
  const OpRun rowless =
      run_op("InstanceNorm.ReduceParams@ff.fi.ff*4.fi.ff.ni*2", {{"ff", {1, 0, 2, 4}}},
             {HostTensor({"fi", {1, 1, 4, 4}}), row, row, eps, eps, HostTensor::from_values({"fi", {1, 1, 1, 1}}, {0}),
              eps, HostTensor::scalar(int32_t(6)), HostTensor::scalar(int32_t(0))});
  EXPECT_EQ(rowless.status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
