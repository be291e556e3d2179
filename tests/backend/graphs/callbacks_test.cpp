// Callbacks that call the API back: log callbacks at the most verbose level, whose lines are written on every thread
// of the library, the power voter's included, and ops that run inside an execution. Every call answers, under the
// watchdog: a line reaches its callback only once its thread has let go of the API's locks, and a call that would wait
// for the call that its own thread is in is refused at once, with a line that says why.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <latch>
#include <thread>
#include <utility>

#include "graph_fixture.h"
#include "sim/compute_resource.h"
#include "testing/watchdog.h"

namespace vrek::daxel {
namespace {

using testing::watched;

constexpr Status kNotPermitted = VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED;
constexpr Status kAborted = VREK_GRAPH_ERROR_ABORTED;
constexpr Status kNoSuchLog = VREK_LOG_ERROR_INVALID_ARGUMENT;
constexpr Status kHoldsTheVtcm = VREK_COMMON_ERROR_GENERAL;  // an execution's, from one of its ops
constexpr uint32_t kIdleVoterIntervalUs = 1000;
constexpr uint32_t kUsualVoterIntervalUs = 300'000;

// What the log callback does with a line. It outlives every test, for the power voter's thread may still log after one
// has ended; a test stops it, and waits for the callbacks that run, before it frees anything.
struct LineHook {
  std::mutex mutex;
  std::function<void(const std::string&)> action;
  std::atomic<int> running = 0;
  // Lines whose text ends in a newline that their format does not end in, as the API's header says the formats do.
  std::atomic<int> formatsWithoutNewline = 0;
  std::string inner;    // the lines that the callbacks' own calls write, under `mutex`
  std::string arrived;  // every line, in the order it arrives, under `mutex`

  static LineHook& instance() {
    static LineHook& hook = *new LineHook;
    return hook;
  }

  void set(std::function<void(const std::string&)> next) {
    const std::lock_guard lock(mutex);
    action = std::move(next);
  }
  void stop() {
    set(nullptr);
    while (running != 0) std::this_thread::yield();
  }
};

// A line that a callback's own call logs reaches the callback too, on the same thread; it is not acted upon again.
thread_local bool insideHook = false;

void onLogLine(const char* format, VrekLog_Level_t, uint64_t, va_list args) {
  LineHook& hook = LineHook::instance();
  char text[1024];
  const int length = std::vsnprintf(text, sizeof text, format, args);
  const bool newline = length > 0 && text[std::min<size_t>(length, sizeof text - 1) - 1] == '\n';
  if (newline && !std::string_view(format).ends_with('\n')) ++hook.formatsWithoutNewline;
  {
    const std::lock_guard lock(hook.mutex);
    hook.arrived += text;
    if (insideHook) {
      hook.inner += text;
      return;
    }
  }
  ++hook.running;
  std::function<void(const std::string&)> action;
  {
    const std::lock_guard lock(hook.mutex);
    action = hook.action;
  }
  if (action) {
    insideHook = true;
    action(text);
    insideHook = false;
  }
  --hook.running;
}

// The fixture's backend logs everything to `onLogLine`.
class CallbackTest : public GraphTest {
 public:
  Status freeOwnContext() { return api_.contextFree(context_, nullptr); }
  Status freeOwnBackend() { return api_.backendFree(backend_); }
  Status triggerOwnSignal() { return api_.signalTrigger(signal_); }
  Status executeOwnGraph() {
    ClientTensor out(2, VREK_TENSOR_TYPE_APP_READ, {2, 1, 4, 8});
    return api_.graphExecute(graph_, &in_.record, 1, &out.record, 1, nullptr, nullptr);
  }

 protected:
  CallbackTest() {
    api_.backendFree(backend_);
    EXPECT_EQ(api_.logCreate(onLogLine, VREK_LOG_LEVEL_VERBOSE, &logHandle_), VREK_SUCCESS);
    backend_ = createBackend(logHandle_);
  }
  ~CallbackTest() override { LineHook::instance().stop(); }

  // Runs `action` once, on the first line that holds `piece`.
  void onFirstLine(const std::string& piece, std::function<void()> action) {
    LineHook::instance().set([=, done = std::make_shared<std::atomic<bool>>(false)](const std::string& text) {
      if (text.find(piece) != std::string::npos && !done->exchange(true)) action();
    });
  }

