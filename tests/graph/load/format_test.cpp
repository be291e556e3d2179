// The serialized graph as a whole: its encodings, its aux records, and what happens to one that is damaged.

#include <array>
#include <future>
#include <random>

#include "graph/graph.h"
#include "sim/soc.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"
#include "tests/graph/load/sample_graph.h"

namespace vrek::testing {
namespace {

// Written word by word from the description of the format, without the graph writer: it adds a constant to itself.
const Words kHandWritten = {
    // clang-format off
    0x7309F72B, 0x0001000A,                   // a graph, with a header of 10 words
    0x7A530005, 0, 0, 0, 75,                  // Sz: no constants behind it, no VTCM, architecture 75
    0x72560002, 0x00000076,                   // Vr: "v"
    0x6D4D0001,                               // no memory estimates
    0xFA7A0585, 1, 99,                        // a skippable record that nobody knows
    0xFA0000FA,
    0, 0, 3,                                  // three pools:
    0, 2048, 1,                               //   VTCM,
    512, 256, 0,                              //   main memory,
    8, 256, 15,                               //   constants,
    0xFFFC0003, 8, 0x3F800000, 0xC0000000,    //   which are 1.0 and -2.0
    0xFFFB0004,
    0,                                        // no inputs
    1,                                        // one output:
    0x80000000, 2, 0x6666, 0,                 //   anonymous, of the new class "ff",
    0x80000001, 0x1000, 2,                    //   shape 1 is new: 1 x 1 x 1 x 2,
    1, 0,                                     //   no storage
    2, 0, 0,                                  // two checkpoints
    6, 2, 0,                                  // six records, of which two are on the main list
    0, 0x10000000, 5, 0x736E6F43, 0x74, 1, 0, // "Const"
    0, 0, 1, 0x00C00001, 0,                   //   tensor 1: "ff" of shape 1, at the start of pool 3
    0, 0x10000000, 2, 0,                      // "Const"
    0, 0, 1, 0x0000001B, 0, 0,                //   tensor 2: the same, by a long reference
    0, 0x10000001, 5, 0x70616853, 0x65, 3, 0, // "Shape"
    1, 2, 0x3473, 0, 1, 1, 1, 2,              //   tensor 3: "s4", the output's sizes
    0, 0x10000001, 4, 0,                      // "Shape"
    1, 0, 0, 0, 0, 0,                         //   tensor 4: selects output 0
    0, 0x10000002, 7, 0x406D7553, 0x332A74, 5, 0,  // "Sum@t*3"
    0, 1, 2,                                  //   of tensors 1 and 2,
    0, 0, 1, 0x00800005, 0,                   //   into tensor 5, 256 bytes into pool 2
    0, 0x10000003, 16, 0x74754F2A, 0x40747570, 0x732E6666, 0x2E322A34, 6, 0,  // "*Output@ff.s4*2."
    0, 5, 3, 4,
    0xBEEFF00D,
    // clang-format on
};

TEST(GraphFormat, HandWrittenGraphRuns) {
  const LogCapture log;
  const LoadedGraph loaded({.graph = bytes_of(kHandWritten), .outputs = {{"ff", {1, 1, 1, 2}}}});
  const Execution run = loaded.execute();
  ASSERT_EQ(run.status, 0) << log.text();
  EXPECT_THAT(run.outputs[0].values(), ::testing::ElementsAre(2, -4));
  EXPECT_TRUE(log.contains("Pickle and software version mismatch v vs "));
}

// A constant pool of no size has no data in the plan.
TEST(GraphFormat, AnEmptyConstantPoolHasNoData) {
  Words words = kHandWritten;
  const size_t plan = find_word(words, 0xFA0000FA) + 1;
  words[plan + 2] = 4;
  words.insert(words.begin() + static_cast<ptrdiff_t>(plan) + 12, {0, 256, 15});
  words[find_word(words, 0xFFFB0004)] = 0xFFFA0005;
  const LogCapture log;
  const LoadedGraph loaded({.graph = bytes_of(words), .outputs = {{"ff", {1, 1, 1, 2}}}});
  const Execution run = loaded.execute();
  ASSERT_EQ(run.status, 0) << log.text();
  EXPECT_THAT(run.outputs[0].values(), ::testing::ElementsAre(2, -4));
}

TEST(GraphFormat, EveryEncodingGivesTheSameOutput) {
  // The longer graph is compiled by a second thread while it is read.
  for (const SampleGraph& graph : {SampleGraph(3), SampleGraph(230)}) {
    for (const Constants constants :
         {Constants::kInline, Constants::kAppended, Constants::kSeparate, Constants::kNamed}) {
      for (const int form : {0, 1, 2, 3}) {
        const Encoding encoding{.compact = (form & 1) != 0, .raw_run_lists = (form & 2) != 0, .constants = constants};
        EXPECT_TRUE(graph.works(LoadedGraph(graph.writer.serialize(encoding))))
            << graph.steps << " steps, constants " << static_cast<int>(constants) << ", form " << form;
      }
    }
  }
}

TEST(GraphFormat, DamageIsReportedWithItsStatusAndMessage) {
  struct Case {
    size_t index;
    uint32_t word;
    int32_t status;
    const char* message;
  };
  const size_t plan = find_word(kHandWritten, 0xFA0000FA) + 1;
  const size_t sum = find_word(kHandWritten, 0x406D7553);
  const size_t run_lists = find_word(kHandWritten, 0x736E6F43) - 6;
  const Case cases[] = {
      {0, 0x12345678, kBadData, "bad header, code = -1"},
      {1, 0x0002000A, kBadData, "Expected content type 1, got 2"},
      {4, (8 << 20) / 256, 0, ""},
      {4, (8 << 20) / 256 + 1, 97, "Hardware size 8388608, pickle needs 8388864"},
      {10, 0x7A7A8585, kBadData, "unrecognized aux data tag 0x7A7A"},
      {10, 0xFA7A0584, kBadData, "bad aux header format, header word = 0xfa7a0584"},
      {plan - 1, 7, kBadData, "unexpected aux data header 0x00000007"},
      {plan + 1, 4096, kBadData, "Allocation time TCM size greater than current TCM size"},
      {plan + 2, 0, kBadData, "pool count not sane"},
      {plan + 3, 4096, kBadData, "pickled tcm size 4096 is larger than available 0"},
      {plan + 5, 0, kBadData, "first is not TCM"},
      {plan + 6, 0xFFFFFFFF, kBadData, "pool 2 is too large"},
      {plan + 7, 3, kBadData, "bad align code 3 in pool 2"},
      {plan + 8, 7, kBadData, "bad mem class 7 in pool 2"},
      {plan + 12, 0xFFFD0002, kBadData, "bad data deserialize"},
      {plan + 13, 260, kBadData, "Deserializing too many bytes"},
      {plan + 16, 0xFFFA0005, kBadData, "bad deserialize"},
      {run_lists + 1, 7, kBadData, "runlist accounting"},
      {sum - 2, 0x90000002, kBadData, "runlist_overflow"},
      {sum, 0x406D7554, kBadData, "op [[Tum@t*3]] not found"},
      {sum + 10, 1, kBadData, "tensor without storage"},
      {kHandWritten.size() - 1, 0, kBadData, "unexpected aux data header"},
  };
  for (const auto& [index, word, status, message] : cases) {
    Words words = kHandWritten;
    words[index] = word;
    expect_load({.graph = bytes_of(words)}, {}, status, message);
  }
}

// An expert table of one blob, and one entry for pool 3 that names blob `blob`.
Words with_blob_entry(uint32_t blob) {
  Words payload(1 + 2 * 13, 0);
  payload[0] = 1;
  payload.back() = blob;
  payload.end()[-2] = 1;  // The entry's kind: it has a blob.
  payload.end()[-3] = 3;
  return payload;
}

TEST(GraphFormat, BadAuxRecordsAreSkippedOrRefused) {
  struct Case {
    AuxRecord record;
    int32_t status;
    const char* message;
  };
  const Case cases[] = {
      {{aux_tag("HR"), {0, 0}}, kBadData, "size of DULMAR runlist"},
      {{aux_tag("LR"), {}}, kBadData, "size of FENNOR runlist"},
      {{aux_tag("Ss"), {0, 7}}, kBadData, "invalid payload for AuxData Ss"},
      {{aux_tag("WC"), {1, 1}}, 0, "when decoding if weights are compressed"},
      {{aux_tag("PS"), {1}}, 0, "if graph has persistent state tensors."},
      {{aux_tag("PS"), {2, 0}}, kBadData, "more persistent-state tensors than outputs"},
      {{aux_tag("GV"), {0, 5}}, 0, ""},
      {{aux_tag("GV"), {1, 5}}, kBadData, "Unsupported Global Kernel Version 21474836481"},
      {{aux_tag("AS", true), {0x100}}, 0, "defaulting to single aperture"},
      {{aux_tag("AS", true), {0x101, 0, 0}}, kBadData, "Bad AS aux data payload"},
      {{aux_tag("AS", true), {0x80000000, 0, 0x7FFF0000}}, kBadData, "codes >= 4GB"},
      {{aux_tag("Cw", true), {1000}}, 0, "bad Wc payload 0x3E8"},
      {{aux_tag("Gc", true), {}}, 0, ""},
      {{aux_tag("PF"), {1, 2, 3}}, 0, ""},
      {{aux_tag("Ct"), {0, 0}}, kBadData, "bad Ct Aux Data"},
      {{aux_tag("Ds", true), Words(137)}, 0, "Bad AuxTag_deserializeSegments(Ds) found!"},
      {{aux_tag("SP"), {16384, 1, 2}}, 0, "max pool id 16384  exceeds limit 16383"},
      {{aux_tag("DP"), {}}, kBadData, "empty payload"},
      {{aux_tag("DP"), Words(13)}, kBadData, "entry region (12 words) not a multiple of 13"},
      {{aux_tag("DP"), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 1, 0}}, kBadData, "pool_id=3 has bad blob table_idx=0"},
      {{aux_tag("DP"), {5}}, kBadData, "payload too small for blob-table (num_blobs=5, size=1)"},
      {{aux_tag("DP"), with_blob_entry(1)}, 0, ""},
      {{aux_tag("DP"), with_blob_entry(2)}, kBadData, "pool_id=3 has bad blob table_idx=2 (num_blobs=1)"},
      {{aux_tag("KS"), Words(16)}, kBadData, "KS deserialization failed"},
      {{aux_tag("KS"), {0x71C43C9B, 1, 0, 1, 0, 0, 0, 0}}, kBadData, "CEDesc bad sizes"},
      {{aux_tag("KS"), {0x71C43C9B, 0x01000001, 0, 1, 3, 1, 0, 0}}, kBadData, "extent_id = 1. Expected [1, 0]"},
      {{aux_tag("KS"), {0x71C43C9B, 0x01000001, 0, 0, 0, 0, 0, 0}}, kBadData, "no hash present"},
      // Two extents, and pools listed against their order.
      {{aux_tag("KS"), {0x71C43C9B, 0x01000002, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 2, 0, 0, 3, 1, 0, 0}},
       kBadData,
       "bad mempool[2].extent_id = 1. Expected [2, 2]"},
      {{aux_tag("zz"), {}, AuxPlace::kAfterMemoryPlan}, kBadData, "unrecognized aux data tag"},
      {{aux_tag("zz"), {}, AuxPlace::kAtEnd}, kBadData, "unrecognized aux data tag"},
  };
  for (const auto& [record, status, message] : cases) {
    SampleGraph graph;
    graph.writer.add_aux_record(record);
    expect_load(graph.writer.serialize(), {}, status, message);
  }
}

TEST(GraphFormat, AuxRecordsOfAllThreeBlocksReachTheGraph) {
  SampleGraph graph(3, kPoolReplaceable);
  graph.writer.add_aux_record({aux_tag("AS", true), {0x100, 0, 0x200}});
  // Pool 2 has no flags, so it stays as it is; the last triple names the highest pool id that may be switched.
  graph.writer.add_aux_record({aux_tag("SP"), {4, 11, 22, 0, 1, 1, 2, 33, 44, 16383, 5, 6, 9}});
  graph.writer.add_aux_record({aux_tag("UO", true), {4}, AuxPlace::kAfterMemoryPlan});
  graph.writer.add_aux_record({aux_tag("UO", true), {0, 2}, AuxPlace::kAtEnd});
  const LoadedGraph loaded(graph.writer.serialize());
  ASSERT_EQ(loaded.load_status(), 0);

  const kivra::Graph& result = *kivra::Graph::from_handle(loaded.handle());
  EXPECT_EQ(result.traits().used_outputs, (Words{4, 0, 2}));
  EXPECT_EQ(result.allocator().layout().aperture_sizes, (fa::ApertureSizes{1, 0, 2}));
  EXPECT_EQ(result.allocator().pools()[3].switch_words.a, 22u);
  EXPECT_EQ(result.allocator().pools()[3].switch_words.b, 11u);
  EXPECT_EQ(result.allocator().pools()[1].switch_words.a, fa::SwitchWords::kNotSwitchable);
  EXPECT_EQ(result.allocator().pools()[1].switch_words.b, fa::SwitchWords::kNotSwitchable);
}

TEST(GraphFormat, BadAttributesAreRefusedUnlessTheGraphIsOfThePlainKind) {
  constexpr uint32_t kSlices = 1 << 24, kPredicate = 2 << 24, kSwitch = 3 << 24;
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "bad extended attribute encoding"},
      {kSlices | 1, "bad extended attribute encoding"},
      {kSlices | 2, "bad extended attribute encoding"},  // on the main list
      {kPredicate | 0xFFFFFE, "bad extended attribute encoding"},
      {kSwitch | 2, "bad SwitchedOp"},  // no second alternative follows
  };
  for (const auto& [attribute, message] : cases) {
    SampleGraph graph;
    graph.writer.engine_op("@SyncOp", {}, {.attributes = {attribute}});
    expect_load(graph.writer.serialize(), {}, kBadData, message);
  }

  SampleGraph graph;
  graph.writer.engine_op("@SyncOp", {}, {.slices = 12});
  expect_load(graph.writer.serialize(), {}, kBadData, "too many slices");

  // One slice is no slicing, wherever the op is.
  SampleGraph one_slice;
  one_slice.writer.engine_op("@SyncOp", {}, {.list = RunList::kVector, .attributes = {kSlices | 1}});
  expect_load(one_slice.writer.serialize(), {}, kBadData, "bad extended attribute encoding");

  // A plain graph's control words may hold anything.
  Words words = kHandWritten;
  words[find_word(words, 0x10000002) - 1] = 0xFFFFFFFF;
  expect_load({.graph = bytes_of(words)}, {}, 0, "");
}

