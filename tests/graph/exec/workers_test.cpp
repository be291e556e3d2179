#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "graph/env/environment.h"
#include "graph/exec/list_executors.h"
#include "graph/multicore/child_graph_handler.h"
#include "sim/compute_resource.h"
#include "sim/optional.h"
#include "sim/soc.h"
#include "sim/threads.h"
#include "tests/graph/exec/exec_fixtures.h"
#include "tests/skel/watchdog.h"

namespace vrek::testing {
namespace {

constexpr int kVectorWorkers = 4;

TEST(Workers, RunEachEntryOnceAndInGateOrder) {
  constexpr int kStages = 30;
  constexpr int kWidth = 6;
  // Not atomic: only the checkpoints order a stage's writes before the next stage's reads.
  std::array<std::array<int, kWidth>, kStages> runs{};
  std::atomic<int> out_of_order = 0;
  std::atomic<int> on_wrong_thread = 0;
  const auto list_of = [](int stage) {
    return std::array{RunList::kVector, RunList::kVector, RunList::kMatrix, RunList::kMain}[stage % 4];
  };
  const std::thread::id caller = std::this_thread::get_id();

  const Probe probe([&](const Probe::Call& call) {
    const int stage = call.tag / kWidth;
    const int count = ++runs[stage][call.tag % kWidth];
    if (stage > 0 && std::ranges::count(runs[stage - 1], count) != kWidth) ++out_of_order;
    if ((std::this_thread::get_id() == caller) != (list_of(stage) == RunList::kMain)) ++on_wrong_thread;
  });
  GraphWriter graph;
  for (int tag = 0; tag < kStages * kWidth; ++tag) {
    probe.add_to(graph, tag, {.list = list_of(tag / kWidth), .concurrent = tag % kWidth != 0});
  }

  for (const char* delay_seed : {"0", "7"}) {
    runs = {};
    const LoadedGraph loaded(graph.serialize(), {.options = {{"chkpt_check", "1"}, {"op_delay_seed", delay_seed}}});
    for (int run = 0; run < 5; ++run) ASSERT_EQ(loaded.execute().status, 0);
    EXPECT_THAT(runs, ::testing::Each(::testing::Each(5)));
  }
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(on_wrong_thread, 0);
}

TEST(Workers, RunSlicesAtTheSameTimeEachOnAVectorUnit) {
  std::atomic<uint32_t> arrived = 0;
  const Probe meet([&](const Probe::Call& call) {
    EXPECT_EQ(call.slice.slice_count(), kVectorWorkers);
    arrived += 1u << call.slice.slice_index();
    EXPECT_GE(sim::locked_vector_units(), 1);
    EXPECT_TRUE(eventually([&] { return arrived == 0b1111; }));
  });
  GraphWriter graph;
  meet.add_to(graph, 0, {.slices = kVectorWorkers});
  EXPECT_EQ(LoadedGraph(graph.serialize()).execute().status, 0);
  EXPECT_EQ(sim::locked_vector_units(), 0);
}

TEST(Workers, AreLimitedByTheGraphsOption) {
  std::set<std::thread::id> threads;
  const Probe note([&](const Probe::Call&) { threads.insert(std::this_thread::get_id()); });
  GraphWriter graph;
  note.add_to(graph, 0, {.slices = 11});
  const LoadedGraph loaded(graph.serialize(), {.options = {{"sorvik_threads", "1"}}});
  EXPECT_EQ(loaded.execute().status, 0);
  EXPECT_EQ(threads.size(), 1u);

  // A count that the hardware lacks is refused, and the graph goes on with the one it had.
  const LogCapture log;
  EXPECT_EQ(velkor_nn_set_option(loaded.env(), loaded.handle(), "sorvik_threads", "5"), -1);
  threads.clear();
  EXPECT_EQ(loaded.execute().status, 0);
  EXPECT_EQ(threads.size(), 1u);
}

TEST(Workers, AFailureOnAnyListEndsTheExecutionAndFreesTheUnits) {
  for (const RunList list : {RunList::kMain, RunList::kVector, RunList::kMatrix}) {
    const LogCapture log;
    // A returned status fails that execution alone, even the one that stands for an exception.
    for (const GraphStatus returned : {GraphStatus::Unsupported, GraphStatus::Exception}) {
      const LoadedGraph failing(add_two([&](GraphWriter& g) { fail_with(g, returned, {.list = list}); }));
      for (int run = 0; run < 2; ++run) EXPECT_EQ(failing.execute({kInput}).status, to_result(returned));
    }

    const LoadedGraph throwing(add_two([&](GraphWriter& g) { throw_exception(g, {.list = list}); }));
    EXPECT_EQ(throwing.execute({kInput}).status, to_result(GraphStatus::Exception));
    EXPECT_THAT(log.text(), HasSubstr("Exception during execution with thrown by a test op"));
    EXPECT_EQ(throwing.execute({kInput}).status, to_result(GraphStatus::NotPrepared));

    EXPECT_FALSE(sim::resource_use().vtcm_held);
    EXPECT_FALSE(sim::resource_use().dulmar_locked);
    EXPECT_EQ(sim::locked_vector_units(), 0);
  }
}

// What fails on the main list may have been given bad data by a worker, so a worker's failure is the one reported.
TEST(Workers, AWorkersFailureOutranksOneOfTheMainList) {
  std::atomic<bool> main_fails = false;
  const Probe fail_later([&](const Probe::Call&) {
    eventually([&] { return main_fails.load(); });
    throw std::runtime_error("a worker's fault");
  });
  const Probe about_to_fail([&](const Probe::Call&) { main_fails = true; });
  GraphWriter graph;
  fail_later.add_to(graph, 0, kOnVector);
  about_to_fail.add_to(graph, 0, {.concurrent = true});
  fail_with(graph, GraphStatus::BadInput, {.concurrent = true});
  const LogCapture log;
  EXPECT_EQ(LoadedGraph(graph.serialize()).execute().status, to_result(GraphStatus::Exception));
}

TEST(Workers, HaveStoppedWhenAFailedExecutionReturnsEvenIfVtcmIsRetained) {
  std::atomic<bool> started = false;
  bool finished = false;
  const Probe slow([&](const Probe::Call&) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  });
  const Probe wait([&](const Probe::Call&) { eventually([&] { return started.load(); }); });
  GraphWriter graph;
  slow.add_to(graph, 0, kOnVector);
  wait.add_to(graph, 0, {.concurrent = true});
  fail_with(graph, GraphStatus::BadInput, {.concurrent = true});