  // Another context with the fixture's graph in it, loaded and freed again.
  void loadAndFreeAnother() {
    Vrek_ContextHandle_t other = nullptr;
    EXPECT_EQ(api_.contextCreateFromBinary(backend_, nullptr, listOf(Configs{}).data(), another_.data(),
                                           another_.size(), &other, nullptr),
              VREK_SUCCESS);
    EXPECT_EQ(api_.contextFree(other, nullptr), VREK_SUCCESS);
  }

  static Binary binaryOf(const testing::GraphWriter& writer) {
    ContextContents contents;
    contents.addGraph("network", writer.serialize());
    return makeContextBinary(contents);
  }

  Vrek_LogHandle_t logHandle_ = nullptr;
  Vrek_SignalHandle_t signal_ = nullptr;
  std::mutex linesMutex_;
  std::string lines_;
  Binary another_ = binaryOf(incrementingGraph());
};

class LockedLineTest;

// A line that is written under one of the API's own locks, the call that writes it, and what the callback does then.
struct LockedLine {
  const char* name;
  const char* piece;
  std::function<void(LockedLineTest&)> trigger;
  std::function<void(LockedLineTest&)> callBack;
};

void PrintTo(const LockedLine& line, std::ostream* out) { *out << line.name; }

class LockedLineTest : public CallbackTest, public ::testing::WithParamInterface<LockedLine> {
 public:
  void executeFixture() { EXPECT_EQ(execute(), VREK_SUCCESS); }
  // The voter turns the matrix unit off once it has been idle for two of its intervals.
  void executeAndIdle() {
    velkor_nn_configure_dulmar_timeout_interval_us(kIdleVoterIntervalUs);
    executeFixture();
  }
  void freeBogusLog() { EXPECT_EQ(api_.logFree(toHandle(0x777)), kNoSuchLog); }

