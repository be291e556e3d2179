/*
 * Writes small graphs by hand, loads and executes them, and checks how the runtime carries out
 * spill and fill tables, switch records that pick one op among alternatives, and an op's slice
 * count. Each fixture's `load` serializes one graph around the words that a test passes, so a test
 * mostly states a table or record and the result due. Results are read from outputs, the caller's
 * spill buffer, recorded DMA flags, the tag that a probe noted, or the log. Malformed words must
 * fail the load, while a selector out of range fails the execution.
 */
#include "platform/dma.h"
#include "testing/harness/transfer_log.h"
#include "tests/graph/exec/exec_fixtures.h"

namespace vrek::testing {
namespace {

// A graph whose input lies at the start of VTCM and whose output is read from `kReturned` bytes on.
class SpillFill : public ::testing::Test {
 protected:
  static constexpr uint32_t kReturned = 2048;
  static constexpr uint32_t kOtherPool = 5;
  static constexpr uint32_t kPoolBytes = 4096;

  // A table is a checkpoint slot, a count of groups, then the groups: a word with the pool from
  // bit 16 up and the entry count below, an offset into that pool, and for each entry a VTCM
  // offset and a size. {0, 1, 2, 256, 0, 96, 96, 32} is one group of two entries, at byte 256 of
  // pool 0.
  LoadedGraph load(const Words& spill, const Words& fill, LoadOptions options = {}) {
    GraphWriter graph;
    graph.add_pool(PoolClass::kSpillFill, 0, kPoolBytes);
    graph.add_pool(PoolClass::kMain, 0, kPoolBytes);
    graph.input(kCodes.as("FB"), {.offset = 0});
    graph.engine_op("@Spill", with_length(spill));
    // The fill reads what the spill writes to memory, so it must not start before the spill's slot
    // is reached.
    graph.engine_op("@DmaCheckpointWait", {spill[0]});
    graph.engine_op("@Fill", with_length(fill));
    graph.engine_op("@DmaCheckpointSet", {0xFFFFFFFF});
    graph.engine_op("@DmaCheckpointWait", {0xFFFFFFFF});
    // No op gives this variable as its output: its bytes come from the fill, whose entries must
    // land from `kReturned` on.
    graph.output(graph.variable(kCodes.as("FB"), {.offset = kReturned}));
    return LoadedGraph(graph.serialize(), std::move(options));
  }

  const LogCapture log_;
};

TEST_F(SpillFill, MoveEntriesThroughTheirPools) {
  // The low four bits of each entry's words are flags: these entries are of 96, 32 and 128 bytes.
  const Words spill = {0, 2, 2, 256 + 0x7F, 0x1, 96 + 2, 96, 32, kOtherPool << 16 | 1, 512, 128, 128};
  const Words fill = {7,   2,         2,  256, kReturned + 160, 96, kReturned + 128, 32, kOtherPool << 16 | 1,
                      512, kReturned, 128};
  alignas(2048) std::array<uint8_t, kPoolBytes> shared{};
  const LoadedGraph graph = load(
      spill, fill,
      {.options = {{"deser_share_spill_fill", "1"}}, .args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, shared)}});
  const Execution run = graph.execute({kInput});
  ASSERT_EQ(run.status, 0);

  const auto in = kInput.storage().begin();
  ByteVector expected(in + 128, in + 256);
  expected.insert(expected.end(), in + 96, in + 128);
  expected.insert(expected.end(), in, in + 96);
  EXPECT_EQ(run.outputs[0].storage(), expected);

  // The pool offset 256 + 0x7F counts as 256, and the second entry starts at the next 128-byte
  // boundary: the first takes 256 to 352, the second starts at 384. Comparing the whole buffer
  // also shows that the other pool's group left bytes 512 to 640 here alone.
  std::array<uint8_t, kPoolBytes> spilled{};
  std::copy_n(in, 96, &spilled[256]);
  std::copy_n(in + 96, 32, &spilled[256 + 128]);
  EXPECT_EQ(shared, spilled);
}

