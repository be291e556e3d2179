/*
 * Retrieves, executes, configures and switches graphs through the `api_` table, and judges the
 * calls by their status, the lines they log and the codes they write. `loadGraph` has to run
 * before `graph_` is used; `execute` then passes `in_` and `out_`. Many tests also set state
 * directly on the library's objects through `graph()` and `context()`, while `router_` decides
 * what the platform hooks answer. `refuses` empties the log as it checks, so the order of checks
 * matters.
 */
#include <future>
#include <thread>

#include "graph_fixture.h"

namespace vrek::daxel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// "net" is a prefix of "network" and is still refused, so a name has to match in full. A null name
// counts as an unknown one, 6003, but a null context or result pointer gives 6000.
TEST_F(GraphTest, IsRetrievedByItsWholeName) {
  loadGraph();
  Vrek_GraphHandle_t found = nullptr;
  EXPECT_TRUE(refuses(api_.graphRetrieve(context_, "net", &found), 6003, "Failed to find graph net in"));
  EXPECT_EQ(api_.graphRetrieve(context_, nullptr, &found), 6003);
  EXPECT_EQ(api_.graphRetrieve(context_, "network", nullptr), 6000);
  EXPECT_EQ(api_.graphRetrieve(nullptr, "network", &found), 6000);
  EXPECT_EQ(api_.graphRetrieve(toHandle(77), "network", &found), 5002);
  context().markInvalid();
  EXPECT_EQ(api_.graphRetrieve(context_, "network", &found), 1007);
  EXPECT_EQ(found, nullptr);
}

TEST_F(GraphTest, RunsOnceForEachPreparedBatch) {
  int runs = 0;
  const testing::Probe counter([&](const auto&) { ++runs; });
  testing::GraphWriter writer = incrementingGraph();
  counter.add_to(writer);
  loadGraph(writer);

  // The graph is built for 2 batches, so 6 batches take 6 / 2 = 3 runs. An output of 4 batches
  // doesn't match the input and is refused; `runs` is 3 after both calls, so the refused one ran
  // nothing. The 192 output codes count on from 1 across the runs, so each run must fill its own
  // part.
  in_ = {1, VREK_TENSOR_TYPE_APP_WRITE, {6, 1, 4, 8}};
  out_ = {2, VREK_TENSOR_TYPE_APP_READ, {4, 1, 4, 8}};
  EXPECT_EQ(execute(), 6004);
  out_ = {2, VREK_TENSOR_TYPE_APP_READ, {6, 1, 4, 8}};
  EXPECT_EQ(execute(), 0);
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(out_.countsFrom(1));
}

TEST_F(GraphTest, RefusesBadArgumentsAndBlockedStates) {
  loadGraph();
  EXPECT_TRUE(
      refuses(api_.graphExecute(nullptr, &in_.record, 1, &out_.record, 1, nullptr, nullptr), 6001, "doesn't exist"));
  EXPECT_TRUE(
      refuses(api_.graphExecute(graph_, &in_.record, 1, nullptr, 1, nullptr, nullptr), 6000, "Invalid input / output"));
  EXPECT_TRUE(
      refuses(api_.graphExecute(graph_, &in_.record, 1, &out_.record, 0, nullptr, nullptr), 6000, "No outputs"));
  EXPECT_TRUE(refuses(execute(&log_), 6000, "Fail to set profile pointer"));
  const Vrek_SignalHandle_t freed = createSignal({.option = VREK_SIGNAL_CONFIG_OPTION_ABORT});
  ASSERT_EQ(api_.signalFree(freed), 0);
  for (const Vrek_SignalHandle_t signal : {toHandle(9), freed}) {
    EXPECT_TRUE(refuses(execute(nullptr, signal), VREK_SIGNAL_ERROR_INVALID_HANDLE, "Invalid signal handle"));
  }

  // Each of these is tested before those above it.
  auto& settings = context().settings;
  // The states pile up from here: apart from the adapter and the free, none is undone, so a new
  // status shows that its check comes first. The graph is still unfinalized when prepare-only is
  // set, for example, and 6000 replaces 6023.
  settings.set(ContextDaxelSettings::kLoraWeightSharing, true);
  EXPECT_TRUE(refuses(execute(), 6000, "no corresponding lora adapter"));
  context().trackAppliedAdapter(0, "network");
  EXPECT_EQ(execute(), 0);
  graph().settings.set(GraphSettings::kFinalized, false);
  EXPECT_EQ(execute(), 6023);
  settings.set(ContextDaxelSettings::kPrepareOnly, true);
  EXPECT_TRUE(refuses(execute(), 6000, "prepare only was enabled"));
  context().beginFree();
  EXPECT_TRUE(refuses(execute(), 6039, "free in progress"));
  context().endFree();
  graph().quantOnlyAdapter = true;
  EXPECT_TRUE(refuses(execute(), 6000, "quant only adapter"));
  settings.set(ContextDaxelSettings::kDetachableBuffers, true);
  context().buffersDetached = true;
  EXPECT_TRUE(refuses(execute(), 5000, "buffers are detached"));
}