TEST(GraphFormat, ListsNeedTheirThreads) {
  SampleGraph matrix, fennor;
  matrix.writer.engine_op("@SyncOp", {}, {.list = RunList::kMatrix});
  fennor.writer.engine_op("@SyncOp", {}, {.list = RunList::kFennor});
  EXPECT_TRUE(matrix.works(LoadedGraph(matrix.writer.serialize())));
  expect_load(matrix.writer.serialize(), {{{"dulmar_bg_threads", "0"}}}, kBadData, "lack of Dulmar thread(s)");
  expect_load(fennor.writer.serialize(), {}, kBadData, "No Fennor threads were specified");
}

// With "chkpt_check" set, a load refuses run lists whose checkpoints cannot all come back to 0, naming each fault.
TEST(GraphFormat, CheckpointAccountingRefusesWhatDoesNotAddUp) {
  const LoadOptions checked = {{{"chkpt_check", "1"}}};
  const auto loaded_with = [](const OpOptions& options) {
    GraphWriter graph;
    graph.engine_op("@SyncOp", {}, options);
    return graph;
  };
  const auto checkpoints = [](uint32_t gate, uint32_t done) { return Checkpoints{.gate = gate, .done = done}; };

  GraphWriter short_count;
  const uint32_t two = short_count.plan().add_checkpoint(2);
  short_count.engine_op("@SyncOp", {}, {.checkpoints = checkpoints(0, two)});
  expect_load(short_count.serialize(), checked, kBadData,
              "chkpt_check: checkpoint 2 init=2 but 1 entries decrement it (main 1 vec 0 mtx 0 elt 0)");

  // Checkpoints 0 and 1 and the end-of-list gate 2.
  expect_load(loaded_with({.checkpoints = checkpoints(0, 2)}).serialize(), checked, kBadData,
              "chkpt_check: the end-of-list gate (checkpoint 2) is decremented by 1 entries");
  expect_load(loaded_with({.checkpoints = checkpoints(Checkpoints::kNone, 0)}).serialize(), checked, kBadData,
              "chkpt_check: main[0] has a null gate checkpoint");
  const GraphWriter unreported =
      loaded_with({.list = RunList::kVector, .checkpoints = checkpoints(0, Checkpoints::kNone)});
  expect_load(unreported.serialize(), checked, kBadData,
              "chkpt_check: vec[0] on a background list has a null done checkpoint");
  // Without the check, nothing would tell the main list that the entry has run.
  expect_load(unreported.serialize(), {}, kBadData, "An entry of a background list has no done checkpoint");

  // Checkpoints 0 and 1, then the scratch of the exclusive op's own list, the main one.
  GraphWriter crossed;
  crossed.output(crossed.op(kCountThreads, {"fi", {1, 1, 1, 1}}, {},
                            {.exclusive = true, .checkpoints = checkpoints(0, Checkpoints::kNone)}));
  crossed.engine_op("@SyncOp", {}, {.list = RunList::kVector, .checkpoints = checkpoints(0, 2)});
  expect_load(crossed.serialize(), checked, kBadData,
              "chkpt_check: exclusive op 0 scratch for list 0 is also decremented by 1 entries on list 1");

  // A main-list entry need not count anything down, and the end-of-list gate may be a gate.
  expect_load(loaded_with({.checkpoints = checkpoints(2, Checkpoints::kNone)}).serialize(), checked, 0, "");
}

