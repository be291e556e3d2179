/*
 * Small graphs are built, loaded and executed here, and the tests then read back what the runtime
 * recorded about them: trace entries, op descriptions, run records, counter values, counter
 * samples and options. Probe ops run test code in the middle of an execution, which is how a test
 * makes an op fail, moves a counter register or calls the runtime from inside. The counter tests
 * share a fixture whose graph calls a replaceable function, so its behaviour changes between
 * executions without a reload. Where a second thread reads or sets beside executions, the outcome
 * is gathered in atomics or a future and checked after that thread is done.
 */
#include <atomic>
#include <future>

#include "ops_framework/execution_failure.h"
#include "platform/pmu.h"
#include "platform/pmu_sampler.h"
#include "sim/clock.h"
#include "sim/pmu.h"
#include "testing/watchdog.h"
#include "tests/graph/exec/exec_fixtures.h"

namespace vrek::testing {
namespace {

// Sizing and reading are two calls, so an execution on another thread may end between them. The
// concurrent test below can still use this because it expects the same number of entries from each
// of its executions.
std::vector<traceevent> trace_of(const LoadedGraph& graph) {
  uint32_t count = 0;
  uint32_t thread = 0;
  EXPECT_EQ(velkor_nn_get_trace_info_size(graph.env(), graph.handle(), &count, &thread, nullptr, nullptr), 0);
  EXPECT_EQ(thread, 0x100u);
  std::vector<traceevent> events(count);
  EXPECT_EQ(velkor_nn_get_trace_info(graph.env(), graph.handle(), events.data(), count), 0);
  return events;
}

// The unit and the id of each op that the test gave an id.
std::vector<std::pair<uint32_t, uint64_t>> ops_in(const std::vector<traceevent>& events) {
  // An id made by wide_id has a nonzero upper half; the entries that frame an execution have id 1
  // and drop out here. For example, id 0x100000003 on thread 0x300 comes out as the pair (3, 3).
  std::vector<std::pair<uint32_t, uint64_t>> ops;
  for (const traceevent& event : events) {
    if (event.op_id >> 32 != 0) ops.emplace_back(event.thread >> 8, event.op_id - (uint64_t{1} << 32));
  }
  return ops;
}

// These ids do not fit in 32 bits, so an id cut short anywhere on its way into the trace would
// vanish from ops_in and fail the comparison.
constexpr uint64_t wide_id(uint32_t number) { return (uint64_t{1} << 32) + number; }

TEST(Trace, HoldsTheEntriesThatRanWithTheirOpIds) {
  using ::testing::Pair;
  GraphWriter writer;
  sleep_for(writer, 2000, {.id = wide_id(1)});
  do_nothing(writer, {.slices = 2, .id = wide_id(2)});
  do_nothing(writer, {.list = RunList::kMatrix, .id = wide_id(3)});
  do_nothing(writer, {.id = wide_id(4)});
  const LoadedGraph graph(writer.serialize());
  // Before the first execution the reported size is an upper bound for the trace that follows, not
  // its exact length.
  const size_t size_before = trace_of(graph).size();
  const uint64_t cycles_before = velkor_cycle_count();
  ASSERT_EQ(graph.execute().status, 0);
  const uint64_t cycles_after = velkor_cycle_count();

  const std::vector<traceevent> events = trace_of(graph);
  EXPECT_LE(events.size(), size_before);
  // Entries are grouped by unit and not listed in the order written: op 4 comes right after op 1
  // because both are on unit 1. Op 2 has two slices and so two entries.
  EXPECT_THAT(ops_in(events), ElementsAre(Pair(1, 1), Pair(1, 4), Pair(2, 2), Pair(2, 2), Pair(3, 3)));
  // The first and last entries frame the execution and are left out. What lies between may have
  // neither id 0, an empty entry, nor id 1, which belongs to the frame.
  for (const traceevent& event : std::span(events).subspan(1, events.size() - 2)) EXPECT_GT(event.op_id, 1u);
  EXPECT_NE(events[1].function, 0u);
  EXPECT_GT(events[1].end_cycles - events[1].start_cycles, 1'000'000u);
  EXPECT_THAT((std::array{events.front().op_id, events.back().op_id}), ElementsAre(1, 1));
  // The last entry carries the execution's status in end_cycles: 0 here, and the GraphStatus of
  // the failed op in the tests that follow.
  EXPECT_EQ(events.back().end_cycles, 0u);
  // The start and the end of the execution give the high half of the cycle count first.
  for (const traceevent& frame : {events.front(), events.back()}) {
    // A range is checked rather than one value, since the low half of the cycle count may overflow
    // into the high half between the two readings.
    EXPECT_GE(frame.start_cycles, static_cast<uint32_t>(cycles_before >> 32));
    EXPECT_LE(frame.start_cycles, static_cast<uint32_t>(cycles_after >> 32));
  }
  // In the two framing entries, thread holds a time instead of a unit, so their difference has to
  // cover at least the 2000 that the first op sleeps.
  EXPECT_GE(events.back().thread - events.front().thread, 2000u);

  const LogCapture log;
  std::array<traceevent, 4> few{};
  // Room for one entry cannot hold both the start and the end, so the call is refused. With room
  // for three, the start, one op and the end are kept, and the fourth element stays zero because
  // nothing is written past the given count.
  EXPECT_EQ(velkor_nn_get_trace_info(graph.env(), graph.handle(), few.data(), 1), -1);
  EXPECT_EQ(velkor_nn_get_trace_info(graph.env(), graph.handle(), few.data(), 3), 0);
  EXPECT_THAT((std::array{few[0].op_id, few[1].op_id, few[2].op_id, few[3].op_id}), ElementsAre(1, wide_id(1), 1, 0));
}

TEST(Trace, GoesOnAfterAYieldAndEndsWithAnOpThatFailed) {
  using ::testing::Pair;
  // The message about the yield is looked for below, so the capture is set to the info level.
  const LogCapture log(VELKOR_LOG_INFO);
  // The request comes from inside the running op, and op 2 must still run after it.
  const Probe ask_to_yield([](const Probe::Call& call) { kivra::Executor::of(call.graph).request_yield(); });
  GraphWriter writer;
  ask_to_yield.add_to(writer, 0, {.id = wide_id(1)});
  fail_with(writer, GraphStatus::BadInput, {.id = wide_id(2)});
  do_nothing(writer, {.id = wide_id(3)});
  const LoadedGraph graph(writer.serialize());
  graph.execute();
  EXPECT_THAT(log.text(), HasSubstr("Looks like we don't need to yield."));
  // Op 2 is listed although it failed, and op 3 is absent because the execution stopped before
  // reaching it.
  EXPECT_THAT(ops_in(trace_of(graph)), ElementsAre(Pair(1, 1), Pair(1, 2)));
  EXPECT_EQ(trace_of(graph).back().end_cycles, static_cast<uint32_t>(GraphStatus::BadInput));
}

TEST(Trace, EndsWithAnOpThatFailedTheExecutionByThrowingAsWithOneThatAnswered) {
  using ::testing::Pair;
  const LogCapture log;
  // The failure leaves the op as an exception instead of a returned status. The trace must look
  // the same either way, and the message must reach the log.
  const Probe fail([](const Probe::Call&) { kivra::fail_execution(GraphStatus::BadInput, "no such row"); });
  GraphWriter writer;
  do_nothing(writer, {.id = wide_id(1)});
  fail.add_to(writer, 0, {.id = wide_id(2)});
  do_nothing(writer, {.id = wide_id(3)});
  const LoadedGraph graph(writer.serialize());
  EXPECT_EQ(graph.execute().status, to_result(GraphStatus::BadInput));
  EXPECT_THAT(ops_in(trace_of(graph)), ElementsAre(Pair(1, 1), Pair(1, 2)));
  EXPECT_EQ(trace_of(graph).back().end_cycles, static_cast<uint32_t>(GraphStatus::BadInput));
  EXPECT_THAT(log.text(), HasSubstr("no such row"));
}

TEST(Trace, MarksWhereSubgraphsStart) {
  GraphWriter writer;
  do_nothing(writer);
  const LoadedGraph root(writer.serialize(), {.options = {{"enable_daxelcore_optrace", "1"}}});
  // The same writer is serialized a second time, so root and subgraph have the same content and
  // differ in how they are loaded.
  const LoadedGraph subgraph(writer.serialize(), under_root(root));
  // Each execution has its own marks.
  for (int execution = 0; execution < 2; ++execution) {
    // The iterations are queued anew before each execution. Were marks of the first execution
    // kept, the second would show more than five entries.
    for (const uint32_t iteration : {1, 2}) {
      velkor_nn_enqueue_subgraph(root.env(), root.handle(), subgraph.handle(), iteration, nullptr, 0, nullptr, 0);
    }
    ASSERT_EQ(root.execute().status, 0);

    const std::vector<traceevent> events = trace_of(root);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_THAT((std::array{events[2].function, events[2].thread, events[3].function}), ElementsAre(2, 0, 0));
    EXPECT_EQ(events[2].op_id, id_of(subgraph));
  }
}

TEST(Trace, MarksACountedEntryOnceForAllItsIterations) {
  // The probe captures this variable by reference because the distance between the two ids is
  // known once both graphs are loaded. It has to be filled in before the root executes.
  int32_t offset = 0;
  int body_runs = 0;
  const Probe queue([&](const Probe::Call& call) { call.graph.enqueue_subgraph({offset, 1, 3}); });
  const Probe count([&](const Probe::Call&) { ++body_runs; });
  GraphWriter root_writer, body_writer;
  queue.add_to(root_writer);
  count.add_to(body_writer);
  const LoadedGraph root(root_writer.serialize(), {.options = {{"enable_daxelcore_optrace", "1"}}});
  const LoadedGraph body(body_writer.serialize(), under_root(root));
  offset = static_cast<int32_t>(id_of(body) - id_of(root));
  ASSERT_EQ(root.execute().status, 0);

  // The body runs three times, yet its id appears in the root's trace once: the mark stands for
  // the counted entry, not for an iteration.
  EXPECT_EQ(body_runs, 3);
  EXPECT_EQ(std::ranges::count(trace_of(root), uint64_t{id_of(body)}, &traceevent::op_id), 1);
}

// A read while the graph executes gets the trace of the last execution that ended, whole: all of its entries, and its
// own start and end.
TEST(Trace, ReadBesideExecutionsIsThatOfOneWholeExecution) {
  constexpr int kExecutions = 2000;
  GraphWriter writer;
  sleep_for(writer, 20, {.id = wide_id(1)});
  do_nothing(writer, {.list = RunList::kVector, .id = wide_id(2)});
  sleep_for(writer, 20, {.id = wide_id(3)});
  const LoadedGraph graph(writer.serialize());
  // This execution gives the reader a complete trace to find from its first read on, and the entry
  // count that later reads are compared with.
  ASSERT_EQ(graph.execute().status, 0);
  const size_t whole = trace_of(graph).size();

  std::atomic<bool> executing = true;
  std::future<int> failed_executions = std::async(std::launch::async, [&] {
    int failed = 0;
    for (int i = 0; i < kExecutions; ++i)
      failed += watched("velkor_nn_execute", [&] { return graph.execute(); }).status != 0;
    // Cleared after the last execution, this ends the reading loop below; reads therefore overlap
    // the executions for as long as these go on.
    executing = false;
    return failed;
  });
  int reads = 0, mixed = 0;
  while (executing) {
    const std::vector<traceevent> events = trace_of(graph);
    ++reads;
    // A trace mixed from two executions can have the right length, so the ops of both units and
    // the frame are compared too. An end time before the start time would mean that the two came
    // from different executions.
    const bool one_execution = events.size() == whole &&
                               ops_in(events) == std::vector<std::pair<uint32_t, uint64_t>>{{1, 1}, {1, 3}, {2, 2}} &&
                               events.back().end_cycles == 0 && events.back().thread >= events.front().thread;
    mixed += !one_execution;
  }
  EXPECT_EQ(failed_executions.get(), 0);
  // Without this check the test would pass even if the loop had never read anything.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

TEST(OpInfo, ListsEveryOpButTheConstants) {
  GraphWriter writer;
  const uint32_t done = writer.add_checkpoint(2);
  const TensorId codes = writer.variable(kCodes);
  writer.engine_op("@McRecvRdy", {0, 0}, {.id = 11, .checkpoints = Checkpoints{done}});
  increment(writer, codes, {.slices = 2, .id = 12, .checkpoints = Checkpoints{0, done}});
  const LoadedGraph graph(writer.serialize());

  uint32_t count = 0;
  velkor_nn_get_op_info_size(graph.env(), graph.handle(), &count);
  EXPECT_EQ(count, 3u);
  std::array<opinfo, 3> ops{};
  // Room for two of the three ops is accepted, unlike a trace read with too little room for its
  // frame. The third element must stay as it was initialised.
  velkor_nn_get_op_info(graph.env(), graph.handle(), ops.data(), 2);
  using ::testing::FieldsAre;
  // The second and third fields are the op's checkpoints. The first op names just one, so its
  // other is kNone; the second op has 0 and the new checkpoint.
  EXPECT_THAT(ops, ElementsAre(FieldsAre(11, done, Checkpoints::kNone, 0x80400, 0), FieldsAre(12, 0, done, 4, 0),
                               FieldsAre(0, 0, 0, 0, 0)));
}

TEST(RunRecords, AreTheMostRecentOldestFirst) {
  const LoadedGraph graph(add_two());
  // The lambda reads as many records as the runtime reports, checks their order and returns their
  // number. With clear set, the records are gone after that read.
  const auto run_and_read = [&](int executions, bool clear) {
    for (int i = 0; i < executions; ++i) graph.execute({kInput});
    uint32_t count = 0;
    uint32_t yields = 0;
    velkor_nn_get_run_info_size(graph.env(), graph.handle(), &count, &yields);
    std::vector<velkor_nn_run_record_t> runs(count);
    velkor_nn_get_run_info(graph.env(), graph.handle(), runs.data(), count, nullptr, 0, clear);

    std::vector<uint64_t> times;
    for (const velkor_nn_run_record_t& run : runs) {
      // The start goes in first, the slots from VELKOR_NN_RUN_BEFORE_VTCM on follow, and the end
      // comes last. One sort check over the joined list then covers the order inside a run as well
      // as the order of the runs.
      times.push_back(run.ticks[VELKOR_NN_RUN_START]);
      times.insert(times.end(), &run.ticks[VELKOR_NN_RUN_BEFORE_VTCM], std::end(run.ticks));
      times.push_back(run.ticks[VELKOR_NN_RUN_END]);
    }
    EXPECT_TRUE(std::ranges::is_sorted(times));
    return count;
  };
  EXPECT_EQ(run_and_read(3, false), 3u);
  // There have been 133 executions by now, and the default room keeps the last 128. Raising the
  // room to 140 keeps those, so five more make 133; a further 20 would make 153 and are capped at
  // 140.
  EXPECT_EQ(run_and_read(130, false), 128u);
  velkor_nn_set_option(graph.env(), graph.handle(), "run_trace_size", "140");
  EXPECT_EQ(run_and_read(5, false), 133u);
  EXPECT_EQ(run_and_read(20, true), 140u);
  EXPECT_EQ(run_and_read(0, false), 0u);
}

// An execution that ran leaves its record whatever its end, and a call refused before it ran leaves none. A clear
// empties the rings, whatever room the reader gave.
TEST(RunRecords, AreThoseOfEveryExecutionThatRan) {
  const LogCapture log;
  // The flag is captured by reference, so one loaded graph can first succeed and then fail.
  bool fails = false;
  const Probe fail_when_asked([&](const Probe::Call&) {
    if (fails) throw kivra::ExecutionFailure(GraphStatus::BadInput, "asked to fail");
  });
  const LoadedGraph graph(add_two([&](GraphWriter& g) { fail_when_asked.add_to(g); }));
  const auto runs = [&] {
    uint32_t count = 0, yields = 0;
    EXPECT_EQ(velkor_nn_get_run_info_size(graph.env(), graph.handle(), &count, &yields), 0);
    return count;
  };
  ASSERT_EQ(graph.execute({kInput}).status, 0);
  fails = true;
  EXPECT_EQ(graph.execute({kInput}).status, static_cast<int32_t>(GraphStatus::BadInput));
  // The graph takes one input, so two are refused before any op runs. The count below therefore
  // stays at 2: the success and the failure.
  EXPECT_EQ(graph.execute({kInput, kInput}).status, -1);
  EXPECT_EQ(runs(), 2u);

  std::array<velkor_nn_run_record_t, 2> oldest{};
  // There is room for one of the two records. The second element must stay zero, while the clear
  // still removes both records.
  ASSERT_EQ(velkor_nn_get_run_info(graph.env(), graph.handle(), oldest.data(), 1, nullptr, 0, true), 0);
  EXPECT_NE(oldest[0].ticks[VELKOR_NN_RUN_END], 0u);
  EXPECT_EQ(oldest[1].ticks[VELKOR_NN_RUN_START], 0u);
  EXPECT_EQ(runs(), 0u);
}

TEST(RunRecords, TakeASchedulersWordsForTheLatestExecution) {
  const LoadedGraph graph(add_two());
  kivra::RunRecords& records = executor_of(graph).records();
  // No execution has run yet, so these words have no record to belong to and must not turn up in
  // the first one, which is expected to hold zeros.
  records.update_sched_info(7, 7);
  for (int run = 0; run < 2; ++run) expect_adds(graph, 2);
  records.update_sched_info(1, 2);

  std::array<velkor_nn_run_record_t, 2> runs;
  velkor_nn_get_run_info(graph.env(), graph.handle(), runs.data(), runs.size(), nullptr, 0, false);
  EXPECT_THAT(runs[0].scheduling, ElementsAre(0, 0));
  // The words are stored in the reverse order of the arguments: (1, 2) is read back as 2, 1.
  EXPECT_THAT(runs[1].scheduling, ElementsAre(2, 1));
  EXPECT_EQ(records.get_exec_counter(), 2u);
}

// Members are initialised in the order of declaration, and that order matters here: the graph's
// setup adds probe_, and the probe calls meanwhile_ on each execution. A function put into
// meanwhile_ runs inside the next execution and stays until replaced, so one that captures a
// test's locals by reference must not be run after they are gone.
class Counters : public ::testing::Test {
 protected:
  static constexpr uint32_t kMonitorEvent = 0x2A7;
  static constexpr uint32_t kGateWaitEvent = 0x401;
  static constexpr uint32_t kStackEvent = 0x402;
  static constexpr int32_t kNotTheListSet = -to_result(GraphStatus::PmuNotProgrammed);
  static constexpr int32_t kReprogrammed = -to_result(GraphStatus::PmuClobbered);

  // The tests pass a counter of -1 for events that they tie to no numbered counter, such as the
  // gate wait, and a register number such as 5 for a monitor event.
  int32_t set(const std::vector<velkor_nn_perf_event_t>& events) {
    return velkor_nn_set_perfinfo(graph_.env(), graph_.handle(), 0, events.data(), events.size());
  }
  int32_t get(std::span<velkor_nn_perfinfo_t> values) {
    return velkor_nn_get_perfinfo(graph_.env(), graph_.handle(), values.data(), values.size());
  }

  const LogCapture log_;
  // An empty std::function would throw when called, so the default is a function that does
  // nothing.
  std::function<void()> meanwhile_ = [] {};
  const Probe probe_{[this](const Probe::Call&) { meanwhile_(); }};
  const LoadedGraph graph_{add_two([this](GraphWriter& g) {
    probe_.add_to(g);
    // The sleep is on the vector list so that the main list has something to wait for; that gives
    // kGateWaitEvent time to count.
    sleep_for(g, 2000, kOnVector);
  })};
};

TEST_F(Counters, GiveWhatWasCountedDuringTheLastExecution) {
  ASSERT_EQ(set({{0, -1}, {kMonitorEvent, 5}, {kGateWaitEvent, -1}}), 0);
  EXPECT_EQ(kivra::PmuRegs(true).get_event(5), static_cast<int>(kMonitorEvent));
  // TUVRO_PMUCNT4 + 1 is counter 5, the one named in the list. It starts just below the 32-bit
  // limit so that it wraps during the execution.
  tuvro_pmu_set(TUVRO_PMUCNT4 + 1, 0xFFFFFFF0);
  meanwhile_ = [] { tuvro_pmu_set(TUVRO_PMUCNT4 + 1, 0x10); };
  graph_.execute({kInput});

  std::array<velkor_nn_perfinfo_t, 3> values = {{{0}, {kMonitorEvent}, {kGateWaitEvent}}};
  ASSERT_EQ(get(values), 0);
  // The value is the difference across the execution, modulo 2^32: 0x10 - 0xFFFFFFF0 gives 0x20.
  EXPECT_EQ(values[1].value, 0x20u);
  EXPECT_GT(values[2].value, 0u);
  EXPECT_GT(values[0].value, values[2].value);
  uint64_t cycles = 0;
  // No item has been chosen, so this gives the cycles of the execution, which include the time
  // spent waiting at gates.
  velkor_nn_get_perf_item(graph_.env(), graph_.handle(), &cycles);
  EXPECT_GT(cycles, values[2].value);
  // A read has to name the whole list that was set; the first two of three events are refused.
  EXPECT_EQ(get(std::span(values).first(2)), -27);

  // A monitor counter that stands still has not wrapped.
  meanwhile_ = [] {};
  // The register still holds 0x10 from the execution before, so a result of 0 shows that a new
  // starting value was taken.
  graph_.execute({kInput});
  ASSERT_EQ(get(values), 0);
  EXPECT_EQ(values[1].value, 0u);
}

TEST_F(Counters, OfPacketsGoOnWhateverCounterIsNamed) {
  for (const uint32_t event : {2, 5, 6}) {
    ASSERT_EQ(set({{event, 3}}), 0);
    graph_.execute({kInput});
    std::array<velkor_nn_perfinfo_t, 1> values = {{{event}}};
    ASSERT_EQ(get(values), 0);
    // The test never writes to counter 3, so a value above 0 has to come from somewhere other than
    // that register.
    EXPECT_GT(values[0].value, 0u) << event;
  }
}

TEST_F(Counters, ThatDoNotExistOrWereReprogrammedAreReported) {
  EXPECT_EQ(set({{kMonitorEvent, 8}}), -1);
  ASSERT_EQ(set({{kMonitorEvent, 0}}), 0);
  // The event selection is overwritten while the graph runs, as another client of the counters
  // could do. The read then reports this with an answer of its own, different from the one for a
  // mismatched list.
  meanwhile_ = [] { tuvro_pmu_set(TUVRO_PMUEVTCFG, 0); };
  graph_.execute({kInput});
  std::array<velkor_nn_perfinfo_t, 1> values = {{{kMonitorEvent}}};
  EXPECT_EQ(get(values), -29);
}

// What the counters cannot hold is refused when it is set, and the list set before counts on as if it had not been.
TEST_F(Counters, ThatCannotBeHeldAreRefusedAndChangeNothing) {
  constexpr uint32_t kOtherEvent = kMonitorEvent + 1;
  // Besides counters out of range and unknown events, this holds lists where two different events
  // want counter 3. Event 0 collides like that too when it names a counter, although it can also
  // be set with -1.
  const std::vector<velkor_nn_perf_event_t> refused[] = {
      {{kOtherEvent, 8}},
      {{kOtherEvent, -2}},
      {{kOtherEvent, 1000}},
      {{kOtherEvent, INT32_MIN}},
      {{kOtherEvent, 3}, {kOtherEvent + 1, 3}},
      {{0, 3}, {kOtherEvent, 3}},
      {{0xFFFFFFFF, 2}},
      {{kGateWaitEvent + 5, 2}},  // the first code past the engine's own
  };
  for (const std::vector<velkor_nn_perf_event_t>& events : refused) {
    const std::string name =
        ::testing::PrintToString(events.back().event) + " on " + ::testing::PrintToString(events.back().counter);
    // Setting a valid list in each round gives every refused list the same state to leave alone.
    ASSERT_EQ(set({{kMonitorEvent, 5}}), 0);
    EXPECT_EQ(set(events), -1) << name;
    tuvro_pmu_set(TUVRO_PMUCNT4 + 1, 0);
    // Counter 5 moves from 0 to 7 during the execution, so reading 7 proves that the earlier list
    // is still the one counting.
    meanwhile_ = [] { tuvro_pmu_set(TUVRO_PMUCNT4 + 1, 7); };
    graph_.execute({kInput});

    std::array<velkor_nn_perfinfo_t, 1> kept = {{{kMonitorEvent}}};
    EXPECT_EQ(get(kept), 0) << name;
    EXPECT_EQ(kept[0].value, 7u) << name;
    std::vector<velkor_nn_perfinfo_t> asked(events.size());
    for (size_t i = 0; i < events.size(); ++i) asked[i] = {events[i].event, 0, 99};
    // Asking for the refused events must fail as for a list that was never set, and the 99 put in
    // beforehand must survive.
    EXPECT_EQ(get(asked), -27) << name;
    EXPECT_EQ(asked[0].value, 99u) << name;
  }

  // One counter holds one event however often it is named.
  ASSERT_EQ(set({{kMonitorEvent, 3}, {kMonitorEvent, 3}}), 0);
  graph_.execute({kInput});
  std::array<velkor_nn_perfinfo_t, 2> twice = {{{kMonitorEvent}, {kMonitorEvent}}};
  EXPECT_EQ(get(twice), 0);
}

// The single item counts on counter 0 where it is a monitor's event: it takes that counter from a list that counts
// another event there, whose read then says that the list is no longer what was set. That is the library's own doing,
// never another client's, and an item that needs no counter takes none.
TEST_F(Counters, ThatTheItemTakesAreNotBlamedOnAnotherClient) {
  constexpr uint32_t kOtherEvent = kMonitorEvent + 1;
  constexpr uint32_t kCycles = 0, kPackets = 2;
  // The first two cases differ in order alone, so the clash is found wherever the list has the
  // event. In the last case the cycles name counter 0 without needing it, so the item can take the
  // counter and the list still reads well.
  const struct {
    std::vector<velkor_nn_perf_event_t> list;
    uint32_t item;
    int32_t answer;
  } cases[] = {
      {{{kMonitorEvent, 0}, {kGateWaitEvent, -1}}, kOtherEvent, kNotTheListSet},
      {{{kGateWaitEvent, -1}, {kMonitorEvent, 0}}, kOtherEvent, kNotTheListSet},
      {{{kMonitorEvent, 0}}, kMonitorEvent, 0},
      {{{kMonitorEvent, 0}}, kCycles, 0},
      {{{kMonitorEvent, 0}}, kPackets, 0},
      {{{kMonitorEvent, 0}}, kGateWaitEvent, 0},
      {{{kMonitorEvent, 5}}, kOtherEvent, 0},
      {{{kCycles, 0}}, kOtherEvent, 0},
  };
  for (const auto& [list, item, answer] : cases) {
    const std::string name = ::testing::PrintToString(item) + " after " + ::testing::PrintToString(list[0].event);
    ASSERT_EQ(set(list), 0) << name;
    // The item is set after the list, which is what lets it take counter 0 from it.
    ASSERT_EQ(velkor_nn_set_perf_item(graph_.env(), graph_.handle(), item), 0) << name;
    graph_.execute({kInput});
    std::vector<velkor_nn_perfinfo_t> values;
    for (const auto& [event, counter] : list) values.push_back({event, 0, 99});
    EXPECT_EQ(get(values), answer) << name;
    if (answer != 0) {
      EXPECT_EQ(values[0].value, 99u) << name;  // nothing is written
    }
  }
}

// What an execution counts is set between executions: a change from another thread waits for the execution's end, and
// one from an op of the execution itself is refused.
TEST_F(Counters, AreSetBetweenExecutions) {
  // Neither a success (0) nor a refusal (-1), so an answer that was never stored fails the checks
  // below.
  constexpr int32_t kNotAnswered = 1;
  const std::vector<velkor_nn_perf_event_t> list = {{kGateWaitEvent, -1}, {kMonitorEvent, 5}};
  ASSERT_EQ(set({{0, -1}}), 0);
  std::atomic<int32_t> answers[] = {kNotAnswered, kNotAnswered, kNotAnswered};
  std::thread setter;
  meanwhile_ = [&] {
    answers[0] = set(list);
    answers[1] = velkor_nn_set_perf_item(graph_.env(), graph_.handle(), kGateWaitEvent);
    // The thread starts inside the op, so the execution surely is still under way. The op does not
    // join it: the thread waits for the execution to end, and joining here would block both.
    setter = std::thread([&] {
      answers[2] = watched("velkor_nn_set_perfinfo and velkor_nn_set_perf_item", [&] {
        // The bitwise or gives 0 only when both calls returned 0.
        return set(list) | velkor_nn_set_perf_item(graph_.env(), graph_.handle(), kGateWaitEvent);
      });
    });
  };
  EXPECT_EQ(watched("velkor_nn_execute", [&] { return graph_.execute({kInput}).status; }), 0);
  // Otherwise the execution further down would run this function again and start another setter
  // thread.
  meanwhile_ = [] {};
  setter.join();
  EXPECT_EQ(answers[0], -1);
  EXPECT_EQ(answers[1], -1);
  EXPECT_TRUE(log_.contains("its own execution holds it"));
  EXPECT_EQ(answers[2], 0);

  // The list and the item that the other thread set take effect here. Both count the gate wait
  // over the same execution, so their values must be equal.
  graph_.execute({kInput});
  std::array<velkor_nn_perfinfo_t, 2> values = {{{kGateWaitEvent}, {kMonitorEvent}}};
  EXPECT_EQ(get(values), 0);
  EXPECT_GT(values[0].value, 0u);
  uint64_t item = 0;
  ASSERT_EQ(velkor_nn_get_perf_item(graph_.env(), graph_.handle(), &item), 0);
  EXPECT_EQ(item, values[0].value);
}

TEST_F(Counters, AreSampledWhileTheGraphRuns) {
  const auto sample = [&](const char* events) {
    // The options are set before the list, because setting the list builds the sampler from them.
    velkor_nn_set_option(graph_.env(), graph_.handle(), "pmu_sample_evt", events);
    set({{7, 2}});
    graph_.execute({kInput});
    uint32_t size = 0;
    velkor_nn_get_pmu_samples_size(graph_.env(), graph_.handle(), &size);
    std::vector<uint32_t> table(size);
    velkor_nn_get_pmu_samples(graph_.env(), graph_.handle(), table.data(), size);
    return table;
  };
  velkor_nn_set_option(graph_.env(), graph_.handle(), "pmu_sample_cnt", "2");
  tuvro_pmu_set(TUVRO_PMUCNT0 + 2, 1234);
  // Event 8 is not in the list {7, 2}, so there is nothing to sample. The probe does nothing yet
  // at this point; waiting for samples here would be in vain.
  EXPECT_THAT(sample("8"), ::testing::IsEmpty());

  const auto sampler = [&] { return executor_of(graph_).perf().pmu_sampler(); };
  // The op holds the execution open until both samples are taken, as the execution could otherwise
  // end first. The sampler is looked up on each call because setting a list replaces it.
  meanwhile_ = [&] { eventually([&] { return sampler()->samples_taken() == 2; }); };
  using ::testing::_;
  // Two samples of three words make six. The third word of a row is the raw register, 1234, and
  // not a difference like the values of the list.
  EXPECT_THAT(sample("7"), ElementsAre(_, _, 1234, _, _, 1234));
}

// The engine's own counts of the item are those of the last execution that ended, also for a read during the next one,
// from an op of it or from another thread; the list counts the same events alike.
TEST_F(Counters, OfTheEngineReadDuringAnExecutionAreTheLastOnes) {
  // A main list that is held up until the vector list's sleep is over waits at no gate.
  const struct {
    uint32_t event;
    bool surely_counted;
  } items[] = {{kGateWaitEvent, false}, {kStackEvent, true}};
  for (const auto& [event, surely_counted] : items) {
    const std::string name = ::testing::PrintToString(event);
    ASSERT_EQ(set({{event, -1}}), 0) << name;
    ASSERT_EQ(velkor_nn_set_perf_item(graph_.env(), graph_.handle(), event), 0) << name;
    ASSERT_EQ(graph_.execute({kInput}).status, 0) << name;
    std::array<velkor_nn_perfinfo_t, 1> listed = {{{event}}};
    ASSERT_EQ(get(listed), 0) << name;
    EXPECT_TRUE(!surely_counted || listed[0].value > 0) << name;

    uint64_t from_op = 0, from_another_thread = 0;
    // Both reads finish before the op returns, so they happen inside the second execution. A read
    // that waited for the execution to end would hang here.
    meanwhile_ = [&] {
      EXPECT_EQ(velkor_nn_get_perf_item(graph_.env(), graph_.handle(), &from_op), 0);
      std::thread([&] { velkor_nn_get_perf_item(graph_.env(), graph_.handle(), &from_another_thread); }).join();
    };
    ASSERT_EQ(graph_.execute({kInput}).status, 0) << name;
    meanwhile_ = [] {};
    // The list was last read after the first execution, so this compares a read during the second
    // one with the finished first.
    EXPECT_EQ(from_op, listed[0].value) << name;
    EXPECT_EQ(from_another_thread, listed[0].value) << name;

    uint64_t after = 0;
    ASSERT_EQ(get(listed), 0) << name;
    ASSERT_EQ(velkor_nn_get_perf_item(graph_.env(), graph_.handle(), &after), 0) << name;
    EXPECT_EQ(after, listed[0].value) << name;
  }
}

// Reads of the samples beside executions answer the rows of one execution, every row that they answer 0 for; a read of
// more words than the table has since it was sized is refused and writes nothing.
TEST_F(Counters, AreSampledAndReadWhileTheGraphRunsAgain) {
  constexpr uint32_t kUnwritten = 0xFFFFFFFF;
  constexpr uint32_t kCounted = 1234;
  constexpr size_t kColumns = 3;  // the cycles, the timer and the event
  constexpr uint32_t kPeriod = 1000;
  velkor_nn_set_option(graph_.env(), graph_.handle(), "pmu_sample_evt", "7");
  velkor_nn_set_option(graph_.env(), graph_.handle(), "pmu_sample_cnt", "40");
  velkor_nn_set_option(graph_.env(), graph_.handle(), "pmu_sample_cyc", std::to_string(kPeriod).c_str());
  ASSERT_EQ(set({{7, 2}}), 0);
  tuvro_pmu_set(TUVRO_PMUCNT0 + 2, kCounted);

  std::atomic<bool> running = true;
  std::atomic<int> whole = 0, torn = 0, refused_but_written = 0, wrong_answers = 0;
  std::thread reader([&] {
    std::vector<uint32_t> table;
    while (running) {
      uint32_t size = 0;
      if (velkor_nn_get_pmu_samples_size(graph_.env(), graph_.handle(), &size) != 0 || size % kColumns != 0) {
        ++wrong_answers;
      }
      // The marker fill makes it visible whether a refused call wrote anything, and which words an
      // accepted one left out.
      table.assign(size, kUnwritten);
      const int32_t answer = velkor_nn_get_pmu_samples(graph_.env(), graph_.handle(), table.data(), size);
      if (answer != 0) {
        refused_but_written += std::ranges::count(table, kUnwritten) != static_cast<ptrdiff_t>(size);
        wrong_answers += answer != -1;
        continue;
      }
      // The cycles of a row are those of the one before it and a period.
      for (size_t row = 0; row + kColumns <= table.size(); row += kColumns) {
        // Rows at 5000 and 6000 cycles follow each other, while a row left from another execution
        // would break the step of 1000. The first row has none before it to compare with.
        const bool follows = row == 0 || table[row] - table[row - kColumns] == kPeriod;
        const bool kept = follows && table[row + 1] != kUnwritten && table[row + 1] != 0 && table[row + 2] == kCounted;
        (kept ? whole : torn) += 1;
      }
    }
  });
  for (int run = 0; run < 300; ++run) {
    ASSERT_EQ(watched("velkor_nn_execute", [&] { return graph_.execute({kInput}).status; }), 0);
  }
  running = false;
  reader.join();
  // At least one good row is required, since a reader that found only empty tables would make the
  // zero counts below meaningless.
  EXPECT_GT(whole, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(refused_but_written, 0);
  EXPECT_EQ(wrong_answers, 0);
}

// A read of the samples keeps what it found whole while a list set meanwhile builds another sampler: it has the last
// execution's samples, or none where the new sampler has not sampled yet; a read sized before such a set is refused
// and writes nothing.
TEST_F(Counters, AreSampledAndReadWhileAnotherListIsSet) {
  constexpr int kRounds = 200;
  constexpr uint32_t kWholeTable = 3 * 2;  // the cycles, the timer and the event, twice
  constexpr uint32_t kUnwritten = 0xFFFFFFFF;
  velkor_nn_set_option(graph_.env(), graph_.handle(), "pmu_sample_evt", "7");
  velkor_nn_set_option(graph_.env(), graph_.handle(), "pmu_sample_cnt", "2");
  ASSERT_EQ(set({{7, 2}}), 0);
  meanwhile_ = [&] { eventually([&] { return executor_of(graph_).perf().pmu_sampler()->samples_taken() == 2; }); };
  // This execution leaves a full table behind. None runs after it, so a sampler built later has no
  // samples of its own.
  graph_.execute({kInput});

  std::atomic<int> wrong_reads = 0;
  std::thread reader([&] {
    for (int round = 0; round < kRounds; ++round) {
      uint32_t size = 0;
      // The buffer always has room for a whole table, even when the size answered is 0, so that
      // writes beyond the size can be seen.
      std::vector<uint32_t> table(kWholeTable, kUnwritten);
      if (velkor_nn_get_pmu_samples_size(graph_.env(), graph_.handle(), &size) != 0 ||
          (size != 0 && size != kWholeTable)) {
        ++wrong_reads;
      }
      const int32_t answer = velkor_nn_get_pmu_samples(graph_.env(), graph_.handle(), table.data(), size);
      const auto unwritten = static_cast<uint32_t>(std::ranges::count(table, kUnwritten));
      if (answer != 0 && (answer != -1 || unwritten != kWholeTable)) ++wrong_reads;
      // An accepted read fills exactly the words asked for: six markers remain for size 0, and
      // none for size 6.
      if (answer == 0 && unwritten != kWholeTable - size) ++wrong_reads;
    }
  });
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(set({{7, 2}}), 0);
  reader.join();
  EXPECT_EQ(wrong_reads, 0);
}

TEST(Options, AreCopiedOutWholeOrCutShort) {
  const LogCapture log;
  const LoadedGraph graph(add_two());
  EXPECT_EQ(velkor_nn_set_option(graph.env(), graph.handle(), "no_such_option", "1"), -1);
  ASSERT_EQ(velkor_nn_set_option(graph.env(), graph.handle(), "execution_priority", "0x64"), 0);

  // Four characters hold "100" with its terminating zero, three hold "10", and with none the
  // buffer is left alone. The size that fits comes first because one log serves all three passes.
  // Cutting the text short still answers 0.
  for (const auto& [size, expected] : {std::pair{4u, "100"}, {3u, "10"}, {0u, "xxxx"}}) {
    char value[] = "xxxx";
    EXPECT_EQ(velkor_nn_get_option(graph.env(), graph.handle(), "execution_priority", value, size), 0);
    EXPECT_STREQ(value, expected);
    EXPECT_EQ(log.contains("Truncation"), size < 4);
  }

  uint32_t size = 0;
  velkor_nn_get_all_options_size(graph.env(), graph.handle(), &size);
  std::string text(size, 'x');
  velkor_nn_get_all_options(graph.env(), graph.handle(), text.data(), size);
  EXPECT_THAT(text, HasSubstr("\nexecution_priority=100\n"));
  // The size counts the terminating zero. The view is given its length explicitly, because it
  // would otherwise stop at that zero and check the line break alone.
  EXPECT_TRUE(text.ends_with(std::string_view("\n\0", 2)));
}

}  // namespace
}  // namespace vrek::testing
