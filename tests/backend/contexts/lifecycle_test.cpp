// Empty contexts, their options, and freeing.
#include <future>
#include <latch>
#include <thread>

#include "backend/contexts/context_device.h"
#include "context_fixture.h"
#include "testing/watchdog.h"

namespace vrek::daxel {
namespace {

using Lifecycle = ContextTest;

// Takes contexts through creation, configuration, finalization, execution and free by the public
// calls, and checks the status of each step against what stays registered in `bundle_`. `create`,
// `load`, `configure`, `run` and `free` work on the shared `context_` unless given another handle,
// so each new context replaces the handle of the one before. Faults come from `router_` answers
// and from the `open_.beforeLoad` hook, which also holds a load open so that another thread can
// meet it. The last test covers multicore device keys without a context.
TEST_F(Lifecycle, ADefaultDeviceLivesAsLongAsItsContextAndAGivenOneOutlivesIt) {
  ASSERT_EQ(create(), 0);
  EXPECT_EQ(bundle_->devices.size(), 1);
  EXPECT_EQ(free(), 0);
  expectNothingLeft();
  EXPECT_EQ(free(), 5002);
  EXPECT_EQ(free(nullptr), 5002);

  Vrek_DeviceHandle_t device = nullptr;
  ASSERT_EQ(api_.deviceCreate(nullptr, nullptr, &device), 0);
  ASSERT_EQ(create({}, device), 0);
  EXPECT_EQ(free(), 0);
  EXPECT_EQ(api_.deviceFree(device), 0);
}

TEST_F(Lifecycle, BadArgumentsLeaveNothing) {
  EXPECT_EQ(api_.contextCreate(backend_, nullptr, nullptr, nullptr), 5000);
  EXPECT_EQ(api_.contextCreate(toHandle(99), nullptr, nullptr, &context_), 5002);
  EXPECT_EQ(create({}, toHandle(99)), 5002);
  EXPECT_EQ(context_, nullptr);
  // An answer given to the hook becomes the status of the creation, so 3001 comes back unchanged.
  router_->answer(Hook::RegisterOpPackages, 3001);
  EXPECT_EQ(create(), 3001);
  router_->capabilities[Capability::ContextCreate] = false;
  EXPECT_EQ(create(), 1000);
}

TEST_F(Lifecycle, EachOptionHasItsMoment) {
  // Each row gives one option's status when passed to a creation, to an empty context and to a
  // loaded one. The queue depth reads 0, 1000, 1000: it is taken at creation and refused
  // afterwards.
  const struct {
    VrekContext_Config_t config;
    Status atCreation, onEmpty, onLoaded;
  } cases[] = {
      {priorityConfig(500), 0, 0, 0},
      {priorityConfig(501), 5010, 5010, 5010},
      {{.option = VREK_CONTEXT_CONFIG_OPTION_CUSTOM}, 5000, 5000, 5000},
      {{.option = VREK_CONTEXT_CONFIG_OPTION_ERROR_REPORTING}, 0, 0, 0},
      {{.option = VREK_CONTEXT_CONFIG_ASYNC_EXECUTION_QUEUE_DEPTH}, 0, 1000, 1000},
      {{.option = VREK_CONTEXT_CONFIG_ENABLE_GRAPHS}, 1000, 1000, 0},
      {{.option = VREK_CONTEXT_CONFIG_MEMORY_LIMIT_HINT}, 1000, 1000, 0},
      {{.option = VREK_CONTEXT_CONFIG_PERSISTENT_BINARY}, 1000, 1000, 0},
      {{.option = VREK_CONTEXT_CONFIG_BINARY_COMPATIBILITY}, 1000, 1000, 0},
      {{.option = VREK_CONTEXT_CONFIG_DEFER_GRAPH_INIT}, 1000, 1000, 1000},
      {{.option = VREK_CONTEXT_CONFIG_GRAPH_RETENTION_ORDER}, 0, 1000, 1000},
      {{.option = 3}, 1000, 1000, 1000},
      {{.option = 11}, 1000, 1000, 1000},
  };
  for (const auto& [config, atCreation, onEmpty, onLoaded] : cases) {
    SCOPED_TRACE(config.option);
    EXPECT_EQ(create({config}), atCreation);
    // A refused creation must leave no handle behind. Priority 501 gives 5010 and then 5002 from
    // the free, while 500, the highest value accepted, gives 0 and 0.
    EXPECT_EQ(free(), atCreation ? 5002 : 0);
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(configure({config}), onEmpty);
    free();
    ASSERT_EQ(load(twoGraphs()), 0);
    EXPECT_EQ(configure({config}), onLoaded);
    free();
  }

  // Unlike the refused rows above, this 1000 comes with a context: the next lines use its handle,
  // and the final free answers 0 instead of 5002.
  EXPECT_EQ(create({kDeferred}), 1000);
  EXPECT_EQ(api_.contextSetConfig(context_, nullptr), 5000);
  context().markInvalid();
  // The invalid mark is checked even when there are no options to apply, yet it does not stop the
  // free below.
  EXPECT_EQ(configure({}), 1007);
  EXPECT_EQ(free(), 0) << "an option that the device refuses leaves the context";
}

TEST_F(Lifecycle, TheQueueDepthCountsOnlyWithAsynchronousExecution) {
  VrekContext_Config_t depth = {.option = VREK_CONTEXT_CONFIG_ASYNC_EXECUTION_QUEUE_DEPTH, .asyncQueueDepth = {0, 3}};
  // The first round runs before the hook has been answered, so the requested depth of 3 reads back
  // as 0. The answer at the end of that round makes the second read 3.
  for (const uint32_t expected : {0, 3}) {
    ASSERT_EQ(load(twoGraphs(), {depth}), 0);
    EXPECT_EQ(context().getAsyncExecutionQueueDepth(), expected);
    // A graph keeps at least one set of slot tensors: depth 0 gives 1, depth 3 gives 3.
    EXPECT_EQ(graph(1).slotTensors.size(), std::max(expected, 1u));
    free();
    router_->answer(Hook::CheckAsyncExecutionSetup, 0);
  }
  depth.asyncQueueDepth.type = 1;
  EXPECT_EQ(create({depth}), 5000);
  free();
}

TEST_F(Lifecycle, GraphsFollowTheirContextsPriorityUpToTheBackendsLimit) {
  // The limit has to be lowered before the load, because the load already applies it: critical
  // comes out as 200.
  bundle_->backends.findBackend(toId(backend_))->maxPriority = VREK_PRIORITY_HIGH;
  ContextContents contents = twoGraphs();
  contents.metadata.priority = contents.metadata.graphs[0].priority = VREK_PRIORITY_CRITICAL;
  ASSERT_EQ(load(contents), 0);
  EXPECT_EQ(context().getPriority(), 200);
  EXPECT_EQ(graph(0).getPriority(), 200);
  EXPECT_NE(graph(0).getGraphEnvId(), graph(1).getGraphEnvId());

  // One priority for the whole context brings both graphs into the same environment, and they must
  // still run there. An asked 0 stays 0, and 500 is cut to 200.
  for (const auto& [asked, given] : {std::pair{0, 0}, {500, 200}}) {
    ASSERT_EQ(configure({priorityConfig(asked)}), 0);
    EXPECT_EQ(graph(1).getPriority(), given);
    EXPECT_EQ(graph(0).getGraphEnvId(), graph(1).getGraphEnvId());
    EXPECT_EQ(run(1), 0);
    EXPECT_EQ(run(5), 0);
  }

  // A graph that has started asynchronous execution refuses a new priority. The change is not
  // undone for the others: graph 0 is already at 50 when the call answers 5010, and graph 1 stays
  // at 200.
  graph(1).settings.set(GraphDaxelSettings::kAsyncExecutionStarted, true);
  EXPECT_EQ(configure({priorityConfig(50)}), 5010);
  EXPECT_EQ(graph(0).getPriority(), 50);
  EXPECT_EQ(graph(1).getPriority(), 200);
  free();
}

TEST_F(Lifecycle, AFreeIsRefusedDuringTheCreationAndWithABadProfile) {
  // The hook runs inside the load below, so this free meets a context that has a handle but is not
  // finished.
  open_.beforeLoad = [&](DaxelContext& context) {
    EXPECT_EQ(free(toHandle(context.handle)), 5002);
    return VREK_SUCCESS;
  };
  ASSERT_EQ(load(twoGraphs()), 0);
  EXPECT_EQ(api_.contextFree(context_, toHandle(99)), 5000);
  EXPECT_EQ(run(1), 0);
  EXPECT_EQ(free(), 0);
}

TEST_F(Lifecycle, AFreeWaitsForARunningExecution) {
  // A promise can be set once and hands out its future once, so the probed graph may run only once
  // in this test.
  std::promise<void> started, mayEnd;
  const testing::Probe probe([&](const auto&) {
    started.set_value();
    mayEnd.get_future().wait();
  });
  testing::GraphWriter writer = addingGraph(1);
  probe.add_to(writer);
  ContextContents contents;
  contents.addGraph("plus1", writer.serialize());
  ASSERT_EQ(load(contents), 0);
  // Looked up before the free starts, so the polling below needs no lookup by handle while the
  // context is going away.
  const auto held = bundle_->contexts.get(toId(context_));

  // The explicit launch policy matters: a deferred task would not start before `get`, and the wait
  // for `started` would never end.
  auto execution = std::async(std::launch::async, [&] { return run(1); });
  started.get_future().wait();
  auto freeing = std::async(std::launch::async, [&] { return free(); });
  while (!held->isFreeInProgress()) std::this_thread::yield();
  // A second free does not queue behind the first; it is refused at once, while the first still
  // waits for the execution.
  EXPECT_EQ(free(), 5002);
  EXPECT_EQ(freeing.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  mayEnd.set_value();
  EXPECT_EQ(execution.get(), 0);
  EXPECT_EQ(freeing.get(), 0);
}

TEST_F(Lifecycle, ExecutionsAndReconfigurationsMayRaceAFree) {
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(load(twoGraphs()), 0);
    std::atomic<int> runs = 0, failures = 0;
    // Declared after the counters, so the threads are joined before the counters they write to are
    // destroyed.
    std::vector<std::jthread> threads;
    for (const uint8_t amount : {1, 1, 5}) {
      threads.emplace_back([&, amount] {
        while (run(amount) == 0) ++runs;
        ++failures;
      });
    }
    threads.emplace_back([&] {
      // Alternates between priorities 0 and 200 until the free makes the call fail, which ends the
      // loop.
      for (uint32_t turn = 0; configure({priorityConfig(turn % 2 * 200)}) == 0;) ++turn;
    });
    while (runs < 20 && failures == 0) std::this_thread::yield();
    // Checked before the free, because afterwards each running thread ends by counting one
    // failure.
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(free(), 0);
  }
}

// A finalization that meets another waits for it, and answers as one after it does: 0 once the graphs are loaded, 5005
// once a failed load has spent the step.
TEST_F(Lifecycle, ASecondFinalizationWaitsForTheFirstsLoad) {
  constexpr Status kRefused = VREK_COMMON_ERROR_GENERAL;
  for (const Status loaded : {VREK_SUCCESS, kRefused}) {
    SCOPED_TRACE(loaded);
    ASSERT_EQ(load(twoGraphs(), {kDeferred}), 0);
    // Made anew each round. The hook may count it down only once, so the second finalization must
    // not start a load of its own.
    std::latch loading(1);
    open_.beforeLoad = [&](DaxelContext&) {
      loading.count_down();
      // Gives the second finalization time to arrive while the first is still loading.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return loaded;
    };
    Status first = VREK_COMMON_ERROR_GENERAL;
    std::jthread finalizer([&] {
      first = testing::watched("the first finalization", [&] { return api_.contextFinalize(context_, nullptr); });
    });
    loading.wait();
    const Status second =
        testing::watched("a finalization during another", [&] { return api_.contextFinalize(context_, nullptr); });
    // `first` is written on the other thread and may be read only after this join.
    finalizer.join();
    // The hook refers to this round's latch and must not outlive it.
    open_.beforeLoad = nullptr;
    EXPECT_EQ(first == VREK_SUCCESS, loaded == VREK_SUCCESS) << first;
    EXPECT_EQ(second, loaded == VREK_SUCCESS ? VREK_SUCCESS : VREK_CONTEXT_ERROR_CREATE_FROM_BINARY);
    EXPECT_EQ(run(5), loaded == VREK_SUCCESS ? VREK_SUCCESS : VREK_GRAPH_ERROR_GRAPH_NOT_FINALIZED);
    EXPECT_EQ(free(), 0);
  }
}

// A free that meets a finalization's load is refused as one that meets a creation is, and leaves the context whole.
TEST_F(Lifecycle, AFreeDuringAFinalizationsLoadIsRefused) {
  ASSERT_EQ(load(twoGraphs(), {kDeferred}), 0);
  // `loading` shows that the finalization is inside its load, and `refused` keeps it there until
  // the free has been answered.
  std::latch loading(1), refused(1);
  open_.beforeLoad = [&](DaxelContext&) {
    loading.count_down();
    refused.wait();
    return VREK_SUCCESS;
  };
  std::jthread finalizer([&] {
    EXPECT_EQ(testing::watched("a finalization", [&] { return api_.contextFinalize(context_, nullptr); }), 0);
  });
  loading.wait();
  EXPECT_EQ(free(), VREK_CONTEXT_ERROR_INVALID_HANDLE);
  // The status alone would also fit an unknown handle; the log shows which refusal it was.
  EXPECT_TRUE(log_.contains("create in progress")) << log_.text();
  // Must come before the join, since the finalizer is still waiting on this latch.
  refused.count_down();
  finalizer.join();
  open_.beforeLoad = nullptr;
  EXPECT_EQ(run(1), 0);
  EXPECT_EQ(free(), 0);
}

TEST_F(Lifecycle, TheBackendFreesWhatItsClientLeft) {
  ASSERT_EQ(load(twoGraphs(), {priorityConfig(200)}), 0);
  ASSERT_EQ(load(twoGraphs(), {kDeferred}), 0);
  // The load reports 1000 but the context stays registered, which is why three are counted below.
  ASSERT_EQ(load(twoGraphs(), {{.option = VREK_CONTEXT_CONFIG_PERSISTENT_BINARY}}), 1000);
  ASSERT_EQ(bundle_->contexts.size(), 3);
  EXPECT_EQ(api_.backendFree(backend_), 0);
}

TEST_F(Lifecycle, AContextWhoseDeviceHasGoneFailsCleanly) {
  ASSERT_EQ(load(twoGraphs(), {kDeferred}), 0);
  // Takes the device out of the registry behind the context's back. The load was deferred, so the
  // finalization is the step that finds it missing.
  ASSERT_TRUE(bundle_->devices.remove(*bundle_->devices.get(context().deviceHandle)));
  EXPECT_EQ(configure({}), 5002);
  EXPECT_EQ(api_.contextFinalize(context_, nullptr), 5005);
  EXPECT_EQ(free(), VREK_DEVICE_ERROR_INVALID_HANDLE);
}

TEST(MulticoreKeys, StandForEachOfTheirCoresOnce) {
  constexpr DaxelDeviceKey kPair = {0, DaxelDeviceKey::kMulticoreBit, 0};
  constexpr DaxelDeviceKey kUnknown = {1, DaxelDeviceKey::kMulticoreBit, 0};
  DeviceKeyRegistry registry;
  // The group stands for cores 2 and 1. With the keys below, core 2 is named both directly and
  // through the pair but is listed once, the key without a group adds nothing, and the result is
  // sorted: 0, 1, 2.
  registry.multicoreGroups[{{0, 2, 0}, {0, 1, 0}}] = kPair;
  const std::vector<DaxelDeviceKey> keys = {{0, 2, 0}, kUnknown, kPair, {0, 0, 0}};
  EXPECT_EQ(collectMulticoreDevices(registry, keys), (std::vector<DaxelDeviceKey>{{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}));
  EXPECT_EQ(getDeviceKeyCoreCount(registry, kPair), 2);
  EXPECT_EQ(getDeviceKeyCoreCount(registry, {}), 1);
}

}  // namespace
}  // namespace vrek::daxel
