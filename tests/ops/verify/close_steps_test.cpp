// The step comparisons through real graphs, on stored codes and values written by hand.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "tests/ops/verify/check_cases.h"

namespace vrek::testing {
namespace {

// Feeds pairs of tensors to Close_Steps_Quant, which compares stored codes, and to
// Close_Steps_Plain, which compares the values behind them, then checks the run's status and in
// places its log. `codes` builds operands, laid along the last axis when no sizes are given; a
// StepCase joins two operands with an allowance, which the loops pass as a third, scalar input. In
// the tables 0 means close enough, 3 too far apart, 2 unequal sizes, 31 a refused rank and -1
// operands that hold no values.
HostTensor codes(const std::string& type, std::vector<double> stored, Quantization quant = {}, Dims dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, static_cast<uint32_t>(stored.size())};
  return HostTensor::from_codes({type, dims, quant}, stored);
}

// Unlike CheckCase, this keeps the one parameter as a plain float, so a row can state 1.9, -0.5 or
// NaN directly and the loop wraps it in a scalar tensor.
struct StepCase {
  const char* what;
  std::string signature;
  HostTensor dut;
  HostTensor ref;
  // In float32 the 2147483647.0f of one row is really 2^31; the codes there are 4294967295 apart,
  // so they still lie beyond it.
  float steps;
  int32_t status;
};

// The allowance loses its fraction toward zero: 1.9 passes codes 10 and 11 but not 10 and 12, and
// -0.5 acts as 0, which equal codes meet. At -1 even a difference of 0 is too much.
TEST(CloseSteps, QuantJudgesStoredCodesInWholeSteps) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  const std::string quant8 = "Close_Steps_Quant@fB*2.t";
  // Quantization is judged along with the codes: equal codes of 10 fail at an allowance of 100
  // when one side has offset 3 or step 0.5. An Int32 ref likewise matches a QInt32 dut of default
  // quantization, but not one of step 2.
  const std::vector<StepCase> cases = {
      {"exactly the allowance", quant8, codes("fB", {10, 20}), codes("fB", {12, 20}), 2.0f, 0},
      {"one step more", quant8, codes("fB", {10, 20}), codes("fB", {13, 20}), 2.0f, 3},
      {"1.9 allows one step", quant8, codes("fB", {10}), codes("fB", {11}), 1.9f, 0},
      {"1.9 allows no more", quant8, codes("fB", {10}), codes("fB", {12}), 1.9f, 3},
      {"-0.5 allows no step", quant8, codes("fB", {10}), codes("fB", {11}), -0.5f, 3},
      {"-0.5 passes equal codes", quant8, codes("fB", {10}), codes("fB", {10}), -0.5f, 0},
      {"-1 fails equal codes", quant8, codes("fB", {10}), codes("fB", {10}), -1.0f, 3},
      {"NaN steps fail equal codes", quant8, codes("fB", {10}), codes("fB", {10}), kNan, 3},
      {"offsets differ", quant8, codes("fB", {10}, {3, 1}), codes("fB", {10}), 100.0f, 3},
      {"steps differ", quant8, codes("fB", {10}, {0, 0.5f}), codes("fB", {10}), 100.0f, 3},
      {"unequal sizes", quant8, codes("fB", {10}), codes("fB", {10, 10}), 0.0f, 2},
      {"QInt8 extremes are 255 apart", "Close_Steps_Quant@fb*2.t", codes("fb", {-128}), codes("fb", {127}), 255.0f, 0},
      {"QInt8 extremes beyond 254", "Close_Steps_Quant@fb*2.t", codes("fb", {-128}), codes("fb", {127}), 254.0f, 3},
      {"QInt16", "Close_Steps_Quant@fh*2.t", codes("fh", {-300, 7}), codes("fh", {-236, 7}), 64.0f, 0},
      {"QUInt16 in VTCM", "Close_Steps_Quant@FH.fH.t", codes("FH", {1000}), codes("fH", {1065}), 64.0f, 3},
      {"QInt32 against Int32", "Close_Steps_Quant@fs.fi.t", codes("fs", {5}), codes("fi", {5}), 0.0f, 0},
      {"QInt32 of another step against Int32", "Close_Steps_Quant@fs.fi.t", codes("fs", {5}, {0, 2.0f}),
       codes("fi", {5}), 0.0f, 3},
      // 2^32 - 1 steps apart, which 32 bits would take for -1.
      {"QInt32 extremes", "Close_Steps_Quant@fs*2.t", codes("fs", {-2147483648.0}), codes("fs", {2147483647.0}),
       2147483647.0f, 3},
      {"Int32 in VTCM", "Close_Steps_Quant@Fi.fi.t", codes("Fi", {-7, 9}), codes("fi", {-7, 8}), 1.0f, 0},
      {"5-D within", "Close_Steps_Quant@f5B*2.t", codes("f5B", {1, 2}, {}, {1, 1, 1, 1, 2}),
       codes("f5B", {1, 4}, {}, {1, 1, 1, 1, 2}), 2.0f, 0},
      {"5-D beyond", "Close_Steps_Quant@f5H*2.t", codes("f5H", {1, 2}, {}, {1, 1, 1, 2, 1}),
       codes("f5H", {1, 4}, {}, {1, 1, 1, 2, 1}), 1.0f, 3},
      {"5-D offsets differ", "Close_Steps_Quant@f5B*2.t", codes("f5B", {1}, {1, 1}, {1, 1, 1, 1, 1}),
       codes("f5B", {1}, {}, {1, 1, 1, 1, 1}), 9.0f, 3},
      {"empty", quant8, codes("fB", {}, {}, {1, 0, 1, 1}), codes("fB", {}, {}, {1, 0, 1, 1}), 0.0f, 0},
  };
  for (const StepCase& c : cases) {
    EXPECT_EQ(run_op(c.signature, {}, {c.dut, c.ref, HostTensor::scalar(c.steps)}).status, c.status) << c.what;
  }
}