TEST_F(GraphTest, ReportsAFailingOp) {
  testing::GraphWriter writer = incrementingGraph();
  testing::fail_with(writer, kivra::GraphStatus::BadInput);
  loadGraph(writer);
  EXPECT_TRUE(refuses(execute(), 1100, "Graph network failed in execution with err 1100"));
}

TEST_F(GraphTest, ReturnsDynamicShapesByIdAndNotByPosition) {
  testing::GraphWriter writer = incrementingGraph();
  // With a second increment, the inputs have the ids 1 and 2 and the outputs 3 and 4, so id 2 is
  // an input's here and not the output's.
  writer.output(testing::increment(writer, writer.input({"fB", {1, 1, 3, 5}})));
  loadGraph(writer, {}, [](blob::GraphMetadata& metadata) { metadata.dynamicOutputs = true; });

  const ClientTensor smallIn(2, VREK_TENSOR_TYPE_APP_WRITE, {1, 1, 3, 5});
  ClientTensor large(3, VREK_TENSOR_TYPE_APP_READ, {1, 1, 1, 64}), small(4, VREK_TENSOR_TYPE_APP_READ, {1, 1, 1, 15});
  const Vrek_Tensor_t inputs[] = {smallIn.record, in_.record};
  // Both lists run against the order of the ids. The records are copies, but their pointers still
  // lead to the vectors of `small` and `large`, so the returned shapes can be read there.
  Vrek_Tensor_t outputs[] = {small.record, large.record};
  ASSERT_EQ(api_.graphExecute(graph_, inputs, 2, outputs, 2, nullptr, nullptr), 0);
  EXPECT_THAT(large.dimensions, ElementsAre(2, 1, 4, 8));
  EXPECT_THAT(small.dimensions, ElementsAre(1, 1, 3, 5));
  EXPECT_TRUE(large.countsFrom(1) && small.countsFrom(1));
}

// The binary prepares the output for at most 16 columns; the graph itself makes 8.
TEST_F(GraphTest, GivesADynamicOutputTheShapeThatTheRunGaveIt) {
  uint32_t largest[] = {2, 1, 4, 16};
  loadGraph(incrementingGraph(), {}, [&](blob::GraphMetadata& metadata) {
    metadata.dynamicOutputs = true;
    metadata.outputs[0].dimensions = largest;
  });

  const auto runs = [&] {
    // A fresh tensor restores the 16 columns and the codes from 0, so nothing left by the previous
    // run can pass for this one's result. It holds 2 * 4 * 16 = 128 codes and the run makes 64, so
    // the comparison stops at the input's length.
    out_ = {2, VREK_TENSOR_TYPE_APP_READ, {2, 1, 4, 16}};
    return execute() == 0 && std::equal(in_.codes.begin(), in_.codes.end(), out_.codes.begin(),
                                        [](uint8_t in, uint8_t out) { return out == in + 1; });
  };
  ASSERT_TRUE(runs());
  EXPECT_THAT(out_.dimensions, ElementsAre(2, 1, 4, 8));

  // The client's shape stays when the graph's are fixed.
  graph().settings.set(GraphSettings::kDynamicOutput, false);
  ASSERT_TRUE(runs());
  EXPECT_THAT(out_.dimensions, ElementsAre(2, 1, 4, 16));
}

