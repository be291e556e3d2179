/*
 * Runs the transpose operators on small host tensors and compares the outputs with positions
 * computed independently on the host. For random data, permuted gives the output's shape and
 * source_of the input element behind each output element, so both must read an order the same way.
 * Worked values cover a small reversal and the change of encoding. Calls that must fail are
 * checked by status and by an output still full of poison bytes. Where the result alone cannot
 * tell which path ran, the captured log does.
 */
#include <gmock/gmock.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// The status expected for an order with a repeated or out-of-range entry, and for an order whose
// length differs from the input's rank in the generic five-axis case.
constexpr int32_t kFailed = -1;

using Order = std::vector<int>;

// Output axis k gets the size of input axis order[k]: {1, 5, 9, 40} under {0, 2, 1, 3} becomes {1,
// 9, 5, 40}. Entries index dims directly, so the order must already hold whole, valid axes.
Dims permuted(const Dims& dims, const Order& order) {
  Dims out;
  for (const int axis : order) out.push_back(dims[axis]);
  return out;
}

// The input element that output element `o` takes: coordinate order[k] of it is o[k].
Index source_of(const Index& o, const Order& order) {
  Index source{};
  // This scatters where permuted gathers. Under {2, 0, 1, 3} the output coordinate {a, b, c, d}
  // sets source[2] = a, source[0] = b and source[1] = c, which reads the input at {b, c, a, d}.
  for (size_t k = 0; k < order.size(); ++k) source[order[k]] = o[k];
  return source;
}

// The operator takes its order as a float tensor with the entries along the last axis. The number
// of entries is free and nothing is checked here, so tests can pass fractions, negatives or too
// few axes.
HostTensor permutation(const std::vector<double>& entries) {
  return HostTensor::from_values({"ff", {1, 1, 1, uint32_t(entries.size())}}, entries);
}

// Relies on the output being filled with kPoison before the operator runs. A single overwritten
// byte makes this false, even if the operator then reports failure.
bool untouched(const HostTensor& out) {
  return std::ranges::all_of(out.storage(), [](uint8_t byte) { return byte == kPoison; });
}

TEST(Transpose, EveryElementTakesItsPlaceInEachLayout) {
  struct Case {
    TensorSpec in;
    std::vector<double> entries;
    Order order;
  };
  const Case cases[] = {
      {{"ff", {1, 2, 3, 4}}, {3, 2, 1, 0}, {3, 2, 1, 0}},
      {{"ff", {2, 3, 4, 5}}, {0, 1, 2, 3}, {0, 1, 2, 3}},
      {{"fe", {2, 3, 4, 5}}, {1, 0, 3, 2}, {1, 0, 3, 2}},
      {{"CB", {1, 5, 9, 40}, {7, 0.5f}, {0, 3, 5, 0}}, {0, 2, 1, 3}, {0, 2, 1, 3}},
      {{"CH", {2, 6, 5, 37}, {100, 2}}, {3, 1, 2, 0}, {3, 1, 2, 0}},
      // Entries are truncated toward zero, and a negative one reads as 0.
      {{"fB", {2, 3, 4, 5}, {3, 0.25f}}, {2.9, -1, 1.5, 3}, {2, 0, 1, 3}},
  };
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::random(c.in, 5);
    // Copying the input's spec keeps its type and encoding, so no value has to be rounded again
    // and the comparison below can demand an error of exactly 0. The padding is cleared, which
    // makes a padded input go to an unpadded output.
    TensorSpec out_spec = c.in;
    out_spec.dims = permuted(c.in.dims, c.order);
    out_spec.pad = {};
    const OpRun run = run_op("Transpose@t*3", {out_spec}, {in, permutation(c.entries)});
    ASSERT_EQ(run.status, 0) << c.in.type;
    EXPECT_EQ(run.output().largest_error([&](const Index& o) { return in.value(source_of(o, c.order)); }), 0)
        << c.in.type;
  }
}

TEST(Transpose, ReversingTheAxesOfASmallTensor) {
  const TensorSpec spec{"ff", {1, 2, 3, 4}};
  // Each value spells its own coordinates in decimal digits, so a wrong result shows which element
  // was taken. Axis 0 has size 1 and needs no digit.
  const HostTensor in = HostTensor::from_formula(spec, [](const Index& i) { return 100 * i[1] + 10 * i[2] + i[3]; });
  const OpRun run = run_op("Transpose@t*3", {{"ff", {4, 3, 2, 1}}}, {in, permutation({3, 2, 1, 0})});
  ASSERT_EQ(run.status, 0);
  // out[a][b][c][0] = in[0][c][b][a]
  EXPECT_EQ(run.output().value({3, 2, 1, 0}), 123);
  // The output coordinate {1, 0, 1, 0} reversed is in[0][1][0][1], which holds 100 + 0 + 1.
  EXPECT_EQ(run.output().value({1, 0, 1, 0}), 101);
  EXPECT_EQ(run.output().value({0, 2, 0, 0}), 20);
}

