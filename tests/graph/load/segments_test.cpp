// Loads that read the segments of a graph side by side.

#include <regex>

#include "sim/optional.h"
#include "sim/threads.h"
#include "tests/graph/load/sample_graph.h"

namespace vrek::testing {
namespace {

LoadOptions with_threads(const char* threads) { return {{{"concurrent_deserialize_enable", threads}}}; }

// A hundred sums, with two ops moved to other run lists, one marked for preload, and an engine op
// of three slices, so the segments differ in what the table has to count for them.
struct SegmentedGraph : SampleGraph {
  SegmentedGraph() : SampleGraph(100) {
    std::vector<PlannedOp>& ops = writer.plan().ops;
    ops[20].options.list = RunList::kVector;
    ops[50].options.list = RunList::kMatrix;
    ops[70].options.preload = true;
    writer.engine_op("@SyncOp", {}, {.slices = 3});
  }

  SerializedGraph serialize() const { return writer.serialize({.segments = 10}); }
};

TEST(Segments, GiveTheSameOutputOnAnyNumberOfThreads) {
  const SegmentedGraph graph;
  const SerializedGraph bytes = graph.serialize();
  // An option value and the thread count it leads to. 20 is cut to 10, the number of segments, and
  // a negative value gives its absolute value in debug mode.
  const std::pair<const char*, const char*> cases[] = {{"1", "6"}, {"2", "2"}, {"20", "10"}, {"-3", "3"}, {"-1", "1"}};
  for (const auto& [option, threads] : cases) {
    const LogCapture log(VELKOR_LOG_INFO);
    // Repeated because the threads may interleave differently each time.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(graph.works(LoadedGraph(bytes, with_threads(option)))) << log.text();
    EXPECT_TRUE(log.contains(std::string("Running concurrent deserialization with ") + threads + " threads"));
    EXPECT_EQ(log.contains(std::string("in debug mode with ") + threads + " threads"), option[0] == '-');
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
  }

  // Without the option, or with op_delay_seed beside it, the load does not go concurrent.
  const LogCapture log(VELKOR_LOG_INFO);
  EXPECT_TRUE(graph.works(LoadedGraph(bytes)));
  EXPECT_TRUE(graph.works(LoadedGraph(bytes, {{{"concurrent_deserialize_enable", "4"}, {"op_delay_seed", "1"}}})));
  EXPECT_FALSE(log.contains("Running concurrent"));
}

TEST(Segments, AreReadLastToFirstInTheDebuggingOrder) {
  const LogCapture log(VELKOR_LOG_DEBUG);
  const LoadedGraph loaded(SegmentedGraph().serialize(), with_threads("-3"));
  const std::string text = log.text();
  const std::regex segment("iseg=(\\d)");
  std::string order;
  for (std::sregex_iterator match(text.begin(), text.end(), segment), end; match != end; ++match) order += (*match)[1];
  // With -3 the ten segments come in groups of three, each group backwards: 2 1 0, 5 4 3, 8 7 6,
  // and then the 9 left over.
  EXPECT_EQ(order, "2105438769");
}

TEST(Segments, LoadWhenNoThreadCanBeStarted) {
  const SampleGraph graph(20);
  const SerializedGraph bytes = graph.writer.serialize({.segments = 8});
  // Loaded while threads can still be created, and kept alive to the end of the test.
  const LoadedGraph starts_the_shared_threads(bytes);
  const LogCapture log;
  // Held in an optional so that thread creation can be restored before works() runs the graph.
  std::optional<sim::FailingFunction> no_threads(std::in_place, "tuvro_thread_create");
  const LoadedGraph loaded(bytes, with_threads("4"));
  no_threads.reset();
  EXPECT_TRUE(graph.works(loaded)) << log.text();
  EXPECT_TRUE(log.contains("nn_thread_create failed"));
}

TEST(Segments, ATableThatDoesNotMatchTheRecordsFailsTheLoad) {
  enum Field : size_t { kOffset = 0, kMainOp = 3, kMainEntry = 7, kTensor = 12, kSharedObject = 14 };
  struct Case {
    size_t segment;
    Field field;
    int32_t change;
    const char* message;
  };
  // Entry 10 stands behind those of segments 0 to 9 and marks where the last one ends, so a change
  // there shows up as an error of segment 9 or of the totals.
  const Case cases[] = {
      {4, kOffset, 4000, "bad segment table"},
      {10, kOffset, 4000, "bad get_forward_span"},
      {4, kOffset, -4, "Segment"},
      {0, kMainOp, 1, "bad segment table"},
      {10, kMainOp, 1 << 30, "bad segment table"},
      {10, kMainOp, 1, "did not fill"},
      {10, kMainOp, -1, "runlist_overflow"},
      {10, kMainEntry, 1, "Bad op/execlist sizes, seg 9 list 0"},
      {0, kTensor, 1, "bad segment table"},
      {0, kSharedObject, -1, "bad segment table"},
      {5, kTensor, -1, "Segment"},
  };
  for (const auto& [segment, field, change, message] : cases) {
    SerializedGraph bytes = SegmentedGraph().serialize();
    Words words = words_of(bytes.graph);
    // The entries start 3 words into the payload and take 15 words each, so kOffset of segment 4
    // is at 3 + 60 + 0 = 63. Adding a negative change to an unsigned word wraps around and so
    // subtracts.
    words[find_aux_payload(words, aux_tag("Ds", true)) + 3 + 15 * segment + field] += change;
    bytes.graph = bytes_of(words);
    expect_load(bytes, with_threads("4"), kBadData, message);
  }
}

TEST(Segments, PredictWhichOpsHaveNothingToDo) {
  SegmentedGraph graph;
  // Marked idle but not dropped in fact: the wrong prediction is logged, and the load still
  // succeeds.
  graph.writer.engine_op("@SyncOp", {}, {.idle = true});
  expect_load(graph.serialize(), with_threads("4"), 0, "Mismatch in dropped ops, segment 9");

  // Two of them, because the table already allows for the one drop predicted above, and a single
  // dropped op would stay within it.
  graph.writer.engine_op(kIdle);
  graph.writer.engine_op(kIdle);
  expect_load(graph.serialize(), with_threads("4"), kBadData, "too many ops dropped in segment 9");
}

TEST(Segments, CrateCorrectionsAreCheckedAndMeasuringAsksForNone) {
  struct Case {
    optionpair option;
    int32_t status;
    const char* message;
  };
  // The fields after extra belong to segments 0, 1 and so on, and an empty one asks for no
  // correction. 102400 is within the limit of the option itself but fails a further check on the
  // aligned size.
  const Case cases[] = {
      {{"concurrent_deserialize_patch", "extra:::::::::"}, 0, ""},
      {{"concurrent_deserialize_patch", "extra::0"}, 0, ""},
      {{"concurrent_deserialize_patch", "extra::1000"}, kBadData, "exceeds 1/8 of original"},
      {{"concurrent_deserialize_patch", "extra:x"}, kBadData, "Please refer to"},
      {{"concurrent_deserialize_patch", "no_segments"}, 0, ""},
      {{"concurrent_deserialize_patch", "extra:::::::::::1"}, kBadData, "Please refer to"},
      {{"concurrent_deserialize_patch", "measure+"}, kBadData, "Please refer to"},
      {{"concurrent_deserialize_extra_size_kb", "1024"}, 0, ""},
      {{"concurrent_deserialize_extra_size_kb", "102400"}, kBadData, "Aligned extra size"},
      {{"concurrent_deserialize_extra_size_kb", "102401"}, kBadData, "(102401) exceeds maximum (102400 KB)"},
  };
  const SegmentedGraph graph;
  for (const auto& [option, status, message] : cases) expect_load(graph.serialize(), {{option}}, status, message);

  // With predictions of 103 and 1536 bytes, a correction of segment 1 may reach 192 bytes, and a budget of 1 KB gives
  // shares of 64.35 and 959.65 bytes, rounded up to 65 and 960, and then to 128 and 960.
  SerializedGraph predicted = graph.serialize();
  Words words = words_of(predicted.graph);
  constexpr size_t kCrateSize = 2;
  const size_t table = find_aux_payload(words, aux_tag("Ds", true)) + 3;
  // The other segments predict 0 bytes, so they take no share of the budget.
  for (size_t segment = 0; segment < 10; ++segment) words[table + 15 * segment + kCrateSize] = 0;
  words[table + kCrateSize] = 103;
  // An eighth of this is three units of 64 bytes, so extra::3 is just accepted and extra::4 is
  // not.
  words[table + 15 + kCrateSize] = 3 * 64 * 8;
  predicted.graph = bytes_of(words);
  expect_load(predicted, {{{"concurrent_deserialize_patch", "extra::3"}}}, 0, "");
  expect_load(predicted, {{{"concurrent_deserialize_patch", "extra::4"}}}, kBadData, "exceeds 1/8 of original");
  const LogCapture log(VELKOR_LOG_INFO);
  const LoadedGraph budgeted(predicted, {{{"concurrent_deserialize_extra_size_kb", "1"}}});
  EXPECT_EQ(budgeted.load_status(), 0);
  EXPECT_TRUE(log.contains("Seg 0: extra allocated 128 bytes")) << log.text();
  EXPECT_TRUE(log.contains("Seg 1: extra allocated 960 bytes"));
  // 128 + 960 = 1088, which is 64 bytes over the budget of 1024 because each share is rounded up.
  EXPECT_TRUE(log.contains("1088 bytes total delta across 10 segments"));

  const auto measured = [](const SerializedGraph& bytes, const char* request) {
    const LoadedGraph loaded(bytes, {{{"concurrent_deserialize_patch", request}}});
    char value[64] = "";
    // The result of a measuring load is read back through the same option that asked for it.
    velkor_nn_get_option(loaded.env(), loaded.handle(), "concurrent_deserialize_patch", value, sizeof value);
    return std::string(value);
  };
  EXPECT_EQ(measured(graph.serialize(), "measure+12"), "extra::::::::::");
  EXPECT_EQ(measured(graph.writer.serialize(), "measure"), "no_segments");
}

}  // namespace
}  // namespace vrek::testing
