// TopK and its forms against rows worked out by hand and against a sort of every row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/log_capture.h"
#include "testing/writer/checks.h"
#include "testing/writer/selections.h"
#include "tests/ops/topk/topk_test_support.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using topk_model::k_of;

// One input row and what a form must give for it. The type serves both the input and the value
// output, while the index output is "fi" in each case. The row's size becomes the input depth, so
// a k above it makes a short row.
struct HeapCase {
  const char* what;
  std::string signature;
  std::string type;
  std::vector<double> row;
  int32_t k;
  std::vector<double> values;
  std::vector<double> indices;
};

TEST(HeapTopK, GivesTheWorkedRows) {
  // Among equal values the larger index comes first: in {5, 7, 5, 5} the 7 at index 1 leads and
  // the 5s follow as 3, 2, 0. A row shorter than k has its fillers ahead of the real entries, so
  // {3, 9} with k = 4 gives {0, 0, 9, 3}. The 8-bit and 16-bit smallest forms fill with 255 and
  // 65535 instead of 0.
  const std::vector<HeapCase> cases = {
      {"k = 2", "TopK@fB.fi.fB.fi", "fB", {5, 7, 5, 5}, 2, {7, 5}, {1, 3}},
      {"k = 3", "TopK@fB.fi.fB.fi", "fB", {5, 7, 5, 5}, 3, {7, 5, 5}, {1, 3, 2}},
      {"smallest", "TopK_smallest@fB.fi.fB.fi", "fB", {5, 7, 5, 5}, 2, {5, 5}, {3, 2}},
      {"k = depth", "TopK@fB.fi.fB.fi", "fB", {5, 7, 5, 5}, 4, {7, 5, 5, 5}, {1, 3, 2, 0}},
      {"short row", "TopK@fB.fi.fB.fi", "fB", {3, 9}, 4, {0, 0, 9, 3}, {0, 0, 1, 0}},
      {"short row, smallest", "TopK_smallest@fB.fi.fB.fi", "fB", {3, 9}, 4, {255, 255, 3, 9}, {0, 0, 0, 1}},
      {"16-bit smallest", "TopK_qu16_smallest@fH.fi.fH.fi", "fH", {3, 9}, 3, {65535, 3, 9}, {0, 0, 1}},
      {"16-bit in blocks", "TopK_qu16@cH.fi.cH.fi", "cH", {5, 7, 5, 5}, 3, {7, 5, 5}, {1, 3, 2}},
      {"any type", "TopK@t.fi.t.fi", "ff", {0.5, -2, 0.5, 8}, 3, {8, 0.5, 0.5}, {3, 2, 0}},
      {"any type, smallest", "TopK_smallest@t.fi.t.fi", "ff", {0.5, -2, 0.5, 8}, 3, {-2, 0.5, 0.5}, {1, 2, 0}},
      {"NaN after numbers", "TopK@t.fi.t.fi", "ff", {NAN, 1, -1}, 3, {1, -1, NAN}, {1, 2, 0}},
      {"NaN after numbers, smallest", "TopK_smallest@t.fi.t.fi", "ff", {NAN, 1, -1}, 3, {-1, 1, NAN}, {2, 1, 0}},
      {"zeros tie by index", "TopK@t.fi.t.fi", "ff", {0.0, -0.0, 1}, 3, {1, -0.0, 0.0}, {2, 1, 0}},
      {"infinities are numbers",
       "TopK@t.fi.t.fi",
       "ff",
       {NAN, -INFINITY, INFINITY, 1},
       4,
       {INFINITY, 1, -INFINITY, NAN},
       {2, 3, 1, 0}},
      {"infinities are numbers, smallest",
       "TopK_smallest@t.fi.t.fi",
       "ff",
       {NAN, -INFINITY, INFINITY, 1},
       4,
       {-INFINITY, 1, INFINITY, NAN},
       {1, 3, 2, 0}},
  };
  for (const HeapCase& c : cases) {
    const uint32_t depth = static_cast<uint32_t>(c.row.size());
    const HostTensor row = HostTensor::from_codes({c.type, {1, 1, 1, depth}}, c.row);
    const uint32_t k = static_cast<uint32_t>(c.k);
    const OpRun run = run_op(c.signature, {{c.type, {1, 1, 1, k}}, {"fi", {1, 1, 1, k}}}, {row, k_of(c.k)});
    ASSERT_EQ(run.status, 0) << c.what;
    const std::vector<double> values = run.outputs[0].codes();
    // Stops the test on a size mismatch, since the loop below reads both vectors at the same i.
    ASSERT_EQ(values.size(), c.values.size()) << c.what;
    for (size_t i = 0; i < values.size(); ++i) {
      // A NaN is unequal to itself, so an expected NaN needs its own check.
      if (std::isnan(c.values[i])) {
        EXPECT_TRUE(std::isnan(values[i])) << c.what;
      } else {
        EXPECT_EQ(values[i], c.values[i]) << c.what << " at " << i;
        // 0.0 == -0.0 holds, so only the sign bit shows that -0.0 from index 1 came out before 0.0
        // from index 0.
        EXPECT_EQ(std::signbit(values[i]), std::signbit(c.values[i])) << c.what << " at " << i;
      }
    }
    EXPECT_THAT(run.outputs[1].codes(), ElementsAreArray(c.indices)) << c.what;
  }
}