TEST(Transpose, ABadPermutationOrOutputWritesNothing) {
  const TensorSpec spec{"ff", {1, 2, 3, 4}};
  const HostTensor in = HostTensor::random(spec, 2);
  struct Case {
    std::vector<double> entries;
    Dims out;
    int32_t status;
    const char* line;
  };
  // The output sizes of the first three rows fit the order as it is read, so the order itself is
  // what fails: 0 twice, 4 past the last axis, and -1 read as a second 0. The fourth row offers 18
  // elements for 24, and the last has three entries for four axes.
  const Case cases[] = {
      {{0, 0, 1, 2}, {1, 1, 2, 3}, kFailed, "transpose:44::ERROR:bad transpose order in transposeImpl"},
      {{0, 1, 2, 4}, {1, 2, 3, 4}, kFailed, "transpose:44::ERROR:bad transpose order in transposeImpl"},
      {{-1, 0, 1, 2}, {1, 1, 2, 3}, kFailed, "transpose:44::ERROR:bad transpose order in transposeImpl"},
      // Too few elements for the result, in whatever sizes.
      {{0, 1, 2, 3}, {1, 2, 3, 3}, kShapeMismatch, nullptr},
      {{0, 1, 2}, {1, 2, 3, 4}, kBadParameter, nullptr},
  };
  for (const Case& c : cases) {
    const LogCapture log;
    const OpRun run = run_op("Transpose@t*3", {{"ff", c.out}}, {in, permutation(c.entries)});
    EXPECT_EQ(run.status, c.status) << c.entries.size();
    EXPECT_TRUE(untouched(run.output()));
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    // The warning is expected on failing runs too, so it has to be logged before the order and the
    // shapes are rejected.
    EXPECT_TRUE(log.contains("transpose:32:WARNING:transpose reference execute... dims=1x2x3x4")) << log.text();
  }
}

// Input and output agree in shape here. What fails is a four-entry order against a tensor of five
// axes.
TEST(Transpose, AGenericInputOfAnotherRankFails) {
  const HostTensor in = HostTensor::random({"f5f", {1, 2, 1, 3, 4}}, 3);
  const OpRun run = run_op("Transpose@t*3", {{"f5f", {1, 2, 1, 3, 4}}}, {in, permutation({0, 1, 2, 3})});
  EXPECT_EQ(run.status, kFailed);
  EXPECT_TRUE(untouched(run.output()));
}

TEST(Transpose, FiveAxesInEveryFlatType) {
  const Order order = {4, 0, 3, 1, 2};
  // The five sizes all differ, so a misplaced axis also changes the shape: this order gives {5, 2,
  // 4, 3, 1}.
  const Dims dims = {2, 3, 1, 4, 5};
  for (const char* type : {"f5B", "f5b", "f5H", "f5f", "f5e", "f5g"}) {
    // The third character of the type is the element letter; b gets offset 0 and the others 9.
    const TensorSpec spec{type, dims, {type[2] == 'b' ? 0 : 9, 0.5f}};
    const HostTensor in = HostTensor::random(spec, 4);
    TensorSpec out_spec = spec;
    out_spec.dims = permuted(dims, order);
    const OpRun run = run_op(std::string("Transpose@") + type + "*2.t", {out_spec}, {in, permutation({4, 0, 3, 1, 2})});
    ASSERT_EQ(run.status, 0) << type;
    // Equal encodings move the stored codes.
    EXPECT_EQ(run.output().largest_error([&](const Index& o) { return in.value(source_of(o, order)); }), 0) << type;
    // Comparing codes is stricter than comparing decoded values, since it rules out a detour
    // through another representation that changes the stored bits. ASSERT_EQ leaves just the
    // lambda, so the remaining elements are still compared.
    for_each_index(out_spec.dims,
                   [&](const Index& o) { ASSERT_EQ(run.output().code(o), in.code(source_of(o, order))) << type; });
  }
}

TEST(Transpose, FiveAxesWithABadEntryFail) {
  const TensorSpec spec{"f5f", {1, 2, 1, 3, 4}};
  // Valid axes are 0 to 4, so the first order has an entry out of range and the second names axis
  // 3 twice and axis 4 not at all.
  for (const std::vector<double>& entries : {std::vector<double>{0, 1, 2, 3, 5}, {0, 1, 2, 3, 3}}) {
    const LogCapture log;
    const OpRun run = run_op("Transpose@f5f*2.t", {spec}, {HostTensor::random(spec, 1), permutation(entries)});
    EXPECT_EQ(run.status, kFailed);
    EXPECT_TRUE(untouched(run.output()));
    EXPECT_TRUE(log.contains("transpose:92::ERROR:bad transpose order in transposeImpl")) << log.text();
    EXPECT_TRUE(log.contains("transpose:80:WARNING:transpose reference execute... dims=1x2x1x3x4")) << log.text();
  }
  // The order is valid and both shapes hold 24 elements, but the last two sizes are swapped.
  // Matching the element count is therefore not enough for this variant.
  const OpRun wrong = run_op("Transpose@f5f*2.t", {{"f5f", {1, 2, 1, 4, 3}}},
                             {HostTensor::random(spec, 1), permutation({0, 1, 2, 3, 4})});
  EXPECT_EQ(wrong.status, kShapeMismatch);
  EXPECT_TRUE(untouched(wrong.output()));
}

