// Running programs, and the functions that combine the answers of their subgraphs.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "graph/exec/executor.h"
#include "sim/compute_resource.h"
#include "sim/pmu.h"
#include "testing/ops/gate.h"
#include "testing/watchdog.h"
#include "tests/programs/program_fixture.h"

namespace vrek::testing {
namespace {

using ProgramRun = ProgramTest;

std::string option_of(velkor_nn_env_t env, VelkorNNGraph* handle, const char* name) {
  char value[64] = "untouched";
  EXPECT_EQ(gpe_get_option(env, handle, name, value, sizeof value), 0);
  return value;
}

TEST_F(ProgramRun, FollowsTheChainOnceAlsoAfterItsBufferHasMoved) {
  std::vector<int32_t> order;
  const Probe probe([&](const Probe::Call& call) { order.push_back(call.tag); });
  std::vector<GraphWriter> graphs = {adder(1), adder(10), adder(100)};
  for (int32_t i = 0; i < 3; ++i) probe.add_to(graphs[i], i);
  ProgramWriter writer = chain_of(graphs);
  writer.nodes[1].loop_count = 5;
  ASSERT_EQ(load(writer.serialize()), 0) << log_.text();
  EXPECT_EQ(amount_added(), 111);
  EXPECT_THAT(order, ElementsAre(0, 1, 2));

  uint32_t size = 0;
  ASSERT_EQ(gpe_get_buffer_size(handle_, &size), 0);
  const std::span moved = keep(ByteVector(size));
  std::ranges::fill(intermediate_, 0);
  ASSERT_EQ(gpe_set_buffer_ptr(handle_, moved.data()), 0);
  EXPECT_EQ(gpe_set_buffer_ptr(handle_, nullptr), -1);
  EXPECT_EQ(amount_added(), 111);
  EXPECT_EQ(moved[0], 1);
  EXPECT_EQ(moved[256], 11);
  EXPECT_THAT(ByteVector(intermediate_.begin(), intermediate_.end()), ::testing::Each(0));
}

TEST_F(ProgramRun, ALaterNodeReadsAnOutputFromTheCallersBuffer) {
  ProgramWriter writer;
  const uint32_t last = writer.output(kCodes), first = writer.output(kCodes);
  writer.node(adder(1).serialize(), {writer.input(kCodes)}, {first});
  writer.node(adder(10).serialize(), {first}, {last});
  ASSERT_EQ(load(writer.serialize()), 0);

  Bindings io = bind(2);
  io.outputs[0].rank = io.outputs[1].rank = 0;
  ASSERT_EQ(execute(io), 0) << log_.text();
  EXPECT_THAT(io.read_outputs()[0].codes(), ElementsAre(11, 12, 13, 14));
  EXPECT_THAT(io.read_outputs()[1].codes(), ElementsAre(1, 2, 3, 4));
  for (const velkor_nn_tensordef& output : io.outputs) {
    EXPECT_THAT(output, ::testing::FieldsAre(ElementsAre(1, 1, 1, 4, 0, 0, 0, 0), 4, ::testing::_, 4, 4, 1));
  }
}

TEST_F(ProgramRun, RefusesMissingAndShortBuffersAndThenRunsAgain) {
  ASSERT_EQ(load(three_adders().serialize()), 0);
  Bindings no_output = bind(0), no_input = bind(), short_input = bind(), short_output = bind();
  no_input.inputs.clear();
  --short_input.inputs[0].data_len;
  --short_output.outputs[0].data_len;
  EXPECT_EQ(execute(no_output), -1);
  EXPECT_EQ(execute(no_input), -1);
  EXPECT_EQ(execute(short_output), kBufferTooSmall);
  EXPECT_EQ(execute(short_input), kBufferTooSmall);
  EXPECT_EQ(amount_added(), 111);
  EXPECT_THAT(short_input.read_outputs()[0].codes(), ::testing::Each(kPoison));
}

// A delete from another thread waits for the execution to end; from inside the program's own execution it is refused.
TEST_F(ProgramRun, ADeleteWaitsForTheExecutionAndLaterOnesAreRefused) {
  Gate gate;
  std::vector<int32_t> own_deletes;
  const Probe delete_here([&](const Probe::Call&) { own_deletes.push_back(gpe_delete(env(), handle_)); });
  GraphWriter first = adder(1);
  delete_here.add_to(first);
  GraphWriter second = adder(10);
  gate.add_to(second);
  ASSERT_EQ(load(chain_of({first, second, adder(100)}).serialize()), 0);
  Bindings io = bind();

  auto running = std::async(std::launch::async, [&] { return execute(io); });
  ASSERT_TRUE(eventually([&] { return gate.reached(); }));
  auto deleting = std::async(std::launch::async, [&] { return gpe_delete(env(), handle_); });
  EXPECT_EQ(deleting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate.open();
  EXPECT_EQ(running.get(), 0);
  EXPECT_THAT(io.read_outputs()[0].codes(), ElementsAre(111, 112, 113, 114));
  EXPECT_THAT(own_deletes, ElementsAre(-1));
  EXPECT_THAT(log_.text(), HasSubstr("its own execution holds it"));
  EXPECT_EQ(deleting.get(), 0);

  EXPECT_EQ(execute(io), -1);
  EXPECT_EQ(gpe_delete(env(), std::exchange(handle_, nullptr)), -1);
}

// A change of option is taken by every subgraph or by none. From inside an execution of one subgraph, which holds that
// subgraph's turn, it is refused before any other subgraph has it; from outside, all have it.
TEST_F(ProgramRun, AnOptionIsTakenByEverySubgraphOrByNone) {
  std::vector<int32_t> sets;
  const Probe set_here(
      [&](const Probe::Call&) { sets.push_back(gpe_set_option(env(), handle_, "sched_regions", "321")); });
  GraphWriter middle = adder(10);
  set_here.add_to(middle);
  ASSERT_EQ(load(chain_of({adder(1), middle, adder(100)}).serialize()), 0);
  const auto values = [&] {
    std::vector<std::string> values;
    for (const auto& node : program().nodes_with_graphs())
      values.push_back(option_of(env(), node.graph(), "sched_regions"));
    return values;
  };
  Bindings io = bind();
  VelkorNNGraph* const second = program().chain()[1].graph();
  EXPECT_EQ(velkor_nn_execute(env(), second, io.inputs.data(), 1, io.outputs.data(), 1), 0);
  EXPECT_THAT(sets, ElementsAre(-1));
  EXPECT_THAT(values(), ElementsAre("200", "200", "200"));
  EXPECT_EQ(amount_added(), 111);

  EXPECT_EQ(gpe_set_option(env(), handle_, "sched_regions", "321"), 0);
  EXPECT_THAT(values(), ElementsAre("321", "321", "321"));
}

TEST_F(ProgramRun, AnAbortInOneSubgraphEndsTheWholeExecutionOnly) {
  bool aborts = true;
  const Probe probe([&](const Probe::Call&) {
    if (aborts) gpe_trigger_graph_abort(env(), handle_);
  });
  GraphWriter middle = adder(10);
  probe.add_to(middle);
  ASSERT_EQ(load(chain_of({adder(1), middle, adder(100)}).serialize()), 0);
  Bindings io = bind();
  EXPECT_EQ(execute(io), kAborted);
  EXPECT_THAT(io.read_outputs()[0].codes(), ::testing::Each(kPoison));
  aborts = false;
  EXPECT_EQ(amount_added(), 111);
  EXPECT_EQ(gpe_trigger_graph_abort(env(), nullptr), -1);
}

// Executed from an op of another graph, which holds the VTCM, a program is refused before its root runs, and nothing
// that the refused execution queued is left on the root: the next execution runs each subgraph once, in chain order.
TEST_F(ProgramRun, ARefusedExecutionLeavesNothingQueuedOnTheRoot) {
  std::vector<int32_t> order;
  const Probe note([&](const Probe::Call& call) { order.push_back(call.tag); });
  std::vector<GraphWriter> graphs = {adder(1), adder(10), adder(100)};
  for (int32_t i = 0; i < 3; ++i) note.add_to(graphs[i], i);
  ASSERT_EQ(load(chain_of(graphs).serialize()), 0);

  std::vector<int32_t> from_op;
  const Probe execute_program([&](const Probe::Call&) {
    Bindings io = bind();
    from_op.push_back(execute(io));
  });
  GraphWriter caller = adder(5);
  execute_program.add_to(caller);
  const LoadedGraph other(caller.serialize());
  EXPECT_EQ(other.execute({HostTensor::from_codes(kCodes, {0, 1, 2, 3})}).status, 0);
  EXPECT_THAT(from_op, ElementsAre(-1));
  EXPECT_THAT(log_.text(), HasSubstr("this thread holds the VTCM"));
  EXPECT_THAT(order, ElementsAre());

  EXPECT_EQ(amount_added(), 111);
  EXPECT_THAT(order, ElementsAre(0, 1, 2));
}

TEST_F(ProgramRun, SubgraphsShareTheRootsVtcmAndOneMatrixWorker) {
  GraphWriter reverser;
  reverser.output(reverse_through_scratch(reverser, reverser.input(kCodes)));
  GraphWriter matrix = reverser;
  do_nothing(matrix, {.list = RunList::kMatrix});
  ASSERT_EQ(load(chain_of({adder(1), adder(10)}).serialize()), 0);
  EXPECT_EQ(option_of(env(), handle_, "dulmar_type"), "fg");

  ASSERT_EQ(load(chain_of({reverser, matrix, adder(11)}).serialize()), 0) << log_.text();
  for (const auto& node : program().chain()) EXPECT_EQ(option_of(env(), node.graph(), "dulmar_type"), "bg");
  EXPECT_EQ(gpe_set_retention_mode(env(), handle_, 1), 0);
  EXPECT_EQ(amount_added(), 11);
  EXPECT_EQ(gpe_check_yield_cached_release(env(), handle_), 0);
  EXPECT_EQ(gpe_cached_release_explicit(env(), handle_), 0) << log_.text();
  EXPECT_EQ(amount_added(), 11);
}

// Another client of the VTCM, which takes it once and gives it back.
std::future<void> take_a_turn() {
  return std::async([] {
    sim::VtcmContender contender;
    EXPECT_TRUE(contender.acquire());
    contender.release();
  });
}

// False if the condition does not come true within a time that no working test needs.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (; !condition(); std::this_thread::yield()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

// Another client may take the VTCM while any node runs. What the node keeps there comes back, the chain goes on, and
// the program counts the yield once.
TEST_F(ProgramRun, AnyNodeYieldsTheVtcmAndGoesOn) {
  const struct Scribbling {
    Scribbling() { sim::set_vtcm_scribbling(true); }
    ~Scribbling() { sim::set_vtcm_scribbling(false); }
  } scribbling;
  std::future<void> other_client;
  const Probe contend([&](const Probe::Call& call) {
    other_client = take_a_turn();
    const kivra::StopWord& stop = kivra::Executor::of(call.graph).stop_word();
    EXPECT_TRUE(eventually([&] { return stop.has(kivra::StopWord::kYield); }));
  });
  // Adds 2, with the sum of the first step in VTCM.
  const auto through_vtcm = [&](bool contending) {
    GraphWriter graph;
    const TensorId halfway = increment(graph, graph.input(kCodes), {}, "FB");
    if (contending) contend.add_to(graph);
    graph.output(increment(graph, halfway, {}, "fB"));
    return graph;
  };
  for (const int node : {0, 1, 2}) {
    ASSERT_EQ(load(chain_of({through_vtcm(node == 0), through_vtcm(node == 1), through_vtcm(node == 2)}).serialize()),
              0)
        << log_.text();
    EXPECT_EQ(amount_added(), 6) << node;
    other_client.get();
    uint32_t runs = 0, yields = 0;
    ASSERT_EQ(gpe_get_run_info_size(env(), handle_, &runs, &yields), 0);
    EXPECT_EQ(yields, 1u) << node;
  }
}

// A program that retains its reservation between executions gives it up to a client that waits for it.
TEST_F(ProgramRun, GivesARetainedReservationToAClientThatWaits) {
  ASSERT_EQ(load(three_adders().serialize()), 0);
  ASSERT_EQ(gpe_set_retention_mode(env(), handle_, 1), 0);
  const uint64_t before = sim::resource_use().acquisitions;
  EXPECT_EQ(amount_added(), 111);
  EXPECT_EQ(amount_added(), 111);
  EXPECT_EQ(sim::resource_use().acquisitions, before + 1);
  EXPECT_EQ(gpe_check_yield_cached_release(env(), handle_), 0);
  EXPECT_TRUE(sim::resource_use().vtcm_held);

  std::future<void> other_client = take_a_turn();
  EXPECT_TRUE(eventually([&] { return gpe_check_yield_cached_release(env(), handle_) == 1; }));
  other_client.get();
  EXPECT_EQ(amount_added(), 111);
  EXPECT_EQ(gpe_cached_release_explicit(env(), handle_), 0);
  EXPECT_FALSE(sim::resource_use().vtcm_held);
}

TEST_F(ProgramRun, OptionsAndNamesReachTheSubgraphs) {
  ASSERT_EQ(load(chain_of({adder(1), adder(10)}).serialize()), 0);
  VelkorNNGraph* const second = program().chain()[1].graph();
  gpe_set_graph_name(handle_, "network");
  EXPECT_STREQ(velkor_nn_get_graph_name(second), "network");

  EXPECT_EQ(gpe_set_option(env(), handle_, "const_tracking_outfile", "out"), 0);
  EXPECT_EQ(option_of(env(), handle_, "const_tracking_outfile"), "out_subgraph_9");
  EXPECT_EQ(option_of(env(), second, "const_tracking_outfile"), "out_subgraph_7");

  const std::string before = option_of(env(), handle_, "graph_patch_prepare");
  program().preparation().const_tracking[7] = "1f";
  EXPECT_EQ(gpe_set_option(env(), handle_, "graph_patch_prepare", "1"), 0);
  EXPECT_EQ(option_of(env(), handle_, "graph_patch_prepare"), before);
  EXPECT_NE(option_of(env(), second, "graph_patch_prepare"), before);

  EXPECT_EQ(gpe_set_option(env(), handle_, "no_such_option", "1"), -1);
  EXPECT_TRUE(log_.contains("FAILED on node 9"));
  EXPECT_FALSE(log_.contains("FAILED on node 7"));
}

// The same code asks the program and each subgraph, which is a plain graph.
template <typename Record>
void expect_concatenation(velkor_nn_env_t env, GPEProgram& program, auto count, auto fetch) {
  const auto records_of = [&](VelkorNNGraph* handle) {
    uint32_t size = 99;
    EXPECT_EQ(count(env, handle, &size), 0);
    std::vector<Record> records(size);
    EXPECT_EQ(size > 0 ? fetch(env, handle, records.data(), size) : 0, 0);
    return records;
  };
  ByteString expected;
  for (const auto& node : program.chain()) expected.append(records_of(node.graph()));
  std::vector<Record> all = records_of(&program);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(ByteString().append(all), expected);
  EXPECT_EQ(fetch(env, &program, all.data(), all.size() - 1), -1);
  EXPECT_EQ(fetch(env, &program, nullptr, 1), -1);
}

TEST_F(ProgramRun, RecordsOfTheSubgraphsFollowEachOther) {
  GraphWriter longer = adder(10);
  do_nothing(longer);
  ASSERT_EQ(load(chain_of({adder(1), longer, adder(100)}).serialize()), 0);
  EXPECT_EQ(amount_added(), 111);
  EXPECT_EQ(amount_added(), 111);

  uint32_t other = 0;
  expect_concatenation<opinfo>(env(), program(), gpe_get_op_info_size, gpe_get_op_info);
  expect_concatenation<traceevent>(
      env(), program(),
      [&](auto env, auto graph, auto count) {
        return gpe_get_trace_info_size(env, graph, count, &other, nullptr, nullptr);
      },
      gpe_get_trace_info);
  EXPECT_TRUE(log_.contains("gpe_get_trace_info: subgraph[2] offset+trace_events="));
  expect_concatenation<velkor_nn_run_record_t>(
      env(), program(),
      [&](auto env, auto graph, auto count) { return gpe_get_run_info_size(env, graph, count, &other); },
      [](auto env, auto graph, velkor_nn_run_record_t* runs, uint32_t count) {
        return gpe_get_run_info(env, graph, runs, count, nullptr, 0, false);
      });
  EXPECT_TRUE(log_.contains("gpe_get_run_info: total run_events written=2 yield_events written=0"));
  uint32_t runs = 0;
  ASSERT_EQ(gpe_get_run_info_size(env(), handle_, &runs, &other), 0);
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(other, 0u);
  EXPECT_TRUE(log_.contains("gpe_get_run_info_size: total run_events=2 yield_events=0\n"));
}

TEST_F(ProgramRun, CountersAddUp) {
  constexpr uint32_t kCycles = 0;
  ASSERT_EQ(load(three_adders().serialize()), 0);
  const velkor_nn_perf_event_t event = {kCycles, -1};
  ASSERT_EQ(gpe_set_perf_item(env(), handle_, kCycles), 0);
  ASSERT_EQ(gpe_set_perfinfo(env(), handle_, 0, &event, 1), 0) << log_.text();
  // Each subgraph also runs alone, to have a count of its own.
  for (const auto& node : program().chain()) {
    Bindings io = bind();
    ASSERT_EQ(gpe_execute_novalidate(env(), node.graph(), io.inputs.data(), 1, io.outputs.data(), 1), 0);
  }

  const auto counters_of = [&](VelkorNNGraph* handle) {
    uint64_t item = 99;
    velkor_nn_perfinfo_t info = {kCycles, 0, 99};
    EXPECT_EQ(gpe_get_perf_item(env(), handle, &item), 0);
    EXPECT_EQ(gpe_get_perfinfo(env(), handle, &info, 1), 0);
    EXPECT_GT(std::min(item, info.value), 99u);
    return std::pair(item, info.value);
  };
  std::pair<uint64_t, uint64_t> sums;
  for (const auto& node : program().chain()) {
    sums.first += counters_of(node.graph()).first;
    sums.second += counters_of(node.graph()).second;
  }
  EXPECT_EQ(counters_of(handle_), sums);

  // A list longer than the events that were set is refused, as a graph refuses it, before any of it is written.
  std::array<velkor_nn_perfinfo_t, 3> longer;
  longer.fill({kCycles, 0, 99});
  EXPECT_EQ(gpe_get_perfinfo(env(), handle_, longer.data(), longer.size()), -27);
  for (const velkor_nn_perfinfo_t& info : longer) EXPECT_EQ(info.value, 99u);
}

// A program writes the counts only once every subgraph has answered: nothing where the last one refuses the list, and
// where another client reprogrammed a counter of one subgraph, the sums over all of them before that event.
TEST_F(ProgramRun, CountersThatASubgraphRefusesAreNotWritten) {
  constexpr uint32_t kCycles = 0, kPackets = 2, kMonitorEvent = 0x2A7;
  bool reprograms = false;
  const Probe reprogram([&](const Probe::Call&) {
    if (reprograms) tuvro_pmu_set(TUVRO_PMUEVTCFG, 0);
  });
  GraphWriter middle = adder(10);
  reprogram.add_to(middle);
  ASSERT_EQ(load(chain_of({adder(1), middle, adder(100)}).serialize()), 0);
  const std::vector<velkor_nn_perf_event_t> events = {{kCycles, -1}, {kMonitorEvent, 0}};
  using Read = std::tuple<int32_t, uint64_t, uint64_t>;  // the answer and the two values
  const auto chain = program().chain();
  const auto run_alone = [&](VelkorNNGraph* graph) {
    Bindings io = bind();
    ASSERT_EQ(gpe_execute_novalidate(env(), graph, io.inputs.data(), 1, io.outputs.data(), 1), 0);
  };
  const auto read = [&](VelkorNNGraph* graph) {
    std::array<velkor_nn_perfinfo_t, 2> values = {{{kCycles, 0, 99}, {kMonitorEvent, 0, 99}}};
    const int32_t answer = gpe_get_perfinfo(env(), graph, values.data(), values.size());
    return Read{answer, values[0].value, values[1].value};
  };

  // The last subgraph counts another list.
  ASSERT_EQ(gpe_set_perfinfo(env(), handle_, 0, events.data(), events.size()), 0);
  const velkor_nn_perf_event_t other = {kPackets, -1};
  ASSERT_EQ(velkor_nn_set_perfinfo(env(), chain.back().graph(), 0, &other, 1), 0);
  for (const auto& node : chain) run_alone(node.graph());
  EXPECT_EQ(std::get<0>(read(chain.front().graph())), 0);
  EXPECT_EQ(read(handle_), Read(-27, 99, 99));

  // The middle one's monitor counter was reprogrammed during its last execution, after the others had run.
  ASSERT_EQ(gpe_set_perfinfo(env(), handle_, 0, events.data(), events.size()), 0);
  run_alone(chain[0].graph());
  run_alone(chain[2].graph());
  reprograms = true;
  run_alone(chain[1].graph());
  uint64_t cycles = 0;
  for (const auto& node : chain) {
    const auto [answer, counted, monitored] = read(node.graph());
    EXPECT_EQ(answer, &node == &chain[1] ? -29 : 0);
    EXPECT_GT(counted, 99u);
    cycles += counted;
  }
  EXPECT_EQ(read(handle_), Read(-29, cycles, 99));
  EXPECT_TRUE(log_.contains("gpe_get_perfinfo: subgraph[1] failed with result=-29"));
}

// A read of the records that does not fit is refused before any subgraph is read, so that a clear clears nothing.
TEST_F(ProgramRun, ARefusedReadOfRecordsLeavesThemAll) {
  ASSERT_EQ(load(chain_of({adder(1), adder(10)}).serialize()), 0);
  EXPECT_EQ(amount_added(), 11);
  EXPECT_EQ(amount_added(), 11);
  Bindings io = bind();
  VelkorNNGraph* const second = program().chain()[1].graph();
  ASSERT_EQ(gpe_execute_novalidate(env(), second, io.inputs.data(), 1, io.outputs.data(), 1), 0);
  const auto counts = [&] {
    uint32_t runs = 0, yields = 0;
    EXPECT_EQ(gpe_get_run_info_size(env(), handle_, &runs, &yields), 0);
    return runs;
  };
  ASSERT_EQ(counts(), 3u);

  std::array<velkor_nn_run_record_t, 3> runs{};
  EXPECT_EQ(gpe_get_run_info(env(), handle_, runs.data(), 2, nullptr, 0, 1), -1);
  EXPECT_EQ(counts(), 3u);
  for (const velkor_nn_run_record_t& run : runs) EXPECT_EQ(run.ticks[VELKOR_NN_RUN_END], 0u);
  EXPECT_EQ(gpe_get_run_info(env(), handle_, runs.data(), 3, nullptr, 0, 1), 0);
  EXPECT_EQ(counts(), 0u);
  for (const velkor_nn_run_record_t& run : runs) EXPECT_NE(run.ticks[VELKOR_NN_RUN_END], 0u);
}

// A read that clears, made while the program executes, forgets only what it copied: a record that an execution adds
// between the read's count and its copy waits for the next read, so that each execution's record is read once, by one
// of two readers.
TEST_F(ProgramRun, ReadsThatClearBesideExecutionsGetEveryRecordOnce) {
  constexpr int kExecutions = 20000;
  constexpr uint32_t kRoom = 65536;
  // Each subgraph after the first one widens the time between the first one's count and its copy.
  ASSERT_EQ(load(chain_of({adder(1), adder(2), adder(3), adder(4), adder(5), adder(6)}).serialize()), 0);
  ASSERT_EQ(gpe_set_option(env(), handle_, "run_trace_size", std::to_string(kRoom).c_str()), 0);
  const LogCapture quiet;

  std::atomic<bool> executing = true;
  std::atomic<int> failed_reads = 0;
  const auto reader = [&] {
    std::vector<velkor_nn_run_record_t> runs(kRoom);
    int read = 0;
    const auto read_and_clear = [&] {
      failed_reads += gpe_get_run_info(env(), handle_, runs.data(), kRoom, nullptr, 0, 1) != 0;
      // What was copied fills the room from its start; every record has the time at which its execution began.
      for (velkor_nn_run_record_t& run : runs) {
        if (run.ticks[VELKOR_NN_RUN_START] == 0) break;
        ++read;
        run = {};
      }
    };
    while (executing) read_and_clear();
    read_and_clear();
    return read;
  };
  std::array readers = {std::async(std::launch::async, reader), std::async(std::launch::async, reader)};
  Bindings io = bind();
  int failed_executions = 0;
  for (int i = 0; i < kExecutions; ++i) {
    failed_executions += watched("gpe_execute_novalidate", [&] { return execute(io); }) != 0;
  }
  executing = false;
  EXPECT_EQ(readers[0].get() + readers[1].get(), kExecutions);
  EXPECT_EQ(failed_executions, 0);
  EXPECT_EQ(failed_reads, 0);
}

TEST_F(ProgramRun, AQueryThatTheSubgraphsRefuseFailsAtTheFirst) {
  ASSERT_EQ(load(three_adders().serialize()), 0);
  uint32_t count = 99;
  EXPECT_EQ(gpe_get_profiling_info_size(env(), handle_, &count), -1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(gpe_get_info_log(env(), handle_, nullptr, 0), -1);
  EXPECT_TRUE(log_.contains(" <E> gpe_get_profiling_info_size: subgraph[0] failed with result=-1"));
  EXPECT_TRUE(log_.contains(" <E> gpe_get_info_log: subgraph[0] get_size failed with result=-1"));
  EXPECT_FALSE(log_.contains("subgraph[1]"));
}

}  // namespace
}  // namespace vrek::testing