// The same elements are given once in blocks and once flat. An op that walked both memories in
// parallel would pair unlike elements, so a status of 0 at zero steps shows that each side is read
// through its own layout.
TEST(CloseSteps, QuantReadsBlockedTensorsByTheirOwnLayout) {
  const TensorSpec blocked{"cB", {1, 9, 10, 40}, {4, 0.25f}};
  const HostTensor dut = HostTensor::random(blocked, 11);
  std::vector<double> stored;
  // Reads the dut's codes back by index, so the flat ref gets the same code at the same index
  // whatever the blocked storage order is.
  for_each_index(blocked.dims, [&](const Index& index) { stored.push_back(dut.code(index)); });
  EXPECT_EQ(run_op("Close_Steps_Quant@cB.fB.t", {},
                   {dut, HostTensor::from_codes(blocked.as("fB"), stored), HostTensor::scalar(0.0f)})
                .status,
            0);
  // Moves one code of the 3600 by more than 2 steps while keeping it within 0 to 255: 100 becomes
  // 103, and 200 becomes 0. Adding 3 to every code could pass 255 at the top.
  stored[stored.size() / 2] = stored[stored.size() / 2] < 128 ? stored[stored.size() / 2] + 3 : 0;
  const HostTensor ref = HostTensor::from_codes(blocked.as("fB"), stored);
  EXPECT_EQ(run_op("Close_Steps_Quant@cB.fB.t", {}, {dut, ref, HostTensor::scalar(2.0f)}).status, 3);
}

TEST(CloseSteps, QuantLogsCodesAndItsInstance) {
  // The capture must exist before the run whose lines it is to hold.
  LogCapture log(VELKOR_LOG_DEBUG);
  EXPECT_EQ(
      run_op("Close_Steps_Quant@fb*2.t", {}, {codes("fb", {-128, 0}), codes("fb", {127, 0}), HostTensor::scalar(0.0f)})
          .status,
      3);
  // Codes are printed in hexadecimal after widening to 32 bits with their sign, so -128 reads
  // ffffff80 and 127 reads 7f. The second pair is equal, hence a total of 1 below.
  EXPECT_TRUE(log.contains(
      "close_impl:95:difference=255, steps allowed=0, at index [0,0,0,0], dut val: ffffff80, ref val: 7f\n"));
  EXPECT_TRUE(log.contains("total number of elements that are further than 0 steps: 1\n"));
  EXPECT_TRUE(log.contains("maximum step difference: 255\n"));
  // Drops the failing run's lines, so that the checks below can match nothing but the passing run.
  log.clear();
  EXPECT_EQ(
      run_op("Close_Steps_Quant@FB.fB.t", {}, {codes("FB", {3}), codes("fB", {3}), HostTensor::scalar(0.0f)}).status,
      0);
  // The FB dut and the fB ref are logged under the same tensor type; the letter case of the
  // signature does not show here.
  EXPECT_TRUE(
      log.contains("[TType = ConcreteTensor<Tdefs::QuantUint8>, RType = ConcreteTensor<Tdefs::QuantUint8>], "
                   "dut rank=4 dims=1x1x1x1\n"));
  // Equal codes leave no noise, so the ratio is infinite. The summary is written for a passing run
  // too.
  EXPECT_TRUE(log.contains("SNR=inf maximum step difference: 0\n"));
}