  const LogCapture log;
  const LoadedGraph loaded(graph.serialize());
  velkor_nn_set_retention_mode(loaded.env(), loaded.handle(), true);
  EXPECT_EQ(loaded.execute().status, to_result(GraphStatus::BadInput));
  EXPECT_TRUE(finished);
}

TEST(Workers, AGraphThatNeedsThemFailsWithoutThem) {
  const LogCapture log;
  const auto threadless = std::make_shared<Environment>("dsp&_morlet_workers=0");
  EXPECT_EQ(sim::count_threads("thr_sorvik_"), 0);
  EXPECT_EQ(LoadedGraph(add_two(), {.environment = threadless}).execute({kInput}).status, -1);
  EXPECT_EQ(LoadedGraph(add_two(), {.options = {{"sorvik_threads", "0"}}}).execute({kInput}).status, -1);

  GraphWriter main_only;
  main_only.output(increment(main_only, main_only.input(kCodes)));
  expect_adds(LoadedGraph(main_only.serialize(), {.environment = threadless}), 1);
}

TEST(Workers, GoOnWhereTheyLeftAfterARequestToYield) {
  int runs = 0;
  const Probe interrupt([&](const Probe::Call& call) {
    ++runs;
    kivra::Executor::of(call.graph).workers().request_bkgrnd_yield();
    kivra::Executor::of(call.graph).request_yield();
  });
  const LoadedGraph graph(add_two([&](GraphWriter& g) {
    for (int i = 0; i < 3; ++i) interrupt.add_to(g, 0, kOnVector);
  }));
  const LogCapture log(VELKOR_LOG_INFO);
  expect_adds(graph, 2);
  EXPECT_EQ(runs, 3);
  const std::string id = std::to_string(id_of(graph));
  EXPECT_TRUE(log.contains("graph:4290:g" + id + ": Background yield requested.\n"));
  EXPECT_TRUE(log.contains("graph:4298:" + id + ": Background yield requested.\n"));
}

TEST(Workers, AResourceThatIsRefusedFailsTheExecutionWithItsStatus) {
  using enum sim::Defect::Kind;
  const std::tuple<sim::Defect::Kind, const char*, GraphStatus> cases[] = {
      {Failing, "tuvro_thread_set_priority", GraphStatus::PriorityNotSet},
      {Failing, "LIRPA_power_set", GraphStatus::DulmarPowerFailed},
      {Failing, "compute_resource_dulmar_lock", GraphStatus::DulmarNotLocked},
      {Hidden, "compute_resource_dulmar_unlock", GraphStatus::DulmarNotUnlocked},
      {Hidden, "compute_resource_release_cached", GraphStatus::VtcmNotReleased},
  };
  const LogCapture log;
  for (const auto& [kind, function, status] : cases) {
    for (const RunList list : {RunList::kMain, RunList::kMatrix}) {
      const LoadedGraph graph(add_two([&](GraphWriter& g) { do_nothing(g, {.list = list}); }),
                              {.options = {{"perf_hysteresis", "0"}}});
      const sim::Defect defect(kind, function);
      EXPECT_EQ(graph.execute({kInput}).status, to_result(status)) << function;
    }
  }
  expect_adds(LoadedGraph(add_two()), 2);
}

TEST(Workers, AChildGraphRunsInLockstepOnItsOwnThread) {
  std::vector<std::thread::id> threads;
  const Probe note([&](const Probe::Call&) { threads.push_back(std::this_thread::get_id()); });
  GraphWriter graph;
  note.add_to(graph);
  const LoadedGraph child(graph.serialize());

  kivra::ChildGraphHandler handler(*kivra::Graph::from_handle(child.handle()));
  for (size_t run = 1; run <= 3; ++run) {
    handler.start(*kivra::VelkorNNEnv::hold(child.env()));
    EXPECT_EQ(handler.finish(), GraphStatus::Ok);
    EXPECT_THAT(threads,
                ::testing::AllOf(::testing::SizeIs(run), ::testing::Each(::testing::Ne(std::this_thread::get_id()))));
  }
}

// The handler executes its child through the door of every execution, so it waits while another holds the child.
TEST(Workers, AChildGraphsHandlerWaitsForTheChildsTurn) {
  std::atomic<int> runs = 0;
  const Probe note([&](const Probe::Call&) { ++runs; });
  GraphWriter graph;
  note.add_to(graph);
  const LoadedGraph child(graph.serialize());
  kivra::Graph& of_child = *kivra::Graph::from_handle(child.handle());

  kivra::ChildGraphHandler handler(of_child);
  std::unique_lock turn(of_child.turn());
  handler.start(*kivra::VelkorNNEnv::hold(child.env()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs, 0);
  turn.unlock();
  const Watchdog watchdog("the child graph's execution, once its turn is free", [] {});
  EXPECT_EQ(handler.finish(), GraphStatus::Ok);
  EXPECT_EQ(runs, 1);
}

// The slices of an op on a worker list are told their index and count; only an op that the main thread enters too is
// told which list each slice is on.
TEST(Workers, SlicesLearnTheirPlaceAndOnlyExclusiveOpsTheirList) {
  std::mutex mutex;
  std::vector<uint32_t> words;
  const Probe note([&](const Probe::Call& call) {
    const std::lock_guard lock(mutex);
    words.push_back(call.slice.word());
  });
  GraphWriter graph;
  note.add_to(graph, 0, {.slices = 3});
  ASSERT_EQ(LoadedGraph(graph.serialize()).execute().status, 0);
  std::ranges::sort(words);
  const auto slice = [](uint32_t index) { return kivra::OsS(index, 3, kivra::ListType::Main).word(); };
  EXPECT_THAT(words, ElementsAre(slice(0), slice(1), slice(2)));
}

TEST(Workers, OneThreadCanDrainTwoListsThatWaitForEachOther) {
  std::vector<int32_t> order;
  const Probe note([&](const Probe::Call& call) { order.push_back(call.tag); });
  GraphWriter graph;
  // The matrix list outlasts the vector one.
  for (int32_t tag = 0; tag < 5; ++tag) note.add_to(graph, tag, tag == 1 ? kOnVector : kOnMatrix);
  const LoadedGraph loaded(graph.serialize());

  kivra::Executor& executor = executor_of(loaded);
  kivra::RunLists& lists = executor.run_lists();
  lists.rewind();
  EXPECT_EQ(continue_execution_bkgrnd_thread_dual(executor, lists[kivra::ListType::Vector], executor,
                                                  lists[kivra::ListType::Matrix], kivra::StopWord(), 0),
            GraphStatus::Ok);
  EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4));
}