// The side in main memory passes the cache; each copy takes its entry's hint, or 1 for all, or none, as the options
// say.
TEST_F(SpillFill, HintTheSystemCacheAsTheirEntriesAndOptionsSay) {
  constexpr uint32_t kSpilled = kivra::kDmaDestinationBypass, kFilled = kivra::kDmaSourceBypass;
  // Entries of 96 and 32 bytes, spilled with the hints 2 and 0 and filled back with none.
  const Words spill = {0, 1, 2, 256, 0, 96 + 2, 96, 32};
  const Words fill = {7, 1, 2, 256, kReturned + 32, 96, kReturned, 32};
  const std::tuple<std::vector<optionpair>, uint32_t, uint32_t> cases[] = {
      {{}, 2, 0},
      {{{"slc_alloc_all_spills", "1"}}, 1, 1},
      {{{"slc_disable_spillfill_caching", "1"}}, 0, 0},
  };
  for (const auto& [options, first_hint, other_hints] : cases) {
    SCOPED_TRACE(options.empty() ? "by the entries" : options[0].name);
    const LoadedGraph graph = load(spill, fill, {.options = options});
    const TransferLog transfers;
    ASSERT_EQ(graph.execute({kInput}).status, 0);
    // Each width belongs to one entry, so each list holds that entry's spill, then its fill. By
    // default the hint 2 in the size word 96 + 2 reaches that spill alone.
    EXPECT_THAT(transfers.flags_of_width(96), ElementsAre(kSpilled | first_hint, kFilled | other_hints));
    EXPECT_THAT(transfers.flags_of_width(32), ElementsAre(kSpilled | other_hints, kFilled | other_hints));
  }
}

TEST_F(SpillFill, NeedTheSharedPoolToHaveMemory) {
  // Neither table has a group, so no byte would move; the execution fails all the same, for want
  // of a buffer behind the shared pool.
  EXPECT_EQ(load({0, 0}, {0, 0}, {.options = {{"deser_share_spill_fill", "1"}}}).execute({kInput}).status, -1);
  EXPECT_THAT(log_.text(), HasSubstr("spill/fill mem-pool is not initialized!"));

  // A graph that never spills has no such pool, whatever the others of its context share.
  expect_adds(LoadedGraph(add_two(), {.options = {{"deser_share_spill_fill", "1"}}}), 2);
}

TEST_F(SpillFill, RunUncompressedWhenTheCompressionEngineRefuses) {
  GraphWriter graph;
  graph.add_pool(PoolClass::kSpillFill, 0, 1 << 17);
  graph.add_aux_record({aux_tag("AS", true), {0x100, 0, 0x200}});
  graph.output(increment(graph, graph.input(kCodes)));
  expect_adds(LoadedGraph(graph.serialize(), {.options = {{"enable_grenso", "1"}}}), 1);
  EXPECT_THAT(log_.text(), HasSubstr("acquire_aperture failed"));

  // The writer still holds the first record, so this graph carries both; with the second one, the
  // execution fails instead of going on uncompressed.
  graph.add_aux_record({aux_tag("WC"), {1}});
  EXPECT_EQ(LoadedGraph(graph.serialize()).execute({kInput}).status, to_result(GraphStatus::CompressionFailed));
}

TEST_F(SpillFill, TablesThatLeaveTheirMemoryFailTheLoad) {
  const Words tables[] = {
      {0, 1, 1, kPoolBytes - 256, 0, 256 + 16},  // past the pool
      {0, 1, 1, 0xFFFFFF00, 0, 512},             // wrapping around
      {0, 1, 1, 0, 0x100000, 16},                // past VTCM
      {0, 1, 1 << 16 | 1, 0, 0, 16},             // to VTCM
      {0, 1, 3 << 16 | 1, 0, 0, 16},             // over constants
      {0, 1, 99 << 16 | 1, 0, 0, 16},            // to no pool
      {0, 1, 2, 0, 0, 16},                       // an entry short
      {0, 0xFFFFFF},
  };
  // This entry ends at 3840 + 256 = 4096, exactly the pool's end; the first refused table goes 16
  // bytes further, the smallest step that the flag bits leave. In the second, 0xFFFFFF00 + 512 is
  // 0x100 in 32 bits, which would pass for a place inside the pool.
  EXPECT_EQ(load({0, 1, 1, kPoolBytes - 256, 0, 256}, {0, 0}).load_status(), 0);
  for (const Words& table : tables) EXPECT_NE(load(table, {0, 0}).load_status(), 0) << ::testing::PrintToString(table);
}

// Its selector is the second 16-bit value of the graph's input.
class Switched : public ::testing::Test {
 protected:
  static constexpr uint32_t kMore = 1u << 31;
  static constexpr uint32_t kSwitch = 3u << 24;
  static constexpr uint32_t kHasSelector = 1u << 16;
  static constexpr uint32_t kHasAliases = 1u << 23;
  static constexpr int32_t kNothing = -1;
  static constexpr int32_t kFailure = -2;
  const TensorSpec kSelectors{"fH", {1, 1, 1, 2}};