TEST(HeapTopK, FillsShortRowsWithTheZeroOfEachForm) {
  const HostTensor row = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {3});
  const std::vector<TensorSpec> outs = {{"ff", {1, 1, 1, 2}}, {"fi", {1, 1, 1, 2}}};
  const OpRun largest = run_op("TopK@t.fi.t.fi", outs, {row, k_of(2)});
  EXPECT_THAT(largest.outputs[0].values(), ElementsAre(0.0, 3));
  // The matcher above would accept -0.0 too, so the sign is checked apart: the largest form fills
  // with positive zero, the smallest with negative zero.
  EXPECT_FALSE(std::signbit(largest.outputs[0].values()[0]));
  const OpRun smallest = run_op("TopK_smallest@t.fi.t.fi", outs, {row, k_of(2)});
  EXPECT_TRUE(std::signbit(smallest.outputs[0].values()[0]));

  // The requantizing form writes the output's own zero, and every value in the output's step.
  const HostTensor codes = HostTensor::from_codes({"FB", {1, 1, 1, 2}, {10, 0.5f}}, {30, 14});  // 10.0 and 2.0
  // A code stands for (code - zero) * step, so 30 is (30 - 10) * 0.5 = 10.0. In the output's terms
  // that is 100 + 10.0 / 0.25 = 140, and 2.0 becomes 108. Two values for k = 3 leave one filler,
  // the output's zero code 100 with index 0. The third output is scratch, with room for two
  // entries per k.
  const OpRun requantized =
      run_op("TopKDummyOutput@fB.fi*2.FB.fi",
             {{"fB", {1, 1, 1, 3}, {100, 0.25f}}, {"fi", {1, 1, 1, 3}}, {"fi", {1, 1, 1, 6}}}, {codes, k_of(3)});
  ASSERT_EQ(requantized.status, 0);
  EXPECT_THAT(requantized.outputs[0].codes(), ElementsAre(100, 140, 108));
  EXPECT_THAT(requantized.outputs[1].codes(), ElementsAre(0, 0, 1));
  // In steps of 0.3, 10.0 and 2.0 are 33.3 and 6.7 steps from the zero, rounded to the nearest.
  const OpRun rounded =
      run_op("TopKDummyOutput@fB.fi*2.FB.fi",
             {{"fB", {1, 1, 1, 3}, {100, 0.3f}}, {"fi", {1, 1, 1, 3}}, {"fi", {1, 1, 1, 6}}}, {codes, k_of(3)});
  ASSERT_EQ(rounded.status, 0);
  EXPECT_THAT(rounded.outputs[0].codes(), ElementsAre(100, 133, 107));
}

