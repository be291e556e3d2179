/*
 * Runs the MatMul, MatMul_bias and Batch_MatMul ops one at a time on small tensors and compares
 * the results with sums formed here in plain loops or by hand. A signature lists the output's type
 * and then the inputs', with "*n" for a type repeated n times, and run_op takes the output specs
 * before the inputs. MatMul weights hold a column per row and the depth on the last axis, whereas
 * Batch_MatMul weights hold the depth on the third axis. Refusals are checked by status, and some
 * also by the log lines caught in a LogCapture that has to exist before the run.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A small integer pattern, so that the double-precision sums are exact in float too.
double pattern(const Index& at) { return (at[0] * 7 + at[1] * 5 + at[2] * 3 + at[3]) % 9 - 4; }

// The first three weight rows are unit vectors, so those columns give A's row back; the last
// gives, for row 1, -1 * 1 + 0.5 * 1 + 4 * -2 = -8.5.
TEST(MatMulReference, EachRowMeetsEveryWeightRow) {
  const HostTensor a = HostTensor::from_values({"ff", {1, 1, 2, 3}}, {1, 2, 3, -1, 0.5, 4});
  const HostTensor b = HostTensor::from_values({"ff", {1, 1, 4, 3}}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, -2});
  // Row r, column n: the dot product of A's row r with B's row n, worked out by hand.
  for (const char* signature : {"MatMul@ff*3", "MatMul@t*3"}) {
    const OpRun run = run_op(signature, {{"ff", {1, 1, 2, 4}}}, {a, b});
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_THAT(run.output().values(), ElementsAre(1, 2, 3, -3, -1, 0.5, 4, -8.5)) << signature;
  }
}

// The pattern's values -4 to 4 lie on A's codes 0 to 8, and a sum is a whole number of at most 5 *
// 16 = 80 in size. With a step of 0.5 and an offset of 1000 that needs output codes 840 to 1160,
// so nothing is rounded or saturated and the error can be required to be exactly 0.
TEST(MatMulReference, GenericFormsQuantizeAndEveryRowUsesTheOneWeightMatrix) {
  const HostTensor a = HostTensor::from_formula({"fB", {2, 3, 2, 5}, {4, 1}}, pattern);
  const HostTensor b = HostTensor::from_formula({"ff", {1, 1, 3, 5}}, pattern);
  const OpRun run = run_op("MatMul@t*3", {{"fH", {2, 3, 2, 3}, {1000, 0.5f}}}, {a, b});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([&](const Index& at) {
    double sum = 0;
    // B's first two indices stay 0 while A's run over 2 x 3 slices.
    for (int k = 0; k < 5; ++k) sum += a.value({at[0], at[1], at[2], k}) * b.value({0, 0, at[3], k});
    return sum;
  }),
            0);
}

TEST(MatMulReference, RefusesShapesThatDoNotFit) {
  const HostTensor a = HostTensor::from_formula({"ff", {1, 1, 2, 3}}, pattern);
  struct Case {
    const char* what;
    Dims b, out;
    bool logs_shapes;
  } cases[] = {
      {"weights of another depth", {1, 1, 4, 2}, {1, 1, 2, 4}, true},
      {"fewer weight rows than columns", {1, 1, 3, 3}, {1, 1, 2, 4}, false},
      {"an output with fewer rows", {1, 1, 4, 3}, {1, 1, 1, 4}, false},
      {"weights without a batch", {0, 1, 4, 3}, {1, 1, 2, 4}, false},
      {"weights without a row", {1, 0, 4, 3}, {1, 1, 2, 4}, false},
  };
  for (const Case& c : cases) {
    for (const char* signature : {"MatMul@ff*3", "MatMul@t*3"}) {
      // A new capture for each run, so that a line logged for one case is not found again in the
      // next.
      const LogCapture log(VELKOR_LOG_ERROR);
      const OpRun run = run_op(signature, {{"ff", c.out}}, {a, HostTensor::from_formula({"ff", c.b}, pattern)});
      EXPECT_EQ(run.status, kShapeMismatch) << c.what << signature;
      // The equality works both ways: the depth mismatch must log this line, and the other
      // refusals must not.
      EXPECT_EQ(log.contains("matmul:54::ERROR:invalid matrix shapes\n"), c.logs_shapes) << c.what << signature;
    }
  }
}

// Each batch of the activation has its own weights; the sum starts at the bias and runs up the depth, one rounding
// per step.
std::vector<float> fused_sums(const HostTensor& a, const HostTensor& b, const HostTensor& bias) {
  std::vector<float> sums;
  const Dims& dims = a.dims();
  const int columns = static_cast<int>(b.dims()[2]);
  for (int d0 = 0; d0 < static_cast<int>(dims[0]); ++d0) {
    for (int d1 = 0; d1 < static_cast<int>(dims[1]); ++d1) {
      for (int d2 = 0; d2 < static_cast<int>(dims[2]); ++d2) {
        for (int n = 0; n < columns; ++n) {
          float sum = static_cast<float>(bias.value({0, 0, 0, n}));
          for (int k = 0; k < static_cast<int>(dims[3]); ++k) {
            // std::fma rounds the product and the addition together. A separate multiply and add
            // would round twice and could differ in the last bit, and so could another order of k.
            sum =
                std::fma(static_cast<float>(a.value({d0, d1, d2, k})), static_cast<float>(b.value({d0, 0, n, k})), sum);
          }
          // The loops append in the order batch, second axis, row, column, the order in which the
          // test reads the output's values.
          sums.push_back(sum);
        }
      }
    }
  }
  return sums;
}

TEST(MatMulReference, BiasFormsRoundOncePerStep) {
  for (const char* type : {"ff", "fe"}) {
    const HostTensor a = HostTensor::random({type, {2, 2, 3, 37}}, 11, -3, 3);
    const HostTensor b = HostTensor::random({type, {2, 1, 5, 37}}, 12, -1, 1);
    const HostTensor bias = HostTensor::random({type, {1, 1, 1, 5}}, 13, -10, 10);
    std::vector<float> expected = fused_sums(a, b, bias);
    if (std::string(type) == "fe") {
      // The sum is kept in float over the whole depth and narrowed to half precision once, at the
      // end; narrowing at each step would give other values.
      for (float& value : expected) value = static_cast<float>(kivra::Float16(value));
    }
    for (const std::string name : {"MatMul_bias", "MatMul_bias.const"}) {
      const std::string signature = name + "@" + type + "*4";
      // The fe type is run for MatMul_bias alone, the ff type for both names.
      if (std::string(type) == "fe" && name != "MatMul_bias") continue;
      const OpRun run = run_op(signature, {{type, {2, 2, 3, 5}}}, {a, b, bias});
      ASSERT_EQ(run.status, 0) << signature;
      std::vector<float> got;
      for (const double value : run.output().values()) got.push_back(static_cast<float>(value));
      // Compares for equality, not within a tolerance, so the op has to follow the order and the
      // rounding of fused_sums.
      EXPECT_THAT(got, ElementsAreArray(expected)) << signature;
    }
  }
}

// Unlike MatMul@t*3, which applies one weight matrix to two batches above, the bias forms want as
// many weight batches as activation batches. The bias has to be a single row with one value for
// each output column.
TEST(MatMulReference, BiasFormsRefuseOtherBatchesAndBiasShapes) {
  const HostTensor b = HostTensor::from_formula({"ff", {1, 1, 4, 3}}, pattern);
  const HostTensor bias = HostTensor::from_formula({"ff", {1, 1, 1, 4}}, pattern);
  struct Case {
    Dims a, bias;
    const char* line;
  } cases[] = {
      {{2, 1, 2, 3}, {1, 1, 1, 4}, "matmul:91::ERROR:invalid matrix shapes\n"},
      {{1, 1, 2, 3}, {1, 1, 2, 4}, "matmul:95::ERROR:invalid bias dimension 1x1x2x4\n"},
      {{1, 1, 2, 3}, {1, 1, 1, 3}, "matmul:95::ERROR:invalid bias dimension 1x1x1x3\n"},
  };
  for (const Case& c : cases) {
    for (const char* signature : {"MatMul_bias@ff*4", "MatMul_bias@t*4", "MatMul_bias.const@t*4"}) {
      const LogCapture log(VELKOR_LOG_ERROR);
      // The output takes its batch count from the activation, which leaves the weights as the
      // operand that does not fit in the first case.
      const OpRun run = run_op(
          signature, {{"ff", {c.a[0], 1, 2, 4}}},
          {HostTensor::from_formula({"ff", c.a}, pattern), b, HostTensor::from_formula({"ff", c.bias}, pattern)});
      EXPECT_EQ(run.status, kShapeMismatch) << c.line << signature;
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
  }
  // Weights of five axes, whose first four claim a row that the empty fifth leaves without values.
  for (const char* signature : {"MatMul@t*3", "MatMul_bias@t*4"}) {
    std::vector<HostTensor> inputs = {HostTensor::from_formula({"ff", {1, 1, 2, 3}}, pattern),
                                      HostTensor({"f5B", {1, 1, 4, 3, 0}}), bias};
    // MatMul takes two inputs, so the bias at the end of the list is dropped.
    if (std::string(signature) == "MatMul@t*3") inputs.pop_back();
    EXPECT_EQ(run_op(signature, {{"ff", {1, 1, 2, 4}}}, inputs).status, kShapeMismatch) << signature;
  }
}

TEST(MatMulReference, DebugLinesNameTheShapes) {
  const HostTensor a = HostTensor::from_formula({"ff", {1, 1, 2, 3}}, pattern);
  const HostTensor b = HostTensor::from_formula({"ff", {1, 1, 4, 3}}, pattern);
  const LogCapture log(VELKOR_LOG_DEBUG);
  ASSERT_EQ(run_op("MatMul_bias@ff*4", {{"ff", {1, 1, 2, 4}}},
                   {a, b, HostTensor::from_formula({"ff", {1, 1, 1, 4}}, pattern)})
                .status,
            0);
  EXPECT_TRUE(
      log.contains("matmul:89:matmul execute... a_dims=1x1x2x3 b_dims=1x1x4x3 bias_dims=1x1x1x4 "
                   "out_dims=1x1x2x4\n"))
      << log.text();
  // Only the start of this line is fixed; what follows the name is left open.
  EXPECT_TRUE(log.contains("matmul:104:matmul_bias_impl ")) << log.text();
}

// Offsets far outside the codes: each code less its offset, and each product, is formed in 32 bits as the DSP forms
// it, where the differences once overflowed.
TEST(MatMulReference, FarOffsetsWrapInThirtyTwoBits) {
  // 65535 + 2147483647 = 2147549182 is past the largest 32-bit integer and wraps to -2147418114.
  // The test asks for a status of 0 and makes no claim about the output code.
  const HostTensor a = HostTensor::from_codes({"fH", {1, 1, 1, 2}, {-2147483647, 1.0f}}, {65535, 7});
  const HostTensor b = HostTensor::from_codes({"fB", {1, 1, 1, 2}, {0, 1.0f}}, {200, 3});
  const HostTensor bias = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0});
  EXPECT_EQ(run_op("MatMul_bias@fH*2.fB.t", {{"fH", {1, 1, 1, 1}, {0, 1.0f}}}, {a, b, bias}).status, 0);
}

TEST(MatMulReference, Uint16ByUint8SumsExactlyAndSaturates) {
  // Codes with offsets 30000 and 100, so that every product is large and the exact sum matters.
  const TensorSpec a_spec{"fH", {1, 1, 2, 64}, {30000, 0.001f}};
  const TensorSpec b_spec{"fB", {1, 1, 3, 64}, {100, 0.01f}};
  const HostTensor a = HostTensor::from_formula(a_spec, [](const Index& at) {
    return (0.001 * ((at[2] == 0 ? 65535 : 0) - 30000));  // row 0 far above the offset, row 1 far below
  });
  // Weight row n has the code 255 - n, which is 155 - n above the offset. For row 0 and n = 0 the
  // sum is 64 * 35535 * 155 = 352507200, too large for a float to hold every whole number of that
  // size.
  const HostTensor b = HostTensor::from_formula(b_spec, [](const Index& at) { return 0.01 * (255 - 100 - at[2]); });
  const HostTensor bias = HostTensor::from_values({"ff", {1, 1, 1, 3}}, {0.25, 0, -0.5});
  const auto codes = [&](Quantization out_quant) {
    const OpRun run = run_op("MatMul_bias@fH*2.fB.t", {{"fH", {1, 1, 2, 3}, out_quant}}, {a, b, bias});
    // EXPECT, because ASSERT returns without a value and cannot stand in a lambda that returns the
    // codes.
    EXPECT_EQ(run.status, 0);
    return run.output().codes();
  };
  // A wide output step keeps the result in range: a double-precision sum of the real values, rounded.
  const Quantization wide{32768, 8.0f};
  std::vector<double> expected;
  for (int r = 0; r < 2; ++r) {
    for (int n = 0; n < 3; ++n) {
      double sum = bias.value({0, 0, 0, n});
      for (int k = 0; k < 64; ++k) sum += a.value({0, 0, r, k}) * b.value({0, 0, n, k});
      // For row 0 and n = 0: 3525.07 + 0.25 of bias, over 8, is about 440.67, so the code is
      // 33209.
      expected.push_back(std::nearbyint(sum / 8.0 + 32768));
    }
  }
  const std::vector<double> got = codes(wide);
  // One code of slack, since this sum is formed from real values in double precision and may round
  // to the neighbouring code.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1) << i;
  // A fine step saturates: row 0 above the range, row 1 below it.
  EXPECT_THAT(codes({32768, 0.01f}), ElementsAre(65535, 65535, 65535, 0, 0, 0));
  // 5 and 7 over a step of 2 are halves, which go to the even code.
  const OpRun halves =
      run_op("MatMul_bias@fH*2.fB.t", {{"fH", {1, 1, 2, 1}, {0, 2.0f}}},
             {HostTensor::from_codes({"fH", {1, 1, 2, 1}}, {5, 7}), HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {1}),
              HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0})});
  // 2.5 goes to 2 and 3.5 to 4. Both are needed: rounding halves up would give 3 for the first,
  // and truncation 3 for the second.
  EXPECT_THAT(halves.output().codes(), ElementsAre(2, 4));
}

TEST(BatchMatMul, MultipliesEachSliceByItsOwnMatrix) {
  const HostTensor a = HostTensor::from_formula({"ff", {2, 3, 4, 5}}, pattern);
  const HostTensor b = HostTensor::from_formula({"ff", {2, 3, 5, 6}}, [](const Index& at) {
    // Swapping the indices within both pairs gives B other coefficients than A, so that exchanged
    // batch axes or a transposed matrix change the result. The added half is still exact in float.
    return pattern({at[1], at[0], at[3], at[2]}) + 0.5;
  });
  for (const char* signature : {"Batch_MatMul@ff*3", "Batch_MatMul@t*3"}) {
    const OpRun run = run_op(signature, {{"ff", {2, 3, 4, 6}}}, {a, b});
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_EQ(run.output().largest_error([&](const Index& at) {
      double sum = 0;
      // The depth k runs along B's third axis and the columns along its last, the transpose of the
      // MatMul layout.
      for (int k = 0; k < 5; ++k) sum += a.value({at[0], at[1], at[2], k}) * b.value({at[0], at[1], k, at[3]});
      return sum;
    }),
              0)
        << signature;
  }
}

// Each case makes one dimension too small. The first shows that a matrix is not reused over
// batches here, as MatMul@t*3 does with its weights.
TEST(BatchMatMul, RefusesOperandsTooSmallForTheActivation) {
  const HostTensor a = HostTensor::from_formula({"ff", {2, 3, 4, 5}}, pattern);
  struct Case {
    Dims b, out;
  } cases[] = {
      {{1, 3, 5, 6}, {2, 3, 4, 6}},  // one matrix for two batches
      {{2, 3, 4, 6}, {2, 3, 4, 6}},  // fewer matrix rows than the depth
      {{2, 3, 5, 6}, {2, 3, 3, 6}},  // fewer output rows
      {{2, 3, 5, 6}, {2, 3, 4, 5}},  // fewer output columns
  };
  for (const Case& c : cases) {
    for (const char* signature : {"Batch_MatMul@ff*3", "Batch_MatMul@t*3"}) {
      EXPECT_EQ(run_op(signature, {{"ff", c.out}}, {a, HostTensor::from_formula({"ff", c.b}, pattern)}).status,
                kShapeMismatch)
          << signature;
    }
  }
}

}  // namespace
}  // namespace vrek::testing
