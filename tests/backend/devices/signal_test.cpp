/*
 * Checks how an abort or a timeout reaches a graph execution or a context creation, and what the
 * trigger answers. Some tests run whole graphs under a signal; others bind a signal by hand to a
 * bare context or graph and write the state that a real call would have left, which makes a narrow
 * moment repeatable. A trigger can wait for the call it aborts, so the two sides often run on
 * separate threads and meet through atomics, hooks or a log gate. A signal bound by hand has to be
 * released before it can be freed.
 */
#include <future>

#include "backend/devices/signal_abort.h"
#include "backend/devices/signals.h"
#include "device_fixture.h"
#include "testing/ops/gate.h"
#include "testing/watchdog.h"

namespace vrek::daxel {
namespace {

constexpr VrekSignal_Config_t kTriggerable = {.option = VREK_SIGNAL_CONFIG_OPTION_ABORT};
// 2000 us is 2 ms, tiny against the ten seconds of the slow graph, so a run of that graph under
// this signal meets its timeout long before its end.
constexpr VrekSignal_Config_t kTimed = {.option = VREK_SIGNAL_CONFIG_OPTION_TIMEOUT, .timeoutUs = 2000};
// What the list trigger answers when the platform accepts the abort but a creation in the list had
// already finished.
constexpr Status kAlreadyCreated = VREK_SIGNAL_ERROR_TIMEOUT;

class SignalTest : public DeviceTest {
 protected:
  // Runs the trigger on a thread of its own, since it may not return until the aborted call has
  // ended, and the test's thread has to bring that end about. The future comes from std::async, so
  // dropping it unread still waits for the trigger.
  std::future<Status> trigger(Vrek_SignalHandle_t signal) const {
    return std::async(std::launch::async, api_.signalTrigger, signal);
  }

  // The graph "plus1", behind ten seconds of short naps.
  void loadSlowGraph() {
    // 2000 naps of 5000 us make the ten seconds. The probe goes in ahead of them, so that
    // `running_` turns true with the naps still to come.
    testing::GraphWriter graph;
    started_.add_to(graph);
    for (int nap = 0; nap < 2000; ++nap) testing::sleep_for(graph, 5000);
    graph.output(testing::increment(graph, graph.input({"fB", {1, 1, 1, kCodeCount}})));
    ContextContents contents;
    contents.addGraph("plus1", graph.serialize());
    ASSERT_EQ(load(contents), 0);
  }

  // Looks the graph up at each call, so a test has to load its contents first, with the graph
  // meant for the signal at index 0.
  Status runUnder(Vrek_SignalHandle_t signal) const { return execute(toHandle(graph(0).handle), 1, signal); }