// One vector op that counts down a checkpoint with this initial value, and a main list that waits for it or not.
SerializedGraph counting_down(uint32_t initial, bool main_waits) {
  GraphWriter graph;
  const uint32_t checkpoint = graph.add_checkpoint(initial);
  const uint32_t never_open = graph.add_checkpoint(main_waits ? 1 : 0);
  do_nothing(graph, {.list = RunList::kVector, .checkpoints = Checkpoints{0, checkpoint}});
  do_nothing(graph, {.checkpoints = Checkpoints{never_open}});
  return graph.serialize();
}

TEST(Checkpoints, ThatUnderflowEndTheExecution) {
  const LogCapture log;
  EXPECT_EQ(LoadedGraph(counting_down(0, true)).execute().status, to_result(GraphStatus::CheckpointUnderflow));

  GraphWriter graph;
  do_nothing(graph, {.checkpoints = Checkpoints{graph.add_checkpoint(-1)}});
  EXPECT_EQ(LoadedGraph(graph.serialize()).execute().status, to_result(GraphStatus::CheckpointUnderflow));
}

TEST(Checkpoints, AreAuditedOnRequestAtLoadAndAfterExecution) {
  const LogCapture log;
  EXPECT_NE(LoadedGraph(counting_down(2, false), {.options = {{"chkpt_check", "1"}}}).load_status(), 0);
  EXPECT_THAT(log.text(), HasSubstr("checkpoint 2 init=2 but 1 entries decrement it (main 0 vec 1 mtx 0 elt 0)"));

  const LoadedGraph graph(counting_down(2, false));
  EXPECT_EQ(graph.execute().status, 0);
  velkor_nn_set_option(graph.env(), graph.handle(), "chkpt_check", "1");
  EXPECT_EQ(graph.execute().status, -1);
  EXPECT_THAT(log.text(), HasSubstr("Checkpoint 2 is nonzero (1) after inference!"));
}