// Each of its two outputs counts the threads that entered an exclusive op.
GraphWriter counting_threads() {
  GraphWriter graph;
  graph.engine_op("@SyncOp", {}, {.list = RunList::kMatrix});
  for (const RunList list : {RunList::kMain, RunList::kVector}) {
    graph.output(graph.op(kCountThreads, {"fi", {1, 1, 1, 1}}, {}, {.list = list, .exclusive = true}));
  }
  return graph;
}

bool counts(const LoadedGraph& graph, int threads) {
  const Execution run = graph.execute();
  return run.status == 0 && run.outputs[0].codes()[0] == threads && run.outputs[1].codes()[0] == threads;
}

TEST(GraphFormat, AnExclusiveOpRunsOnEveryThread) {
  const SerializedGraph bytes = counting_threads().serialize({.segments = 8});
  EXPECT_TRUE(counts(LoadedGraph(bytes, {{{"chkpt_check", "1"}}}), 1 + 4 + 1));
  EXPECT_TRUE(counts(LoadedGraph(bytes, {{{"chkpt_check", "1"}, {"concurrent_deserialize_enable", "4"}}}), 1 + 4 + 1));
  EXPECT_TRUE(counts(LoadedGraph(bytes, {{{"sorvik_threads", "2"}}}), 1 + 2 + 1));
}

