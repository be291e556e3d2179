// Closing an environment or deleting a graph while the graph executes, and what becomes of them afterwards.

#include <gmock/gmock.h>
#include <malloc.h>
#include <velkor/velkor_nn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sanitizers.h"
#include "testing/harness/loaded_graph.h"
#include "testing/log_capture.h"
#include "testing/ops/gate.h"
#include "testing/ops/test_ops.h"
#include "testing/watchdog.h"
#include "testing/writer/graph_writer.h"

namespace vrek::testing {
namespace {

const TensorSpec kRow{"fB", {1, 1, 1, 32}};
const HostTensor kRowInput = HostTensor::random(kRow, 7);

ByteVector row_plus_one() {
  ByteVector codes = kRowInput.storage();
  for (uint8_t& code : codes) ++code;
  return codes;
}

// Adds 1 to every code, after whatever `first` adds.
SerializedGraph incrementing(const std::function<void(GraphWriter&)>& first = [](GraphWriter&) {}) {
  GraphWriter graph;
  const TensorId in = graph.input(kRow);
  first(graph);
  graph.output(increment(graph, in));
  return graph.serialize();
}

// Executes each graph on a thread of its own until an execution is refused, and meanwhile has `end` called from two
// threads. Every execution either runs whole, with the right result, or is refused; of the two ends one succeeds.
void race(const std::vector<const LoadedGraph*>& graphs, const std::function<int32_t()>& end, int round) {
  std::atomic<int> wrong = 0;
  std::atomic<size_t> started = 0;
  std::vector<std::thread> runners;
  for (const LoadedGraph* graph : graphs) {
    runners.emplace_back([&, graph] {
      ++started;
      for (int run = 0; run < 100'000; ++run) {
        const Execution result = graph->execute({kRowInput});
        if (result.status == -1) return;
        if (result.status != 0 || result.outputs[0].storage() != row_plus_one()) ++wrong;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return started == graphs.size(); }));
  std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
  std::future<int32_t> ends[2];
  for (auto& ending : ends) ending = std::async(std::launch::async, end);
  const int32_t results[] = {ends[0].get(), ends[1].get()};
  for (std::thread& runner : runners) runner.join();
  EXPECT_THAT(results, ::testing::UnorderedElementsAre(0, -1)) << round;
  EXPECT_EQ(wrong, 0) << round;
}

TEST(EnvironmentClose, WaitsForTheExecutionThatHoldsItAndLaterOnesAreRefused) {
  const LogCapture log;
  Gate gate;
  const auto environment = std::make_shared<Environment>();
  const LoadedGraph graph(incrementing([&](GraphWriter& g) { gate.add_to(g); }), {.environment = environment});
  ASSERT_EQ(graph.load_status(), 0);

  auto running = std::async(std::launch::async, [&] { return graph.execute({kRowInput}); });
  ASSERT_TRUE(eventually([&] { return gate.reached(); }));
  auto closing = std::async(std::launch::async, [&] { return velkor_nn_close(environment->handle()); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  gate.open();
  const Execution run = running.get();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.outputs[0].storage(), row_plus_one());
  EXPECT_EQ(closing.get(), 0);
  EXPECT_EQ(graph.execute({kRowInput}).status, -1);
  EXPECT_TRUE(log.contains("is not open"));
}

// A close from inside one of the environment's own executions, as a log callback could make, would wait for itself,
// whether the op runs on the executing thread or on one of the environment's workers.
TEST(EnvironmentClose, FromInsideItsOwnExecutionIsRefused) {
  for (const RunList list : {RunList::kMain, RunList::kVector}) {
    const LogCapture log;
    const auto environment = std::make_shared<Environment>();
    std::vector<int32_t> closes;
    const Probe close_here([&](const Probe::Call&) { closes.push_back(velkor_nn_close(environment->handle())); });
    const LoadedGraph graph(incrementing([&](GraphWriter& g) { close_here.add_to(g, 0, {.list = list}); }),
                            {.environment = environment});

    const Execution run = graph.execute({kRowInput});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.outputs[0].storage(), row_plus_one());
    EXPECT_THAT(closes, ::testing::ElementsAre(-1)) << static_cast<int>(list);
    EXPECT_TRUE(log.contains("its own execution holds it"));
    EXPECT_EQ(velkor_nn_close(environment->handle()), 0);
  }
}

TEST(EnvironmentClose, FromSeveralThreadsWhileSeveralExecuteIsRefusedOrWaitedFor) {
  constexpr int kRounds = 20;
  constexpr int kRunners = 3;
  const LogCapture log;
  for (int round = 0; round < kRounds; ++round) {
    const auto environment = std::make_shared<Environment>();
    std::vector<std::unique_ptr<LoadedGraph>> graphs;
    for (int i = 0; i < kRunners; ++i) {
      graphs.push_back(std::make_unique<LoadedGraph>(incrementing(), LoadOptions{.environment = environment}));
      ASSERT_EQ(graphs.back()->load_status(), 0);
    }
    race(
        {graphs[0].get(), graphs[1].get(), graphs[2].get()}, [&] { return velkor_nn_close(environment->handle()); },
        round);
  }
}

// Graphs belong to the process, not to the environment that loaded them: they keep nothing of it, run in whichever
// open environment an execution names, and the handle of the closed one still serves to delete them.
TEST(EnvironmentClose, LeavesItsGraphsToRunInAnotherAndToBeDeleted) {
  const LogCapture log;
  const auto first = std::make_shared<Environment>();
  const auto second = std::make_shared<Environment>();
  LoadedGraph graph(incrementing(), {.environment = first});
  ASSERT_EQ(velkor_nn_close(first->handle()), 0);
  EXPECT_EQ(velkor_nn_close(first->handle()), -1);

  Bindings bindings = graph.bind({kRowInput});
  EXPECT_EQ(graph.execute(bindings), -1);
  EXPECT_EQ(velkor_nn_execute(second->handle(), graph.handle(), bindings.inputs.data(), 1, bindings.outputs.data(), 1),
            0);
  EXPECT_EQ(bindings.read_outputs()[0].storage(), row_plus_one());

  uint32_t id = 0;
  ASSERT_EQ(velkor_nn_get_id_from_graph(0, &id, graph.handle()), 0);
  EXPECT_EQ(velkor_nn_delete(first->handle(), graph.handle()), 0);
  VelkorNNGraph* found = nullptr;
  EXPECT_EQ(velkor_nn_get_graph_from_id(0, &found, id), -1);
}

// Opening an environment, loading and running a graph in it, closing it and deleting the graph gives back all that it
// took: a few cycles come to the same memory as many.
TEST(EnvironmentClose, CyclesOfOpenLoadCloseAndDeleteKeepNoMemory) {
#if VREK_ADDRESS_SANITIZER || VREK_THREAD_SANITIZER
  GTEST_SKIP() << "the sanitizers' allocator keeps its own account";
#endif
  const ByteVector bytes = incrementing().graph;
  ByteVector input = kRowInput.storage();
  ByteVector output(input.size());
  const auto cycle = [&] {
    velkor_nn_env_t env = 0;
    ASSERT_EQ(velkor_nn_open(nullptr, &env), 0);
    VelkorNNGraph* graph = nullptr;
    ASSERT_EQ(velkor_nn_deserialize_graph(env, &graph, 0, bytes.data(), bytes.size(), nullptr, 0, nullptr, 0), 0);
    velkor_nn_tensordef in{
        .dims = {1, 1, 1, 32}, .rank = 4, .data = input.data(), .data_len = 32, .data_valid_len = 32};
    velkor_nn_tensordef out{.rank = 4, .data = output.data(), .data_len = 32};
    ASSERT_EQ(velkor_nn_execute(env, graph, &in, 1, &out, 1), 0);
    ASSERT_EQ(velkor_nn_close(env), 0);
    ASSERT_EQ(velkor_nn_delete(env, graph), 0);
  };
  const auto in_use = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  for (int warm_up = 0; warm_up < 100; ++warm_up) ASSERT_NO_FATAL_FAILURE(cycle());
  const size_t before = in_use();
  for (int i = 0; i < 2'000; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  EXPECT_LT(in_use(), before + (1u << 20)) << "bytes in use before: " << before;
  EXPECT_EQ(output, row_plus_one());
}

TEST(GraphDelete, WaitsForTheExecutionThatHoldsItAndLaterCallsAreRefused) {
  const LogCapture log;
  Gate gate;
  const LoadedGraph graph(incrementing([&](GraphWriter& g) { gate.add_to(g); }));
  ASSERT_EQ(graph.load_status(), 0);
  Bindings bindings = graph.bind({kRowInput});

  auto running = std::async(std::launch::async, [&] { return graph.execute(bindings); });
  ASSERT_TRUE(eventually([&] { return gate.reached(); }));
  auto deleting = std::async(std::launch::async, [&] { return velkor_nn_delete(graph.env(), graph.handle()); });
  EXPECT_EQ(deleting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  gate.open();
  EXPECT_EQ(running.get(), 0);
  EXPECT_EQ(bindings.read_outputs()[0].storage(), row_plus_one());
  EXPECT_EQ(deleting.get(), 0);
  EXPECT_EQ(graph.execute(bindings), -1);
  char value[16] = {};
  EXPECT_EQ(velkor_nn_get_option(graph.env(), graph.handle(), "vxu", value, sizeof value), -1);
  EXPECT_EQ(velkor_nn_delete(graph.env(), graph.handle()), -1);
  EXPECT_TRUE(log.contains("is no live graph's"));
}

// A thread holds a graph that it has held before without the registry's lock, from what it remembers of it: the delete
// still waits for that execution, the thread's calls after the delete are refused, and a graph loaded since is held
// as itself.
TEST(GraphDelete, WaitsForTheExecutionOfAThreadThatHeldTheGraphBeforeAndLaterCallsAreRefused) {
  const LogCapture log;
  Gate gate;
  const LoadedGraph graph(incrementing([&](GraphWriter& g) { gate.add_to(g); }));
  ASSERT_EQ(graph.load_status(), 0);
  Bindings bindings = graph.bind({kRowInput});
  std::atomic<int> stage = 0;  // 1 once the graph is deleted, 2 once the thread was refused, 3 once another is loaded
  std::optional<LoadedGraph> next;

  auto running = std::async(std::launch::async, [&] {
    char value[16] = {};
    std::vector<int32_t> results;
    results.push_back(velkor_nn_get_option(graph.env(), graph.handle(), "vxu", value, sizeof value));
    results.push_back(graph.execute(bindings));
    while (stage != 1) std::this_thread::yield();
    results.push_back(graph.execute(bindings));
    results.push_back(velkor_nn_get_option(graph.env(), graph.handle(), "vxu", value, sizeof value));
    stage = 2;
    while (stage != 3) std::this_thread::yield();
    Bindings next_bindings = next->bind({kRowInput});
    for (int i = 0; i < 2; ++i) results.push_back(next->execute(next_bindings));
    return results;
  });
  ASSERT_TRUE(eventually([&] { return gate.reached(); }));
  auto deleting = std::async(std::launch::async, [&] { return velkor_nn_delete(graph.env(), graph.handle()); });
  EXPECT_EQ(deleting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  gate.open();
  EXPECT_EQ(deleting.get(), 0);
  stage = 1;
  ASSERT_TRUE(eventually([&] { return stage == 2; }));
  next.emplace(incrementing());
  ASSERT_EQ(next->load_status(), 0);
  stage = 3;
  EXPECT_THAT(running.get(), ::testing::ElementsAre(0, 0, -1, -1, 0, 0));
  EXPECT_EQ(bindings.read_outputs()[0].storage(), row_plus_one());
  EXPECT_TRUE(log.contains("is no live graph's"));
}

// An op that deletes its own graph, as a log callback could, would wait for the execution that it is part of, whether
// it runs on the executing thread or on one of the environment's workers.
TEST(GraphDelete, FromInsideTheGraphsOwnExecutionIsRefused) {
  for (const RunList list : {RunList::kMain, RunList::kVector}) {
    const LogCapture log;
    VelkorNNGraph* handle = nullptr;
    std::vector<int32_t> deletes;
    std::thread::id deleter;
    const Probe delete_here([&](const Probe::Call&) {
      deleter = std::this_thread::get_id();
      deletes.push_back(velkor_nn_delete(0, handle));
    });
    const LoadedGraph graph(incrementing([&](GraphWriter& g) { delete_here.add_to(g, 0, {.list = list}); }));
    ASSERT_EQ(graph.load_status(), 0);
    handle = graph.handle();

    const Execution run = graph.execute({kRowInput});
    EXPECT_EQ(run.status, 0) << static_cast<int>(list);
    EXPECT_EQ(run.outputs[0].storage(), row_plus_one());
    EXPECT_THAT(deletes, ::testing::ElementsAre(-1)) << static_cast<int>(list);
    EXPECT_EQ(deleter != std::this_thread::get_id(), list == RunList::kVector);
    EXPECT_TRUE(log.contains("its own execution holds it"));
    handle = nullptr;
    EXPECT_EQ(graph.execute({kRowInput}).status, 0);
    EXPECT_THAT(deletes, ::testing::ElementsAre(-1, -1)) << "a null graph stands for all of them";
  }
}

TEST(GraphDelete, FromSeveralThreadsWhileSeveralExecuteIsRefusedOrWaitedFor) {
  constexpr int kRounds = 20;
  const LogCapture log;
  for (int round = 0; round < kRounds; ++round) {
    const LoadedGraph graph(incrementing());
    ASSERT_EQ(graph.load_status(), 0);
    race(
        {&graph, &graph, &graph}, [&] { return velkor_nn_delete(graph.env(), graph.handle()); }, round);
  }
}

// The reads of a graph's options and records take no turn: while an execution holds the graph, they answer at once,
// with what the last change and the last execution left.
TEST(GraphOptions, ReadsAnswerWhileTheGraphExecutes) {
  // Holds the second execution until it is opened.
  std::atomic<int> reached = 0;
  std::atomic<bool> open = false;
  const Probe hold_second([&](const Probe::Call&) {
    if (++reached == 2) {
      while (!open) std::this_thread::yield();
    }
  });
  const LoadedGraph graph(incrementing([&](GraphWriter& g) { hold_second.add_to(g); }));
  ASSERT_EQ(graph.load_status(), 0);
  ASSERT_EQ(velkor_nn_set_option(graph.env(), graph.handle(), "sched_regions", "321"), 0);
  ASSERT_EQ(graph.execute({kRowInput}).status, 0);

  auto running = std::async(std::launch::async, [&] { return graph.execute({kRowInput}).status; });
  ASSERT_TRUE(eventually([&] { return reached == 2; }));
  {
    const Watched watching("a read during the execution");
    char value[16] = {};
    EXPECT_EQ(velkor_nn_get_option(graph.env(), graph.handle(), "sched_regions", value, sizeof value), 0);
    EXPECT_STREQ(value, "321");
    uint32_t size = 0;
    ASSERT_EQ(velkor_nn_get_all_options_size(graph.env(), graph.handle(), &size), 0);
    std::string listing(size, '\0');
    EXPECT_EQ(velkor_nn_get_all_options(graph.env(), graph.handle(), listing.data(), size), 0);
    EXPECT_THAT(listing, ::testing::HasSubstr("\nsched_regions=321\n"));
    uint32_t runs = 0;
    uint32_t yields = 0;
    EXPECT_EQ(velkor_nn_get_run_info_size(graph.env(), graph.handle(), &runs, &yields), 0);
    EXPECT_EQ(runs, 1u) << "the execution that runs has no record yet";
    std::array<velkor_nn_run_record_t, 2> records{};
    EXPECT_EQ(velkor_nn_get_run_info(graph.env(), graph.handle(), records.data(), 2, nullptr, 0, 0), 0);
    EXPECT_NE(records[0].ticks[VELKOR_NN_RUN_END], 0u);
    EXPECT_EQ(records[1].ticks[VELKOR_NN_RUN_START], 0u);
    uint64_t cycles = 0;
    EXPECT_EQ(velkor_nn_get_perf_item(graph.env(), graph.handle(), &cycles), 0);
    EXPECT_GT(cycles, 0u) << "the cycles of the execution before";
  }
  open = true;
  EXPECT_EQ(running.get(), 0);
}

// From inside an execution, on its calling thread or on a worker, an option reads as it does from outside, that of the
// graph itself as that of any other.
TEST(GraphOptions, ReadFromInsideAnExecutionAnswers) {
  const LoadedGraph other(incrementing());
  ASSERT_EQ(velkor_nn_set_option(other.env(), other.handle(), "sched_regions", "654"), 0);
  for (const RunList list : {RunList::kMain, RunList::kVector}) {
    std::vector<std::string> values;
    VelkorNNGraph* handles[2] = {};
    const Probe read_here([&](const Probe::Call&) {
      for (VelkorNNGraph* handle : handles) {
        char value[16] = {};
        values.emplace_back(velkor_nn_get_option(0, handle, "sched_regions", value, sizeof value) == 0 ? value
                                                                                                       : "refused");
      }
    });
    const LoadedGraph graph(incrementing([&](GraphWriter& g) { read_here.add_to(g, 0, {.list = list}); }));
    ASSERT_EQ(velkor_nn_set_option(graph.env(), graph.handle(), "sched_regions", "321"), 0);
    handles[0] = graph.handle();
    handles[1] = other.handle();
    const Watched watching("an execution that reads options");
    EXPECT_EQ(graph.execute({kRowInput}).status, 0);
    EXPECT_THAT(values, ::testing::ElementsAre("321", "654")) << static_cast<int>(list);
  }
}

// A change of option from inside the graph's own execution would wait for the turn that the execution holds.
TEST(GraphOptions, SetFromInsideTheExecutionIsRefused) {
  for (const RunList list : {RunList::kMain, RunList::kVector}) {
    const LogCapture log;
    std::vector<int32_t> sets;
    VelkorNNGraph* handle = nullptr;
    velkor_nn_env_t env = 0;
    const Probe set_here([&](const Probe::Call&) { sets.push_back(velkor_nn_set_option(env, handle, "vxu", "0")); });
    const LoadedGraph graph(incrementing([&](GraphWriter& g) { set_here.add_to(g, 0, {.list = list}); }));
    handle = graph.handle();
    env = graph.env();
    EXPECT_EQ(graph.execute({kRowInput}).status, 0);
    EXPECT_THAT(sets, ::testing::ElementsAre(-1)) << static_cast<int>(list);
    EXPECT_TRUE(log.contains("its own execution holds it"));
    EXPECT_EQ(velkor_nn_set_option(env, handle, "vxu", "0"), 0);
  }
}

}  // namespace
}  // namespace vrek::testing
