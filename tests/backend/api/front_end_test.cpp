/*
 * Drives the front end through the interface table, and through the provider's bundle where the
 * table doesn't show enough. The tests cover which log a call writes to, how handles are refused
 * and reused, how a free waits for running calls, and how exceptions and failed starts end. Most
 * use the ApiTest fixture, which starts the provider for each test and cleans it up after; those
 * that start the provider themselves are plain tests. Log text is gathered in strings that outlive
 * a test, so a test clears its channel before it checks one.
 */
#include <cstdio>
#include <future>

#include "api_fixture.h"
#include "backend/profile/profile_event_writer.h"
#include "backend/provider/build_id.h"
#include "testing/watchdog.h"
#include "tests/platform/eventually.h"

namespace vrek::daxel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A log callback gets no pointer to state of its own, so the channel number picks a separate
// function and string at compile time.
template <int kChannel>
std::string received;

template <int kChannel>
void receive(const char* format, VrekLog_Level_t, uint64_t, va_list args) {
  // A line is cut at 255 characters. The append below takes no lock, so a channel is meant for
  // logs that one thread at a time writes to.
  char line[256];
  std::vsnprintf(line, sizeof line, format, args);
  received<kChannel> += line;
}

TEST_F(ApiTest, EachCallLogsToTheLogOfItsSubject) {
  Vrek_LogHandle_t chatty, quiet;
  // Level 6 is the first past debug. The next call has a good level but nowhere to put the handle,
  // which has a status of its own.
  EXPECT_EQ(api_.logCreate(receive<0>, 6, &chatty), 11003u);
  EXPECT_EQ(api_.logCreate(receive<0>, 1, nullptr), 11004u);
  ASSERT_EQ(api_.logCreate(receive<0>, VREK_LOG_LEVEL_INFO, &chatty), 0u);
  ASSERT_EQ(api_.logCreate(receive<1>, VREK_LOG_LEVEL_ERROR, &quiet), 0u);
  const Vrek_BackendHandle_t first = createBackend(chatty), second = createBackend(quiet);
  // Drops what creating the backends has logged, so that the whole text can be compared below.
  received<0> = received<1> = "";

  Vrek_ProfileHandle_t profile;
  ASSERT_EQ(api_.profileCreate(first, VREK_PROFILE_LEVEL_BASIC, &profile), 0u);
  EXPECT_EQ(api_.profileCreate(second, VREK_PROFILE_LEVEL_OFF, &profile), 1004u);
  // The whole text is compared, so this also shows that the failed call on the second backend left
  // nothing in the first one's log.
  EXPECT_EQ(received<0>, " <I> VrekProfile_create started\n <I> VrekProfile_create done. status 0x0\n");
  EXPECT_EQ(received<1>, " <E> Invalid profiling level 0\n");

  // The quiet log has let only errors through so far. At the info level the "started" line of the
  // next call must appear in it.
  ASSERT_EQ(api_.logSetLogLevel(quiet, VREK_LOG_LEVEL_INFO), 0u);
  EXPECT_EQ(api_.backendFree(second), 0u);
  EXPECT_THAT(received<1>, HasSubstr("VrekBackend_free started"));

  // The next log gets the freed one's handle, but not its backend.
  EXPECT_EQ(api_.logFree(chatty), 0u);
  // A freed handle is refused until another log takes it.
  EXPECT_EQ(api_.logFree(chatty), 11003u);
  Vrek_LogHandle_t successor;
  ASSERT_EQ(api_.logCreate(receive<0>, VREK_LOG_LEVEL_INFO, &successor), 0u);
  // The check below means something only if the handle is really reused.
  ASSERT_EQ(successor, chatty);
  // This backend was made with the freed log. If it found its log by the handle alone, its lines
  // would now reach the successor, which writes to the same channel.
  EXPECT_EQ(api_.backendFree(first), 0u);
  EXPECT_THAT(received<0>, Not(HasSubstr("VrekBackend_free")));
}