TEST(Checkpoints, ThatDoNotExistFailTheLoad) {
  const LogCapture log;
  for (const Checkpoints checkpoints : {Checkpoints{0, Checkpoints::kNone}, Checkpoints{0, 99}, Checkpoints{99, 1}}) {
    GraphWriter graph;
    do_nothing(graph, {.list = RunList::kVector, .checkpoints = checkpoints});
    EXPECT_NE(LoadedGraph(graph.serialize()).load_status(), 0);
  }
}

TEST(Environment, OwnsOneThreadForEachUnit) {
  {
    const Environment env("dsp&morlet_workers=2&morlet_ei=dma,1,-2,3");
    EXPECT_EQ(sim::count_threads("thr_sorvik_"), kVectorWorkers);
    EXPECT_EQ(sim::count_threads("thr_dulmar_"), 1);
  }
  const LogCapture log;
  const sim::FailingFunction no_threads("tuvro_thread_create");
  velkor_nn_env_t handle = 0;
  EXPECT_EQ(velkor_nn_open(nullptr, &handle), -1);
  EXPECT_EQ(sim::count_threads("thr_sorvik_"), 0);
}

TEST(Environment, RunsAWatchedJobOnAWorkerOrElseOnTheCaller) {
  const Environment env;
  kivra::WorkerThreadBundle& bundle = kivra::VelkorNNEnv::hold(env.handle())->bundle();
  for (const uint32_t units : {0, 1, 4}) {
    tuvro_thread_t runner = 0;
    kivra::WatchedJob job{[&] {
      runner = tuvro_thread_get_id();
      return GraphStatus::BadInput;
    }};
    bundle.post_or_run(job, units);
    ASSERT_TRUE(eventually([&] { return !job.busy; }));
    EXPECT_EQ(job.result, GraphStatus::BadInput);
    EXPECT_EQ(std::ranges::count(bundle.get_thread_ids(), runner), units != 0);
  }
}