// Here the allowance is compared as a real number: a difference of 0.5 passes at 0.5 and fails at
// 0.4.
TEST(CloseSteps, PlainJudgesValuesAndNaNs) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto floats = [](std::vector<double> values) {
    return HostTensor::from_values({"ff", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
  };
  const std::string plain = "Close_Steps_Plain@t*3";
  // A NaN allowance passes even 1 against 9, the reverse of the quantized op, which fails equal
  // codes on it. NaN elements pass only in pairs. Code 3 of step 0.5 is judged as 1.5, so it lies
  // 0.5 from a ref of 1.0.
  const std::vector<StepCase> cases = {
      {"within", plain, floats({1.0, 2.0}), floats({1.5, 2.0}), 0.5f, 0},
      {"beyond", plain, floats({1.0, 2.0}), floats({1.5, 2.0}), 0.4f, 3},
      {"NaN in both", plain, floats({kNan}), floats({kNan}), 0.0f, 0},
      {"NaN in one", plain, floats({kNan}), floats({1.0}), 100.0f, 3},
      {"NaN in the other", plain, floats({1.0}), floats({kNan}), 100.0f, 3},
      {"the same infinity", plain, floats({kInf}), floats({kInf}), 0.0f, 0},
      {"opposite infinities", plain, floats({kInf}), floats({-kInf}), 1e30f, 3},
      {"NaN allowance", plain, floats({1.0}), floats({9.0}), std::numeric_limits<float>::quiet_NaN(), 0},
      {"negative allowance", plain, floats({1.0}), floats({1.0}), -1.0f, 3},
      {"quantized against float", plain, codes("fB", {3}, {0, 0.5f}), floats({1.0}), 0.5f, 0},
      {"rank 5", plain, HostTensor::from_values({"f5f", {1, 1, 1, 1, 2}}, {1, 2}),
       HostTensor::from_values({"f5f", {1, 1, 1, 1, 2}}, {1, 3}), 0.5f, 3},
      {"rank 6", plain, codes("f6i", {1}, {}, {1, 1, 1, 1, 1, 1}), codes("f6i", {1}, {}, {1, 1, 1, 1, 1, 1}), 0.0f, 31},
      {"unequal sizes", plain, floats({1.0}), floats({1.0, 1.0}), 0.0f, 2},
      // Sizes alone, however many elements they name, hold no values to compare.
      {"sizes without values", plain, HostTensor::shape({2, 2, 2907466629u, 31}),
       HostTensor::shape({2, 2, 2907466629u, 31}), 0.0f, -1},
  };
  for (const StepCase& c : cases) {
    EXPECT_EQ(run_op(c.signature, {}, {c.dut, c.ref, HostTensor::scalar(c.steps)}).status, c.status) << c.what;
  }
}

TEST(CloseSteps, PlainLogsTwentyThousandLinesAndCountsAll) {
  // 21000 elements, 1000 more than the log takes lines for, and each is 1.0 away from its ref.
  const Dims dims = {1, 1, 3, 7000};
  const HostTensor dut = HostTensor::from_formula({"ff", dims}, [](const Index&) { return 0.0; });
  const HostTensor ref = HostTensor::from_formula({"ff", dims}, [](const Index&) { return 1.0; });
  const LogCapture log(VELKOR_LOG_DEBUG);
  EXPECT_EQ(run_op("Close_Steps_Plain@t*3", {}, {dut, ref, HostTensor::scalar(0.5f)}).status, 3);
  // The equals sign matters: it keeps a summary such as "maximum step difference: 255" out of the
  // count.
  EXPECT_EQ(occurrences(log.text(), "difference="), 20000u);
  // The total goes on past the last logged element. The allowance prints as a decimal here, where
  // the quantized op prints whole steps.
  EXPECT_TRUE(log.contains("total number of elements that are further than 0.500000 steps: 21000\n"));
}

}  // namespace
}  // namespace vrek::testing
