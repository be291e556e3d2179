// The building blocks of a large top-k and the float16 chain, on lists worked out by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ops/topk/topk_test_support.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using topk_model::first;
using topk_model::k_of;

// With no dims the list becomes a single row as wide as the list. Callers that need several rows
// pass dims whose product matches the number of values.
HostTensor words(std::vector<double> values, Dims dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, static_cast<uint32_t>(values.size())};
  return HostTensor::from_values({"fi", dims}, values);
}

// Takes raw byte codes, so a test states exactly what is stored, without a conversion from real
// values.
HostTensor bytes(std::vector<double> codes) {
  return HostTensor::from_codes({"fB", {1, 1, 1, static_cast<uint32_t>(codes.size())}}, codes);
}

TEST(TopKBlocks, BucketSelectsAndFillsShortRows) {
  struct Case {
    std::string signature;
    int32_t k;
    std::vector<double> values, indices;
  };
  // In the row 5 7 5 5 9 0, equal values come out with the higher index first, so k 3 yields 9, 7
  // and then the 5 at index 3. The smallest variant keeps that tie rule: 0 at 5, then the fives at
  // 3 and 2. When k exceeds the six elements, the spare slots hold index 0 and the worst value for
  // the direction, 0 for largest and 255 for smallest.
  const std::vector<Case> cases = {
      {"TopK.bucket@fB.fi*2.fB.fi", 3, {9, 7, 5}, {4, 1, 3}},
      {"TopK_smallest.bucket@fB.fi*2.fB.fi", 3, {0, 5, 5}, {5, 3, 2}},
      {"TopK.bucket@FB.Fi*2.fB.fi", 6, {9, 7, 5, 5, 5, 0}, {4, 1, 3, 2, 0, 5}},
      {"TopK.bucket@fB.fi*2.fB.fi", 8, {9, 7, 5, 5, 5, 0, 0, 0}, {4, 1, 3, 2, 0, 5, 0, 0}},
      {"TopK_smallest.bucket@fB.fi*2.fB.fi", 7, {0, 5, 5, 5, 7, 9, 255}, {5, 3, 2, 0, 1, 4, 0}},
  };
  for (const Case& c : cases) {
    const uint32_t k = static_cast<uint32_t>(c.k);
    // The output specs must agree with the formats named in the signature, so the one FB case
    // switches all three outputs. The third output is working store of 256 words per unit of k.
    const bool tcm = c.signature.find("FB") != std::string::npos;
    const OpRun run = run_op(
        c.signature,
        {{tcm ? "FB" : "fB", {1, 1, 1, k}}, {tcm ? "Fi" : "fi", {1, 1, 1, k}}, {tcm ? "Fi" : "fi", {1, 1, 1, 256 * k}}},
        {bytes({5, 7, 5, 5, 9, 0}), k_of(c.k)});
    ASSERT_EQ(run.status, 0) << c.signature << " k " << c.k;
    EXPECT_EQ(run.outputs[0].codes(), c.values) << c.signature << " k " << c.k;
    EXPECT_EQ(run.outputs[1].codes(), c.indices) << c.signature << " k " << c.k;
  }
  // For k 3 the store needs 256 * 3 = 768 words, so 700 is refused although both result outputs
  // have the right size.
  const OpRun small_store =
      run_op("TopK.bucket@fB.fi*2.fB.fi", {{"fB", {1, 1, 1, 3}}, {"fi", {1, 1, 1, 3}}, {"fi", {1, 1, 1, 700}}},
             {bytes({5, 7, 5, 5, 9, 0}), k_of(3)});
  EXPECT_EQ(small_store.status, kShapeMismatch);
}