TEST(GraphFormat, ExclusiveOpsMustBeAnnounced) {
  Words words = words_of(counting_threads().serialize().graph);
  uint32_t& announced = words[find_aux_payload(words, aux_tag("Ss")) + 10];
  ASSERT_EQ(announced, 2u);
  announced = 1;
  expect_load({.graph = bytes_of(words)}, {}, kBadData, "more exclusive ops than announced");
}

TEST(GraphFormat, OpInfoListsOpsThatCompileToNothingWhereTheyWereLoaded) {
  GraphWriter writer;
  writer.engine_op("@SyncOp", {}, {.id = 1});
  writer.engine_op(kIdle, {}, {.id = 2});
  writer.engine_op("@SyncOp", {}, {.id = 3});
  const LoadedGraph loaded(writer.serialize());
  std::array<opinfo, 3> ops{};
  velkor_nn_get_op_info(loaded.env(), loaded.handle(), ops.data(), ops.size());
  EXPECT_THAT((std::array{ops[0].op_id, ops[1].op_id, ops[2].op_id}), ::testing::ElementsAre(1, 2, 3));
}

// The hardware's threads are counted once for each process.
TEST(GraphFormatDeathTest, AMatrixListMayBorrowAVectorThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto without_a_matrix_thread = [] {
    sim::set_soc({.hardware_threads = 6});
    const SerializedGraph bytes = counting_threads().serialize();
    return LoadedGraph(bytes).load_status() == kBadData &&
           LoadedGraph(bytes, {{{"dulmar_bg_threads", "1"}}}).load_status() == -1 &&
           counts(LoadedGraph(bytes, {{{"sorvik_threads", "3"}, {"dulmar_bg_threads", "1"}}}), 1 + 3 + 1);
  };
  EXPECT_EXIT(std::_Exit(without_a_matrix_thread()), ::testing::ExitedWithCode(1), "");
}

