#include <gmock/gmock.h>

#include <cstdint>

#include "testing/harness/inspector.h"
#include "testing/layers/matmul.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int32_t kFailed = -1;

// A weight of each column at each depth, small enough for either kind of byte.
double weight_code(const Index& at) { return (at[0] * 31 + at[2] * 7 + at[3] * 13) % 23 - 11; }

struct Product {
  HostTensor a;
  MatmulLayer layer;

  // sum (a - za)(w - zw) + bias for each row and column, from the codes, with the bias quantized as the layer does.
  std::vector<double> expected() const {
    const TensorSpec& w = layer.weights.spec();
    const double step = a.spec().quant.step * w.quant.step;
    const uint32_t columns = w.dims[2], depth = w.dims[3];
    const uint32_t rows = a.dims()[1] * a.dims()[2];
    std::vector<double> sums;
    for (uint32_t b = 0; b < a.dims()[0]; ++b) {
      for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t n = 0; n < columns; ++n) {
          double sum = std::nearbyint(layer.biases[n] / step);
          for (uint32_t k = 0; k < depth; ++k) {
            const double x = a.code({static_cast<int>(b), static_cast<int>(r / a.dims()[2]),
                                     static_cast<int>(r % a.dims()[2]), static_cast<int>(k)});
            const double y = layer.weights.code(
                {w.dims[0] == 1 ? 0 : static_cast<int>(b), 0, static_cast<int>(n), static_cast<int>(k)});
            sum += (x - a.spec().quant.offset) * (y - w.quant.offset);
          }
          sums.push_back(sum);
        }
      }
    }
    return sums;
  }

  // The accumulators of the chain, without the padded columns.
  std::vector<double> accumulators() const {
    GraphWriter graph;
    const TensorId in = graph.preset(a);
    const TensorId out = matmul_accumulators(graph, in, layer, prepare_matmul(graph, a.spec(), layer));
    const Inspection run = inspect(graph);
    EXPECT_EQ(run.status, 0);
    if (run.status != 0) return {};
    const HostTensor sums = run[out];
    const bool wide = a.spec().type == "fH";
    const uint32_t columns = layer.weights.dims()[2], stored = sums.dims()[3];
    const std::vector<double> codes = sums.codes();
    std::vector<double> result;
    for (size_t row = 0; row < codes.size() / stored; ++row) {
      for (uint32_t n = 0; n < columns; ++n) {
        if (!wide) {
          result.push_back(codes[row * stored + n]);
          continue;
        }
        const size_t chunk = row * stored + n / 32 * 64;
        const double low = static_cast<uint32_t>(static_cast<int32_t>(codes[chunk + n % 32]));
        result.push_back(codes[chunk + 32 + n % 32] * 4294967296.0 + low);
      }
    }
    return result;
  }
};

std::vector<float> biases(uint32_t count, float step) {
  std::vector<float> values;
  for (uint32_t n = 0; n < count; ++n) values.push_back(step * (static_cast<float>(n % 7) * 40 - 100));
  return values;
}

// Signed weights need activations of whole groups of four; `depth` may be less.
Product product(const std::string& a_type, const std::string& w_type, Dims a_dims, uint32_t batches, uint32_t columns,
                Quantization a_quant, Quantization w_quant, uint32_t depth = 0) {
  if (depth == 0) depth = a_dims[3];
  // The formula gives values, of the codes that weight_code places.
  const HostTensor w = HostTensor::from_formula({w_type, {batches, 1, columns, depth}, w_quant}, [&](const Index& at) {
    return (weight_code(at) + (w_type == "fb" ? 0 : 128) - w_quant.offset) * w_quant.step;
  });
  const HostTensor a = HostTensor::random({a_type, a_dims, a_quant}, depth * columns);
  return {a, {w, biases(columns, a_quant.step * w_quant.step), {a_type, a_dims}}};
}