TEST(TopKBlocks, MergeTakesTheHigherListOnEqualHeads) {
  // The leading 10 is the index step between lists: an entry from list j comes out as its own
  // index plus 10 * j. Values and indices then alternate, so list j sits at inputs[1 + 2 * j] and
  // inputs[2 + 2 * j].
  std::vector<HostTensor> inputs = {HostTensor::from_values({"fi", {1, 1, 1, 1}}, {10})};
  for (int j = 0; j < 4; ++j) {
    inputs.push_back(bytes({9, j == 0 ? 8.0 : 3.0, 1}));
    inputs.push_back(words({double(j), 1, 2}));
  }
  // All four heads are 9, so list 3 goes first with 3 + 30 = 33. Its next head is only 3, so lists
  // 2 and 1 follow with 22 and 11, and the 9 of list 0 no longer fits.
  const OpRun run =
      run_op("TopK_merge@fB.fi*2.fB.fi.fB.fi.fB.fi.fB.fi", {{"fB", {1, 1, 1, 3}}, {"fi", {1, 1, 1, 3}}}, inputs);
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs[0].codes(), ElementsAre(9, 9, 9));
  EXPECT_THAT(run.outputs[1].codes(), ElementsAre(33, 22, 11));
  // The lists still descend here, which shows that the merge compares heads only and does not
  // sort. List 3 wins the tie at 9, and its following 3 and 1 are then below the other heads,
  // giving 33, 31, 32.
  const OpRun smallest = run_op("TopK_merge_smallest@FB.fi*2.fB.fi.fB.fi.fB.fi.fB.fi",
                                {{"FB", {1, 1, 1, 3}}, {"fi", {1, 1, 1, 3}}}, inputs);
  EXPECT_THAT(smallest.outputs[0].codes(), ElementsAre(9, 3, 1));
  EXPECT_THAT(smallest.outputs[1].codes(), ElementsAre(33, 31, 32));
  inputs[3] = bytes({9});  // a list shorter than n
  EXPECT_EQ(
      run_op("TopK_merge@fB.fi*2.fB.fi.fB.fi.fB.fi.fB.fi", {{"fB", {1, 1, 1, 3}}, {"fi", {1, 1, 1, 3}}}, inputs).status,
      kShapeMismatch);
}

TEST(TopKBlocks, IndexListOperations) {
  // A nonzero mask entry takes the index at the same place in the third input. Each zero entry
  // takes the next tie, walking backwards from the last one that is not -1: with ties 7 8 9, the
  // two open slots receive 9 and then 8. Once the ties run out, the slots get -1.
  const auto post = [](std::vector<double> ties, std::vector<double> mask) {
    return run_op("TopK_postprocess@fi*2.fB.fi", {{"fi", {1, 1, 1, 5}}},
                  {words(ties), bytes(mask), words({10, 11, 12, 13, 14})})
        .output()
        .codes();
  };
  EXPECT_THAT(post({7, 8, 9, -1, -1}, {5, 4, 3, 0, 0}), ElementsAre(10, 11, 12, 9, 8));
  EXPECT_THAT(post({7, 8, 9, -1, -1}, {5, 4, 3, 2, 1}), ElementsAre(10, 11, 12, 13, 14));
  EXPECT_THAT(post({7, 8, 9, 6, 5}, {0, 0, 0, 0, 0}), ElementsAre(5, 6, 9, 8, 7));
  EXPECT_THAT(post({7, -1, -1, -1, -1}, {4, 0, 0, 0, 0}), ElementsAre(10, 7, -1, -1, -1));  // too few ties

  // Each -1 marker becomes 0, in the second row as well, while real indices stay as they are.
  const OpRun cleaned = run_op("TopK_preprocess_duplicate@Fi*2", {{"Fi", {1, 1, 2, 4}}},
                               {HostTensor::from_values({"Fi", {1, 1, 2, 4}}, {3, 4, -1, -1, -1, -1, -1, -1})});
  EXPECT_THAT(cleaned.output().codes(), ElementsAre(3, 4, 0, 0, 0, 0, 0, 0));

  // Each position selects from the table row with the same number: the second row 1 1 0 reads 21,
  // 21, 20. Repeated positions are allowed.
  const HostTensor positions = words({2, 0, 1, 1, 1, 0}, {1, 1, 2, 3});
  const HostTensor table = words({10, 11, 12, 13, 20, 21, 22, 23}, {1, 1, 2, 4});
  const OpRun every_row = run_op("TopK_indices_indirection^010@fi*3", {{"fi", {1, 1, 2, 3}}}, {positions, table});
  EXPECT_THAT(every_row.output().codes(), ElementsAre(12, 10, 11, 21, 21, 20));
  const OpRun first_row = run_op("TopK_indices_indirection@fi*3", {{"fi", {1, 1, 2, 3}}}, {positions, table});
  EXPECT_THAT(first(first_row.output(), 3), ElementsAre(12, 10, 11));
  // Three words of four bytes are written, so from byte 12 on the output must still hold the
  // poison pattern.
  EXPECT_TRUE(std::all_of(first_row.output().storage().begin() + 12, first_row.output().storage().end(),
                          [](uint8_t b) { return b == kPoison; }));
  // Table rows have four entries, so 3 is the last valid position and 4 is refused.
  EXPECT_EQ(run_op("TopK_indices_indirection@fi*3", {{"fi", {1, 1, 1, 3}}}, {words({0, 4, 1}), table}).status,
            kBadInput);
  // The -1 sits in the second row, so the check must cover more than the first row when every row
  // is processed.
  EXPECT_EQ(run_op("TopK_indices_indirection^010@Fi*3", {{"Fi", {1, 1, 2, 3}}},
                   {HostTensor::from_values({"Fi", {1, 1, 2, 3}}, {0, 0, 0, 0, -1, 0}),
                    HostTensor::from_values({"Fi", {1, 1, 2, 4}}, std::vector<double>(8, 1))})
                .status,
            kBadInput);
}