  void createProfile() {
    Vrek_ProfileHandle_t profile = nullptr;
    EXPECT_EQ(api_.profileCreate(backend_, VREK_PROFILE_LEVEL_BASIC, &profile), VREK_SUCCESS);
    EXPECT_EQ(api_.profileFree(profile), VREK_SUCCESS);
  }
  void raiseOwnLevel() { EXPECT_EQ(api_.logSetLogLevel(logHandle_, VREK_LOG_LEVEL_VERBOSE), VREK_SUCCESS); }
  void loadAndFree() { loadAndFreeAnother(); }
  // A creation that its signal's trigger, from the callback, ends.
  void createUnderSignal() {
    router_->capabilities[Capability::CreateFromBinaryWithSignal] = true;
    signal_ = createSignal({.option = VREK_SIGNAL_CONFIG_OPTION_ABORT});
    Vrek_ContextHandle_t created = nullptr;
    EXPECT_EQ(api_.contextCreateFromBinaryWithSignal(backend_, nullptr, nullptr, another_.data(), another_.size(),
                                                     &created, nullptr, signal_),
              VREK_CONTEXT_ERROR_ABORTED);
    EXPECT_EQ(created, nullptr);
    EXPECT_EQ(api_.signalFree(signal_), VREK_SUCCESS);
  }
  void triggerSignal() { EXPECT_EQ(api_.signalTrigger(signal_), VREK_SUCCESS); }
  void executeAgain() {
    ClientTensor out(2, VREK_TENSOR_TYPE_APP_READ, {2, 1, 4, 8});
    EXPECT_EQ(api_.graphExecute(graph_, &in_.record, 1, &out.record, 1, nullptr, nullptr), VREK_SUCCESS);
    EXPECT_TRUE(out.countsFrom(1));
  }
};

TEST_P(LockedLineTest, ReachesACallbackThatCallsBack) {
  const LockedLine& line = GetParam();
  loadGraph();
  std::promise<void> calledBack;
  onFirstLine(line.piece, [&] {
    line.callBack(*this);
    calledBack.set_value();
  });
  const std::string quoted = std::string("\"") + line.piece + "\"";
  watched("the call that logs " + quoted, [&] { line.trigger(*this); });
  watched("the callback of " + quoted, [&] { calledBack.get_future().get(); });
  LineHook::instance().stop();
  velkor_nn_configure_dulmar_timeout_interval_us(kUsualVoterIntervalUs);
  EXPECT_EQ(execute(), VREK_SUCCESS);
  EXPECT_TRUE(out_.countsFrom(1));
}

const LockedLine kLockedLines[] = {
    // The end of every call on a backend.
    {"EndOfACall", "Wake up free backend", &LockedLineTest::executeFixture, &LockedLineTest::createProfile},
    // A line of the runtime's, written while the API holds the graph for its execution.
    {"MidExecution", "Successfully got Dulmar lock", &LockedLineTest::executeFixture, &LockedLineTest::executeAgain},
    {"RefusedLogFree", "Unable to delete non-existent log handle", &LockedLineTest::freeBogusLog,
     &LockedLineTest::raiseOwnLevel},
    {"BindingASignal", "binding context to signal done", &LockedLineTest::createUnderSignal,
     &LockedLineTest::triggerSignal},
    // The first execution powers the matrix unit on; a load and a free vote on its clients.
    {"PowerOn", "DULMAR power is ON", &LockedLineTest::executeFixture, &LockedLineTest::loadAndFree},
    {"VoterTurnsPowerOff", "hysteresis turning off DULMAR", &LockedLineTest::executeAndIdle,
     &LockedLineTest::loadAndFree},
};

INSTANTIATE_TEST_SUITE_P(Lines, LockedLineTest, ::testing::ValuesIn(kLockedLines),
                         [](const auto& info) { return std::string(info.param.name); });

// A call from an op of the fixture's graph that needs what its own execution holds, and what it answers.
struct OwnCall {
  const char* name;
  std::function<Status(CallbackTest&)> call;
  Status answer;
  Status execution;
  const char* line;  // that the refusal logs
};

void PrintTo(const OwnCall& own, std::ostream* out) { *out << own.name; }

class OwnCallTest : public CallbackTest, public ::testing::WithParamInterface<OwnCall> {};

TEST_P(OwnCallTest, AnswersAtOnceFromInsideTheExecution) {
  const OwnCall& own = GetParam();
  std::optional<Status> answered;
  const testing::Probe caller([&](const auto&) {
    if (!answered) answered = own.call(*this);
  });
  testing::GraphWriter writer;
  const testing::TensorId in = writer.input({"fB", {2, 1, 4, 8}});
  caller.add_to(writer);
  writer.output(testing::increment(writer, in));
  loadGraph(writer);
  signal_ = createSignal({.option = VREK_SIGNAL_CONFIG_OPTION_ABORT});
  LineHook::instance().set([this](const std::string& text) {
    const std::lock_guard lock(linesMutex_);
    lines_ += text;
  });

  EXPECT_EQ(watched(std::string("an execution whose op calls ") + own.name, [&] { return execute(nullptr, signal_); }),
            own.execution);
  EXPECT_EQ(answered, own.answer);
  LineHook::instance().stop();
  EXPECT_NE(lines_.find(own.line), std::string::npos) << lines_;

  EXPECT_EQ(execute(nullptr, signal_), VREK_SUCCESS);
  EXPECT_TRUE(out_.countsFrom(1));
  EXPECT_EQ(api_.signalFree(signal_), VREK_SUCCESS);
}

const OwnCall kOwnCalls[] = {
    {"contextFree", &CallbackTest::freeOwnContext, kNotPermitted, VREK_SUCCESS,
     "cannot be freed from inside a call that uses it"},
    {"backendFree", &CallbackTest::freeOwnBackend, kNotPermitted, VREK_SUCCESS,
     "cannot be freed from inside a call on it"},
    {"graphExecute", &CallbackTest::executeOwnGraph, kNotPermitted, VREK_SUCCESS,
     "is held by a call that this thread runs, such as its own execution"},
    // It stops the execution as a trigger from another thread does.
    {"signalTrigger", &CallbackTest::triggerOwnSignal, VREK_SUCCESS, kAborted,
     "triggered from inside its own execution"},
};

INSTANTIATE_TEST_SUITE_P(Calls, OwnCallTest, ::testing::ValuesIn(kOwnCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// Two graphs whose ops execute each other's graph, each executed by a thread of its own. First's op calls while
// second's execution holds its graph and waits for the VTCM that first's holds: waiting for second would close a cycle,
// so a call from inside an execution only tries another graph's lock and is refused at once, and both executions end.
TEST_F(CallbackTest, OpsThatExecuteEachOthersGraph) {
  constexpr int kGraphs = 2;
  const std::array<const char*, kGraphs> names = {"first", "second"};
  std::array<Vrek_GraphHandle_t, kGraphs> graphs{};
  std::array<std::optional<Status>, kGraphs> answered;
  std::latch firstInside(1);
  std::latch secondHeld(1);
  std::atomic<bool> meeting = true;
  const testing::Probe caller([&](const testing::Probe::Call& call) {
    std::optional<Status>& answer = answered.at(call.tag);
    if (answer) return;  // the graph that the other's op executes
    if (call.tag == 0 && meeting) {
      firstInside.count_down();
      secondHeld.wait();
    }
    const Vrek_GraphHandle_t other = graphs.at(1 - call.tag);
    if (!meeting) {
      answer = api_.graphSetConfig(other, listOf(std::vector<VrekGraph_Config_t>{}).data());
      return;
    }
    ClientTensor out(2, VREK_TENSOR_TYPE_APP_READ, {2, 1, 4, 8});
    answer = api_.graphExecute(other, &in_.record, 1, &out.record, 1, nullptr, nullptr);
  });
  ContextContents contents;
  for (int tag = 0; tag < kGraphs; ++tag) {
    testing::GraphWriter writer;
    const testing::TensorId in = writer.input({"fB", {2, 1, 4, 8}});
    caller.add_to(writer, tag);
    writer.output(testing::increment(writer, in));
    contents.addGraph(names.at(tag), writer.serialize());
  }
  ASSERT_EQ(load(contents), VREK_SUCCESS);
  for (int tag = 0; tag < kGraphs; ++tag) ASSERT_EQ(api_.graphRetrieve(context_, names.at(tag), &graphs.at(tag)), 0);
  const DaxelGraph* const second = bundle_->graphs.get(toId(graphs[1])).get();
  router_->hooks[Hook::BeforeSyncExecute] = [&](const HookTarget& target) {
    if (target.graph == second && secondHeld.try_wait() == false) secondHeld.count_down();
    return VREK_SUCCESS;
  };
  LineHook::instance().set([this](const std::string& text) {
    const std::lock_guard lock(linesMutex_);
    lines_ += text;
  });

  std::array<Status, kGraphs> executed{};
  const auto execute = [&](Vrek_GraphHandle_t graph) {
    ClientTensor out(2, VREK_TENSOR_TYPE_APP_READ, {2, 1, 4, 8});
    const Status status = api_.graphExecute(graph, &in_.record, 1, &out.record, 1, nullptr, nullptr);
    EXPECT_TRUE(out.countsFrom(1));
    return status;
  };
  const auto executeOn = [&](int tag) {
    return std::jthread([&, tag] {
      executed.at(tag) = watched(fmt::format("an execution of {}, whose op executes the other graph", names.at(tag)),
                                 [&] { return execute(graphs.at(tag)); });
    });
  };
  {
    const std::jthread first = executeOn(0);
    firstInside.wait();
    const std::jthread secondThread = executeOn(1);
  }
  LineHook::instance().stop();
  router_->hooks.erase(Hook::BeforeSyncExecute);
  EXPECT_EQ(executed, (std::array<Status, kGraphs>{VREK_SUCCESS, VREK_SUCCESS}));
  EXPECT_EQ(answered[0], kNotPermitted);
  // Second's op runs while first gives the VTCM back to it, and first is busy; or once first has ended, and the
  // execution is refused for the VTCM that the op's own execution holds.
  EXPECT_THAT(answered[1], ::testing::AnyOf(kNotPermitted, kHoldsTheVtcm));
  EXPECT_NE(lines_.find("a call from inside an execution does not wait for it"), std::string::npos) << lines_;

  // With second idle, a call from first's op that takes second's lock works.
  meeting = false;
  answered = {};
  EXPECT_EQ(watched("an execution of first alone", [&] { return execute(graphs[0]); }), VREK_SUCCESS);
  EXPECT_EQ(answered[0], VREK_SUCCESS);
}

// Another backend with a context of its own, whose graph "network" an execution under a signal runs, while an op of the
// fixture's graph calls on what that execution uses.
class OtherExecutionTest;

struct OtherCall {
  const char* name;
  std::function<Status(OtherExecutionTest&)> call;
  Status answer;
  Status second;  // what the other execution answers
};

void PrintTo(const OtherCall& other, std::ostream* out) { *out << other.name; }

class OtherExecutionTest : public CallbackTest, public ::testing::WithParamInterface<OtherCall> {
 public:
  Status freeOtherContext() { return api_.contextFree(otherContext_, nullptr); }
  Status freeOtherBackend() { return api_.backendFree(otherBackend_); }
  Status triggerOtherSignal() { return api_.signalTrigger(otherSignal_); }

 protected:
  OtherExecutionTest() {
    EXPECT_EQ(api_.contextCreateFromBinary(otherBackend_, nullptr, listOf(Configs{}).data(), another_.data(),
                                           another_.size(), &otherContext_, nullptr),
              VREK_SUCCESS);
    EXPECT_EQ(api_.graphRetrieve(otherContext_, "network", &second_), VREK_SUCCESS);
    EXPECT_EQ(api_.signalCreate(otherBackend_, listOf(std::vector{VrekSignal_Config_t{.option = kAbortOption}}).data(),
                                &otherSignal_),
              VREK_SUCCESS);
  }

  static constexpr VrekSignal_ConfigOption_t kAbortOption = VREK_SIGNAL_CONFIG_OPTION_ABORT;
  Vrek_BackendHandle_t otherBackend_ = createBackend(logHandle_);
  Vrek_ContextHandle_t otherContext_ = nullptr;
  Vrek_GraphHandle_t second_ = nullptr;
  Vrek_SignalHandle_t otherSignal_ = nullptr;
};

// First's op calls once second's execution holds second's context, its backend and its signal, and waits for the VTCM
// that first's execution holds: waiting for second would be waiting for itself. The call answers at once, first ends
// and gives the VTCM up, and second runs, aborted if the call was a trigger. Afterwards the call works from outside.
TEST_P(OtherExecutionTest, AnswersAtOnceWhileItWaitsForTheOpsVtcm) {
  const OtherCall& other = GetParam();
  std::optional<Status> answered;
  Status second = VREK_COMMON_ERROR_GENERAL;
  std::thread secondThread;
  const auto executeSecond = [&] {
    ClientTensor out(2, VREK_TENSOR_TYPE_APP_READ, {2, 1, 4, 8});
    second = watched("the execution of second, which waits for first's VTCM",
                     [&] { return api_.graphExecute(second_, &in_.record, 1, &out.record, 1, nullptr, otherSignal_); });
    if (second == VREK_SUCCESS) {
      EXPECT_TRUE(out.countsFrom(1));
    }
  };
  // Second starts once first's execution holds the VTCM.
  const testing::Probe caller([&](const auto&) {
    if (answered) return;
    secondThread = std::thread(executeSecond);
    while (sim::resource_use().waiters == 0) std::this_thread::yield();
    answered = other.call(*this);
  });
  testing::GraphWriter writer;
  const testing::TensorId in = writer.input({"fB", {2, 1, 4, 8}});
  caller.add_to(writer);
  writer.output(testing::increment(writer, in));
  loadGraph(writer);
  LineHook::instance().set([this](const std::string& text) {
    const std::lock_guard lock(linesMutex_);
    lines_ += text;
  });

  EXPECT_EQ(watched(std::string("an execution whose op calls ") + other.name, [&] { return execute(); }), VREK_SUCCESS);
  secondThread.join();
  EXPECT_TRUE(out_.countsFrom(1));
  EXPECT_EQ(answered, other.answer);
  EXPECT_EQ(second, other.second);
  LineHook::instance().stop();
  EXPECT_NE(lines_.find("from inside an execution does not wait for"), std::string::npos) << lines_;

  // From outside, with nothing running, each works.
  EXPECT_EQ(api_.signalFree(otherSignal_), VREK_SUCCESS);
  EXPECT_EQ(api_.contextFree(otherContext_, nullptr), VREK_SUCCESS);
  EXPECT_EQ(api_.backendFree(otherBackend_), VREK_SUCCESS);
}

const OtherCall kOtherCalls[] = {
    {"contextFree", &OtherExecutionTest::freeOtherContext, kNotPermitted, VREK_SUCCESS},
    {"backendFree", &OtherExecutionTest::freeOtherBackend, kNotPermitted, VREK_SUCCESS},
    // It raises the abort, which second meets once it has the VTCM.
    {"signalTrigger", &OtherExecutionTest::triggerOtherSignal, VREK_SUCCESS, kAborted},
};

INSTANTIATE_TEST_SUITE_P(Calls, OtherExecutionTest, ::testing::ValuesIn(kOtherCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// The same holds for a creation of a context that a signal bounds: a log callback of the creation that triggers the
// signal ends it as a trigger from another thread does, and the trigger answers at once.
TEST_F(CallbackTest, ATriggerFromInsideACreationEndsIt) {
  router_->capabilities[Capability::CreateFromBinaryWithSignal] = true;
  const Vrek_SignalHandle_t signal = createSignal({.option = VREK_SIGNAL_CONFIG_OPTION_ABORT});
  std::optional<Status> answered;
  onFirstLine("Trying to deserialize contextId", [&] { answered = api_.signalTrigger(signal); });
  Vrek_ContextHandle_t created = nullptr;
  EXPECT_EQ(watched("a creation whose log callback triggers its signal",
                    [&] {
                      return api_.contextCreateFromBinaryWithSignal(backend_, nullptr, nullptr, another_.data(),
                                                                    another_.size(), &created, nullptr, signal);
                    }),
            VREK_CONTEXT_ERROR_ABORTED);
  EXPECT_EQ(answered, VREK_SUCCESS);
  EXPECT_EQ(created, nullptr);
  LineHook::instance().stop();
  EXPECT_EQ(api_.signalFree(signal), VREK_SUCCESS);
}

// The power voter's own thread, through a log callback that runs there, may take part in the voter's end: nobody waits
// for the voter while holding what the callback's calls take, and the voter never waits for itself.
class VoterCallbackTest : public CallbackTest {
 protected:
  VoterCallbackTest() { velkor_nn_configure_dulmar_timeout_interval_us(kIdleVoterIntervalUs); }
  ~VoterCallbackTest() override { velkor_nn_configure_dulmar_timeout_interval_us(kUsualVoterIntervalUs); }

  // Runs `action` on the voter's thread at its first line that holds `piece`, and keeps every line.
  void onVoterLine(const std::string& piece, std::function<void()> action) {
    LineHook::instance().set([=, this, done = std::make_shared<std::atomic<bool>>(false)](const std::string& text) {
      {
        const std::lock_guard lock(linesMutex_);
        lines_ += text;
      }
      if (text.find(piece) != std::string::npos && !done->exchange(true)) action();
    });
  }

  // After the voter's callback has ended: no line of an error, and a new client still gets a voter that works.
  void expectCleanAndWorking() {
    LineHook& hook = LineHook::instance();
    hook.stop();
    const std::string inner = std::exchange(hook.inner, {});
    EXPECT_EQ((lines_ + inner).find(":ERROR:"), std::string::npos) << lines_ << inner;
    watched("a load, an execution and a free after the voter's end", [&] { loadGraph(); });
    EXPECT_EQ(watched("the execution", [&] { return execute(); }), VREK_SUCCESS);
    EXPECT_TRUE(out_.countsFrom(1));
  }

  std::latch called_{1};
};

// The voter turns the power off, and its callback frees the last graph, whose leave ends the voter from its own thread.
TEST_F(VoterCallbackTest, FreesTheLastGraphOnTheVotersThread) {
  loadGraph();
  std::optional<Status> answered;
  onVoterLine("hysteresis turning off DULMAR\n", [&] {
    answered = api_.contextFree(std::exchange(context_, nullptr), nullptr);
    called_.count_down();
  });
  ASSERT_EQ(execute(), VREK_SUCCESS);
  watched("the voter's callback that frees the last graph", [&] { called_.wait(); });
  EXPECT_EQ(answered, VREK_SUCCESS);
  expectCleanAndWorking();
}

// While the voter's callback loads and frees another graph, the last graph's free elsewhere leaves: whichever leave is
// the last one ends the voter, from this thread while the callback's load waits for the power votes, or from the
// voter's own thread.
TEST_F(VoterCallbackTest, LoadsAGraphOnTheVotersThreadWhileTheLastOneIsFreed) {
  loadGraph();
  std::latch inside(1);
  onVoterLine("hysteresis turning off DULMAR\n", [&] {
    inside.count_down();
    loadAndFreeAnother();
    called_.count_down();
  });
  ASSERT_EQ(execute(), VREK_SUCCESS);
  watched("the voter's turning off", [&] { inside.wait(); });
  EXPECT_EQ(watched("the free of the last graph", [&] { return free(std::exchange(context_, nullptr)); }),
            VREK_SUCCESS);
  watched("the voter's callback that loads a graph", [&] { called_.wait(); });
  expectCleanAndWorking();
}

// Clients on several threads, and callbacks on every thread that logs, the voter's included, that make calls of
// several kinds on the same backend: each call answers, and every execution's output is right.
TEST_F(CallbackTest, ManyThreadsWhoseCallbacksCallTheBackendBack) {
  constexpr int kClients = 4;
  constexpr int kExecutionsEach = 50;
  constexpr int kLoadsEvery = 40;  // of the callbacks' calls, since a load is slow
  loadGraph();
  velkor_nn_configure_dulmar_timeout_interval_us(kIdleVoterIntervalUs);

  const std::function<void()> kCalls[] = {
      [this] {
        Vrek_ProfileHandle_t profile = nullptr;
        EXPECT_EQ(api_.profileCreate(backend_, VREK_PROFILE_LEVEL_BASIC, &profile), VREK_SUCCESS);
        EXPECT_EQ(api_.profileFree(profile), VREK_SUCCESS);
      },
      [this] { EXPECT_EQ(api_.logSetLogLevel(logHandle_, VREK_LOG_LEVEL_VERBOSE), VREK_SUCCESS); },
      [this] { EXPECT_EQ(api_.logFree(toHandle(0x777)), kNoSuchLog); },
      [this] {
        Vrek_ContextHandle_t other = nullptr;
        EXPECT_EQ(api_.contextCreate(backend_, nullptr, listOf(Configs{}).data(), &other), VREK_SUCCESS);
        EXPECT_EQ(api_.contextFree(other, nullptr), VREK_SUCCESS);
      },
      [this] {
        const Vrek_SignalHandle_t signal = createSignal({.option = VREK_SIGNAL_CONFIG_OPTION_ABORT});
        EXPECT_EQ(api_.signalFree(signal), VREK_SUCCESS);
      },
      [this] {
        ClientTensor out(2, VREK_TENSOR_TYPE_APP_READ, {2, 1, 4, 8});
        EXPECT_EQ(api_.graphExecute(graph_, &in_.record, 1, &out.record, 1, nullptr, nullptr), VREK_SUCCESS);
        EXPECT_TRUE(out.countsFrom(1));
      },
      [this] {
        Vrek_GraphHandle_t found = nullptr;
        EXPECT_EQ(api_.graphRetrieve(context_, "network", &found), VREK_SUCCESS);
        EXPECT_EQ(found, graph_);
      },
  };
  // Every line that a client's call writes makes a call of its own; the lines of those calls reach the callback while
  // it runs, and are not acted upon again.
  std::atomic<int> made = 0;
  LineHook::instance().set([&](const std::string&) {
    const int number = made++;
    if (number % kLoadsEvery == 0) return loadAndFreeAnother();
    kCalls[number % std::size(kCalls)]();
  });

  std::vector<std::jthread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int count = 0; count < kExecutionsEach; ++count) {
        ClientTensor out(2, VREK_TENSOR_TYPE_APP_READ, {2, 1, 4, 8});
        const Status status = watched(fmt::format("execution {} of client {}", count, client), [&] {
          return api_.graphExecute(graph_, &in_.record, 1, &out.record, 1, nullptr, nullptr);
        });
        EXPECT_EQ(status, VREK_SUCCESS);
        EXPECT_TRUE(out.countsFrom(1));
      }
    });
  }
  clients.clear();
  LineHook::instance().stop();
  velkor_nn_configure_dulmar_timeout_interval_us(kUsualVoterIntervalUs);
  EXPECT_GE(made, kClients * kExecutionsEach) << "the callbacks made fewer calls than the test means them to";
}

// What a log of the test's own gets: each line's text, in the order it arrives.
template <int kLog>
struct Recorded {
  static inline std::mutex mutex;
  static inline std::string lines;

