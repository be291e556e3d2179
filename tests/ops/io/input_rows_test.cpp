/*
 * Checks ops that look up table rows by a flat list of indices from a graph input, some of them
 * placing a second input in front of the rows. One struct describes a valid lookup and derives
 * operands, outputs and sources from the variant's signature, so the same tests serve plain,
 * float, worker, concatenating and one-hot forms. A test adjusts fields, runs the lookup, and
 * compares the output with rows read from the same seeded table. Failing runs are also judged by
 * how many row-wide transfers took place before the refusal. The last tests build their graphs by
 * hand to control where indices and table are stored.
 */
#include <cstring>

#include <gmock/gmock.h>

#include "input_fixture.h"
#include "platform/dma.h"
#include "testing/log_capture.h"
#include "testing/registered_variants.h"

namespace vrek::testing::input_rows {
namespace {

using ::testing::Each;

// Status when the selected graph input does not exist. The one-hot form returns it too, although
// it reports a bad index with kFailed.
constexpr int32_t kNoSelection = 98;
constexpr uint32_t kNoSuchInput = 8;

// The codes of some rows of a table, one after the other.
std::vector<double> table_rows(const HostTensor& table, const std::vector<int>& rows) {
  std::vector<double> codes;
  for (const int row : rows) {
    for (uint32_t d = 0; d < table.dims()[3]; ++d) codes.push_back(table.code({0, 0, row, int(d)}));
  }
  return codes;
}

// Sets only the staging option; tests of the bypass pass their own list.
std::vector<optionpair> dma_only(bool on) { return {{"io_dma_only", on ? "1" : "0"}}; }

// A lookup of `count` indices of graph input 0 in a table of rows of four values; the concatenating forms put floats of
// graph input 1 in front.
struct Lookup {
  static constexpr uint32_t kDepth = 4;

  Variant variant;
  std::vector<double> indices = {2, 0, 5, 1, 3, 0};
  uint32_t count = 6;
  uint32_t start = 0;  // of the worker
  // Kept apart from `count` so that a test can make the output smaller than the lookup needs.
  uint32_t output_rows = 6;
  uint32_t scratch_size = 6;
  uint32_t table_size = 6;
  uint32_t front_size = 6;
  // The values in front number 3 * 1 * 2 = 6, which has to agree with front_size and
  // front_values().
  Dims front_sizes = {2, 3, 1, 2};  // six values: the batch does not count
  uint32_t index_input = 0;

  bool concatenates() const { return variant.signature.find("Concat") != std::string::npos; }
  bool on_worker() const { return variant.signature.find("Worker") != std::string::npos; }
  bool has_scratch() const { return variant.types[1][0] == 'F'; }
  bool float_indices() const {
    return variant.signature.find(".fp32@") != std::string::npos ||
           variant.signature.find("Float@") != std::string::npos;
  }
  HostTensor table() const {
    // The table's type follows the outputs in the signature, so a scratch output moves it from
    // place 1 to place 2.
    return HostTensor::random({variant.types[has_scratch() ? 2 : 1], {1, 1, table_size, kDepth}}, 5);
  }
  HostTensor front() const { return HostTensor::random({"ff", {1, 1, 1, front_size}}, 6); }
  HostTensor index_list() const {
    return HostTensor::from_codes({float_indices() ? "ff" : "fi", {1, 1, 1, uint32_t(indices.size())}}, indices);
  }
  // Width of one row's transfer, which the failure tests use to count copied rows.
  uint32_t row_bytes() const { return kDepth * static_cast<uint32_t>(variant.element_bytes(0)); }
  uint32_t front_values() const { return concatenates() ? 6 : 0; }