// The vector thread that the matrix list borrows stays lent: neither the environment's vector count nor a graph's own
// can take it back, and where the environment changed after a graph's own count was judged beside it, the execution
// that would post more jobs than there are threads, jobs that wait for each other, fails instead. Setters on two
// threads at once leave a configuration that fits.
TEST(GraphFormatDeathTest, AVectorCountLeavesTheThreadThatTheMatrixListBorrows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto keeps_it_lent = [] {
    sim::set_soc({.hardware_threads = 6});
    const SerializedGraph bytes = counting_threads().serialize();
    const auto env = std::make_shared<Environment>();
    const auto set = [&](uint32_t kind, uint32_t count) {
      return velkor_nn_set_thread_count(env->handle(), kind, count);
    };
    const auto vector_threads = [&] {
      uint32_t count = 0;
      velkor_nn_get_thread_count(env->handle(), VELKOR_NN_THREADS_SORVIK, &count);
      return count;
    };
    const LogCapture log;
    bool kept = set(VELKOR_NN_THREADS_SORVIK, 3) == 0 && set(VELKOR_NN_THREADS_DULMAR, 1) == 0 &&
                set(VELKOR_NN_THREADS_SORVIK, 4) == -1 &&
                set(VELKOR_NN_THREADS_SORVIK, VELKOR_NN_DEFAULT_THREADS) == -1 && vector_threads() == 3 &&
                log.contains(
                    "env:568::ERROR:Invalid number of Sorvik thread config: 4. Beside 1 Dulmar thread on a "
                    "Sorvik thread, must be less or equal to 3.\n");
    kept &= watched("an execution beside the lent thread",
                    [&] { return counts(LoadedGraph(bytes, {.environment = env}), 1 + 3 + 1); });
    kept &= LoadedGraph(bytes, {.options = {{"sorvik_threads", "4"}}, .environment = env}).load_status() == -1;

    const LoadedGraph own(bytes, {.options = {{"dulmar_bg_threads", "1"}}, .environment = env});
    kept &= own.load_status() == 0 && set(VELKOR_NN_THREADS_DULMAR, 0) == 0 && set(VELKOR_NN_THREADS_SORVIK, 4) == 0;
    kept &= watched("an execution that would ask for more threads than there are",
                    [&] { return own.execute().status; }) == kivra::to_result(kivra::GraphStatus::Failed);
    kept &= log.contains("4 vector and 1 matrix threads are more than the hardware's 4 vector threads");

    // Each setter judges what the other left.
    const auto toggle = [&](uint32_t kind, uint32_t low, uint32_t high) {
      return std::async(std::launch::async, [&set, kind, low, high] {
        for (int round = 0; round < 2000; ++round) set(kind, round % 2 == 0 ? high : low);
      });
    };
    {
      auto vector = toggle(VELKOR_NN_THREADS_SORVIK, 3, 4);
      auto matrix = toggle(VELKOR_NN_THREADS_DULMAR, 0, 1);
    }
    uint32_t matrix_threads = 0;
    velkor_nn_get_thread_count(env->handle(), VELKOR_NN_THREADS_DULMAR, &matrix_threads);
    return kept && vector_threads() + matrix_threads <= 4;
  };
  EXPECT_EXIT(std::_Exit(keeps_it_lent() ? 0 : 2), ::testing::ExitedWithCode(0), "");
}