  static void callback(const char* format, VrekLog_Level_t, uint64_t, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    const std::lock_guard lock(mutex);
    lines += text;
  }
  static std::string take() {
    const std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

// The execution's lines wait until the API lets its graph go. The callback, on the first of them, makes a call on
// another backend, whose log that call installs, or frees its own backend, which is refused: the execution's later
// lines still reach its own log, none the other's, and the lines of the callback's call reach it while it runs, before
// the execution's later lines, all with formats that end in the line's newline.
TEST_F(CallbackTest, LinesThatWaitReachTheLogOfTheirCallInTheOrderWritten) {
  loadGraph();
  Vrek_LogHandle_t otherLog = nullptr;
  ASSERT_EQ(api_.logCreate(Recorded<2>::callback, VREK_LOG_LEVEL_VERBOSE, &otherLog), VREK_SUCCESS);
  const Vrek_BackendHandle_t other = createBackend(otherLog);
  for (const bool callsAnother : {true, false}) {
    SCOPED_TRACE(callsAnother ? "a call on another backend" : "a free of its own backend");
    Recorded<2>::take();
    LineHook& hook = LineHook::instance();
    hook.formatsWithoutNewline = 0;
    {
      const std::lock_guard lock(hook.mutex);
      hook.arrived.clear();
    }
    std::optional<Status> answered;
    hook.set([&, done = false](const std::string& text) mutable {
      if (done || text.find("Start execution") == std::string::npos) return;
      done = true;
      uint32_t count = 0;
      const VrekBackend_Operation_t* operations = nullptr;
      answered =
          callsAnother ? api_.backendGetSupportedOperations(other, &count, &operations) : api_.backendFree(backend_);
    });

    EXPECT_EQ(watched("an execution whose callback calls the API", [&] { return execute(); }), VREK_SUCCESS);
    hook.stop();
    EXPECT_EQ(answered, callsAnother ? VREK_SUCCESS : kNotPermitted);
    const std::string own = [&] {
      const std::lock_guard lock(hook.mutex);
      return hook.arrived;
    }();
    const size_t finished = own.find("Finish execution");
    EXPECT_NE(finished, std::string::npos) << own;
    EXPECT_NE(own.find("VrekGraph_execute done"), std::string::npos) << own;
    if (!callsAnother) {
      const size_t refused = own.find("cannot be freed from inside a call on it");
      EXPECT_NE(refused, std::string::npos) << own;
      EXPECT_GT(finished, refused) << own;
    }
    const std::string others = Recorded<2>::take();
    for (const char* line : {"Start execution", "do_execute_inner", "Finish execution", "VrekGraph_execute"}) {
      EXPECT_EQ(others.find(line), std::string::npos) << line << " in the other backend's log:\n" << others;
    }
    EXPECT_EQ(hook.formatsWithoutNewline, 0);
  }
  EXPECT_EQ(api_.backendFree(other), VREK_SUCCESS);
  EXPECT_EQ(api_.logFree(otherLog), VREK_SUCCESS);
}

void throwingCallback(const char*, VrekLog_Level_t, uint64_t, va_list) { throw std::runtime_error("a client's own"); }

// A C++ client's callback that throws, on lines that wait, as that of a refused log free does, and on lines that
// reach it at once: the exception ends at the library's edge, and every call answers as it would.
TEST_F(CallbackTest, ThatThrowEndNothing) {
  Vrek_LogHandle_t throwing = nullptr;
  ASSERT_EQ(api_.logCreate(throwingCallback, VREK_LOG_LEVEL_VERBOSE, &throwing), VREK_SUCCESS);
  const Vrek_BackendHandle_t backend = createBackend(throwing);
  EXPECT_EQ(watched("logFree of a bad handle", [&] { return api_.logFree(toHandle(0x777)); }), kNoSuchLog);
  Vrek_ContextHandle_t context = nullptr;
  EXPECT_EQ(api_.contextCreate(backend, nullptr, listOf(Configs{}).data(), &context), VREK_SUCCESS);
  EXPECT_EQ(api_.contextFree(context, nullptr), VREK_SUCCESS);
  EXPECT_EQ(api_.backendFree(backend), VREK_SUCCESS);
  EXPECT_EQ(api_.logFree(throwing), VREK_SUCCESS);
}

// Holds its first call for a while, and then writes to what the test gave it.
struct SlowCallback {
  static inline std::atomic<bool> entered = false;
  static inline std::atomic<bool> inside = false;
  static inline int* calls = nullptr;

  static void callback(const char*, VrekLog_Level_t, uint64_t, va_list) {
    if (entered.exchange(true)) return;
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ++*calls;
    inside = false;
  }
};

// Another thread's call is in the log's callback when the log is freed: once the free returns, the callback has left
// that call and is called no more, so its state may go.
TEST_F(CallbackTest, OfALogThatIsFreedHaveReturnedWhenTheFreeReturns) {
  auto calls = std::make_unique<int>(0);
  SlowCallback::calls = calls.get();
  Vrek_LogHandle_t slow = nullptr;
  ASSERT_EQ(api_.logCreate(SlowCallback::callback, VREK_LOG_LEVEL_ERROR, &slow), VREK_SUCCESS);
  const Vrek_BackendHandle_t backend = createBackend(slow);  // and installs its log for calls that name none
  EXPECT_EQ(api_.backendFree(backend), VREK_SUCCESS);
  auto refused = std::async(std::launch::async, [&] {
    return watched("logFree of a bad handle, whose line the slow callback gets",
                   [&] { return api_.logFree(toHandle(0x777)); });
  });
  while (!SlowCallback::entered) std::this_thread::yield();
  EXPECT_EQ(watched("logFree while its callback runs", [&] { return api_.logFree(slow); }), VREK_SUCCESS);
  EXPECT_FALSE(SlowCallback::inside);
  calls.reset();
  EXPECT_EQ(refused.get(), kNoSuchLog);
}

}  // namespace
}  // namespace vrek::daxel