TEST(Environment, RunsItsWorkersJustBelowThePriorityOfTheUri) {
  int priority = 0;
  const Probe note([&](const Probe::Call&) { priority = tuvro_thread_get_priority(tuvro_thread_get_id()); });
  GraphWriter graph;
  note.add_to(graph, 0, kOnVector);
  const auto worker_priority = [&](const char* uri) {
    LoadedGraph(graph.serialize(), {.environment = std::make_shared<Environment>(uri)}).execute();
    return priority;
  };
  const LogCapture log;
  EXPECT_EQ(worker_priority("&morlet_env_priority=96&morlet_env_priority=120"), 97);
  EXPECT_EQ(worker_priority("&morlet_env_priority=253"), 254);
  // By default they are below their creator, which that execution has left at 192.
  EXPECT_EQ(worker_priority("&_morlet_env_priority=95"), 193);
  EXPECT_EQ(worker_priority("&morlet_env_priority=99999999999"), 193);
  EXPECT_THAT(log.text(), HasSubstr("Specified priority 5f is outside the acceptable range"));
}

// Without a matrix thread of its own, the hardware lends one of the vector threads that the environment leaves over.
TEST(EnvironmentDeathTest, LendsAMatrixThreadFromTheVectorThreadsLeftOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto lends = [] {
    sim::set_soc({.hardware_threads = 6});
    const Environment env;
    uint32_t vector_threads = 0;
    velkor_nn_get_thread_count(env.handle(), VELKOR_NN_THREADS_SORVIK, &vector_threads);
    return vector_threads > 1 && velkor_nn_set_thread_count(env.handle(), VELKOR_NN_THREADS_DULMAR, 1) == -1 &&
           velkor_nn_set_thread_count(env.handle(), VELKOR_NN_THREADS_SORVIK, vector_threads - 1) == 0 &&
           velkor_nn_set_thread_count(env.handle(), VELKOR_NN_THREADS_DULMAR, 1) == 0 &&
           velkor_nn_set_thread_count(env.handle(), VELKOR_NN_THREADS_DULMAR, 2) == -1;
  };
  EXPECT_EXIT(std::_Exit(lends()), ::testing::ExitedWithCode(1), "");
}

TEST(Environment, AcceptsThreadCountsThatTheHardwareHas) {
  struct Case {
    uint32_t kind, count;
    int32_t result;
    uint32_t count_after;
    const char* message;
  };
  const Case cases[] = {{VELKOR_NN_THREADS_SORVIK, 2, 0, 2, ""},
                        {VELKOR_NN_THREADS_SORVIK, 5, -1, 2,
                         "env:568::ERROR:Invalid number of Sorvik thread config: 5. Must be less or equal to 4.\n"},
                        {VELKOR_NN_THREADS_SORVIK, VELKOR_NN_DEFAULT_THREADS, 0, 4, ""},
                        {VELKOR_NN_THREADS_DULMAR, 2, -1, 1,
                         "env:597::ERROR:Invalid number of Dulmar thread config: 2. Must be less or equal to 1\n"},
                        {VELKOR_NN_THREADS_FENNOR, 1, -1, 0,
                         "env:639::ERROR:Invalid number of Fennor thread config: 1. Must be less or equal to 0.\n"},
                        {3, 0, -1, 77, ""}};
  const Environment env;
  for (const auto& [kind, count, result, count_after, message] : cases) {
    const LogCapture log;
    EXPECT_EQ(velkor_nn_set_thread_count(env.handle(), kind, count), result);
    uint32_t stored = 77;
    velkor_nn_get_thread_count(env.handle(), kind, &stored);
    EXPECT_EQ(stored, count_after);
    EXPECT_TRUE(log.contains(message)) << log.text();
  }
}

}  // namespace
}  // namespace vrek::testing