// Graphs that between them use every kind of record.
std::vector<SerializedGraph> graphs_to_damage() {
  SampleGraph graph(12);
  graph.writer.declare_persistent_state(kCodes);
  graph.writer.op(kPlaceholder, kCodes, {});
  graph.writer.engine_op("@SyncOp", {}, {.slices = 2, .preload = true});
  graph.writer.engine_op("@SyncOp", {}, {.attributes = {0x82000003, 0x03000002}});
  graph.writer.engine_op("@SyncOp", {}, {.alternative = true});
  graph.writer.add_pool(PoolClass::kSpillFill, 0, 256);
  for (const char* name : {"@Spill", "@Fill"}) graph.writer.engine_op(name, {24, 1, 1, 1, 0, 0, 64});
  graph.writer.engine_op("@MSyncPost", {24, 0, 0, 2, 0, 64, 0});
  return {
      graph.writer.serialize({.constants = Constants::kNamed}), graph.writer.serialize({.segments = 8}),
      SampleGraph().writer.serialize({.compact = false, .raw_run_lists = false, .constants = Constants::kAppended})};
}

// Any status will do. Damaged checkpoints may leave a gate shut, so an execution that takes long is aborted.
void execute_somehow(const Environment& env, VelkorNNGraph* handle) {
  ByteVector input(24), output(24);
  const velkor_nn_tensordef in = {.rank = 4, .data = input.data(), .data_len = 24};
  velkor_nn_tensordef out = {.data = output.data(), .data_len = 24};
  const auto execution = std::async(std::launch::async, velkor_nn_execute, env.handle(), handle, &in, 1, &out, 1);
  while (execution.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) {
    velkor_nn_trigger_graph_abort(env.handle(), handle);
  }
}