  // Real op i notes the tag i.
  LoadedGraph load(int32_t op_count, const Words& attributes) {
    GraphWriter graph;
    graph.input(kSelectors, {.offset = 0});
    note_.add_to(graph, 0, {.attributes = attributes});
    for (int32_t tag = 1; tag < op_count; ++tag) note_.add_to(graph, tag, {.alternative = true});
    return LoadedGraph(graph.serialize());
  }

  std::vector<int32_t> choices(const LoadedGraph& graph, const std::vector<double>& selectors) {
    std::vector<int32_t> chosen;
    for (const double selector : selectors) {
      // Cleared for each selector: a choice that runs no op calls no probe, and would otherwise
      // show the previous tag.
      noted_ = kNothing;
      chosen.push_back(graph.execute({HostTensor::from_codes(kSelectors, {0, selector})}).status == 0 ? noted_
                                                                                                      : kFailure);
    }
    return chosen;
  }

  // Packs 6-bit tokens, the first lowest, into 24 bits, leaving bit 31 free for `kMore`. A token
  // with 32 set continues in the next one: 33 then 7 is 1 * 32 + 7 = 39.
  static constexpr uint32_t tokens(uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    return a | b << 6 | c << 12 | d << 18;
  }

  const LogCapture log_;
  int32_t noted_ = kNothing;
  const Probe note_{[this](const Probe::Call& call) { noted_ = call.tag; }};
};

TEST_F(Switched, RunsTheAlternativeThatTheSelectorNames) {
  EXPECT_THAT(choices(load(3, {kMore | kSwitch | kHasSelector | 3, 1}), {2, 0, 1, 3}), ElementsAre(2, 0, 1, kFailure));
  EXPECT_THAT(choices(load(2, {kSwitch | 2}), {1}), ElementsAre(0));
}

TEST_F(Switched, DecodesAliases) {
  // Nothing; two ops; as the one 2 before; as the one before that; as the first; and the last op.
  const uint32_t header = kMore | kSwitch | kHasSelector | kHasAliases;
  // After the selector's index comes the count of aliases: 3 ops and 4 aliases make 7 choices. An
  // odd token t places the next (t + 1) / 2 ops, an even one repeats the choice t / 2 back. So 2
  // reaches before the first choice and gives nothing, 3 places ops 0 and 1, 4 repeats choice 1, 2
  // repeats choice 3, and 10 repeats choice 0; the op left over comes last.
  EXPECT_THAT(choices(load(3, {header | 3, kMore | 1, kMore | 4, kMore | tokens(2, 3, 4, 2), tokens(10)}),
                      {0, 1, 2, 3, 4, 5, 6}),
              ElementsAre(kNothing, 0, 1, 0, 0, kNothing, 2));
  // Two tokens each: 39 skips 20 ops, and 36 reaches 18 back.
  EXPECT_THAT(choices(load(20, {header | 20, kMore | 1, kMore | 1, tokens(32 + 1, 7, 32 + 1, 4)}), {19, 20}),
              ElementsAre(19, 2));
}

TEST_F(Switched, RefusesRecordsThatDoNotAddUp) {
  const uint32_t aliased = kMore | kSwitch | kHasAliases | 2;
  // Among the aliased records, 6 at choice 1 reaches 3 back, beyond even the empty choice, 7
  // places 4 ops where there are 2, and the last two amount to a step of zero.
  const std::pair<int32_t, Words> cases[] = {
      {1, {kSwitch | 1}},
      {2, {kSwitch | 3}},
      {2, {kSwitch | 2 << 16 | 2}},
      {2, {kSwitch | kHasSelector | 2}},
      {2, {kMore | kSwitch | kHasSelector | 2, 0xFFFFFF}},
      {2, {aliased, 1}},
      {2, {aliased, kMore | 1, tokens(1, 6)}},
      {2, {aliased, kMore | 1, tokens(7)}},
      {2, {aliased, kMore | 1, tokens(32)}},
      {2, {aliased, kMore | 1, tokens(0)}},
  };
  for (const auto& [op_count, attributes] : cases) {
    EXPECT_NE(load(op_count, attributes).load_status(), 0) << ::testing::PrintToString(attributes);
  }
}

TEST(SliceDispatch, HasRoomForElevenSlices) {
  const LogCapture log;
  for (const uint32_t slices : {11, 12, 255}) {
    GraphWriter graph;
    graph.output(increment(graph, graph.input(kCodes), {.slices = slices}));
    const LoadedGraph loaded(graph.serialize());
    // The load itself refuses the excess, and 12 is the first count refused.
    ASSERT_EQ(loaded.load_status() == 0, slices == 11);
    if (slices == 11) expect_adds(loaded, 1);
  }
}

}  // namespace
}  // namespace vrek::testing