TEST_F(GraphTest, AnAbortBeforeTheRunSkipsItAndLeavesTheSignalFree) {
  loadGraph();
  // The same request is reported as 6031 for an abort signal and as 6033 for a timeout signal,
  // while the graph's marker is 6031 for both. The timeout is 60 seconds, so its expiry isn't what
  // ends the call.
  const std::pair<VrekSignal_Config_t, Status> kCases[] = {
      {{.option = VREK_SIGNAL_CONFIG_OPTION_ABORT}, 6031},
      {{.option = VREK_SIGNAL_CONFIG_OPTION_TIMEOUT, .timeoutUs = 60'000'000}, 6033}};
  for (const auto& [config, expected] : kCases) {
    const Vrek_SignalHandle_t signal = createSignal(config);
    // The input's first code is 0, so a run would write 1 here; a 0 afterwards shows that nothing
    // ran.
    std::ranges::fill(out_.codes, 0);
    graph().abortRequested = true;
    EXPECT_EQ(execute(nullptr, signal), expected);
    EXPECT_EQ(out_.codes[0], 0);
    EXPECT_EQ(graph().executionMarker, 6031);
    EXPECT_EQ(option("vtcm_request_timeout"), "0");
    // The request counts for one call only: the same signal works again at once, and can then be
    // freed.
    EXPECT_EQ(execute(nullptr, signal), 0);
    EXPECT_EQ(api_.signalFree(signal), 0);
  }
}

TEST_F(GraphTest, ExecutionsRaceTheFreeOfTheirContext) {
  loadGraph();
  // Declared before `clients`, whose destructor joins the threads that still increment this
  // counter.
  std::atomic<int> successes = 0;
  std::vector<std::jthread> clients;
  for (int count = 0; count < 3; ++count) {
    clients.emplace_back([&] {
      Status status = VREK_SUCCESS;
      while (status == VREK_SUCCESS) {
        ClientTensor out(2, VREK_TENSOR_TYPE_APP_READ, {2, 1, 4, 8});
        status = api_.graphExecute(graph_, &in_.record, 1, &out.record, 1, nullptr, nullptr);
        EXPECT_TRUE(status != VREK_SUCCESS || out.countsFrom(1));
        ++successes;
      }
      // Which refusal ends the loop depends on how far the free has come: 6039 while it is in
      // progress, for example, or 6001 once the graph doesn't exist.
      EXPECT_THAT(status, ::testing::AnyOf(6000, 6001, 6039));
    });
  }
  while (successes < 30) std::this_thread::yield();
  // `context_` becomes null before the free starts, so that the fixture's destructor doesn't free
  // the context again.
  EXPECT_EQ(free(std::exchange(context_, nullptr)), 0);
}

TEST_F(GraphTest, ThisPlatformHasNoAsynchronousExecutionAndNoEnvironments) {
  loadGraph();
  const auto executeAsync = [&] {
    return api_.graphExecuteAsync(graph_, &in_.record, 1, &out_.record, 1, nullptr, nullptr, nullptr, nullptr);
  };
  EXPECT_TRUE(refuses(executeAsync(), 1000, "Async execution is unsupported"));
  // Each hook answered with 0 lets the call get one check further: support, then setup, then the
  // key manager.
  router_->answer(Hook::CheckAsyncExecutionSupport, 0);
  EXPECT_TRUE(refuses(executeAsync(), 1000, "not set up during device create"));
  router_->answer(Hook::CheckAsyncExecutionSetup, 0);
  EXPECT_TRUE(refuses(executeAsync(), 1002, "invalid key manager"));

  VrekGraph_ExecutionEnvironment_t environment = {VREK_GRAPH_ENV_OPTION_BIND_MEM_HANDLES};
  VrekGraph_ExecutionEnvironment_t* list[] = {&environment};
  EXPECT_TRUE(
      refuses(api_.graphPrepareExecutionEnvironment(graph_, list, 1), 1000, "Prepare execution environment failed"));
  EXPECT_TRUE(
      refuses(api_.graphReleaseExecutionEnvironment(graph_, list, 1), 1000, "Release execution environment failed"));
  EXPECT_EQ(api_.graphPrepareExecutionEnvironment(graph_, nullptr, 1), 6000);
  environment.option = VREK_GRAPH_ENV_OPTION_POPULATE_CLIENT_BUFS;
  EXPECT_TRUE(refuses(api_.graphPrepareExecutionEnvironment(graph_, list, 1), 1000,
                      "Passed unsupported execute environment option"));
  environment.option = 7;
  EXPECT_TRUE(refuses(api_.graphPrepareExecutionEnvironment(graph_, list, 1), 6000, "undefined execute environment"));
}