TEST(VectorMatmul, WeightsArePaddedToWholeChunksAndPacked) {
  const HostTensor w = HostTensor::from_formula({"fb", {1, 1, 40, 10}}, weight_code);
  const OpRun pads = run_op("MatMul_SORVIK_weight_pad@fi.fb", {{"fi", {1, 1, 4, 2}}}, {w});
  ASSERT_EQ(pads.status, 0);
  EXPECT_THAT(pads.output().codes(), ElementsAre(0, 0, 0, 0, 0, 24, 0, 2));

  const auto padded_code = [](const Index& at) { return (at[2] * 12 + at[3]) % 251; };
  const HostTensor padded = HostTensor::from_formula({"fB", {1, 1, 64, 12}}, padded_code);
  const OpRun packed = run_op("MatMul_SORVIK_weight_repacking@fB*2", {{"fB", {2, 3, 32, 4}}}, {padded});
  ASSERT_EQ(packed.status, 0);
  const std::vector<double> bytes = packed.output().codes();
  EXPECT_EQ(bytes[517], padded_code({0, 0, 33, 5}));  // ((1 * 3 + 1) * 32 + 1) * 4 + 1
  for (int o = 0; o < 2; ++o) {
    for (int g = 0; g < 3; ++g) {
      for (int j = 0; j < 32; ++j) {
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(bytes[((o * 3 + g) * 32 + j) * 4 + k], padded_code({0, 0, 32 * o + j, 4 * g + k}));
      }
    }
  }
}

TEST(VectorMatmul, RepackingRequantizesAndRefusesOtherShapes) {
  const HostTensor in = HostTensor::from_codes({"fB", {1, 1, 32, 4}, {10, 1.0f}}, std::vector<double>(128, 20));
  const OpRun run = run_op("MatMul_SORVIK_weight_repacking@fB*2", {{"fB", {1, 1, 32, 4}, {0, 0.5f}}}, {in});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().codes(), std::vector<double>(128, 20));
  // Codes beyond the output's range saturate.
  const HostTensor wide = HostTensor::from_codes({"fB", {1, 1, 32, 4}, {10, 1.0f}}, std::vector<double>(128, 200));
  const HostTensor low = HostTensor::from_codes({"fB", {1, 1, 32, 4}, {10, 1.0f}}, std::vector<double>(128, 0));
  EXPECT_EQ(run_op("MatMul_SORVIK_weight_repacking@fB*2", {{"fB", {1, 1, 32, 4}, {0, 0.5f}}}, {wide}).output().codes(),
            std::vector<double>(128, 255));
  EXPECT_EQ(run_op("MatMul_SORVIK_weight_repacking@fB*2", {{"fB", {1, 1, 32, 4}, {0, 0.5f}}}, {low}).output().codes(),
            std::vector<double>(128, 0));
  EXPECT_EQ(run_op("MatMul_SORVIK_weight_repacking@fB*2", {{"fB", {1, 1, 16, 8}}}, {in}).status, kShapeMismatch);
  // Two chunks would read past the 32 rows that there are.
  EXPECT_EQ(run_op("MatMul_SORVIK_weight_repacking@fB*2", {{"fB", {2, 1, 32, 4}}}, {in}).status, kShapeMismatch);
}

