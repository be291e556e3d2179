/*
 * Checks a signal that can abort a call on request or after a timeout. A signal is configured,
 * then bound to a context, a context list or a graph, and stays busy until control is released.
 * Firing it or running out of time passes the current binding to the handler given at
 * construction. A timeout runs on another thread, so most of these tests are about the order of
 * binding, firing and releasing.
 */
#include "backend/objects/signal.h"

#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "sim/optional.h"
#include "testing/log_capture.h"

namespace vrek::daxel {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

Status configure(DaxelSignal& signal, VrekSignal_ConfigOption_t option, uint64_t timeoutUs = 0) {
  const VrekSignal_Config_t config = {.option = option, .timeoutUs = timeoutUs};
  // The list ends with a null pointer. config and list are local, so the signal has to take over
  // the values before setConfig returns.
  const VrekSignal_Config_t* list[] = {&config, nullptr};
  return signal.setConfig(list);
}

// Returns the bound context as the status, so fire() shows which binding the handler was given.
Status boundContext(DaxelSignal&, const SignalBinding& binding) { return binding.context; }

TEST(Signal, ConfigurationDecidesWhoMayTriggerIt) {
  const LogCapture log;
  DaxelSignal signal(1, boundContext);
  EXPECT_EQ(configure(signal, 5), 9002u);
  EXPECT_EQ(configure(signal, VREK_SIGNAL_CONFIG_OPTION_TIMEOUT, 1'000'000'000), 0u);
  EXPECT_EQ(configure(signal, VREK_SIGNAL_CONFIG_OPTION_CUSTOM), 0u);
  EXPECT_EQ(signal.getTimeout(), 1'000'000'000u);
  DaxelSignal distant(2, boundContext);
  // Truncated to 32 bits, this would become a timeout of 5 microseconds.
  EXPECT_EQ(configure(distant, VREK_SIGNAL_CONFIG_OPTION_TIMEOUT, (uint64_t{1} << 32) + 5), 0u);
  EXPECT_EQ(distant.getTimeout(), UINT32_MAX) << "a timeout beyond the timer's reach waits as long as it can";
  EXPECT_EQ(signal.fire(boundContext), 9005u);

  EXPECT_EQ(configure(signal, VREK_SIGNAL_CONFIG_OPTION_ABORT), 0u);
  // An abort signal can be fired only while bound: 9001 before bindContext, then the handler's own
  // status, here 42.
  EXPECT_EQ(signal.fire(boundContext), 9001u);
  EXPECT_EQ(signal.bindContext(42), 0u);
  EXPECT_EQ(signal.fire(boundContext), 42u);
  EXPECT_EQ(configure(signal, VREK_SIGNAL_CONFIG_OPTION_ABORT), 9000u);
  EXPECT_EQ(signal.tryGetControl(), 9000u);
  EXPECT_EQ(signal.releaseControl(), 0u);
  EXPECT_EQ(signal.releaseControl(), 9001u);

  // A timeout needs a thread. When none can be created, the signal keeps its former configuration.
  const sim::FailingFunction noThreads("tuvro_thread_create");
  EXPECT_EQ(configure(signal, VREK_SIGNAL_CONFIG_OPTION_TIMEOUT, 5), 1002u);
  EXPECT_EQ(signal.getConfigType(), VREK_SIGNAL_CONFIG_OPTION_ABORT);
}

TEST(Signal, AListStaysBoundUntilItsLastContextIsReleased) {
  const LogCapture log;
  DaxelSignal signal(1, nullptr);
  const uint32_t contexts[] = {3, 4};
  EXPECT_EQ(signal.bindContextList(contexts), 0u);
  // Releases 3 and leaves 4 bound, so the signal is still busy for the next two binds. The full
  // list below names 3 again, which does no harm.
  signal.releaseList(std::span(contexts).first(1));
  EXPECT_EQ(signal.bindContext(5), 9000u);
  EXPECT_EQ(signal.bindGraphSync(std::make_shared<DaxelGraph>()), 9000u);
  signal.releaseList(contexts);
  EXPECT_EQ(signal.bindContext(5), 0u);
}

TEST(Signal, CallsThatEndInTimeLeaveNothingThatTimesTheNextOneOut) {
  // Declared before the signal and so destroyed after it, since the handler may run on the
  // signal's thread.
  std::atomic<int> timeouts = 0;
  DaxelSignal signal(1, [&](DaxelSignal&, const SignalBinding&) { return Status(++timeouts); });
  ASSERT_EQ(configure(signal, VREK_SIGNAL_CONFIG_OPTION_TIMEOUT, 60'000'000), 0u);
  for (int call = 0; call < 300; ++call) {
    ASSERT_EQ(signal.bindContext(1), 0u);
    // Releasing sometimes at once and sometimes after a pause lets the release meet the timer at
    // different points of its start.
    if (call % 3 != 0) std::this_thread::sleep_for(20us);
    ASSERT_EQ(signal.releaseControl(), 0u);
  }
  EXPECT_EQ(timeouts, 0);
}

TEST(Signal, AnAsynchronousCallIsTimedOnlyOnceItsExecutionIsNamed) {
  std::promise<uint64_t> timedOut;
  DaxelSignal signal(1, [&](DaxelSignal&, const SignalBinding& binding) {
    // A promise can be set once, so the handler must run at most once for this binding.
    timedOut.set_value(binding.execution.key);
    return VREK_SUCCESS;
  });
  ASSERT_EQ(configure(signal, VREK_SIGNAL_CONFIG_OPTION_TIMEOUT, 1), 0u);
  ASSERT_EQ(signal.bindGraphAsync(std::make_shared<DaxelGraph>()), 0u);
  std::future<uint64_t> key = timedOut.get_future();
  // The timeout is 1 microsecond, so 5 ms without a call shows that the timer has not started yet.
  ASSERT_EQ(key.wait_for(5ms), std::future_status::timeout);

  ASSERT_EQ(signal.updateAbortSignalInfo({.key = 3}), 0u);
  EXPECT_EQ(key.get(), 3u);
  EXPECT_EQ(signal.releaseControl(), 0u);
}

TEST(Signal, AReleaseWaitsForTheAbortThatATimeoutBegan) {
  std::promise<std::shared_ptr<DaxelGraph>> aborting;
  std::promise<void> mayFinish;
  DaxelSignal signal(1, [&](DaxelSignal&, const SignalBinding& binding) {
    aborting.set_value(binding.graph);
    mayFinish.get_future().wait();
    binding.graph->abortRequested = true;
    return VREK_SUCCESS;
  });
  ASSERT_EQ(configure(signal, VREK_SIGNAL_CONFIG_OPTION_TIMEOUT, 2000), 0u);

  const auto graph = std::make_shared<DaxelGraph>();
  // Taken before the bind, so the measured time cannot come out shorter than the timeout itself.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(signal.bindGraphSync(graph), 0u);
  EXPECT_EQ(graph->executionMarker, kUndefinedStatus);
  EXPECT_EQ(aborting.get_future().get(), graph);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);

  // Runs on its own thread because the release blocks until the handler returns, and the handler
  // waits for mayFinish, which this thread sets.
  auto released = std::async(std::launch::async, [&] { return signal.releaseControl(); });
  EXPECT_EQ(released.wait_for(20ms), std::future_status::timeout);
  mayFinish.set_value();
  EXPECT_EQ(released.get(), 0u);
  // The handler set the flag; the release clears it, so the graph's next execution does not start
  // out aborted.
  EXPECT_FALSE(graph->abortRequested);
}

}  // namespace
}  // namespace vrek::daxel