// A log's free lets go of what names the log before its handle can be another's, so a log that takes the handle at
// once keeps the backend that is made with it. The free waits here for a call of its callback on another thread.
TEST_F(ApiTest, ALogThatTakesAFreedHandleKeepsItsBackend) {
  LogGate& gate = LogGate::instance();
  Vrek_LogHandle_t freed = nullptr;
  ASSERT_EQ(api_.logCreate(LogGate::callback, VREK_LOG_LEVEL_ERROR, &freed), 0u);
  // The text is part of the error that logFree(nullptr) writes, so that call stops inside the
  // callback and keeps it busy.
  gate.arm("Invalid log handle");
  // A call that names no log writes to the one installed last.
  auto writing = std::async(std::launch::async,
                            [&] { return testing::watched("logFree(null)", [&] { return api_.logFree(nullptr); }); });
  ASSERT_TRUE(gate.awaitReached());
  auto freeing =
      std::async(std::launch::async, [&] { return testing::watched("logFree", [&] { return api_.logFree(freed); }); });
  // An invalid handle shows that the free has begun, and from then on the handle can be given out
  // again.
  ASSERT_TRUE(eventually([&] { return !bundle_->logger.handles.isLogHandleValid(toId(freed)); }));
  std::this_thread::sleep_for(200ms);  // for the free to reach its wait for the callback

  Vrek_LogHandle_t successor = nullptr;
  ASSERT_EQ(api_.logCreate(receive<2>, VREK_LOG_LEVEL_ERROR, &successor), 0u);
  ASSERT_EQ(successor, freed);
  const Vrek_BackendHandle_t backend = createBackend(successor);
  // Must come before the two get() calls: the writer waits for the gate, and the free waits for
  // the writer.
  gate.open();
  EXPECT_EQ(writing.get(), VREK_LOG_ERROR_INVALID_HANDLE);
  EXPECT_EQ(freeing.get(), 0u);

  received<2> = "";
  // A missing signal is an error that the backend logs. It arrives in channel 2 only if the
  // finished free has not taken the successor's log from the backend.
  EXPECT_EQ(api_.signalCreate(backend, nullptr, nullptr), VREK_SIGNAL_ERROR_INVALID_ARGUMENT);
  EXPECT_THAT(received<2>, HasSubstr("Signal is NULL"));
  EXPECT_EQ(api_.backendFree(backend), 0u);
  EXPECT_EQ(api_.logFree(successor), 0u);
}

TEST_F(ApiTest, ALogLevelReachesTheRuntimeOnlyThroughADevice) {
  Vrek_LogHandle_t log;
  ASSERT_EQ(api_.logCreate(receive<0>, VREK_LOG_LEVEL_ERROR, &log), 0u);
  const auto device = bundle_->devices.createDevice();
  bundle_->deviceKeys.registerDeviceHandle(device.handle, {});
  // No device names the log yet, so setting its level must leave the runtime's level as it was
  // found here.
  const int before = GetLogPriorityLevel();
  ASSERT_EQ(api_.logSetLogLevel(log, VREK_LOG_LEVEL_ERROR), 0u);
  EXPECT_EQ(GetLogPriorityLevel(), before);

  // With the log tied to the device, the same call now carries the level on to the runtime.
  device.object->logHandle = toId(log);
  ASSERT_EQ(api_.logSetLogLevel(log, VREK_LOG_LEVEL_ERROR), 0u);
  EXPECT_EQ(GetLogPriorityLevel(), VELKOR_LOG_ERROR);
  // The runtime's callback belongs to no handle, so it has to be taken out by hand before later
  // tests run.
  SetLogCallbackFunc(nullptr);
}