// The buffers are exactly as long as their contents, so that the address sanitizer sees any read past them.
int32_t load_and_run(const Environment& env, ByteVector graph, ByteVector weights) {
  // The second saves each of these many loads the starting of a thread.
  const optionpair options[] = {{"concurrent_deserialize_enable", "-3"}, {"perf_hysteresis", "0"}};
  // With this, a damaged size cannot have the load clear gigabytes of its own.
  ByteVector persistent_pool(512);
  const velkor_nn_tagged_arg_t arguments[] = {weights.empty()
                                                  ? buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SINGLE_BUF, graph)
                                                  : buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED, weights),
                                              buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PLACEHOLDER_BUFFER, persistent_pool)};
  VelkorNNGraph* handle = nullptr;
  const int32_t status = velkor_nn_deserialize_graph(env.handle(), &handle, 7, weights.empty() ? nullptr : graph.data(),
                                                     graph.size(), options, 2, arguments, 2);
  if (status == 0) execute_somehow(env, handle);
  if (handle != nullptr) velkor_nn_delete(env.handle(), handle);
  return status;
}

TEST(GraphFormat, EveryTruncationFails) {
  const Environment env;
  LogCapture log;
  for (const SerializedGraph& whole : graphs_to_damage()) {
    ASSERT_EQ(load_and_run(env, whole.graph, whole.weights), 0) << log.text();
    const size_t end = whole.constants == Constants::kAppended ? whole.graph.size()
                                                               : 4 * find_word(words_of(whole.graph), 0xBEEFF00D) + 4;
    for (size_t size = 0; size < end; ++size) {
      ASSERT_EQ(load_and_run(env, {whole.graph.begin(), whole.graph.begin() + size}, whole.weights), kBadData) << size;
    }
    for (size_t size = 1; size < whole.weights.size(); ++size) {
      ASSERT_EQ(load_and_run(env, whole.graph, {whole.weights.begin(), whole.weights.begin() + size}), kBadData)
          << size;
    }
    log.clear();
  }
}

TEST(GraphFormat, MutationsFailWithAStatusOrRunSafely) {
  const Environment env;
  LogCapture log;
  std::mt19937 random(5);
  const auto mutated = [&](const ByteVector& bytes) {
    Words words = words_of(bytes);
    uint32_t& word = words[random() % words.size()];
    const uint32_t choices[] = {word ^ 1u << random() % 24,
                                word ^ 1u << 31,
                                word + 1,
                                word - 1,
                                0,
                                0xFFFFFFFF,
                                words[random() % words.size()] % (1 << 24)};
    word = choices[random() % std::size(choices)];
    return bytes_of(words);
  };
  for (const SerializedGraph& whole : graphs_to_damage()) {
    for (int i = 0; i < 2000; ++i) {
      const bool in_weights = !whole.weights.empty() && i % 8 == 0;
      const int32_t status = in_weights ? load_and_run(env, whole.graph, mutated(whole.weights))
                                        : load_and_run(env, mutated(mutated(whole.graph)), whole.weights);
      ASSERT_THAT(status, ::testing::AnyOf(0, kBadData, 97, 107)) << log.text();
      log.clear();
    }
  }
}

}  // namespace
}  // namespace vrek::testing