// ---- The float16 chain.

constexpr uint32_t kPlane = 1024;

// A row of float16 values with their 16-bit indices.
struct HalfRow {
  HostTensor values;
  HostTensor indices;
};

// Values are converted to float16, while indices are stored as raw 16-bit codes. Both lists must
// have the same length.
HalfRow half_row(const std::vector<double>& values, const std::vector<double>& indices) {
  const uint32_t n = static_cast<uint32_t>(values.size());
  return {HostTensor::from_values({"fe", {1, 1, 1, n}}, values), HostTensor::from_codes({"fH", {1, 1, 1, n}}, indices)};
}

// Plane 0 as values, plane 2 as the 16-bit indices that it stores.
std::vector<double> plane(const HostTensor& work, size_t p, size_t count, size_t plane_size = kPlane) {
  std::vector<double> out;
  if (p == 0) {
    const std::vector<double> all = work.values();
    return std::vector<double>(all.begin(), all.begin() + count);
  }
  const std::span<const uint8_t> bytes = work.storage();
  for (size_t i = 0; i < count; ++i) {
    // Elements are two bytes wide and planes lie back to back, so plane 2 of a 1024 work tensor
    // starts at byte 4096. A plane_size that differs from the tensor's width would read from the
    // wrong plane.
    const size_t at = 2 * (p * plane_size + i);
    out.push_back(bytes[at] | bytes[at + 1] << 8);
  }
  return out;
}

// The length is the width of each of the six planes, not of the row, so a row may be shorter than
// its plane. k travels as a float scalar.
OpRun sort_row(const HalfRow& row, int32_t k, uint32_t length = kPlane) {
  return run_op("topk_bitonic_mk@fe*2.fH.t", {{"fe", {6, 1, 1, length}}},
                {row.values, row.indices, HostTensor::scalar(float(k))});
}

// An output that lies one word past its positions overwrites each next position before it is read: the first write
// puts 100 where the second position was, and that is refused, not followed outside the table.
TEST(TopKBlocks, IndirectionRefusesPositionsThatItsOwnOutputChanged) {
  for (const char* signature : {"TopK_indices_indirection@fi*3", "TopK_indices_indirection^010@fi*3"}) {
    GraphWriter graph;
    const TensorSpec row{"fi", {1, 1, 1, 3}};
    // The fourth word gives room for the three output words that start four bytes in.
    const TensorId buffer = graph.preset(words({1, 0, 0, 0}));
    const TensorId positions = graph.variable(row, {.alias_of = buffer});
    graph.op_with_outputs(signature, {OpOutput(row, {.alias_of = buffer, .alias_offset = 4})},
                          {positions, graph.constant(words({7, 100, 3}))});
    EXPECT_EQ(inspect(graph).status, kBadInput) << signature;
  }
}