// A level is unsigned, so that one from 2^31 up is refused as any other past the debug level, and the log that was
// refused a level keeps the one it had.
TEST_F(ApiTest, ALogLevelPastDebugIsRefusedAtAnyWidth) {
  Vrek_LogHandle_t log = nullptr;
  ASSERT_EQ(api_.logCreate(receive<2>, VREK_LOG_LEVEL_ERROR, &log), 0u);
  // The values are the first past debug, the largest signed one, and two with the top bit set.
  // Read as signed, those two would be -2147483648 and -1, and would slip under a check for an
  // upper limit.
  for (const uint32_t level : {6u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(level);
    Vrek_LogHandle_t refused = nullptr;
    EXPECT_EQ(api_.logCreate(receive<2>, level, &refused), VREK_LOG_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(api_.logSetLogLevel(log, level), VREK_LOG_ERROR_INVALID_ARGUMENT);
  }
  const Vrek_BackendHandle_t backend = createBackend(log);
  received<2>.clear();
  Vrek_ProfileHandle_t profile = nullptr;
  // A call that fails shows the level: at info there would also be a "started" line, but only the
  // error is there.
  EXPECT_EQ(api_.profileCreate(backend, VREK_PROFILE_LEVEL_OFF, &profile), 1004u);
  EXPECT_EQ(received<2>, " <E> Invalid profiling level 0\n") << "the log keeps its level";
  EXPECT_EQ(api_.backendFree(backend), 0u);
}

// The graph runtime's lines follow the backends' logs while there are backends, and the level that its own functions
// set once the last backend has gone.
TEST_F(ApiTest, TheRuntimesLevelReturnsToWhatItsFunctionsSetWhenTheLastBackendGoes) {
  const auto runtimeLevel = [] {
    // Starts at a value that a failed query would leave behind, so that it can't pass for a level.
    int32_t level = -1;
    EXPECT_EQ(velkor_nn_get_log_level(0, &level), 0);
    return level;
  };
  // Differs from the verbose level that the debug log brings below, so that a return to it can be
  // seen.
  ASSERT_EQ(velkor_nn_set_log_level(0, VELKOR_LOG_INFO), 0);
  Vrek_LogHandle_t log;
  ASSERT_EQ(api_.logCreate(receive<0>, VREK_LOG_LEVEL_DEBUG, &log), 0u);
  const Vrek_BackendHandle_t first = createBackend(log), second = createBackend(log);
  Vrek_ContextHandle_t context = nullptr;
  // The context belongs to the first backend, yet freeing that one must not reset the level while
  // the second is left.
  ASSERT_EQ(api_.contextCreate(first, nullptr, nullptr, &context), 0u);
  ASSERT_EQ(runtimeLevel(), VELKOR_LOG_VERBOSE);

  EXPECT_EQ(api_.backendFree(first), 0u);
  EXPECT_EQ(runtimeLevel(), VELKOR_LOG_VERBOSE) << "a backend still has the runtime's log";
  EXPECT_EQ(api_.backendFree(second), 0u);
  EXPECT_EQ(runtimeLevel(), VELKOR_LOG_INFO);
  EXPECT_EQ(api_.logFree(log), 0u);
  SetLogCallbackFunc(nullptr);
}

TEST_F(ApiTest, ExceptionsBecomeStatusesAndEndTheCall) {
  const Vrek_BackendHandle_t backend = createBackend();
  // Running out of memory, another standard exception and a thrown int each have a status of their
  // own.
  const std::pair<std::function<void(Hook)>, Status> kCases[] = {
      {[](Hook) { throw std::bad_alloc(); }, 1002},
      {[](Hook) { throw std::runtime_error("broken"); }, 1100},
      {[](Hook) { throw 1; }, 1003},
  };
  for (const auto& [fail, status] : kCases) {
    router_->onHook = fail;
    EXPECT_EQ(api_.backendValidateOpConfig(backend, {}), status);
  }
  router_->onHook = nullptr;
  // Without a throw the same empty config gets an ordinary refusal. The free then succeeds, and as
  // it waits for running calls, this shows that the calls that threw were counted out again.
  EXPECT_EQ(api_.backendValidateOpConfig(backend, {}), 4003u);
  EXPECT_EQ(api_.backendFree(backend), 0u);
}

// A log can be freed while an idle backend still has it, as the first test shows, but not while a
// call is running. A backend's free does start then, but returns only after the call.
TEST_F(ApiTest, ARunningCallHoldsItsLogAndItsBackend) {
  Vrek_LogHandle_t log;
  ASSERT_EQ(api_.logCreate(nullptr, VREK_LOG_LEVEL_ERROR, &log), 0u);
  const Vrek_BackendHandle_t backend = createBackend(log);
  std::promise<void> entered, mayLeave;
  router_->onHook = [&](Hook hook) {
    // Other hooks pass straight through. A promise can be set only once, so just one call may
    // reach this hook in the test.
    if (hook != Hook::ValidateOpConfig) return;
    entered.set_value();
    mayLeave.get_future().wait();
  };
  auto call = std::async(std::launch::async, api_.backendValidateOpConfig, backend, Vrek_OpConfig_t{});
  // From here on the call is known to be inside the hook, and stays there until mayLeave is set.
  entered.get_future().wait();
  EXPECT_EQ(api_.logFree(log), 11003u);

  // The loop below tries to begin a call until the backend refuses, which shows that the free on
  // the other thread has started. Without it the second free could come first and be the one that
  // waits.
  auto freeing = std::async(std::launch::async, api_.backendFree, backend);
  while (BackendCall(bundle_->backends, toId(backend)).status() == VREK_SUCCESS) std::this_thread::yield();
  EXPECT_EQ(api_.backendFree(backend), 4011u);
  // The free is still waiting for the call that the hook holds up.
  EXPECT_EQ(freeing.wait_for(20ms), std::future_status::timeout);
  mayLeave.set_value();
  EXPECT_EQ(freeing.get(), 0u);
  call.get();
  // Refused above, the same free succeeds now that the call has ended.
  EXPECT_EQ(api_.logFree(log), 0u);
}

TEST_F(ApiTest, AnEndWithoutABeginningLeavesTheCountAtZero) {
  const Vrek_BackendHandle_t backend = createBackend();
  BackendLifecycleManager& backends = bundle_->backends;
  // An end with nothing to end is refused and not counted. A count that went below zero would
  // upset the pairs that follow and the wait in backendFree.
  EXPECT_EQ(backends.releaseApiCall(toId(backend)), 1100u);
  EXPECT_EQ(backends.acquireApiCall(toId(backend)), 0u);
  EXPECT_EQ(backends.releaseApiCall(toId(backend)), 0u);
  EXPECT_EQ(backends.releaseApiCall(toId(backend)), 1100u);
  EXPECT_EQ(api_.backendFree(backend), 0u) << "found no call to wait for";
  // With the backend gone the status changes from "no call to end" to the one for an unknown
  // handle.
  EXPECT_EQ(backends.releaseApiCall(toId(backend)), 4011u);

  // At process exit nobody waits for the calls that are still running.
  const uint32_t exiting = toId(createBackend());
  EXPECT_EQ(backends.acquireApiCall(exiting), 0u);
  // Returns although one call was begun and not ended. The count is dropped with it, so the late
  // end of that call below is refused like one without a beginning.
  EXPECT_EQ(backends.waitForApiCalls(exiting, true), 0u);
  EXPECT_EQ(backends.releaseApiCall(exiting), 1100u);
  // Takes the backend out directly, as the test has done the waiting itself.
  EXPECT_TRUE(backends.removeBackend(*backends.findBackend(exiting)));
}

TEST_F(ApiTest, ABackendRefusesBadArgumentsAndStaleHandles) {
  Vrek_BackendHandle_t backend = nullptr;
  // An entry without a colon, here "bare", makes the whole config fail.
  VrekBackend_Config_t config = {VREK_BACKEND_CONFIG_OPTION_PLATFORM_OPTIONS, "mode:a:b;bare"};
  const VrekBackend_Config_t* configs[] = {&config, nullptr};
  EXPECT_EQ(api_.backendCreate(nullptr, configs, &backend), 4012u);
  EXPECT_EQ(api_.backendCreate(toHandle(9), nullptr, &backend), 4011u);
  // The array points at this config, so the next call sees the new text without further setup.
  config.platformOptions = "mode:a:b;size:2";
  ASSERT_EQ(api_.backendCreate(nullptr, configs, &backend), 0u);
  // The first handle is still free, so the two refused calls used up none.
  EXPECT_EQ(backend, toHandle(1));
  // Only the first colon separates name and value; later ones belong to the value.
  EXPECT_EQ(bundle_->backends.findBackend(1)->platformOptions.at("mode"), "a:b");

  uint32_t count = 0;
  const VrekBackend_Operation_t* operations = nullptr;
  ASSERT_EQ(api_.backendGetSupportedOperations(backend, &count, &operations), 0u);
  ASSERT_GT(count, 0u);
  const VrekBackend_Operation_t* again = nullptr;
  ASSERT_EQ(api_.backendGetSupportedOperations(backend, &count, &again), 0u);
  ASSERT_EQ(again, operations) << "another caller may still be reading the list";
  EXPECT_STREQ(operations[0].name, "Argmax");
  EXPECT_STREQ(operations[0].backendName, "DAXEL");
  EXPECT_EQ(api_.backendRegisterOpPackage(backend, nullptr, "provider", nullptr), 4004u);
  EXPECT_EQ(api_.backendRegisterOpPackage(backend, "missing.so", "provider", nullptr), 4005u);

  // Agrees with the live handle 1 in its low 24 bits. A lookup that ignored the bits above would
  // free the wrong backend.
  EXPECT_EQ(api_.backendFree(toHandle(0x01000001)), 4011u);
  EXPECT_EQ(api_.backendFree(backend), 0u);
  EXPECT_EQ(api_.backendGetSupportedOperations(backend, &count, &operations), 4011u);
}

TEST_F(ApiTest, AProfileIsReadAsATreeAndGoesWithItsBackend) {
  const Vrek_BackendHandle_t backend = createBackend();
  Vrek_ProfileHandle_t handle;
  // The level matters for the next step: linting is not the detailed level, so the trace option is
  // refused and the profile must stay unchanged.
  ASSERT_EQ(api_.profileCreate(backend, VREK_DAXEL_PROFILE_LEVEL_LINTING, &handle), 0u);
  const VrekProfile_Config_t optrace = {VREK_PROFILE_CONFIG_OPTION_ENABLE_OPTRACE, 1};
  const VrekProfile_Config_t* configs[] = {&optrace, nullptr};
  EXPECT_EQ(api_.profileSetConfig(handle, configs), 1004u);  // only a detailed profile can trace
  EXPECT_FALSE(findDaxelProfile(handle)->optraceEnabled);
  {
    ProfileEventWriter writer(findDaxelProfile(handle));
    // Both events name op 5, and the reader is to find the wait beneath its node: one event at the
    // top and one below it.
    writer.write({.type = VREK_PROFILE_EVENT_NODE, .value = 70, .opId = 5});
    writer.write({.type = VREK_PROFILE_EVENT_NODE_WAIT, .value = 9, .opId = 5});
  }

  const VrekProfile_EventId_t* events;
  uint32_t count;
  VrekProfile_EventData_t data;
  ASSERT_EQ(api_.profileGetEvents(handle, &events, &count), 0u);
  ASSERT_EQ(count, 1u);
  // The id is passed by value, so `events` can be overwritten with the list of the level below.
  ASSERT_EQ(api_.profileGetSubEvents(events[0], &events, &count), 0u);
  ASSERT_EQ(count, 1u);
  const VrekProfile_EventId_t wait = events[0];
  ASSERT_EQ(api_.profileGetEventData(wait, &data), 0u);
  EXPECT_EQ(data.value, 9u);
  EXPECT_STREQ(data.source, "DSP");

  // Freeing the backend takes its profiles along, so the event id kept above and the profile's
  // handle are both refused afterwards.
  ASSERT_EQ(api_.backendFree(backend), 0u);
  EXPECT_EQ(api_.profileGetEventData(wait, &data), 1004u);
  EXPECT_EQ(api_.profileFree(handle), 12000u);
}

TEST_F(ApiTest, CapabilitiesFollowTheRouter) {
  // The fixture's router steers no capability here, so the answers are the platform's own.
  // Supported gives 0, unsupported 1000, and a key that is no property 2000.
  const std::pair<VrekProperty_Key_t, Status> kAnswers[] = {
      {VREK_PROPERTY_GRAPH_SUPPORT_EXECUTE, 0},
      {VREK_PROPERTY_SIGNAL_SUPPORT_TIMEOUT, 0},
      {VREK_PROPERTY_BACKEND_SUPPORT_COMPOSITION, 1000},
      {VREK_PROPERTY_GRAPH_SUPPORT_ASYNC_EXECUTION, 1000},
      {99999, 2000},
  };
  for (const auto& [key, status] : kAnswers) EXPECT_EQ(api_.propertyHasCapability(key), status) << key;
}

TEST_F(ApiTest, AContextThatFailedToLoadIsNotOfferedTheSameDomainAgain) {
  DaxelContext context, other;
  // Asks for domain 3, which the selection replaces with 0.
  DaxelDeviceKey key = {.pdId = 3};
  PdManager& domains = bundle_->pdManager;
  ASSERT_EQ(domains.selectPdForContext(context, key), 0u);
  EXPECT_EQ(key.pdId, 0u) << "the one domain there is";
  // The false reports that the load failed. That rules the domain out for this context alone: the
  // other one still gets it, while this one has none left and is refused.
  domains.updateContextReservation(context, key, false);
  EXPECT_EQ(domains.selectPdForContext(other, key), 0u);
  EXPECT_EQ(domains.selectPdForContext(context, key), 1002u);
}

// Starts the provider itself, because ApiTest's constructor expects the start to succeed. The
// first router fails when its environment is opened, the second one later, in the hook for the
// provider's start; neither may leave a bundle behind.
TEST(Provider, AFailedStartLeavesItUninitialized) {
  const testing::LogCapture log;
  auto router = std::make_unique<WatchedRouter>();
  // Set before the router is handed over, because the start already opens an environment.
  router->failsToOpen = true;
  EXPECT_EQ(DaxelProvider::getInstance().initialize(nullptr, std::move(router)), 1003u);
  EXPECT_FALSE(DaxelProvider::getInstance().getBundle());

  router = std::make_unique<WatchedRouter>();
  router->answer(Hook::OnProviderInit, VREK_COMMON_ERROR_SYSTEM);
  EXPECT_EQ(DaxelProvider::getInstance().initialize(nullptr, std::move(router)), 4000u);
  EXPECT_TRUE(log.contains("Failed to init router"));
  EXPECT_FALSE(DaxelProvider::getInstance().getBundle());
}

TEST(Provider, HandsItsBundleToTheFinalCleanupOnce) {
  const testing::LogCapture log;
  // Static, so that the callback can reach it without a capture. It is cleared because it would
  // keep its content if the test were run again in the same process.
  static std::vector<const Bundle*> cleaned;
  cleaned.clear();
  DaxelProvider& provider = DaxelProvider::getInstance();
  ASSERT_EQ(provider.initialize([](Bundle& bundle) { cleaned.push_back(&bundle); }, std::make_unique<WatchedRouter>()),
            0u);
  // A plain pointer, so that the test doesn't share ownership of the bundle. It is only compared
  // after the cleanup, never followed.
  const Bundle* bundle = provider.getBundle().get();
  provider.cleanup();
  // The second cleanup finds nothing left and must not call the callback again.
  provider.cleanup();
  EXPECT_THAT(cleaned, ::testing::ElementsAre(bundle));
}

TEST(BuildId, TellsAFreshLoadFromAReuse) {
  EXPECT_FALSE(verifySharedObjectLoadStatus(1));
  EXPECT_TRUE(verifySharedObjectLoadStatus(2));
  EXPECT_FALSE(verifySharedObjectLoadStatus(0));
}

// The offset is what has to be added to reach the alignment: 8168 + 24 = 8192. The multiple before
// it would give 4096 - 24 = 4072, which is less than the 4096 asked for.
static_assert(alignUpWithOffset(4096, 4096, 0) == 4096 && alignUpWithOffset(4096, 4096, 24) == 8168);

}  // namespace
}  // namespace vrek::daxel