  // Set by the op and polled by the test's thread, hence atomic. Nothing sets it back, so it tells
  // of the first execution in a test and not of later ones.
  std::atomic<bool> running_ = false;
  testing::Probe started_{[this](const testing::Probe::Call&) { running_ = true; }};
};

TEST_F(SignalTest, RefusesWhatTheSignalsKindOrStateRulesOut) {
  Vrek_SignalHandle_t signal = nullptr;
  EXPECT_EQ(api_.signalCreate(nullptr, nullptr, &signal), 9003);
  EXPECT_EQ(api_.signalCreate(toHandle(77), nullptr, &signal), 9003);
  EXPECT_EQ(api_.signalCreate(backend_, nullptr, nullptr), 9002);
  EXPECT_EQ(api_.signalCreate(backend_, listOf(std::vector<VrekSignal_Config_t>{{9}}).data(), &signal), 9002);

  // The kind is checked before the state: a timed signal refuses a trigger as such, and the same
  // signal, once reconfigured, refuses it because nothing is bound to it.
  signal = createSignal(kTimed);
  EXPECT_EQ(api_.signalTrigger(signal), VREK_SIGNAL_ERROR_INCOMPATIBLE_SIGNAL_TYPE);
  EXPECT_EQ(api_.signalSetConfig(signal, listOf(std::vector{kTriggerable}).data()), 0);
  EXPECT_EQ(api_.signalTrigger(signal), VREK_SIGNAL_ERROR_SIGNAL_IDLE);

  // No creation runs here. The binding alone puts the signal in use, and the release alone makes
  // it free to go.
  DaxelContext creation;
  ASSERT_EQ(bindSignalToContext(*bundle_, toId(signal), creation), 0);
  EXPECT_EQ(api_.signalFree(signal), VREK_SIGNAL_ERROR_SIGNAL_IN_USE);
  EXPECT_EQ(releaseSignalByHandle(*bundle_, toId(signal)), 0);
  EXPECT_EQ(api_.signalFree(signal), 0);
  // A freed handle answers just as 77 did above, which was never handed out.
  for (const auto call : {api_.signalTrigger, api_.signalFree}) EXPECT_EQ(call(signal), 9003);
}

// A configuration that the signal refuses leaves no signal behind it, and no handle.
TEST_F(SignalTest, RefusedAtItsConfigurationLeavesNone) {
  const size_t signals = bundle_->signals.size();
  Vrek_SignalHandle_t signal = nullptr;
  EXPECT_EQ(api_.signalCreate(backend_, listOf(std::vector<VrekSignal_Config_t>{{9}}).data(), &signal), 9002);
  EXPECT_EQ(signal, nullptr);
  EXPECT_EQ(bundle_->signals.size(), signals);
}

// The execution blocks its caller, so it gets a thread of its own, and the trigger waits for
// `running_` so that it lands in the middle of the run.
TEST_F(SignalTest, StopsARunningGraph) {
  loadSlowGraph();
  const Vrek_SignalHandle_t signal = createSignal(kTriggerable);
  auto execution = std::async(std::launch::async, [&] { return runUnder(signal); });
  while (!running_) dspTimerSleep(100);
  EXPECT_EQ(api_.signalTrigger(signal), 0);
  EXPECT_EQ(execution.get(), VREK_GRAPH_ERROR_ABORTED);

  const Vrek_SignalHandle_t timed = createSignal(kTimed);
  // The second round shows that a timeout does not use the signal up: it can be bound again, and
  // its timer starts afresh.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(runUnder(timed), VREK_GRAPH_ERROR_TIMED_OUT);
  EXPECT_EQ(free(), 0);
}

// Starts the trigger from the hook that runs just before the execution, and holds the run back
// until the abort is raised. A run that cleared or overlooked the flag would nap to its end and
// answer success.
TEST_F(SignalTest, AbortThatComesJustBeforeTheRunIsNotLost) {
  loadSlowGraph();
  const Vrek_SignalHandle_t signal = createSignal(kTriggerable);
  std::future<Status> triggered;
  platform_.beforeExecution = [&] {
    triggered = trigger(signal);
    while (!graph(0).abortRequested) dspTimerSleep(100);
    // Leaves the trigger some time after it has raised the flag, so that it is likely to be
    // waiting already when the run starts.
    dspTimerSleep(5000);
  };
  EXPECT_EQ(runUnder(signal), VREK_GRAPH_ERROR_ABORTED);
  EXPECT_EQ(triggered.get(), 0);
  EXPECT_EQ(free(), 0);
}

// An op of another execution triggers the signal of a call that is on its way to the runtime, past its look at the
// abort before the run. The trigger does not wait, and answers 0: the call ends aborted all the same.
TEST_F(SignalTest, AbortFromAnOpOfAnotherExecutionIsNotLost) {
  const Vrek_SignalHandle_t signal = createSignal(kTriggerable);
  std::atomic<bool> armed = false;
  std::atomic<bool> onItsWay = false;
  std::atomic<bool> triggered = false;
  std::future<Status> aborted;
  // This op runs inside "plus3". It arms the hook, starts "plus1" under the signal elsewhere, and
  // triggers once that call is held in the hook. The trigger has to return before `triggered` lets
  // the call go on, so one that waited for the call's end would never come back.
  const testing::Probe triggerFromOp([&](const testing::Probe::Call&) {
    armed = true;
    aborted =
        std::async(std::launch::async, [&] { return testing::watched("plus1", [&] { return runUnder(signal); }); });
    EXPECT_TRUE(testing::eventually([&] { return onItsWay.load(); }));
    EXPECT_EQ(api_.signalTrigger(signal), 0);
    triggered = true;
  });
  platform_.beforeExecution = [&] {
    // The run of "plus3" passes here before its op arms the hook. The exchange then holds back one
    // run, that of "plus1", and lets the later rerun through.
    if (!armed.exchange(false)) return;
    onItsWay = true;
    while (!triggered) dspTimerSleep(100);
  };
  testing::GraphWriter triggering = addingGraph(3);
  triggerFromOp.add_to(triggering);
  ContextContents contents;
  // Has to be added first, since `runUnder` executes graph 0.
  contents.addGraph("plus1", addingGraph(1).serialize());
  contents.addGraph("plus3", triggering.serialize());
  ASSERT_EQ(load(contents), 0);

  EXPECT_EQ(testing::watched("plus3", [&] { return run(3); }), 0);
  EXPECT_EQ(aborted.get(), VREK_GRAPH_ERROR_ABORTED);
  // The same signal serves again, with nothing left over from the earlier abort.
  EXPECT_EQ(runUnder(signal), 0);
  EXPECT_EQ(free(), 0);
}

// A trigger that finds the result of the execution, which has yet to let its signal go, answers whether the abort
// ended it.
TEST_F(SignalTest, TriggerAfterTheSynchronousExecutionHasItsResultAnswersWhetherItWasAborted) {
  // No graph runs here: the test binds an empty graph and writes `executionMarker` itself, as an
  // execution does that has its result but still holds its signal. An aborted result makes the
  // trigger answer 0, a success 9001, and in neither case is a new abort requested.
  const Vrek_SignalHandle_t handle = createSignal(kTriggerable);
  const auto signal = bundle_->signals.get(toId(handle));
  const auto graph = std::make_shared<DaxelGraph>();
  for (const auto& [result, expected] : {std::pair(VREK_GRAPH_ERROR_ABORTED, 0), {VREK_SUCCESS, 9001}}) {
    ASSERT_EQ(signal->bindGraphSync(graph), 0);
    graph->executionMarker = result;
    EXPECT_EQ(api_.signalTrigger(handle), expected);
    EXPECT_FALSE(graph->abortRequested);
    signal->releaseControl();
  }
}

// Both roads answer alike: once the result is there, every trigger answers whether the abort ended the execution.
TEST_F(SignalTest, AsynchronousAbortReportsWhetherItCameInTime) {
  const Vrek_SignalHandle_t handle = createSignal(kTriggerable);
  const auto signal = bundle_->signals.get(toId(handle));
  const auto graph = std::make_shared<DaxelGraph>();
  for (const auto& [result, expected] : {std::pair(VREK_GRAPH_ERROR_ABORTED, 0), {VREK_SUCCESS, 9001}}) {
    // Stands in for the runtime: it gets the key 3 that was stored on the signal below, and puts
    // the result where the waiting trigger looks for it.
    router_->hooks[Hook::AbortAsyncInference] = [&](const HookTarget& target) {
      EXPECT_EQ(target.value, 3);
      signal->abortStatus = result;
      return VREK_SUCCESS;
    };
    signal->bindGraphAsync(graph);
    signal->updateAbortSignalInfo({.key = 3});
    EXPECT_EQ(testing::watched("the trigger", [&] { return api_.signalTrigger(handle); }), expected);
    // The signal is still bound and keeps its `abortStatus`, so asking again changes nothing.
    EXPECT_EQ(testing::watched("a second trigger", [&] { return api_.signalTrigger(handle); }), expected)
        << "the result is the same";
    signal->releaseControl();
  }

  // An execution that ended before any trigger came, with its signal not yet let go.
  for (const auto& [result, expected] : {std::pair(VREK_GRAPH_ERROR_ABORTED, 0), {VREK_SUCCESS, 9001}}) {
    router_->hooks[Hook::AbortAsyncInference] = [&](const HookTarget&) {
      ADD_FAILURE() << "an execution that has its result is not aborted";
      return VREK_SUCCESS;
    };
    signal->bindGraphAsync(graph);
    signal->updateAbortSignalInfo({.key = 3});
    // The result is there before the first trigger, which therefore has to answer from it without
    // reaching the hook.
    signal->abortStatus = result;
    for (int trigger = 0; trigger < 2; ++trigger) {
      EXPECT_EQ(testing::watched("the trigger", [&] { return api_.signalTrigger(handle); }), expected);
    }
    signal->releaseControl();
  }
}

// A backend's free finds its signals, and frees those it found: a handle that the client gave back meanwhile, and that
// another backend's signal took, stays that signal's.
TEST_F(SignalTest, ABackendsFreeLeavesTheSignalThatTookAHandleOfItsOwn) {
  LogGate& gate = LogGate::instance();
  Vrek_LogHandle_t log = nullptr;
  ASSERT_EQ(api_.logCreate(LogGate::callback, VREK_LOG_LEVEL_WARN, &log), 0);
  const Vrek_BackendHandle_t freed = createBackend(log);
  Vrek_SignalHandle_t first = nullptr, last = nullptr, taker = nullptr;
  ASSERT_EQ(api_.signalCreate(freed, nullptr, &first), 0);
  ASSERT_EQ(api_.signalCreate(freed, nullptr, &last), 0);

  // Stops the backend's free at the log line that holds this text, when it has already gathered
  // both signals but not yet dealt with `last`.
  gate.arm("forcing free");
  auto freeing = std::async(std::launch::async,
                            [&] { return testing::watched("backendFree", [&] { return api_.backendFree(freed); }); });
  ASSERT_TRUE(gate.awaitReached()) << "the free stops at the first of its signals";
  EXPECT_EQ(api_.signalFree(last), 0);
  EXPECT_EQ(api_.signalCreate(backend_, nullptr, &taker), 0);
  EXPECT_EQ(taker, last) << "the other backend's signal takes the handle at once";
  // The free now goes on to `last` with a handle that names another signal. Going by the handle
  // alone, it would free `taker`.
  gate.open();
  EXPECT_EQ(freeing.get(), 0);

  EXPECT_EQ(api_.signalFree(taker), 0) << "the other backend's signal is still there";
  EXPECT_EQ(api_.signalFree(first), VREK_SIGNAL_ERROR_INVALID_HANDLE);
  EXPECT_EQ(api_.logFree(log), 0);
}

TEST_F(SignalTest, ListTriggerMarksEveryCreationAndPrefersARealFailureToBeingLate) {
  const Vrek_SignalHandle_t signal = createSignal(kTriggerable);
  const auto [done, doneContext] = bundle_->contexts.createContext();
  const auto [loading, loadingContext] = bundle_->contexts.createContext();
  // One creation that has finished, one still under way, and one id that no context has: the
  // trigger has to get past the first and the last to mark the middle one.
  const uint32_t list[] = {done, loading, /*gone*/ 77};
  doneContext->createState = CreateState::Created;

  for (const auto& [platformAnswer, expected] : {std::pair<Status, Status>(0, kAlreadyCreated), {5005, 5005}}) {
    router_->answer(Hook::SignalAbort, platformAnswer);
    // Set anew in each round, because the round before left it Aborted.
    loadingContext->createState = CreateState::InFlight;
    ASSERT_EQ(bindSignalToContextList(*bundle_, toId(signal), list), 0);
    auto triggered = trigger(signal);
    awaitAbort(*loadingContext);
    // Plays the creation that notices its mark and gives up, which is what the trigger waits for.
    // With a platform answer of 0 the finished creation decides the result; with 5005 the
    // platform's failure does.
    loadingContext->createState = CreateState::Aborted;
    EXPECT_EQ(triggered.get(), expected);
    EXPECT_EQ(doneContext->createState, CreateState::Created);
    EXPECT_EQ(releaseSignalContextList(*bundle_, toId(signal), list), 0);
  }
  for (const auto& context : {doneContext, loadingContext}) EXPECT_TRUE(bundle_->contexts.remove(*context));
}

TEST_F(SignalTest, TimerStartsOnlyForACallThatHasNotEnded) {
  const testing::LogCapture log(VELKOR_LOG_WARNING, VREK_LOG_LEVEL_VERBOSE);
  const Vrek_SignalHandle_t handle = createSignal(kTimed);
  const auto signal = bundle_->signals.get(toId(handle));
  const auto [id, context] = bundle_->contexts.createContext();
  const auto graph = std::make_shared<DaxelGraph>();
  // Asks directly what the signal's worker asks before it starts the timer.
  const auto ended = [&](const SignalBinding& binding) { return hasBoundCallEnded(*bundle_, *signal, binding); };

  context->createState = CreateState::InFlight;
  EXPECT_FALSE(ended({.context = id}));
  // A list has ended once none of its creations is still in flight. The unknown 77 counts as
  // ended, so here `id` alone keeps the answer false.
  EXPECT_FALSE(ended({.contextList = {id, 77}}));
  context->createState = CreateState::AbortMarked;
  EXPECT_TRUE(ended({.context = id}));
  EXPECT_TRUE(ended({.contextList = {id, 77}}));
  EXPECT_TRUE(ended({.context = 77}));

  graph->executionMarker = kUndefinedStatus;
  EXPECT_FALSE(ended({.graph = graph}));
  graph->executionMarker = VREK_SUCCESS;
  EXPECT_TRUE(ended({.graph = graph}));
  // `executionMarker` still says success, so the false below shows that an asynchronous binding
  // goes by the signal's `abortStatus` and not by the graph.
  signal->abortStatus = kUndefinedStatus;
  EXPECT_FALSE(ended({.graph = graph, .async = true}));
  signal->abortStatus = VREK_SUCCESS;
  EXPECT_TRUE(ended({.graph = graph, .async = true}));
  EXPECT_TRUE(log.contains("Graph execution already complete, not triggering timer"));

  // However long it stays bound, a creation that has ended is not aborted.
  context->createState = CreateState::Created;
  ASSERT_EQ(bindSignalToContext(*bundle_, toId(handle), *context), 0);
  // Gives the worker time to wake and decide. Checked at once, the missing "starting timer" line
  // would prove nothing.
  dspTimerSleep(20'000);
  EXPECT_TRUE(log.contains("worker got signaled from bind"));
  EXPECT_FALSE(log.contains("starting timer"));
  EXPECT_EQ(releaseSignalByHandle(*bundle_, toId(handle)), 0);
  EXPECT_TRUE(bundle_->contexts.remove(*context));
}

}  // namespace
}  // namespace vrek::daxel