  OpRun run(std::vector<optionpair> options = {}) const {
    const auto shape = HostTensor::shape;
    // The output is one flat run: the front values, if any, then four values for each row.
    std::vector<TensorSpec> outputs = {{variant.types[0], {1, 1, 1, front_values() + output_rows * kDepth}}};
    if (has_scratch()) outputs.push_back({variant.types[1], {1, 1, 1, scratch_size}});
    std::vector<HostTensor> operands = {table(), input_selector(index_input)};
    // The worker takes two more shapes than the other forms: one of zeros, and the start of its
    // slice ahead of the count.
    if (on_worker()) {
      operands.insert(operands.end(), {shape({0, 0, 0, 0}), shape({0, 0, 0, start}), shape({0, 0, 0, count})});
    } else {
      operands.push_back(shape({0, 0, 0, count}));
    }
    // The front tensor's selector and sizes come last, after the operands that the forms share.
    if (concatenates()) operands.insert(operands.end(), {input_selector(1), shape(front_sizes)});
    // The front tensor is always supplied as graph input 1, although only the concatenating forms
    // select it.
    return run_with_inputs(variant.signature, outputs, operands, {index_list(), front()},
                           {.options = std::move(options)});
  }
};

Lookup lookup_of(const char* expression) { return {variants_matching(expression).at(0)}; }

// The optional star and the optional suffix let one expression cover every family in this file;
// the narrower expressions below pick the first match.
constexpr char kFamilies[] = R"(\*?Input(GatherConcatWithInput|Gather2DDMA|OneHotMatMul)(\.fp32|Float|Worker)?@.*)";
constexpr char kRows[] = R"(InputGather2DDMA@Fe.fe.*)";
constexpr char kFloatRows[] = R"(InputGather2DDMA\.fp32@Fe.fe.*)";
constexpr char kStagedRows[] = R"(\*InputGather2DDMA@Fe\.Fi.*)";
constexpr char kConcatenation[] = R"(InputGatherConcatWithInput@Ff.ff.*)";
constexpr char kWorker[] = R"(.*2DDMAWorker@.*)";
constexpr char kOneHot[] = R"(InputOneHotMatMul@Fe.fe.*)";

TEST(InputRows, EveryVariantCopiesTheRowsOfItsIndices) {
  const auto variants = variants_matching(kFamilies);
  EXPECT_EQ(variants.size(), 19u);
  for (const Variant& variant : variants) {
    for (const bool staged : {false, true}) {
      SCOPED_TRACE(variant.signature + (staged ? ", staged" : ""));
      Lookup lookup{variant};
      // Cut toward zero, these floats name the same rows as the integers they replace: 5.5 gives
      // 5, 3.99 gives 3 and -0.5 gives 0.
      if (lookup.float_indices()) lookup.indices = {2.9, -0.5, 5.5, 1, 3.99, 0};
      std::vector<int> rows = {2, 0, 5, 1, 3, 0};
      if (lookup.on_worker()) {
        // The slice starts at the third index and takes three, which are 5, 1 and 3. The output
        // shrinks with it, since it holds rows of the slice only.
        lookup.start = 2;
        lookup.count = lookup.output_rows = 3;
        rows = {5, 1, 3};
      }
      const OpRun run = lookup.run(dma_only(staged));
      ASSERT_EQ(run.status, 0);
      std::vector<double> expected = lookup.concatenates() ? lookup.front().codes() : std::vector<double>{};
      const std::vector<double> gathered = table_rows(lookup.table(), rows);
      expected.insert(expected.end(), gathered.begin(), gathered.end());
      EXPECT_EQ(run.output().codes(), expected);
      if (!lookup.has_scratch()) continue;
      if (staged) {
        // Staging copies the index list as it stands, so fractions are still there in the scratch.
        EXPECT_EQ(run.outputs[1].codes(), lookup.index_list().codes());
      } else {
        // Without staging the scratch must stay untouched.
        EXPECT_THAT(run.outputs[1].storage(), Each(kPoison));
      }
    }
  }
}

TEST(InputRows, TheConcatenationPutsRowIAfterTheFrontTensor) {
  const Lookup lookup = lookup_of(kConcatenation);
  const OpRun run = lookup.run();
  const HostTensor table = lookup.table();
  for (size_t i = 0; i < lookup.count; ++i) {
    const size_t row = static_cast<size_t>(lookup.indices[i]);
    // Six floats in front take 24 bytes and a row of four floats takes 16. For i = 2 the index is
    // 5, so output byte 56 is compared with table byte 80.
    EXPECT_EQ(std::memcmp(run.output().storage().data() + 24 + 16 * i, table.storage().data() + 16 * row, 16), 0) << i;
  }
  EXPECT_EQ(std::memcmp(run.output().storage().data(), lookup.front().storage().data(), 24), 0);

  // The front tensor is a graph input, and so passes the cache if the option says so.
  for (const bool bypass : {false, true}) {
    const TransferLog transfers;
    ASSERT_EQ(lookup.run({{"io_dma_bypass", bypass ? "1" : "0"}}).status, 0);
    // No row is 24 bytes wide, so this width picks out the front tensor's transfer alone.
    EXPECT_THAT(transfers.flags_of_width(24), ::testing::ElementsAre(bypass ? kivra::kDmaSourceBypass : 0u));
  }
}

TEST(InputRows, TheWorkerTakesItsSliceAndReusesItsRing) {
  Lookup lookup = lookup_of(kWorker);
  lookup.table_size = 50;
  lookup.indices.clear();
  // Steps of 7 modulo 50 give 40 different rows, because 7 and 50 share no factor. A row that is
  // copied twice or lands in the wrong place therefore shows.
  for (int i = 0; i < 40; ++i) lookup.indices.push_back((i * 7) % 50);
  lookup.start = 10;
  lookup.count = lookup.output_rows = 3;
  // Entries 10, 11 and 12 are 70, 77 and 84 modulo 50, that is 20, 27 and 34.
  EXPECT_EQ(lookup.run().output().codes(), table_rows(lookup.table(), {20, 27, 34}));

  // The second run takes the whole list at once, to make far more copies than the short slice did.
  lookup.start = 0;
  lookup.count = lookup.output_rows = 40;
  std::vector<int> rows(lookup.indices.begin(), lookup.indices.end());
  EXPECT_EQ(lookup.run().output().codes(), table_rows(lookup.table(), rows));
}

TEST(InputRows, ABadIndexStopsTheLookupAfterTheRowsBeforeIt) {
  struct Case {
    const char* variant;
    double index;
    int32_t status;
    const char* message;
  };
  // Index 6 is the first one past the six rows. The float -1.5 is cut to -1 before the check, and
  // the message shows the cut value.
  const Case cases[] = {
      {kRows, 6, kBadInput,
       "input_dma_gather:580::ERROR:bad input in InputGather2DDMA; weight sel = 6; range is 0...5\n"},
      {kFloatRows, -1.5, kBadInput, "bad input in InputGather2DDMA; weight sel = -1; range is 0...5\n"},
      {kConcatenation, -1, kBadInput, "bad input in InputGatherConcatWithInput; weight sel = -1; range is 0...5\n"},
      {kWorker, 6, kBadInput, "bad input in InputGather2DDMAWorker; weight sel = 6; range is 0...5\n"},
      {kOneHot, 6, kFailed,
       "input_dma_gather:118::ERROR:bad input in InputOneHotMatMul; weight sel = 6; range is 0...5\n"},
  };
  for (const Case& c : cases) {
    const LogCapture log;
    Lookup lookup = lookup_of(c.variant);
    // The third index is spoiled, so exactly two good ones come before it.
    lookup.indices[2] = c.index;
    const TransferLog transfers;
    EXPECT_EQ(lookup.run().status, c.status) << c.variant;
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    // Rows are copied as their indices are checked, so a failed lookup leaves the first two rows
    // written. The front tensor's 24 bytes differ from the 16 of a row and are not counted here.
    EXPECT_EQ(transfers.flags_of_width(lookup.row_bytes()).size(), 2u) << c.variant;
  }
}

TEST(InputRows, RefusesWhatLiesOutsideAnOperand) {
  struct Case {
    const char* variant;
    void (*spoil)(Lookup&);
    int32_t status;
    const char* message;
  };
  const Case cases[] = {
      {kRows, [](Lookup& l) { l.count = 7; }, kBadInput, "outside its indices"},
      {kWorker,
       [](Lookup& l) {
         // Both numbers are within the list on their own, but 4 + 3 = 7 runs past its six entries.
         l.start = 4;
         l.count = 3;
       },
       kBadInput, "outside its indices"},
      {kWorker,
       [](Lookup& l) {
         // In 32 bits, start + count wraps to 0 and would look like a slice within the list. The
         // refusal must hold even then.
         l.start = 0xFFFFFFFF;
         l.count = 1;
       },
       kBadInput, "outside its indices"},
      {kRows, [](Lookup& l) { l.output_rows = 5; }, kBadInput, "outside its output"},
      {kWorker, [](Lookup& l) { l.output_rows = 5; }, kBadInput, "outside its output"},
      {kConcatenation, [](Lookup& l) { l.output_rows = 5; }, kBadInput, "outside its output"},
      {kConcatenation, [](Lookup& l) { l.front_size = 5; }, kBadInput, "outside its front tensor"},
      {kConcatenation,
       [](Lookup& l) {
         // These sizes claim 4294967295 values, whose byte count does not fit in 32 bits, while
         // the tensor holds six.
         l.front_sizes = {1, 1, 1, 0xFFFFFFFF};
       },
       kBadInput, "outside its front tensor"},
      {kRows, [](Lookup& l) { l.index_input = kNoSuchInput; }, kNoSelection, "Graph does not have 9 inputs"},
      {kOneHot, [](Lookup& l) { l.index_input = kNoSuchInput; }, kNoSelection, "Graph does not have 9 inputs"},
  };
  for (const Case& c : cases) {
    const LogCapture log;
    Lookup lookup = lookup_of(c.variant);
    c.spoil(lookup);
    const TransferLog transfers;
    EXPECT_EQ(lookup.run().status, c.status) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    // Unlike a bad index, these conditions are found before the first row is copied, so no
    // row-wide transfer may appear.
    EXPECT_TRUE(transfers.flags_of_width(lookup.row_bytes()).empty()) << c.message;
  }

  Lookup staged = lookup_of(kStagedRows);
  // The scratch has room for five of the six indices. That matters only when they are staged; the
  // same setup succeeds below with the option off.
  staged.scratch_size = 5;
  const LogCapture log;
  EXPECT_EQ(staged.run(dma_only(true)).status, kBadInput);
  EXPECT_TRUE(log.contains("outside its scratch"));
  EXPECT_EQ(staged.run(dma_only(false)).status, 0);
}

TEST(InputRows, NoIndicesCopyNothingButTheFront) {
  for (const char* variant : {kRows, kConcatenation, kWorker, kOneHot}) {
    Lookup lookup = lookup_of(variant);
    // The index list keeps its six entries; only the count and the output's rows go to zero.
    lookup.count = lookup.output_rows = 0;
    const OpRun run = lookup.run();
    EXPECT_EQ(run.status, 0) << variant;
    // Success with no rows still has to deliver the front tensor where there is one; for the other
    // forms the output is empty.
    EXPECT_EQ(run.output().codes(), lookup.concatenates() ? lookup.front().codes() : std::vector<double>{}) << variant;
  }
}

// Five indices in a graph input, of which three are looked up; a persistent-state tensor holds a copy of them.
TEST(InputRows, OnlyTheIndicesOfAGraphInputAreStagedWithTheBypassHint) {
  const HostTensor indices = HostTensor::from_codes({"fi", {1, 1, 1, 5}}, {4, 1, 3, 0, 0});
  const HostTensor table = HostTensor::random({"fe", {1, 1, 5, 4}}, 7);
  // This width singles out the staging: a table row has 8 bytes and the full list of five indices
  // has 20.
  constexpr uint32_t kStagedBytes = 3 * 4;
  for (const bool from_state : {false, true}) {
    GraphWriter graph;
    const TensorId list = graph.input(indices.spec());
    const TensorId state = graph.declare_persistent_state(indices.spec());
    // This op fills the state from the graph input and is added before the lookup, which may read
    // its indices from that state.
    graph.op_with_outputs("*Output@fi.s4*2.", {}, {list, graph.shape(indices.dims()), state});
    // The same operand place takes either the state tensor itself or a selector for graph input 0,
    // which decides whether the indices count as a graph input.
    const TensorId selector = from_state ? state : graph.preset(input_selector(0));
    const auto outputs =
        graph.op_with_outputs("*InputGather2DDMA@Fe.Fi.fe.s4*2.",
                              std::vector<OpOutput>{TensorSpec{"Fe", {1, 1, 3, 4}}, TensorSpec{"Fi", {1, 1, 1, 3}}},
                              {graph.constant(table), selector, graph.shape({0, 0, 0, 3})});
    graph.output(outputs[0]);
    const LoadedGraph loaded(graph.serialize(), {.options = {{"io_dma_only", "1"}, {"io_dma_bypass", "1"}}});
    const TransferLog transfers;
    const Execution run = loaded.execute({indices});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.outputs[0].codes(), table_rows(table, {4, 1, 3}));
    const std::vector<uint32_t> staged = transfers.flags_of_width(kStagedBytes);
    ASSERT_EQ(staged.size(), 1u) << from_state;
    // The mask looks at the bypass bit alone, so other flags on the transfer do not matter.
    EXPECT_EQ(staged[0] & kivra::kDmaSourceBypass, from_state ? 0u : kivra::kDmaSourceBypass);
  }
}

// A table is read where it lies, whether its pool tags its addresses or it starts off a 16-byte boundary.
TEST(InputRows, ReadsATableAtAnyAddress) {
  const HostTensor table = HostTensor::random({"fe", {1, 1, 6, 4}}, 2);
  const HostTensor indices = HostTensor::from_codes({"fi", {1, 1, 1, 2}}, {5, 0});
  // Elements are two bytes wide, so the untagged offsets are even: 2 and 8 bytes past a multiple
  // of 16.
  const std::pair<uint32_t, uint32_t> flags_and_offsets[] = {{kPoolTagged, 256}, {0, 258}, {0, 264}};
  for (const char* signature : {"InputGather2DDMA@Fe.fe.s4*2.", "InputOneHotMatMul@Fe.fe.s4*2."}) {
    for (const auto& [flags, offset] : flags_and_offsets) {
      GraphWriter graph;
      const TensorId rows =
          graph.constant(table, {.pool = graph.add_pool(PoolClass::kConstants, flags), .offset = offset});
      // The first declared input becomes number 0, which the shape of zeros below selects.
      graph.declare_input(indices.spec());
      graph.output(
          graph.op(signature, {"Fe", {1, 1, 2, 4}}, {rows, graph.shape({0, 0, 0, 0}), graph.shape({0, 0, 0, 2})}));
      // The constants are serialized separately from the graph, so that the table's pool and
      // offset set where it is read.
      const Execution run = LoadedGraph(graph.serialize({.constants = Constants::kSeparate})).execute({indices});
      ASSERT_EQ(run.status, 0) << signature << " " << offset;
      EXPECT_EQ(run.outputs[0].codes(), table_rows(table, {5, 0})) << signature << " " << offset;
    }
  }
}

}  // namespace
}  // namespace vrek::testing::input_rows
