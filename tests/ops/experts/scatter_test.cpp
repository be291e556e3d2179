#include <gmock/gmock.h>

#include <cmath>
#include <numeric>

#include "testing/harness/inspector.h"
#include "testing/layers/expert.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing::scatter_cases {
namespace {

constexpr double kUntouched = 0xA5A5;
constexpr int32_t kFailedStatus = -1;
constexpr int32_t kUnsupportedStatus = 7;
constexpr Quantization kResultQuant{20000, 0.01f};
constexpr Quantization kExpertQuant{30000, 0.02f};
constexpr Quantization kWeightQuant{100, 1.0f / 256};

HostTensor list_of(const std::vector<double>& values, const char* type = "fi") {
  return HostTensor::from_values({type, {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

int32_t header(int32_t expert, int32_t count) { return -(((expert + 1) << 16) + count + 1); }

struct Routing {
  std::vector<int32_t> tokens;
  std::vector<int32_t> choices;  // the top-k position of each entry; 0 by default
  bool with_header = true;
  int32_t expert = 0;

  HostTensor row(uint32_t length = 0) const {
    std::vector<double> words;
    if (with_header) words.push_back(header(expert, int32_t(tokens.size())));
    for (size_t i = 0; i < tokens.size(); ++i) words.push_back((choices.empty() ? 0 : choices[i]) << 16 | tokens[i]);
    if (length != 0) words.resize(length, -1);
    return list_of(words);
  }
};

// Expert outputs that differ from one position and channel to the next, in [-22, 22].
HostTensor expert_output(const TensorSpec& spec, uint32_t seed) {
  return HostTensor::from_formula(
      spec, [=](const Index& i) { return ((i[1] * 7 + i[2] * 3 + i[3] * 5 + int(seed)) % 23 - 11) * 2.0; });
}

struct Scatter {
  TensorSpec result{"cH", {1, 2, 8, 32}, kResultQuant};
  TensorSpec gathered{"cH", {1, 8, 8, 32}, kExpertQuant};
  uint32_t top_k = 2;
  std::vector<double> weight_codes;  // tokens x top_k; by default a different weight for each
  Quantization weight_quant = kWeightQuant;
  const char* weight_type = "fH";

  uint32_t tokens() const { return result.dims[1] * result.dims[2]; }
  HostTensor weights() const {
    std::vector<double> codes = weight_codes;
    if (codes.empty()) {
      for (uint32_t i = 0; i < tokens() * top_k; ++i) codes.push_back(100 + 40 + 17 * (i % 9));
    }
    return HostTensor::from_codes({weight_type, {1, 1, tokens(), top_k}, weight_quant}, codes);
  }
  double weight(size_t token, size_t k) const {
    return weights().value({0, 0, static_cast<int>(token), static_cast<int>(k)});
  }
  TensorSpec arena(uint32_t experts) const { return {"fi", {1, 1, 1, tokens() / 4 * experts * 32}}; }

  OpRun one(const Routing& routing, double count = 0, const char* variant = "", uint32_t slices = 1,
            std::optional<HostTensor> down = {}) const {
    const std::string type = result.type;
    return run_op(std::string("MoeScatterAll.qu16") + variant + "@" + type + ".fi." + type + ".t*5", {result, arena(1)},
                  {HostTensor::random(result, 9), weights(), token_layout(tokens()),
                   down ? *down : expert_output(gathered, 0), routing.row(), list_of({count}, "ff")},
                  {.slices = slices});
  }

  OpRun two(const Routing& first, const Routing& second, const char* variant = "", uint32_t slices = 1) const {
    return run_op(std::string("MoeScatterAllTop.qu16") + variant + "@" + result.type + ".fi.t*8", {result, arena(2)},
                  {weights(), token_layout(tokens()), expert_output(gathered, 0), first.row(), list_of({0}),
                   expert_output(gathered, 5), second.row(), list_of({0})},
                  {.slices = slices});
  }

  // The result's code at token t, channel d, by a sum in double precision of each expert's rounded contributions.
  double expected(const std::vector<std::pair<Routing, uint32_t>>& experts, size_t t, int d) const {
    double code = result.quant.offset;
    for (const auto& [routing, seed] : experts) {
      const HostTensor down = expert_output(gathered, seed);
      for (size_t i = 0; i < routing.tokens.size(); ++i) {
        if (size_t(routing.tokens[i]) != t) continue;
        const int h = int(i % 32 / 4 + i / 32 / 2 * 8), w = int(i / 32 % 2 * 4 + i % 4);
        const double x = (down.code({0, h, w, d}) - kExpertQuant.offset) * kExpertQuant.step;
        const size_t k = routing.choices.empty() ? 0 : routing.choices[i];
        code = std::clamp(code + std::round(x * weight(t, k) / result.quant.step), 0.0, 65535.0);
      }
    }
    return code;
  }

  double largest_error(const HostTensor& out, const std::vector<std::pair<Routing, uint32_t>>& experts) const {
    double worst = 0;
    for_each_index(result.dims, [&](const Index& at) {
      const size_t t = at[1] * result.dims[2] + at[2];
      worst = std::max(worst, std::abs(out.code(at) - expected(experts, t, at[3])));
    });
    return worst;
  }
};

bool all_codes(const HostTensor& out, double code) {
  const std::vector<double> codes = out.codes();
  return std::all_of(codes.begin(), codes.end(), [=](double c) { return c == code; });
}

TEST(ExpertScatterTest, AddsWeightedOutputsAtTheirTokens) {
  const Scatter scatter;
  const Routing routing{{0, 3, 4, 9, 15, 2}, {0, 1, 0, 1, 1, 0}};
  std::vector<std::vector<double>> results;
  for (const char* variant : {"", ".refmul"}) {
    const OpRun run = scatter.one(routing, 0, variant);
    ASSERT_EQ(run.status, 0) << variant;
    EXPECT_LE(scatter.largest_error(run.output(), {{routing, 0}}), 1.0) << variant;
    results.push_back(run.output().codes());
  }
  for (size_t i = 0; i < results[0].size(); ++i) ASSERT_NEAR(results[0][i], results[1][i], 1.0) << i;
  const Scatter in_vtcm{.result = {"CH", {1, 2, 8, 32}, kResultQuant}};
  const OpRun run = in_vtcm.one(routing, 0, ".tcm.refmul");
  EXPECT_LE(in_vtcm.largest_error(run.output(), {{routing, 0}}), 1.0);
}

TEST(ExpertScatterTest, AddsEveryContributionOfTwoExperts) {
  // Token 5 is routed twice to expert 0 and once to expert 1, and tokens 0 and 1 go to both.
  const Scatter scatter;
  const Routing first{{0, 1, 5, 5, 6}, {0, 0, 0, 1, 0}}, second{{0, 1, 5, 12}, {1, 1, 1, 0}, true, 1};
  for (const char* variant : {"", ".tcm.refmul"}) {
    const Scatter typed{.result = {variant[0] ? "CH" : "cH", {1, 2, 8, 32}, kResultQuant}};
    const OpRun run = typed.two(first, second, variant);
    ASSERT_EQ(run.status, 0);
    EXPECT_LE(typed.largest_error(run.output(), {{first, 0}, {second, 5}}), 1.0) << variant;
  }
}

TEST(ExpertScatterTest, ClampsAfterEveryContribution) {
  // Expert 0 adds a large amount to token 2 and expert 1 then takes some away: from 65535, not from the sum.
  Scatter scatter{.result = {"cH", {1, 1, 4, 32}, {60000, 0.001f}}};
  scatter.weight_codes = {356, 100 - 3 * 256, 100, 100, 356, 100, 100, 100};  // weights 1 and -3 at token 0
  const Routing first{{0}}, second{{0}, {1}, true, 1};
  const OpRun run = scatter.two(first, second);
  ASSERT_EQ(run.status, 0);
  EXPECT_LE(scatter.largest_error(run.output(), {{first, 0}, {second, 5}}), 1.0);
}

TEST(ExpertScatterTest, CountsEntriesByTheirRow) {
  const Scatter scatter;
  // A header that states 5 entries in a row of 4 words leaves 3.
  const Routing stated{{1, 2, 3, 4, 5}};
  const OpRun cut =
      run_op("MoeScatterAll.qu16@cH.fi.cH.t*5", {scatter.result, scatter.arena(1)},
             {HostTensor::random(scatter.result, 9), scatter.weights(), token_layout(16),
              expert_output(scatter.gathered, 0), stated.row(4).as({"fi", {1, 1, 1, 4}}), list_of({0}, "ff")});
  ASSERT_EQ(cut.status, 0);
  EXPECT_LE(scatter.largest_error(cut.output(), {{Routing{{1, 2, 3}}, 0}}), 1.0);
  // A row without header takes the count, cut towards zero.
  const Routing headless{{7, 8, 9, 10}, {}, false};
  const OpRun counted = scatter.one(headless, 2.9);
  ASSERT_EQ(counted.status, 0);
  EXPECT_LE(scatter.largest_error(counted.output(), {{Routing{{7, 8}}, 0}}), 1.0);
  // A count of 0 or less is no entry, not the whole row.
  for (const double none : {0.0, -1.0}) {
    const OpRun nothing = scatter.one(headless, none);
    ASSERT_EQ(nothing.status, 0);
    EXPECT_TRUE(all_codes(nothing.output(), kResultQuant.offset)) << none;
  }
}

// A token that the weights do not cover, or whose layout word lies outside the result's block rows, adds nothing;
// the entries after it keep their gathered positions.
TEST(ExpertScatterTest, SkipsEntriesWithoutAPlace) {
  const Scatter scatter;
  HostTensor layout = token_layout(16);
  layout.set_value({0, 0, 0, 6}, 4);
  layout.set_value({0, 0, 0, 9}, -1);
  const std::vector<double> codes = scatter.weights().codes();
  const HostTensor first_eight =
      HostTensor::from_codes({"fH", {1, 1, 8, 2}, kWeightQuant}, {codes.begin(), codes.begin() + 16});
  const Routing routing{{1, 6, 9, 10, 3}};
  const OpRun run = run_op("MoeScatterAll.qu16@cH.fi.cH.t*5", {scatter.result, scatter.arena(1)},
                           {HostTensor::random(scatter.result, 9), first_eight, layout,
                            expert_output(scatter.gathered, 0), routing.row(), list_of({0}, "ff")});
  ASSERT_EQ(run.status, 0);
  EXPECT_LE(scatter.largest_error(run.output(), {{Routing{{1, -1, -1, -1, 3}}, 0}}), 1.0);
}

TEST(ExpertScatterTest, WeightsAtTheZeroCodeAddNothingAndUnitWeightsAddAll) {
  Scatter scatter{.top_k = 1};
  scatter.weight_codes = std::vector<double>(16, 100);
  const OpRun zero = scatter.one({{1, 2, 3}});
  ASSERT_EQ(zero.status, 0);
  EXPECT_TRUE(all_codes(zero.output(), kResultQuant.offset));

  Scatter unit{.top_k = 1, .weight_quant = {0, 1.0f}, .weight_type = "fB"};
  unit.weight_codes = std::vector<double>(16, 0);
  unit.weight_codes[2] = 1;
  const Routing routing{{1, 2, 3}};
  const OpRun run = unit.one(routing);
  ASSERT_EQ(run.status, 0);
  const HostTensor down = expert_output(unit.gathered, 0);
  for (int i = 0; i < 3; ++i) {
    const double x = (down.code({0, 0, i, 0}) - kExpertQuant.offset) * kExpertQuant.step;
    EXPECT_NEAR(run.output().code({0, 0, i + 1, 0}), kResultQuant.offset + x / kResultQuant.step, 1.0) << i;
  }
  EXPECT_EQ(unit.one(routing, 0, ".refmul").status, kUnsupportedStatus);
  // Codes of 0 and 1 are unit weights only at the scale 1 and the zero 0; otherwise they are weights as they stand.
  for (const Quantization quant : {Quantization{0, 0.5f}, Quantization{1, 1.0f}}) {
    Scatter coded{.top_k = 1, .weight_quant = quant, .weight_type = "fB"};
    coded.weight_codes = std::vector<double>(16, 1);
    coded.weight_codes[2] = 0;
    const OpRun weighted = coded.one(routing);
    ASSERT_EQ(weighted.status, 0);
    EXPECT_LE(coded.largest_error(weighted.output(), {{routing, 0}}), 1.0) << quant.offset;
  }
}

// Worked through by hand from the steps of each form, at channel 0 of four tokens (every other channel holds the
// expert's offset and adds nothing).
// - Floats: a weight of 0.5 is the multiplier 2^30 and halves round up, so differences of 3 and -3 add 2 and -1; a
//   weight of 1.5 is 0.75 after a shift of one, so they add 5 and -4.
// - Integers at a combined scale of 1/2 (M = 2^30) and the expert's offset 32767: B = -32767 and C = 16383, and
//   (((X - 32767) * code + B) / 2 rounded down + C + 4) >> 3 for differences of 8, 26, -8 at code 1 and 13 at code 2
//   is 0, 2, -1 and 2.
// - Integers at a combined scale of 1/2 with the offset 32768: B = 32768 and C = -16384, so differences of 30000 and
//   80 add (15000 + 4) >> 3 = 1875 and (40 + 4) >> 3 = 5. A combined scale of 2, or of 1, has no multiplier below
//   one and is refused.
TEST(ExpertScatterTest, BothArithmeticsRoundAsStated) {
  struct Case {
    const char* variant;
    Quantization result, expert;
    std::vector<double> codes, weights, added;
    bool refused = false;  // a combined scale that the integer product's multiplier cannot hold
  };
  for (const Case& c : std::vector<Case>{
           {"", {20000, 0.01f}, {30000, 0.01f}, {30003, 29997, 30003, 29997}, {1, 1, 3, 3}, {2, -1, 5, -4}},
           {".refmul", {20000, 0.08f}, {32767, 0.01f}, {32775, 32793, 32759, 32780}, {1, 1, 1, 2}, {0, 2, -1, 2}},
           {".refmul", {20000, 0.32f}, {32768, 0.04f}, {62768, 32848, 32768, 32768}, {1, 1, 1, 1}, {1875, 5, 0, 0}},
           {".refmul", {20000, 0.08f}, {32768, 0.04f}, {62768, 32848, 32768, 32768}, {1, 1, 1, 1}, {}, true},
           {".refmul", {20000, 0.04f}, {32768, 0.01f}, {62768, 32848, 32768, 32768}, {1, 1, 1, 1}, {}, true},
       }) {
    Scatter scatter{.result = {"cH", {1, 1, 4, 32}, c.result},
                    .gathered = {"cH", {1, 8, 8, 32}, c.expert},
                    .top_k = 1,
                    .weight_quant = {0, 0.5f}};
    scatter.weight_codes = c.weights;
    std::vector<double> codes(8 * 8 * 32, c.expert.offset);
    for (size_t t = 0; t < 4; ++t) codes[t * 32] = c.codes[t];
    const OpRun run = scatter.one({{0, 1, 2, 3}}, 0, c.variant, 1, HostTensor::from_codes(scatter.gathered, codes));
    if (c.refused) {
      EXPECT_EQ(run.status, kUnsupportedStatus);
      continue;
    }
    ASSERT_EQ(run.status, 0) << c.variant;
    for (int t = 0; t < 4; ++t) {
      EXPECT_EQ(run.output().code({0, 0, t, 0}), c.result.offset + c.added[t]) << c.variant << " token " << t;
    }
  }
}

// The records stay in the arena in the order of their application, by block row and then column, as 32-byte
// records; the arena's other words are left as they were.
TEST(ExpertScatterTest, LeavesItsRecordsSortedInTheArena) {
  const Scatter scatter;
  const OpRun run = scatter.one({{9, 2, 5, 3}});
  ASSERT_EQ(run.status, 0);
  const std::vector<int32_t> words = run.outputs[1].storage_as<int32_t>();
  // Entry i lies in column i of the first row of the gathered tile: its pair's 128 bytes at 128 * (i / 2), in lane
  // i mod 2. The four are entries 1, 3, 2 and 0 in sorted order.
  struct Record {
    int32_t first_token, offset, column, swaps, lane;
  };
  const Record expected[] = {{0, 0, 2, 1, 1}, {0, 128, 3, 0, 1}, {4, 128, 1, 1, 0}, {8, 0, 1, 1, 0}};
  for (size_t r = 0; r < 4; ++r) {
    const int32_t* record = words.data() + 8 * r;
    EXPECT_EQ(record[0], expected[r].first_token) << r;
    EXPECT_EQ(record[1], 0) << r;
    EXPECT_EQ(record[2], expected[r].offset) << r;
    EXPECT_EQ(record[5], 0) << r;
    EXPECT_EQ(record[6] >> 16 & 0xFF, expected[r].column) << r;
    EXPECT_EQ(record[6] >> 24 & 0xFF, expected[r].swaps) << r;
    EXPECT_EQ(record[7] & 0xFF, expected[r].lane) << r;
  }
  EXPECT_EQ(uint32_t(words[32]), 0xA5A5A5A5u);
}

TEST(ExpertScatterTest, TakesExpertOffsetsOutsideTheCodesWithoutOverflow) {
  // Nothing refuses an expert output whose offset lies beyond the 16-bit codes; its terms must wrap, not overflow.
  for (const int32_t offset : {1 << 30, -(1 << 30)}) {
    const Scatter scatter{.gathered = {"cH", {1, 8, 8, 32}, {offset, 0.02f}}};
    EXPECT_EQ(scatter.one({{1, 2, 3}}, 0, ".refmul").status, 0) << offset;
  }
}

TEST(ExpertScatterTest, FillsOrKeepsTheResultWithoutContributions) {
  const Scatter scatter;
  const LogCapture log(11);
  const OpRun empty = scatter.one({{}});
  ASSERT_EQ(empty.status, 0);
  EXPECT_TRUE(all_codes(empty.output(), kResultQuant.offset));
  EXPECT_TRUE(log.contains("MoeScatterAll(Sorvik)[slice 0/1]: skip empty batch (all 1 experts gather_count=0)"));

  Scatter no_choices{.top_k = 0};
  EXPECT_TRUE(all_codes(no_choices.one({{1, 2}}).output(), kUntouched));
  const OpRun top = no_choices.two({{1, 2}}, {{3}});
  ASSERT_EQ(top.status, 0);
  EXPECT_TRUE(all_codes(top.output(), kResultQuant.offset));

  // The result is the output's first batch: an output without one has nothing to be written.
  const Scatter no_batch{.result = {"cH", {0, 2, 8, 32}, kResultQuant}};
  EXPECT_EQ(no_batch.one({{1, 2}}).status, 0);
  EXPECT_EQ(no_batch.two({{1, 2}}, {{3}}).status, 0);
}

TEST(ExpertScatterTest, EachFormNamesItselfInItsLines) {
  const LogCapture log(11);
  for (const std::string variant : {"", ".tcm", ".refmul", ".tcm.refmul"}) {
    const Scatter scatter{.result = {variant.starts_with(".tcm") ? "CH" : "cH", {1, 2, 8, 32}, kResultQuant}};
    ASSERT_EQ(scatter.one({{}}, 0, variant.c_str()).status, 0) << variant;
    ASSERT_EQ(scatter.two({{}}, {{}}, variant.c_str()).status, 0) << variant;
    for (const std::string op : {"MoeScatterAll", "MoeScatterAllTop"}) {
      EXPECT_TRUE(log.contains(op + variant + "(Sorvik)[slice 0/1]: skip empty batch")) << op << variant;
    }
  }
}

TEST(ExpertScatterTest, InPlaceKeepsWhatTheResultHeld) {
  const Scatter scatter;
  GraphWriter graph;
  const TensorId base = graph.input(scatter.result);
  const TensorId weights = graph.constant(scatter.weights()), layout = graph.constant(token_layout(16));
  const TensorId down = graph.constant(expert_output(scatter.gathered, 0));
  const auto scatter_row = [&](TensorId onto, const Routing& routing) {
    return graph.op_with_outputs("MoeScatterAll.qu16@cH.fi.cH.t*5",
                                 {OpOutput(scatter.result, {.alias_of = onto}), OpOutput(scatter.arena(1))},
                                 {onto, weights, layout, down, graph.constant(routing.row()), graph.scalar(0.0f)})[0];
  };
  const Routing routing{{2, 6}};
  const TensorId kept = scatter_row(base, {{}});
  const TensorId added = scatter_row(kept, routing);
  graph.output(added);
  const HostTensor start = HostTensor::random(scatter.result, 4);
  const Inspection run = inspect(graph, {start});
  ASSERT_EQ(run.status, 0);
  for_each_index(scatter.result.dims, [&](const Index& at) {
    const size_t t = at[1] * 8 + at[2];
    const double added_code = scatter.expected({{routing, 0}}, t, at[3]) - kResultQuant.offset;
    ASSERT_NEAR(run.outputs[0].code(at), std::clamp(start.code(at) + added_code, 0.0, 65535.0), 1.0);
  });
}

TEST(ExpertScatterTest, FillsThePaddingChannelsOfTheLastDepthBlock) {
  const Scatter scatter{.result = {"cH", {1, 1, 4, 40}, kResultQuant}, .gathered = {"cH", {1, 8, 4, 40}, kExpertQuant}};
  const OpRun run = scatter.one({{}});
  ASSERT_EQ(run.status, 0);
  const std::vector<uint16_t> halfwords = run.output().storage_as<uint16_t>();
  EXPECT_TRUE(std::all_of(halfwords.begin() + 1024, halfwords.begin() + 1024 + 128,
                          [](uint16_t code) { return code == kResultQuant.offset; }));
}

TEST(ExpertScatterTest, SlicesGiveTheSameResult) {
  const Scatter scatter{.result = {"cH", {1, 5, 4, 32}, kResultQuant}};
  const Routing routing{{0, 19, 4, 5, 13, 8, 2, 17}, {0, 1, 1, 0, 0, 1, 0, 1}};
  const OpRun whole = scatter.one(routing);
  ASSERT_EQ(whole.status, 0);
  EXPECT_LE(scatter.largest_error(whole.output(), {{routing, 0}}), 1.0);
  for (const uint32_t slices : {2u, 3u, 11u})
    EXPECT_EQ(scatter.one(routing, 0, "", slices).output().codes(), whole.output().codes());
}

// The compile step works out once what follows from the operands' shapes. What the rows, the token layout and the
// weights hold is data, checked at every execution of the same graph: a bad execution fails, and the next one runs.
TEST(ExpertScatterTest, ChecksTheDataAtEveryExecution) {
  const Scatter scatter;
  const auto row_of = [](std::vector<int32_t> tokens) { return Routing{std::move(tokens)}.row(80); };
  // Entry 64 lies beyond the 64 positions of the gathered tokens; those before it name no token of the result.
  std::vector<int32_t> too_many(64, 20);
  too_many.push_back(3);
  HostTensor misplaced = token_layout(16);
  misplaced.set_value({0, 0, 0, 2}, 3);

  GraphWriter graph;
  const TensorId row = graph.input(row_of({}).spec()), layout = graph.input(misplaced.spec());
  graph.output(graph.op_with_outputs(
      "MoeScatterAll.qu16@cH.fi.cH.t*5", {OpOutput(scatter.result), OpOutput(scatter.arena(1))},
      {graph.constant(HostTensor::random(scatter.result, 9)), graph.constant(scatter.weights()), layout,
       graph.constant(expert_output(scatter.gathered, 0)), row, graph.constant(list_of({0}, "ff"))})[0]);
  const Inspector inspector(graph);
  const LogCapture log;
  const Routing routing{{0, 5, 2, 11}};
  const Inspection first = inspector.execute({routing.row(80), token_layout(16)});
  ASSERT_EQ(first.status, 0);
  EXPECT_LE(scatter.largest_error(first.outputs[0], {{routing, 0}}), 1.0);

  EXPECT_EQ(inspector.execute({row_of(too_many), token_layout(16)}).status, kFailedStatus);
  EXPECT_TRUE(log.contains("MoeScatterAll(Sorvik): expert 0 entry 64 lies beyond the 64 rows of down_out"));
  EXPECT_EQ(inspector.execute({routing.row(80), misplaced}).status, kFailedStatus);
  EXPECT_TRUE(log.contains("MoeScatterAll(Sorvik): token_layout places token 2 in block row 3"));

  const Inspection again = inspector.execute({routing.row(80), token_layout(16)});
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(again.outputs[0].codes(), first.outputs[0].codes());

  // Weights of 0 and 1 alone make unit weights, which the integer product refuses.
  Scatter unit{
      .gathered = {"cH", {1, 8, 8, 32}, {30000, 0.001f}}, .top_k = 1, .weight_quant = {0, 1.0f}, .weight_type = "fB"};
  unit.weight_codes = std::vector<double>(16, 1);
  GraphWriter refmul;
  const TensorId weights = refmul.input(unit.weights().spec());
  refmul.output(
      refmul.op_with_outputs("MoeScatterAll.qu16.refmul@cH.fi.cH.t*5", {OpOutput(unit.result), OpOutput(unit.arena(1))},
                             {refmul.constant(HostTensor::random(unit.result, 9)), weights,
                              refmul.constant(token_layout(16)), refmul.constant(expert_output(unit.gathered, 0)),
                              refmul.constant(routing.row()), refmul.constant(list_of({0}, "ff"))})[0]);
  const Inspector with_weights(refmul);
  Scatter doubled = unit;
  doubled.weight_codes = std::vector<double>(16, 2);
  EXPECT_EQ(with_weights.execute({doubled.weights()}).status, 0);
  EXPECT_EQ(with_weights.execute({unit.weights()}).status, kUnsupportedStatus);
  EXPECT_TRUE(log.contains("unit topk_weights is unsupported by the refmul variant"));
  EXPECT_EQ(with_weights.execute({doubled.weights()}).status, 0);
}

TEST(ExpertScatterTest, RefusesWhatItCannotPlace) {
  const LogCapture log;
  const Scatter narrow{.result = {"cH", {1, 2, 6, 32}, kResultQuant}};
  EXPECT_EQ(narrow.one({{1}}).status, kFailedStatus);
  EXPECT_TRUE(log.contains("MoeScatterAll(Sorvik): w_res 6 is not a multiple of TW=4"));
  const Scatter inside{.result = {"cH", {1, 2, 8, 32}, kResultQuant, {0, 1, 0, 0}}};
  EXPECT_EQ(inside.one({{1}}).status, kUnsupportedStatus);
  EXPECT_TRUE(log.contains("MoeScatterAll(Sorvik): the result starts inside a block"));

  const Scatter scatter;
  const HostTensor flat = HostTensor::random({"fH", {1, 8, 8, 32}, kExpertQuant}, 3);
  EXPECT_EQ(scatter.one({{1}}, 0, "", 1, flat).status, kFailedStatus);
  EXPECT_TRUE(log.contains("expert 0 unsupported down_out tensor type: fH"));
  // Nine entries, of which the ninth lies beyond the eight rows of a gathered column.
  const HostTensor column = expert_output({"cH", {1, 8, 1, 32}, kExpertQuant}, 0);
  EXPECT_EQ(scatter.one({{0, 1, 2, 3, 4, 5, 6, 7, 8}}, 0, "", 1, column).status, kFailedStatus);
  EXPECT_EQ(scatter.one({{1}}, 0, "", 1, expert_output({"cH", {1, 8, 8, 64}, kExpertQuant}, 0)).status, kFailedStatus);
  // Sixteen bytes are not the sixteen words of a layout.
  const OpRun bytes = run_op("MoeScatterAll.qu16@cH.fi.cH.t*5", {scatter.result, scatter.arena(1)},
                             {HostTensor::random(scatter.result, 9), scatter.weights(),
                              HostTensor::from_codes({"fB", {1, 1, 1, 16}}, std::vector<double>(16, 0)),
                              expert_output(scatter.gathered, 0), Routing{{1}}.row(), list_of({0}, "ff")});
  EXPECT_EQ(bytes.status, kFailedStatus);
  EXPECT_TRUE(log.contains("token_layout holds 4 entries but the result has 16 tokens"));
  // Its dimension 3 counts, whatever the storage holds.
  std::vector<double> rows;
  for (int t = 0; t < 16; ++t) rows.push_back(t / 4);
  const OpRun two_rows = run_op(
      "MoeScatterAll.qu16@cH.fi.cH.t*5", {scatter.result, scatter.arena(1)},
      {HostTensor::random(scatter.result, 9), scatter.weights(), HostTensor::from_values({"fi", {1, 1, 2, 8}}, rows),
       expert_output(scatter.gathered, 0), Routing{{1}}.row(), list_of({0}, "ff")});
  EXPECT_EQ(two_rows.status, kFailedStatus);
  EXPECT_TRUE(log.contains("token_layout holds 8 entries but the result has 16 tokens"));

  // Weights are 8-bit or 16-bit codes.
  const Scatter words{.weight_quant = {}, .weight_type = "fi"};
  EXPECT_EQ(words.one({{1}}).status, kUnsupportedStatus);
  EXPECT_TRUE(log.contains("MoeScatterAll(Sorvik): unsupported topk_weights dtype 5 (expected QUInt16 or QUInt8)"));

  // Outside the 16-bit codes, the result's offset cannot be its zero.
  const Scatter far_offset{.result = {"cH", {1, 2, 8, 32}, {70000, 0.01f}}};
  EXPECT_EQ(far_offset.one({{1}}).status, kFailedStatus);
  EXPECT_TRUE(log.contains("MoeScatterAll(Sorvik): output offset 70000 is outside QUInt16 range"));

  // The arena holds four records for each block row and expert, by its dimension 3; a slice that collects more than
  // its part holds is refused.
  const OpRun one_part =
      run_op("MoeScatterAllTop.qu16@cH.fi.t*8", {scatter.result, scatter.arena(1)},
             {scatter.weights(), token_layout(16), expert_output(scatter.gathered, 0), Routing{{1}}.row(), list_of({0}),
              expert_output(scatter.gathered, 5), Routing{{2}}.row(), list_of({0})});
  EXPECT_EQ(one_part.status, kFailedStatus);
  EXPECT_TRUE(log.contains("MoeScatterAllTop(Sorvik): contribution arena holds 128 Int32 entries, need 256"));
  const OpRun short_arena = run_op("MoeScatterAll.qu16@cH.fi.cH.t*5", {scatter.result, {"fi", {1, 1, 2, 64}}},
                                   {HostTensor::random(scatter.result, 9), scatter.weights(), token_layout(16),
                                    expert_output(scatter.gathered, 0), Routing{{1}}.row(), list_of({0}, "ff")});
  EXPECT_EQ(short_arena.status, kFailedStatus);
  EXPECT_TRUE(log.contains("MoeScatterAll(Sorvik): contribution arena holds 64 Int32 entries, need 128"));
  std::vector<int32_t> seventeen(16);
  std::iota(seventeen.begin(), seventeen.end(), 0);
  seventeen.push_back(0);
  EXPECT_EQ(scatter.one({seventeen}).status, kFailedStatus);
  EXPECT_TRUE(log.contains("MoeScatterAll(Sorvik): contribution arena overflow at 16 entries for 4 blocks"));
}

}  // namespace
}  // namespace vrek::testing::scatter_cases