TEST(Transpose, AnotherEncodingRequantizesWithTiesToEven) {
  // From step 0.5 and offset 10 to step 1 and offset 0: 11 is 0.5 and becomes 0, 13 is 1.5 and becomes 2, 255 is
  // 122.5 and becomes 122.
  struct Case {
    const char* type;
    Quantization from, to;
    std::vector<double> codes, expected;
  };
  // In the second row -128 lies 126 codes below the offset -2, which is -31.5 and goes to the even
  // -32. In the third row one input step is eight output steps, so 10000 would be 81000 and stops
  // at 65535.
  const Case cases[] = {
      {"f5B", {10, 0.5f}, {0, 1}, {11, 13, 0, 255, 10, 12}, {0, 2, 0, 122, 0, 1}},
      {"f5b", {-2, 0.25f}, {0, 1}, {-128, 127, -1, 0, 1, 3}, {-32, 32, 0, 0, 1, 1}},
      {"f5H", {0, 4}, {1000, 0.5f}, {0, 1, 10000, 5, 2, 65535}, {1000, 1008, 65535, 1040, 1016, 65535}},
  };
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::from_codes({c.type, {1, 1, 1, 2, 3}, c.from}, c.codes);
    const OpRun run = run_op(std::string("Transpose@") + c.type + "*2.t", {{c.type, {1, 1, 1, 3, 2}, c.to}},
                             {in, permutation({0, 1, 2, 4, 3})});
    ASSERT_EQ(run.status, 0) << c.type;
    // The output's row-major codes: in[0][0][0][w][d] lands at out[0][0][0][d][w].
    const std::vector<double>& e = c.expected;
    // With two rows of three going to three rows of two, output position d * 2 + w takes e[w * 3 +
    // d]; position 1 is d = 0, w = 1 and takes e[3].
    EXPECT_THAT(run.output().codes(), ElementsAre(e[0], e[3], e[1], e[4], e[2], e[5])) << c.type;
  }
}

}  // namespace
}  // namespace vrek::testing

namespace vrek::testing {
namespace {

TEST(TransposeTwoAxes, EveryPermutationMatchesTheModelAndOnlyBlockMovesAreQuiet) {
  struct Case {
    TensorSpec in;
    std::vector<double> entries;
    // True where the reference warning must be absent. The quiet rows swap two neighbouring axes
    // after the first on unpadded input; a padded input, a move of axis 0 and the identity all go
    // through the reference.
    bool quiet;
  };
  const Case cases[] = {
      {{"cB", {1, 8, 8, 32}, {3, 0.5f}}, {0, 1, 3, 2}, true},
      {{"CB", {2, 11, 37, 3}, {3, 0.5f}}, {0, 1, 3, 2}, true},
      {{"CH", {2, 5, 9, 40}, {9, 1}}, {0, 2, 1, 3}, true},
      {{"ce", {1, 6, 4, 33}}, {0, 1, 3, 2}, true},
      {{"cg", {1, 3, 7, 64}}, {0, 2, 1, 3}, true},
      {{"cH", {1, 5, 6, 40}, {9, 1}, {0, 0, 3, 0}}, {0, 2, 1, 3}, false},
      {{"cB", {2, 4, 6, 32}, {3, 0.5f}}, {1, 0, 2, 3}, false},
      {{"cB", {1, 4, 6, 32}, {3, 0.5f}}, {0, 1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::random(c.in, 9);
    Order order;
    for (const double entry : c.entries) order.push_back(int(entry));
    TensorSpec out_spec = c.in;
    out_spec.dims = permuted(c.in.dims, order);
    out_spec.pad = {};
    const LogCapture log;
    const OpRun run = run_op("Transpose.2D@" + c.in.type + "*2.t", {out_spec}, {in, permutation(c.entries)});
    ASSERT_EQ(run.status, 0) << c.in.type;
    EXPECT_EQ(run.output().largest_error([&](const Index& o) { return in.value(source_of(o, order)); }), 0)
        << c.in.type;
    // Both paths must give the same elements, so the log is the one sign of which ran. The check
    // works in both directions: a missing warning fails the last three rows just as an extra one
    // fails the first five.
    EXPECT_EQ(log.contains("transpose:32:WARNING:transpose reference execute"), !c.quiet) << c.in.type;
  }
  const TensorSpec spec{"cB", {1, 8, 8, 32}};
  // Axis 0 is named twice, and this signature must also refuse that before it writes a byte.
  const OpRun bad = run_op("Transpose.2D@cB*2.t", {spec}, {HostTensor::random(spec, 1), permutation({0, 0, 1, 2})});
  EXPECT_EQ(bad.status, kFailed);
  EXPECT_TRUE(untouched(bad.output()));
}

}  // namespace
}  // namespace vrek::testing