TEST(BitonicChain, KeepsTheBestPairsOfARow) {
  std::vector<double> values(1000), indices(1000);
  // The formula gives only 101 different values, from -50 to 50, so the row is full of ties. All
  // are whole numbers that float16 holds exactly, so comparing for equality is sound.
  for (size_t i = 0; i < 1000; ++i) values[i] = double((i * 37) % 101) - 50, indices[i] = double(i);
  // Two equal maxima above everything else make the tie order visible: index 9 must precede index
  // 3.
  values[3] = 60, values[9] = 60;
  const OpRun run = sort_row(half_row(values, indices), 100);
  ASSERT_EQ(run.status, 0);
  // k 100 is rounded up to 128, so that many pairs are compared.
  const auto want = topk_model::best(values, 128, true);
  EXPECT_EQ(plane(run.output(), 0, 128), topk_model::values_of(want));
  EXPECT_EQ(plane(run.output(), 2, 128), topk_model::indices_of(want));
  const std::vector<double> kept = plane(run.output(), 2, 128);
  EXPECT_LT(std::find(kept.begin(), kept.end(), 9), std::find(kept.begin(), kept.end(), 3));

  // The best of two slices, merged, is the best of the whole row.
  std::vector<double> left(values.begin(), values.begin() + 500), right(values.begin() + 500, values.end());
  GraphWriter graph;
  const TensorSpec work{"fe", {6, 1, 1, 512}};
  // Indices start at the slice's offset in the whole row. Without it the right slice would report
  // 0 to 499, and the merged indices could not match those of the full sort.
  const auto slice = [&](const std::vector<double>& v, size_t from) {
    std::vector<double> at(v.size());
    std::iota(at.begin(), at.end(), double(from));
    const HalfRow row = half_row(v, at);
    return graph.op("topk_bitonic_mk@fe*2.fH.t", work,
                    {graph.constant(row.values), graph.constant(row.indices), graph.scalar(100.0f)});
  };
  const TensorId a = slice(left, 0), b = slice(right, 500);
  const TensorId merged = graph.op("bitonic_topk_2k_to_k@fe*3.t", work, {a, b, graph.scalar(100.0f)});
  const Inspection chained = inspect(graph);
  ASSERT_EQ(chained.status, 0);
  EXPECT_EQ(plane(chained[merged], 2, 128, 512), topk_model::indices_of(want));

  // The last step writes exactly k values and k indices.
  const OpRun cut = run_op("topk_bitonic_mk_slice_int32@fe.fi.fe.t", {{"fe", {1, 1, 1, 128}}, {"fi", {1, 1, 1, 128}}},
                           {chained[merged], HostTensor::scalar(100.0f)});
  ASSERT_EQ(cut.status, 0);
  EXPECT_EQ(first(cut.outputs[1], 100), first(words(topk_model::indices_of(want)), 100));
  EXPECT_EQ(first(cut.outputs[0], 100),
            first(HostTensor::from_values({"fe", {1, 1, 1, 128}}, topk_model::values_of(want)), 100));
  EXPECT_TRUE(std::all_of(cut.outputs[1].storage().begin() + 400, cut.outputs[1].storage().end(),
                          [](uint8_t byte) { return byte == kPoison; }));
  EXPECT_TRUE(std::all_of(cut.outputs[0].storage().begin() + 200, cut.outputs[0].storage().end(),
                          [](uint8_t byte) { return byte == kPoison; }));
}

TEST(BitonicChain, OddRunsSmallKAndRefusals) {
  // 768 is three blocks of 256, so one block has no partner when blocks are paired.
  std::vector<double> values(768), indices(768);
  for (size_t i = 0; i < 768; ++i) values[i] = double((i * 53) % 211), indices[i] = double(i);
  const OpRun odd = sort_row(half_row(values, indices), 256, 768);
  ASSERT_EQ(odd.status, 0);
  EXPECT_EQ(plane(odd.output(), 2, 256, 768), topk_model::indices_of(topk_model::best(values, 256, true)));

  // A k below 33 is served too, rounded up to a power of two.
  const OpRun small = sort_row(half_row(values, indices), 3, 768);
  EXPECT_EQ(plane(small.output(), 0, 4, 768), topk_model::values_of(topk_model::best(values, 4, true)));

  EXPECT_EQ(sort_row(half_row(values, indices), 100, 512).status, kShapeMismatch);  // row longer than the planes
  EXPECT_EQ(sort_row(half_row({1, 2}, {0, 1}), 100, 320).status, kShapeMismatch);   // not whole blocks of 256
  // 300 rounds up to 512, which exceeds the 256 elements of a plane.
  EXPECT_EQ(sort_row(half_row({1, 2}, {0, 1}), 300, 256).status, kShapeMismatch);   // kp beyond the work length
  EXPECT_EQ(sort_row(half_row({1, 2}, {0, 1}), 0, 256).status, kShapeMismatch);
}

TEST(BitonicChain, ReversesWholeVectorsOnly) {
  std::vector<double> ramp(256);
  std::iota(ramp.begin(), ramp.end(), 0);
  const HostTensor in = HostTensor::from_values({"fe", {1, 1, 1, 256}}, ramp);
  const OpRun run = run_op("copy_and_reverse_oddkval_test@fe*2.fi", {{"fe", {1, 1, 1, 256}}}, {in, k_of(200)});
  // Skipping 64 of the 256 reversed entries leaves 191 down to 0, so only the first 192 elements
  // are turned round. The last 8 of the 200 stay in their original order.
  std::vector<double> want(ramp.rbegin() + 64, ramp.rend());
  for (int i = 192; i < 200; ++i) want.push_back(i);
  EXPECT_EQ(first(run.output(), 200), want);
  EXPECT_EQ(run_op("copy_and_reverse_oddkval_test@fe*2.fi", {{"fe", {1, 1, 1, 256}}}, {in, k_of(300)}).status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
