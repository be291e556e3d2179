/*
 * Runs the token gather op on small tensors and checks every output code against a model of where
 * each listed token must land. A case gives the shapes, padding and token list; from it come the
 * input activations, the row of routing words and the expected codes, so a mismatch shows which
 * token went where. Places that the op must not write are checked too, through the code that the
 * output held before the run.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing::gather_cases {
namespace {

// Expected wherever the op writes nothing. As a decimal it is 42405, which no activation equals:
// token 42 would need channel 404, and the inputs here have at most 96 channels.
constexpr double kUntouched = 0xA5A5;

HostTensor int_words(Dims dims, const std::vector<int32_t>& values) {
  return HostTensor::from_values({"fi", std::move(dims)}, std::vector<double>(values.begin(), values.end()));
}

// Token t of the input holds 1000 t + d + 1 in channel d.
HostTensor activations(const TensorSpec& spec) {
  // The 1 added keeps every activation above 0, so a cleared place cannot pass for a gathered one.
  // The largest code here, token 63 at channel 47, is 63048 and still fits 16 bits.
  return HostTensor::from_formula(spec,
                                  [&](const Index& i) { return 1000.0 * (i[1] * spec.dims[2] + i[2]) + i[3] + 1; });
}

struct GatherCase {
  Dims out;
  Dims in;
  std::vector<int32_t> tokens;
  bool with_header = true;
  // With a header, the header gives the number of tokens and 1 here still gathers them all, but 0
  // gathers nothing. Without a header this is the number of tokens.
  int32_t count = 1;
  // Padding before the first element in each dimension: {0, 6, 0, 0} puts row 0 of the tensor at
  // row 6 of its block.
  Dims out_pad = {};
  Dims in_pad = {};
};

HostTensor row_of(const GatherCase& test) {
  std::vector<int32_t> row;
  // The header is negative, which sets it apart from a token word. It packs the expert plus one
  // above the count plus one: expert 4 with 37 tokens gives -(327680 + 38) = -327718.
  if (test.with_header) row.push_back(-((5 << 16) + static_cast<int32_t>(test.tokens.size()) + 1));
  // The upper half of a word alternates between 0 and 1. The expected codes ignore it, so an op
  // that took the whole word for the token would fail at every odd entry.
  for (size_t k = 0; k < test.tokens.size(); ++k) row.push_back(static_cast<int32_t>(k % 2) << 16 | test.tokens[k]);
  row.push_back(-1);
  return int_words({1, 1, 1, static_cast<uint32_t>(row.size())}, row);
}

OpRun gather(const GatherCase& test, uint32_t slices = 1, const char* type = "cH") {
  const TensorSpec in{type, test.in, {0, 1}, test.in_pad};
  // The type selects the form of the op: one that begins with a capital C takes the .tcm form, and
  // input and output share it.
  const std::string signature =
      std::string("MoeGatherTokens.v2.qu16") + (type[0] == 'C' ? ".tcm@CH*2.t*3" : "@cH*2.t*3");
  return run_op(signature, {{type, test.out, {0, 1}, test.out_pad}},
                {activations(in), row_of(test), HostTensor::scalar(int32_t{4}).as({"fi", {1, 1, 1, 1}}),
                 HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(test.count)})},
                {.slices = slices});
}

// Token k goes to tile k / 32 of the output, row (k mod 32) / 4, column k mod 4; the column beside the last token of
// a pair is cleared. An output one column wide takes one token to a row.
double expected_code(const GatherCase& test, size_t listed, const Index& at) {
  const size_t tiles_across = (test.out[2] + 3) / 4;
  const size_t tile = at[1] / 8 * tiles_across + at[2] / 4;
  const bool column = test.out[2] <= 1;
  // Inverts the placement. In an output 8 columns wide, row 1, column 5 lies in tile 1, so k = 32
  // + 1 * 4 + 1 = 37.
  const size_t k = column ? size_t(at[1]) : tile * 32 + at[1] % 8 * 4 + at[2] % 4;
  // Where the output has more channels than the input, the extra ones stay as they were.
  const size_t channels = std::min(test.out[3], test.in[3]);
  // The limit is rounded up to a whole pair: with 37 tokens, place 37 is cleared and place 38 is
  // untouched. In a single column no token has a neighbour, so nothing is rounded.
  if (size_t(at[3]) >= channels || k >= (column ? listed : (listed + 1) / 2 * 2)) return kUntouched;
  if (k >= listed) return 0;
  const size_t token = test.tokens[k];
  if (token >= size_t{test.in[1]} * test.in[2]) return 0;
  return 1000.0 * token + at[3] + 1;
}

void expect_gathered(const GatherCase& test, const HostTensor& out, size_t listed) {
  for_each_index(test.out, [&](const Index& at) {
    // A failed ASSERT leaves only this call of the lambda, so the remaining places are still
    // compared.
    ASSERT_EQ(out.code(at), expected_code(test, listed, at)) << at[1] << "," << at[2] << "," << at[3];
  });
}

std::vector<int32_t> tokens_from(int32_t first, size_t count, int32_t step) {
  std::vector<int32_t> tokens;
  // An odd step visits all 64 values before one repeats: 5, 12, 19 and so on, wrapping from 61 to
  // 4.
  for (size_t k = 0; k < count; ++k) tokens.push_back((first + step * static_cast<int32_t>(k)) % 64);
  return tokens;
}

TEST(GatherTest, FillsTilesInTheOrderOfTheRow) {
  const GatherCase test{{1, 8, 8, 32}, {1, 4, 16, 32}, tokens_from(5, 37, 7)};
  const OpRun run = gather(test);
  ASSERT_EQ(run.status, 0);
  expect_gathered(test, run.output(), 37);
}

// The input holds 2 x 8 = 16 tokens, so 16 is the first index outside it and 70 lies far outside.
// Both take up their places, and the tokens after them do not move up.
TEST(GatherTest, TokensBeyondTheInputGiveZeros) {
  GatherCase test{{1, 8, 4, 48}, {1, 2, 8, 48}, {3, 16, 9, 70, 15}};
  const OpRun run = gather(test, 1, "CH");
  ASSERT_EQ(run.status, 0);
  expect_gathered(test, run.output(), 5);
}

TEST(GatherTest, GathersNoMoreThanTheTilesHold) {
  const LogCapture log(11);
  // Two tiles hold 64 tokens, so the last 6 of the 70 have no place.
  const GatherCase test{{1, 8, 8, 32}, {1, 8, 8, 32}, tokens_from(1, 70, 3)};
  const OpRun run = gather(test);
  ASSERT_EQ(run.status, 0);
  expect_gathered(test, run.output(), 64);
  // The line reports the tokens that the row lists.
  EXPECT_TRUE(
      log.contains("MoeGatherTokens.v2(Sorvik)[slice 0/1]: expert_id=4 gathered 70/64 tokens tile_range=[0,2)"));
}

TEST(GatherTest, ARowWithoutHeaderTakesTheCount) {
  GatherCase test{{1, 8, 4, 32}, {1, 4, 4, 32}, {2, 7, 11, 4, 5}, false, 3};
  const OpRun run = gather(test);
  // The fourth listed token is not gathered, but its place beside the third is cleared.
  ASSERT_EQ(run.status, 0);
  expect_gathered(test, run.output(), 3);
}

TEST(GatherTest, ACountOfZeroTouchesNothing) {
  // The header still states 2 tokens; the count of 0 overrides it.
  GatherCase test{{1, 8, 4, 32}, {1, 4, 4, 32}, {2, 7}, true, 0};
  const OpRun run = gather(test);
  ASSERT_EQ(run.status, 0);
  expect_gathered(test, run.output(), 0);
}

TEST(GatherTest, SlicesShareTheDepthBlocks) {
  // 96 channels make three depth blocks, which two slices cannot share evenly and three can.
  // Tokens from 32 on lie beyond the input and give zeros.
  const GatherCase test{{1, 8, 8, 96}, {1, 4, 8, 96}, tokens_from(0, 45, 5)};
  const OpRun whole = gather(test);
  ASSERT_EQ(whole.status, 0);
  expect_gathered(test, whole.output(), 45);
  for (const uint32_t slices : {2u, 3u}) {
    EXPECT_EQ(gather(test, slices).output().codes(), whole.output().codes()) << slices;
  }
}

// Blocks are found through each tensor's padding, whichever way the columns and channels then line up.
TEST(GatherTest, GathersIntoEveryLayout) {
  const std::vector<int32_t> tokens = {3, 9, 12, 0, 15, 7, 2, 70, 5, 11, 6};
  struct Case {
    GatherCase test;
    size_t gathered;
  };
  // The second number is how many of the 11 tokens find a place. It is 8 for the output of 2 rows
  // by 4 columns; the others hold them all, and token 70 gives zeros in each.
  for (const Case& c : std::vector<Case>{
           {{{1, 8, 4, 48}, {1, 4, 4, 48}, tokens}, 11},
           {{{1, 8, 4, 48}, {1, 4, 4, 40}, tokens}, 11},
           {{{1, 16, 1, 32}, {1, 4, 4, 32}, tokens}, 11},
           {{{1, 8, 4, 32}, {1, 4, 4, 32}, tokens, true, 1, {0, 2, 1, 0}, {0, 1, 3, 0}}, 11},
           {{{1, 8, 4, 32}, {1, 4, 4, 32}, tokens, true, 1, {0, 0, 2, 0}, {0, 0, 1, 0}}, 11},
           {{{1, 2, 4, 32}, {1, 4, 4, 32}, tokens, true, 1, {0, 6, 0, 0}}, 8},
           {{{1, 8, 4, 32}, {1, 4, 4, 32}, tokens, true, 1, {0, 0, 0, 16}, {0, 0, 0, 16}}, 11},
       }) {
    const OpRun run = gather(c.test);
    ASSERT_EQ(run.status, 0) << c.test.out[1] << "x" << c.test.out[2] << "x" << c.test.out[3];
    expect_gathered(c.test, run.output(), c.gathered);
  }
}

// Where the output's blocks lie apart from the input's, a tile's pairs are packed together, depth block by block. The
// output starts as the codes of a tensor that it takes the place of, which differ from the input's padding.
TEST(GatherTest, PacksTilesWhereTheTensorsLieApart) {
  for (const GatherCase& test : {GatherCase{{1, 8, 8, 48}, {1, 4, 16, 48}, tokens_from(5, 37, 7)},
                                 GatherCase{{1, 8, 4, 64}, {1, 4, 4, 48}, {3, 9, 12, 0, 15, 7, 2, 70, 5, 11, 6}}}) {
    GraphWriter graph;
    const TensorSpec in{"cH", test.in, {0, 1}}, out_spec{"cH", test.out, {0, 1}};
    constexpr double kBefore = 0x1234;
    const TensorId start =
        graph.preset(HostTensor::from_codes(out_spec, std::vector(out_spec.element_count(), kBefore)));
    // The output takes over the storage of the preset tensor, so a place that the op leaves alone
    // must still hold the preset code.
    const TensorId out =
        graph.op_with_outputs("MoeGatherTokens.v2.qu16@cH*2.t*3", {OpOutput(out_spec, {.alias_of = start})},
                              {graph.input(in), graph.constant(row_of(test)), graph.scalar(int32_t{4}),
                               graph.constant(int_words({1, 1, 1, 1}, {test.count}))})[0];
    graph.output(out);
    const Inspection run = inspect(graph, {activations(in)});
    ASSERT_EQ(run.status, 0);
    for_each_index(test.out, [&](const Index& at) {
      const double code = expected_code(test, test.tokens.size(), at);
      // The model marks unwritten places with its own code, which is exchanged here for the one
      // this output started with.
      ASSERT_EQ(run.outputs[0].code(at), code == kUntouched ? kBefore : code) << at[1] << "," << at[2] << "," << at[3];
    });
  }
}

// 32 channels fill one depth block and 48 need two, so the blocks cannot be paired. Differing
// channel counts alone are no reason to refuse: 48 and 40 both take two blocks and are gathered
// above.
TEST(GatherTest, RefusesInputsOfOtherDepthBlocks) {
  EXPECT_EQ(gather({{1, 8, 4, 32}, {1, 4, 4, 48}, {1, 2}}).status, kShapeMismatch);
  // Or whose channels start at another place in their block.
  EXPECT_EQ(gather({{1, 8, 4, 16}, {1, 4, 4, 16}, {1, 2}, true, 1, {}, {0, 0, 0, 16}}).status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing::gather_cases