TEST(HeapTopK, AgreesWithASortOnEveryRow) {
  const TensorSpec in{"cH", {2, 3, 5, 40}};
  const HostTensor data = HostTensor::random(in, 7, 0, 30);  // many equal codes
  // 40 sorts the whole row, and 45 goes past the depth, so that run needs five fillers.
  for (const int32_t k : {1, 17, 40, 45}) {
    const uint32_t n = static_cast<uint32_t>(k);
    const OpRun run = run_op("TopK_qu16@cH.fi.cH.fi", {{"cH", {2, 3, 5, n}}, {"fi", {2, 3, 5, n}}}, {data, k_of(k)});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> codes = data.codes(), values = run.outputs[0].codes(), indices = run.outputs[1].codes();
    // 2 * 3 * 5 = 30 rows lie end to end, 40 codes apart in the input and n apart in both outputs.
    for (size_t r = 0; r < 30; ++r) {
      const std::vector<double> row(codes.begin() + r * 40, codes.begin() + (r + 1) * 40);
      std::vector<topk_model::Pair> want = topk_model::best(row, n, true);
      // The model puts fillers last, but this form writes them first. For n = 45 the model's row
      // ends in five fillers; five more go in at the front, making 50, and the resize drops the
      // five at the end.
      if (n > 40) want.insert(want.begin(), n - 40, {0, 0}), want.resize(n);
      EXPECT_EQ(std::vector<double>(values.begin() + r * n, values.begin() + (r + 1) * n), topk_model::values_of(want));
      EXPECT_EQ(std::vector<double>(indices.begin() + r * n, indices.begin() + (r + 1) * n),
                topk_model::indices_of(want));
    }
  }
}

TEST(HeapTopK, RefusesWhatItCannotServe) {
  const HostTensor row = HostTensor::from_values({"ff", {1, 1, 1, 4}}, {1, 2, 3, 4});
  const std::vector<TensorSpec> outs = {{"ff", {1, 1, 1, 2}}, {"fi", {1, 1, 1, 2}}};
  LogCapture log;
  // A k of 0 has its own status, 22, and logs a line. The capture has to exist before the run to
  // hold that line.
  EXPECT_EQ(run_op("TopK@t.fi.t.fi", outs, {row, k_of(0)}).status, 22);
  EXPECT_THAT(log.text(), ::testing::HasSubstr("Error: Did not proveded valid buffer pointer"));
  // Outputs too shallow for k, and a scratch too small for the heap, are refused before anything is written.
  const OpRun shallow = run_op("TopK@t.fi.t.fi", outs, {row, k_of(3)});
  EXPECT_EQ(shallow.status, kShapeMismatch);
  // Output storage holds kPoison until an op writes to it, so a full match means that no index was
  // written.
  EXPECT_TRUE(std::ranges::all_of(shallow.outputs[1].storage(), [](uint8_t b) { return b == kPoison; }));
  // Three scratch entries for k = 2 are refused; the requantizing runs above pass with six for k =
  // 3.
  const OpRun small_scratch =
      run_op("TopKDummyOutput@t.fi*2.t.fi", {outs[0], outs[1], {"fi", {1, 1, 1, 3}}}, {row, k_of(2)});
  EXPECT_EQ(small_scratch.status, kShapeMismatch);
  // Here k fits the depth, but the input has three rows while the value output has one and the
  // index output two.
  EXPECT_EQ(run_op("TopK@fB.fi.fB.fi", {{"fB", {1, 1, 1, 2}}, {"fi", {1, 1, 2, 2}}},
                   {HostTensor::from_codes({"fB", {1, 1, 3, 4}}, std::vector<double>(12, 1)), k_of(2)})
                .status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing

namespace vrek::testing {
namespace {

TEST(HeapTopK, EndsAGraphInAVerification) {
  const TensorSpec spec{"ff", {1, 1, 2, 4}};
  const std::vector<double> rows = {5, 7, 5, 5, 1, -3, 8, 1};
  for (const bool wrong : {false, true}) {
    GraphWriter graph;
    const TopK best = top_k(graph, graph.input(spec), 2);
    // In the second row, {1, -3, 8, 1}, the 1s at 0 and 3 tie for second place and index 3 wins.
    // The wrong list names index 0, which holds the same value, so the check of the values still
    // passes and the status 3 comes from the check of the indices.
    const std::vector<double> want = {1, 3, 2, wrong ? 0.0 : 3.0};
    check_bit_exact(graph, best.indices, graph.constant(HostTensor::from_values({"fi", {1, 1, 2, 2}}, want)));
    check_close(graph, best.values, graph.constant(HostTensor::from_values({"ff", {1, 1, 2, 2}}, {7, 5, 8, 1})));
    EXPECT_EQ(inspect(graph, {HostTensor::from_values(spec, rows)}).status, wrong ? 3 : 0);
  }
}

}  // namespace
}  // namespace vrek::testing
