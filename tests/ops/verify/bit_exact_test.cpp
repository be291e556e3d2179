// Bit_Exact through real graphs, on stored bit patterns written by hand.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "tests/ops/verify/check_cases.h"

namespace vrek::testing {
namespace {

// The bits are copied as they lie, so a NaN keeps its exact pattern, which a route through
// floating-point values need not preserve. Bits has to be as wide as one element of `type`.
template <typename Bits>
HostTensor stored(const std::string& type, const std::vector<Bits>& bits, Dims dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, static_cast<uint32_t>(bits.size())};
  std::vector<uint8_t> bytes(bits.size() * sizeof(Bits));
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes;
  // the "empty" case below comes this way.
  if (!bytes.empty()) std::memcpy(bytes.data(), bits.data(), bytes.size());
  return HostTensor::from_storage({type, dims}, bytes);
}

// Status 255, as a run answers it.
constexpr int32_t kFailed = kivra::to_result(kivra::GraphStatus::Failed);
// The two NaNs differ in their lowest fraction bit alone, so they are unequal as bits and alike
// only to a check that treats any two NaNs as equal.
constexpr uint32_t kOne = 0x3F800000, kTwo = 0x40000000, kQuietNan = 0x7FC00000, kOtherNan = 0x7FC00001;

TEST(BitExact, JudgesEachCaseByItsStatus) {
  const std::vector<uint32_t> four = {kOne, kOne, kOne, kOne};
  const auto floats = [](std::vector<uint32_t> bits) { return stored<uint32_t>("ff", bits); };
  // 0x7C01 and 0x7E00 are both float16 NaNs, having all exponent bits set and a nonzero fraction,
  // while 0x7C00 is infinity. The same pair returns below as QUInt16, where no pattern is a NaN,
  // so even the NaN form must count it as a difference.
  const auto halves = [](std::vector<uint16_t> bits) { return stored<uint16_t>("fe", bits); };
  // Status 3 means that the fraction of differing elements is greater than the threshold, which is
  // 0 where no third input is given. 1 of 4 is 0.25, not greater than 0.25, and passes; 2 of 4 is
  // 0.5 and fails. A threshold of -0.5 fails even identical tensors, since 0 is greater, and a NaN
  // threshold passes even when every element differs, since nothing is greater than NaN.
  const std::vector<CheckCase> cases = {
      {"identical", "Bit_Exact@t*2", floats(four), floats(four), {}, 0},
      {"one differs", "Bit_Exact@t*2", floats({kOne, kTwo, kOne, kOne}), floats(four), {}, 3},
      {"1 of 4 within 0.25",
       "Bit_Exact@t*3",
       floats({kOne, kTwo, kOne, kOne}),
       floats(four),
       {HostTensor::scalar(0.25f)},
       0},
      {"2 of 4 beyond 0.25",
       "Bit_Exact@t*3",
       floats({kOne, kTwo, kTwo, kOne}),
       floats(four),
       {HostTensor::scalar(0.25f)},
       3},
      {"negative threshold", "Bit_Exact@t*3", floats(four), floats(four), {HostTensor::scalar(-0.5f)}, 3},
      {"NaN threshold",
       "Bit_Exact@t*3",
       floats({kTwo}),
       floats({kOne}),
       {HostTensor::scalar(std::numeric_limits<float>::quiet_NaN())},
       0},
      {"+0 against -0", "Bit_Exact_NaN@t*2", floats({0}), floats({0x80000000}), {}, 3},
      {"NaNs of other bits", "Bit_Exact@t*2", floats({kQuietNan}), floats({kOtherNan}), {}, 3},
      {"NaNs of other bits, NaN form", "Bit_Exact_NaN@t*2", floats({kQuietNan}), floats({kOtherNan}), {}, 0},
      {"NaN against a number", "Bit_Exact_NaN@t*3", floats({kQuietNan}), floats({kOne}), {HostTensor::scalar(0.0f)}, 3},
      {"float16 NaNs", "Bit_Exact@t*2", halves({0x7C01}), halves({0x7E00}), {}, 3},
      {"float16 NaNs, NaN form", "Bit_Exact_NaN@t*2", halves({0x7C01}), halves({0x7E00}), {}, 0},
      {"float16 infinity against NaN", "Bit_Exact_NaN@t*2", halves({0x7C00}), halves({0x7C01}), {}, 3},
      {"bfloat16 NaNs, NaN form",
       "Bit_Exact_NaN@t*2",
       stored<uint16_t>("fg", {0x7F81}),
       stored<uint16_t>("fg", {0xFFC0}),
       {},
       0},
      {"QUInt16 patterns that would be NaN",
       "Bit_Exact_NaN@t*2",
       stored<uint16_t>("fH", {0x7C01}),
       stored<uint16_t>("fH", {0x7E00}),
       {},
       3},
      {"same bytes, other quantization",
       "Bit_Exact@t*2",
       HostTensor::from_storage({"fB", {1, 1, 1, 2}, {3, 0.5f}}, std::vector<uint8_t>{7, 9}),
       HostTensor::from_storage({"fB", {1, 1, 1, 2}, {0, 2.0f}}, std::vector<uint8_t>{7, 9}),
       {},
       0},
      {"QUInt8 against QInt8", "Bit_Exact@t*2", stored<uint8_t>("fB", {1}), stored<uint8_t>("fb", {1}), {}, kFailed},
      {"Int64", "Bit_Exact@t*2", stored<uint64_t>("fl", {1}), stored<uint64_t>("fl", {1}), {}, 7},
      {"unequal sizes", "Bit_Exact@t*2", floats({kOne}), floats({kOne, kOne}), {}, 2},
      {"unequal ranks", "Bit_Exact@t*2", floats({kOne}), stored<uint32_t>("f5f", {kOne}, {1, 1, 1, 1, 1}), {}, 31},
      {"rank 5",
       "Bit_Exact@t*2",
       stored<uint32_t>("f5i", {1, 2, 3, 4}, {1, 2, 1, 1, 2}),
       stored<uint32_t>("f5i", {1, 2, 3, 5}, {1, 2, 1, 1, 2}),
       {},
       3},
      {"rank 6",
       "Bit_Exact@t*2",
       stored<uint32_t>("f6i", {1}, {1, 1, 1, 1, 1, 1}),
       stored<uint32_t>("f6i", {1}, {1, 1, 1, 1, 1, 1}),
       {},
       7},
      {"empty", "Bit_Exact@t*2", floats({}), floats({}), {}, 0},
      // Sizes alone claim eight billion values, and hold none to compare.
      {"tensors of sizes alone",
       "Bit_Exact@t*2",
       HostTensor::shape({1, 65536, 65536, 2}),
       HostTensor::shape({1, 65536, 65536, 2}),
       {},
       kFailed},
  };
  expect_statuses(cases);
}

TEST(BitExact, ComparesBlockedTensorsElementByElement) {
  // The same codes in blocks and in a flat tensor; one element differs, far into the blocks.
  const TensorSpec blocked{"cB", {1, 9, 10, 33}};
  const HostTensor a = HostTensor::random(blocked, 4);
  std::vector<double> codes;
  // Codes are gathered by index and not by byte, so the flat tensor gets the same elements in its
  // own storage order. Comparing the raw storage of the two would not do.
  for_each_index(blocked.dims, [&](const Index& index) { codes.push_back(a.code(index)); });
  const HostTensor flat = HostTensor::from_codes(blocked.as("fB"), codes);
  EXPECT_EQ(run_op("Bit_Exact@t*2", {}, {a, flat}).status, 0);
  // Flipping the lowest bit always changes the code and keeps it within 0-255, where adding 1
  // would take 255 out of range. The cast is needed because the codes are doubles. One element in
  // 9 * 10 * 33 = 2970 is enough to fail, as no threshold is given.
  codes.back() = static_cast<int>(codes.back()) ^ 1;
  EXPECT_EQ(run_op("Bit_Exact@t*2", {}, {a, HostTensor::from_codes(blocked.as("fB"), codes)}).status, 3);
}

TEST(BitExact, ReportsTheCountAndTheFraction) {
  const LogCapture log;
  // The second and fourth elements differ, 2 against 0 and 4 against 0, so the count is 2 of 4 and
  // the fraction 0.5. With no third input the log shows a threshold of 0.000000.
  EXPECT_EQ(
      run_op("Bit_Exact@t*2", {}, {stored<uint32_t>("fi", {1, 2, 3, 4}), stored<uint32_t>("fi", {1, 0, 3, 0})}).status,
      3);
  EXPECT_TRUE(log.contains("close:668::ERROR:There are 2 non exact elements out of a total of 4\n"));
  EXPECT_TRUE(log.contains(
      "Fraction of non exact elements is: 0.500000 which is greater than the specified threshold of: 0.000000\n"));
}

}  // namespace
}  // namespace vrek::testing