TEST_F(GraphTest, AFullQueueHoldsItsCallerUpAndAFailureTakesNoSlot) {
  loadGraph();
  context().setAsyncExecutionQueueDepth(1);
  router_->answer(Hook::CheckAsyncExecutionSetup, 0);
  const Vrek_SignalHandle_t signal = createSignal({.option = VREK_SIGNAL_CONFIG_OPTION_ABORT});
  const auto enqueue = [&](Vrek_SignalHandle_t bound) {
    return api_.graphExecuteAsync(graph_, &in_.record, 1, &out_.record, 1, nullptr, bound, nullptr, nullptr);
  };

  // The depth is 1, so if the failed call kept its slot, the `enqueue` after it would block
  // instead of returning 0. The signal can be freed, so the failure let go of that too.
  router_->answer(Hook::ExecuteGraphAsync, 6025);
  EXPECT_TRUE(refuses(enqueue(signal), 6025, "Failed to async execute graph"));
  EXPECT_EQ(api_.signalFree(signal), 0);

  router_->answer(Hook::ExecuteGraphAsync, 0);
  ASSERT_EQ(enqueue(nullptr), 0);
  EXPECT_EQ(graph().slotTensors[0].outputs.tensors()[0].clientBuf.data, out_.codes.data());
  // The hook answers 0 but nothing completes the first execution, so its slot stays taken and this
  // call needs a thread of its own. It goes on once the test releases the slot.
  auto second = std::async(std::launch::async, enqueue, nullptr);
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  graph().releaseSlot(graph().listActiveSlots().at(0));
  EXPECT_EQ(second.get(), 0);
  EXPECT_TRUE(refuses(setConfig({{.option = VREK_GRAPH_CONFIG_OPTION_PRIORITY}}), 6000, "after async execute started"));
}

// ---- Configuration ----

VrekGraph_Config_t graphPriority(Vrek_Priority_t priority) {
  return {.option = VREK_GRAPH_CONFIG_OPTION_PRIORITY, .priority = priority};
}

TEST_F(GraphTest, ANewPriorityMovesItToAnotherEnvironment) {
  loadGraph();
  for (const Vrek_Priority_t priority : {VREK_PRIORITY_CRITICAL_PLUS, VREK_PRIORITY_LOW}) {
    ASSERT_EQ(setConfig({graphPriority(priority)}), 0);
    // If the environment that the graph leaves stayed open, the second change would raise this
    // count to three.
    EXPECT_EQ(router_->opened.size() - router_->closed, 2);
    EXPECT_EQ(execute(), 0);
  }
  EXPECT_EQ(option("execution_priority"), "197");

  // A priority above the backend's maximum is no error: the call returns 0, logs the limit and
  // still changes the option. `refuses` fits here because it only compares status and log.
  bundle_->backends.findBackend(toId(backend_))->maxPriority = VREK_PRIORITY_HIGH;
  EXPECT_TRUE(refuses(setConfig({graphPriority(VREK_PRIORITY_CRITICAL)}), 0, "allowed maximum: 200"));
  EXPECT_EQ(option("execution_priority"), "187");
}

TEST_F(GraphTest, ARefusedConfigurationLeavesThoseBeforeItApplied) {
  loadGraph();
  const std::tuple<VrekGraph_Config_t, Status, const char*> kRefused[] = {
      {graphPriority(501), 6000, "invalid priority value: 501. Valid range: 0-500."},
      {{.option = 5}, 1000, "5: VREK_GRAPH_CONFIG_OPTION_SET_PROFILING_STATE"},
      {{.option = 0x100}, 1000, "unsupported config option, 256"},
      {{.option = 0x7FFFFFFF}, 1000, "Undefined config option"},
      {{.option = VREK_GRAPH_CONFIG_OPTION_CUSTOM}, 6000, "unknown graph config"}};
  for (const auto& [config, status, line] : kRefused) {
    // The opposite of the present value, so finding it afterwards proves that the entry ahead of
    // the refused one was applied.
    const bool flag = !graph().settings.get(GraphSettings::kConfigFlag);
    EXPECT_TRUE(refuses(setConfig({{.option = VREK_GRAPH_CONFIG_OPTION_FLAG, .flag = flag}, config}), status, line));
    EXPECT_EQ(graph().settings.get(GraphSettings::kConfigFlag), flag);
  }
  EXPECT_EQ(api_.graphSetConfig(graph_, nullptr), 6000);
  graph().settings.set(GraphSettings::kEnabled, false);
  EXPECT_TRUE(refuses(setConfig({}), 6000, "is not enabled"));
}