TEST(VectorMatmul, SumsEqualTheOffsetCorrectedProductPlusTheBias) {
  struct Case {
    const char* name;
    Product p;
  } cases[] = {
      // Every row of an activation of height 2, and a partial group of depth.
      {"u8 x s8, K = 6", product("fB", "fb", {1, 2, 3, 8}, 1, 40, {7, 0.1f}, {0, 0.02f}, 6)},
      {"u8 x s8, K = 200", product("fB", "fb", {1, 1, 5, 200}, 1, 64, {128, 0.1f}, {0, 0.02f})},
      {"u8 x u8, K = 6", product("fB", "fB", {1, 1, 3, 6}, 1, 40, {7, 0.1f}, {121, 0.02f})},
      // Batch 1 uses chunks 2 and 3 of the weights and the second row of the weight sums.
      {"u8 x u8, two batches", product("fB", "fB", {2, 1, 3, 37}, 2, 64, {100, 0.1f}, {130, 0.02f})},
      // Blocks of rows with a shorter last block, chunks in pairs with one left over, and a second band of rows.
      {"u8 x s8, 13 rows, three chunks", product("fB", "fb", {1, 1, 13, 40}, 1, 96, {128, 0.1f}, {0, 0.02f})},
      {"u8 x u8, 13 rows, three chunks", product("fB", "fB", {1, 1, 13, 37}, 1, 70, {200, 0.1f}, {3, 0.02f})},
      {"u8 x u8, 100 rows", product("fB", "fB", {1, 4, 25, 9}, 1, 32, {255, 0.1f}, {250, 0.02f})},
      {"u16 x u8, K = 200", product("fH", "fB", {1, 1, 2, 200}, 1, 40, {30000, 0.001f}, {125, 0.02f})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.p.accumulators(), c.p.expected()) << c.name;
}

TEST(VectorMatmul, WideSumsAreExactPastThirtyTwoBits) {
  // 256 * 65535 * 255 = 4,278,124,800, which a 32-bit partial sum would take as negative.
  const HostTensor a = HostTensor::from_codes({"fH", {1, 1, 1, 256}}, std::vector<double>(256, 65535));
  const HostTensor w = HostTensor::from_codes({"fB", {1, 1, 32, 256}}, std::vector<double>(32 * 256, 255));
  const Product p{a, {w, std::vector<float>(32, 0.0f), {"fH", {1, 1, 1, 32}}}};
  EXPECT_THAT(p.accumulators(), ::testing::Each(4278124800.0));
}

TEST(VectorMatmul, TheChainRescalesIntoTheOutput) {
  Product p = product("fB", "fb", {1, 1, 4, 52}, 1, 32, {128, 0.1f}, {0, 0.02f});
  p.layer.output = {"fB", {1, 1, 4, 32}, {20, 0.5f}};
  GraphWriter graph;
  const TensorId out = matmul(graph, graph.preset(p.a), p.layer);
  const Inspection run = inspect(graph);
  ASSERT_EQ(run.status, 0);
  // The real result over the output's step, within the rounding of a float ratio of scales.
  const std::vector<double> sums = p.expected(), codes = run[out].codes();
  ASSERT_EQ(codes.size(), sums.size());
  for (size_t i = 0; i < sums.size(); ++i)
    EXPECT_NEAR(codes[i], std::clamp(std::round(sums[i] * 0.1 * 0.02 / 0.5) + 20, 0.0, 255.0), 1) << i;
}

TEST(VectorMatmul, RefusesOperandsThatDoNotFit) {
  const HostTensor a = HostTensor::from_codes({"fB", {1, 1, 2, 8}}, std::vector<double>(16, 1));
  const HostTensor sums = HostTensor::from_codes({"fs", {1, 1, 1, 32}}, std::vector<double>(32, 0));
  const LogCapture log(VELKOR_LOG_ERROR);
  const HostTensor flat = HostTensor::from_codes({"fb", {1, 1, 32, 8}}, std::vector<double>(256, 1));
  EXPECT_EQ(run_op("MatMul_u8_x8@fs.fB.fb.fs", {{"fs", {1, 1, 2, 32}}}, {a, flat, sums}).status, kShapeMismatch);
  EXPECT_TRUE(log.contains("matmul_qu8xqx8_sorvik_impl got invalid weight shape: [1,1,32,8]")) << log.text();
  // Three groups need 12 activation bytes; the output needs a row for each activation row.
  const HostTensor deep = HostTensor::from_codes({"fb", {1, 3, 32, 4}}, std::vector<double>(384, 1));
  EXPECT_EQ(run_op("MatMul_u8_x8@fs.fB.fb.fs", {{"fs", {1, 1, 2, 32}}}, {a, deep, sums}).status, kShapeMismatch);
  const HostTensor packed = HostTensor::from_codes({"fb", {1, 2, 32, 4}}, std::vector<double>(256, 1));
  EXPECT_EQ(run_op("MatMul_u8_x8@fs.fB.fb.fs", {{"fs", {1, 1, 1, 32}}}, {a, packed, sums}).status, kShapeMismatch);
  EXPECT_EQ(run_op("MatMul_u8_x8@fs.fB.fb.fs", {{"fs", {1, 1, 2, 32}}}, {a, packed, sums}).status, 0);
  const HostTensor shallow = HostTensor::from_codes({"fB", {1, 1, 2, 7}}, std::vector<double>(14, 1));
  EXPECT_EQ(run_op("MatMul_u8_x8@fs.fB.fb.fs", {{"fs", {1, 1, 2, 32}}}, {shallow, packed, sums}).status,
            kShapeMismatch);
  // Unsigned weights of two batches need a row of sums for each.
  const HostTensor two = HostTensor::from_codes({"fB", {2, 1, 1, 8}}, std::vector<double>(16, 1));
  const HostTensor weights = HostTensor::from_codes({"fB", {2, 2, 32, 4}}, std::vector<double>(512, 1));
  const HostTensor rows = HostTensor::from_codes({"fs", {2, 1, 1, 32}}, std::vector<double>(64, 0));
  EXPECT_EQ(run_op("MatMul_u8_x8@fs.fB*2.fs", {{"fs", {2, 1, 1, 32}}}, {two, weights, sums}).status, kShapeMismatch);
  EXPECT_EQ(run_op("MatMul_u8_x8@fs.fB*2.fs", {{"fs", {2, 1, 1, 32}}}, {two, weights, rows}).status, 0);
}

TEST(WeightSums, RowAndColumnSumsCoverEveryValue) {
  // za = 3 from 3.9; a row of -1, -1 gives 6.
  const HostTensor w = HostTensor::from_codes({"fb", {1, 1, 2, 2}}, {-1, -1, 2, 5});
  const OpRun rows =
      run_op("MatMul_SORVIK_in_offset_vec@fs.fb.t", {{"fs", {1, 1, 1, 2}}}, {w, HostTensor::scalar(3.9f)});
  ASSERT_EQ(rows.status, 0);
  EXPECT_THAT(rows.output().codes(), ElementsAre(6, -21));

  // Slices of 32 columns with only two rows each: every column is summed, not zeroed.
  const HostTensor slices = HostTensor::from_formula(
      {"fB", {1, 2, 2, 32}}, [](const Index& at) { return at[1] * 100 + at[2] * 10 + at[3] % 5; });
  const OpRun columns =
      run_op("MatMul_SORVIK_in_offset_vec_alt@fs.fB.t", {{"fs", {1, 1, 1, 64}}}, {slices, HostTensor::scalar(2.0f)});
  ASSERT_EQ(columns.status, 0);
  std::vector<double> expected;
  for (int s = 0; s < 2; ++s) {
    for (int j = 0; j < 32; ++j) expected.push_back(-2.0 * (2 * (s * 100 + j % 5) + 10));
  }
  EXPECT_EQ(columns.output().codes(), expected);
}

TEST(WeightSums, TheWideFormSumsEveryRowAndPositionInSixtyFourBits) {
  // 40 rows of 130 values of 255: a second chunk for rows 32 to 39, and the positions past 128 counted.
  const HostTensor w = HostTensor::from_codes({"fB", {1, 1, 40, 130}}, std::vector<double>(40 * 130, 255));
  const OpRun run =
      run_op("MatMul_SORVIK_in_offset_vec_i64@fs.fB.t", {{"fs", {1, 1, 1, 128}}}, {w, HostTensor::scalar(70000.0f)});
  ASSERT_EQ(run.status, 0);
  const std::vector<double> words = run.output().codes();
  const int64_t product = -70000LL * 130 * 255;
  for (int n = 0; n < 64; ++n) {
    const int64_t expected = n < 40 ? product : 0;
    const int chunk = n / 32 * 64;
    EXPECT_EQ(static_cast<int32_t>(words[chunk + n % 32]), static_cast<int32_t>(expected)) << n;
    EXPECT_EQ(words[chunk + 32 + n % 32], static_cast<double>(expected >> 32)) << n;
  }
}

TEST(WeightSums, WeightsWithoutRowsAreRefused) {
  // Batches and columns, but a second dimension of 0: there is no row to sum.
  const HostTensor w(TensorSpec{"fB", {2, 0, 16, 4}});
  for (const char* signature : {"MatMul_SORVIK_in_offset_vec@fs.fB.t", "MatMul_SORVIK_in_offset_vec_i64@fs.fB.t"}) {
    EXPECT_EQ(run_op(signature, {{"fs", {2, 1, 1, 128}}}, {w, HostTensor::scalar(3.0f)}).status, kShapeMismatch)
        << signature;
  }
}

TEST(WeightSums, TheBiasIsBroughtToTheSumsScale) {
  // Bias row r holds code + 10 r in every column.
  const auto add = [](Quantization bias_quant, Quantization out_quant, Dims rows, uint32_t columns, double code = 5) {
    const HostTensor ws = HostTensor::from_formula({"fs", {rows[0], 1, 1, columns}, {0, 1.0f}},
                                                   [](const Index& at) { return 100 * at[0] + at[3]; });
    const HostTensor bias =
        HostTensor::from_formula({"fs", {rows[1], 1, 1, columns}, bias_quant},
                                 [&](const Index& at) { return (code + 10 * at[0]) * bias_quant.step; });
    return run_op("MatMul_add_bias_to_weight_sum@fs*3", {{"fs", {rows[0], 1, 1, columns}, out_quant}}, {ws, bias});
  };
  // Twice the scale: a shift of 2 and a multiplier of 2^30, so 5 adds 10, in every row and column.
  const OpRun doubled = add({0, 2.0f}, {0, 1.0f}, {2, 1}, 3);
  ASSERT_EQ(doubled.status, 0);
  EXPECT_THAT(doubled.output().codes(), ElementsAre(10, 11, 12, 110, 111, 112));
  // Half the scale rounds 2.5 up.
  EXPECT_THAT(add({0, 0.5f}, {0, 1.0f}, {1, 1}, 3).output().codes(), ElementsAre(3, 4, 5));
  // The same scale, under 32 columns: added as it is, each row its own.
  const OpRun same = add({0, 1.0f}, {0, 1.0f}, {2, 2}, 3);
  ASSERT_EQ(same.status, 0);
  EXPECT_THAT(same.output().codes(), ElementsAre(5, 6, 7, 115, 116, 117));
  // Scales within 1e-5 of each other count as the same.
  EXPECT_THAT(add({0, 1.000001f}, {0, 1.0f}, {1, 1}, 3, 1e9).output().codes(), ElementsAre(1e9, 1e9 + 1, 1e9 + 2));

  const LogCapture log(VELKOR_LOG_ERROR);
  EXPECT_EQ(add({0, 1.0f}, {3, 1.0f}, {1, 1}, 3).status, kFailed);
  EXPECT_TRUE(log.contains("0!= bias_offset: 0 or 0!= out_offset: 3")) << log.text();
  EXPECT_EQ(add({0, 1.0f}, {0, 1.0f}, {2, 3}, 3).status, kFailed);  // three bias rows for two
}

TEST(WeightSums, PadTablesBringVectorsToWholeChunks) {
  for (const auto& [columns, pad] : {std::pair{32u, 0}, {40u, 24}, {1u, 31}}) {
    const HostTensor w = HostTensor::from_codes({"fB", {1, 1, columns, 4}}, std::vector<double>(columns * 4, 1));
    const OpRun sums = run_op("MatMul_SORVIK_gemmsumA_pad@fi.fB", {{"fi", {1, 1, 4, 2}}}, {w});
    const HostTensor b = HostTensor::from_codes({"fs", {1, 1, 1, columns}}, std::vector<double>(columns, 1));
    const OpRun bias = run_op("MatMul_SORVIK_bias_pad@fi.fs", {{"fi", {1, 1, 4, 2}}}, {b});
    ASSERT_EQ(sums.status, 0);
    ASSERT_EQ(bias.status, 0);
    EXPECT_THAT(sums.output().codes(), ElementsAre(0, 0, 0, 0, 0, 0, 0, pad));
    EXPECT_THAT(bias.output().codes(), ElementsAre(0, 0, 0, 0, 0, 0, 0, pad));
  }
}

}  // namespace
}  // namespace vrek::testing