TEST_F(GraphTest, TakesAThreadCountUntilItHasRun) {
  loadGraph();
  VrekDaxelGraph_CustomConfig_t threads = {.option = VREK_DAXEL_GRAPH_CONFIG_NUM_SORVIK_THREADS, .numSorvikThreads = 2};
  // This holds only a pointer to `threads`, which has to outlive both calls. The run between them
  // is what turns acceptance into 6000.
  const VrekGraph_Config_t config = {.option = VREK_GRAPH_CONFIG_OPTION_CUSTOM, .customConfig = &threads};
  ASSERT_EQ(setConfig({config}), 0);
  EXPECT_EQ(option("sorvik_threads"), "2");
  ASSERT_EQ(execute(), 0);
  EXPECT_EQ(setConfig({config}), 6000);
}

// ---- Switching ----

class GraphSwitchingTest : public GraphTest {
 protected:
  GraphSwitchingTest() {
    loadGraph();
    router_->capabilities[Capability::GraphSwitching] = true;
  }

  // Both settings are needed: without the memory hint an execution stops at 6001, and with the
  // hint alone at 5007.
  void allowReloads() {
    context().settings.set(ContextDaxelSettings::kMemoryLimitHint, 1);
    context().settings.set(ContextDaxelSettings::kPersistentBinary, true);
  }
};

TEST_F(GraphSwitchingTest, ReloadsTheGraphAndThenItsAdapters) {
  EXPECT_TRUE(refuses(execute(), 6001, "nor in low memory mode"));
  context().settings.set(ContextDaxelSettings::kMemoryLimitHint, 1);
  EXPECT_TRUE(refuses(execute(), 5007, "not guaranteed to be persistent"));
  allowReloads();
  EXPECT_TRUE(refuses(execute(), 1000, "Graph switching not supported on this platform"));

  router_->answer(Hook::ReloadGraph, 0);
  graph().lastAdapter = {binary_, 1};
  graph().lastWeightsOnlyAdapter = binary_;
  EXPECT_TRUE(refuses(execute(), 1000, "Implicit whole or quant-only adapter apply in graph switch failed"));
  std::vector<uint64_t> applied;
  // The failed attempt doesn't forget the adapters: the next execution applies both, with the
  // values 1 and 2 in that order.
  router_->hooks[Hook::ApplyBinarySection] = [&](const HookTarget& target) {
    applied.push_back(target.value);
    return VREK_SUCCESS;
  };
  EXPECT_EQ(execute(), 0);
  EXPECT_THAT(applied, ElementsAre(1, 2));
}

TEST_F(GraphSwitchingTest, MovesTheContextWhenAReloadAsksForIt) {
  allowReloads();
  // By failing with the mode set to 3, the hook asks for the whole context to be moved. It stays
  // in place to the end, so each execution below starts with the same request and gets further:
  // past the stored binary, then past the choice of a domain.
  router_->hooks[Hook::ReloadGraph] = [](const HookTarget& target) {
    target.context->graphSwitchingMode = 3;
    return VREK_COMMON_ERROR_MEM_ALLOC;
  };
  EXPECT_TRUE(refuses(execute(), 5000, "Persistent context binary not stored"));
  context().persistentBinary.exchange(binary_);
  router_->answer(Hook::PrepareContextReload, 0);
  router_->answer(Hook::ReloadContextOnPd, 1002);
  EXPECT_TRUE(refuses(execute(), 1002, "No process domain has room"));
  router_->answer(Hook::ReloadContextOnPd, 0);
  EXPECT_EQ(execute(), 0);
  EXPECT_TRUE(out_.countsFrom(1));
  // The move cleared the mode, and the execution succeeded although the graph's own reload still
  // fails.
  EXPECT_EQ(context().graphSwitchingMode, 0);
}

}  // namespace
}  // namespace vrek::daxel
