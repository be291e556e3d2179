/*
 * Drives the runtime's log (the KIVRA macros), the API's log (the API macros) and the separate
 * loggers, and compares what comes out with exact text. Lines go to the debug output, which
 * LogCapture collects, or to a callback, which here mostly appends to the shared list received.
 * Lines written under a ranked lock are held back until the lock is released, so several tests use
 * scopes to decide when delivery happens. The fixture puts callbacks and settings back after each
 * test; the last two tests cover error texts and interface providers.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/interface_providers.h"
#include "platform/lock_order.h"
#include "platform/log_fmt.h"
#include "platform/logger.h"
#include "platform/scope_guard.h"
#include "platform/stage_timer.h"
#include "sim/optional.h"
#include "testing/log_capture.h"

namespace {

using testing::ElementsAre;
using testing::MatchesRegex;
using vrek::testing::LogCapture;

std::vector<std::string> received;

// Stores a line as its level, a bar and the formatted text, so that one string comparison covers
// both. Only vsnprintf may consume args, and it does so once.
void receive(int level, const char* format, va_list args) {
  char text[4096];
  std::vsnprintf(text, sizeof text, format, args);
  received.push_back(std::to_string(level) + "|" + text);
}

void receive_api(const char* format, uint32_t level, uint64_t, va_list args) { receive(level, format, args); }

class Log : public testing::Test {
 protected:
  // Runs before the member output is destroyed, so the callbacks are gone while the capture still
  // stands, and no line of a later test lands in received.
  ~Log() override {
    received.clear();
    SetLogCallbackFunc(nullptr);
    vrek::clearCurrentLogSettings();
  }

  LogCapture output{VELKOR_LOG_ERROR, VREK_LOG_LEVEL_ERROR};
};

TEST_F(Log, RuntimeLinesAreFilteredByLevelAndCarryTheirPrefix) {
  // Errors pass even at -1. Level 10 lets verbose lines through but not debug lines, which need
  // 11.
  const std::pair<int, const char*> cases[] = {
      {-1, "g:1::ERROR:e 7\n"},
      {2, "g:1::ERROR:e 7\ng:2:WARNING:w\n"},
      {3, "g:1::ERROR:e 7\ng:2:WARNING:w\ng:3:i\n"},
      {10, "g:1::ERROR:e 7\ng:2:WARNING:w\ng:3:i\ng:4:v\n"},
      {11, "g:1::ERROR:e 7\ng:2:WARNING:w\ng:3:i\ng:4:v\ng:5:d\n"},
  };
  for (const auto& [level, text] : cases) {
    output.clear();
    SetLogPriorityLevel(level);
    KIVRA_ERROR("g", 1, "e %d\n", 7);
    KIVRA_WARNING("g", 2, "w\n");
    KIVRA_INFO("g", 3, "i\n");
    KIVRA_VERBOSE("g", 4, "v\n");
    KIVRA_DEBUG("g", 5, "d\n");
    EXPECT_EQ(output.text(), text) << level;
  }
}

TEST_F(Log, ApiLinesAreFilteredByLevelAndCarryTheirMark) {
  int evaluations = 0;
  // A line below the level doesn't evaluate its arguments, so an argument with a side effect would
  // act only at some levels.
  API_WARNING("dropped %d\n", ++evaluations);
  EXPECT_EQ(evaluations, 0);

  vrek::setCurrentLogLevel(VREK_LOG_LEVEL_DEBUG);
  API_ERROR("e\n");
  API_WARNING("w\n");
  API_INFO("i\n");
  API_VERBOSE("v\n");
  // 1999 us are cut to 1 ms, not rounded to 2. An end before its start gives 0 instead of wrapping
  // round.
  vrek::logElapsedTimeMs(2999, 1000, "load");
  vrek::logElapsedTimeMs(1000, 9000, "backwards");
  EXPECT_EQ(output.text(),
            "[1]  <E> e\n[2]  <W> w\n[3]  <I> i\n[4]  <V> v\n"
            "[5]  <D> load time: 1 (ms)\n\n[5]  <D> backwards time: 0 (ms)\n\n");
}

TEST_F(Log, CallbacksReplaceTheDebugOutput) {
  void (*install)(velkor_log_callback_t, int) = nullptr;
  Brak_load_log_functions(&install);
  install(receive, VELKOR_LOG_VERBOSE);
  vrek::setCurrentLogCallback(receive_api);

  kivra::log_fmt(VELKOR_LOG_VERBOSE, "graph", 12, "x={}", 5);
  kivra::log_fmt(VELKOR_LOG_DEBUG, "graph", 13, "dropped");
  // Two placeholders with one argument throw to the caller, and nothing of the line reaches the
  // callback.
  EXPECT_THROW(vrekdsp_log_fmt(0, "graph", 14, "{} {}", fmt::make_format_args(1)), fmt::format_error);
  API_ERROR("code %u\n", 9u);
  EXPECT_THAT(received, ElementsAre("4|graph:12:x=5", "1| <E> code 9\n"));
  EXPECT_EQ(output.text(), "");
}

// One bit for each argument, the first lowest. A star takes an argument of its own and %% takes
// none, so the set bits 0, 3 and 9 are the first %s, the string of %-*s and the last %s. The
// strings with a precision or of wide characters are left out.
static_assert(kivra::plain_string_arguments("%s:%d:%%s %-*s %.*s %5.2f %p %ls %s") == 0b10'0000'1001);

// A line written under a short lock waits for the lock to go, whether or not a callback is set as it is written: the
// callback that is set by the time it is handed over never runs under the lock.
std::atomic<int> calls_under_a_lock = 0;
std::atomic<int> calls_of_the_callback = 0;

void note_locks(int, const char*, va_list) {
  ++calls_of_the_callback;
  if (kivra::lock_order::short_locks.depth != 0) ++calls_under_a_lock;
}

TEST_F(Log, ACallbackSetMeanwhileNeverRunsUnderTheWritersLock) {
  constexpr int kLines = 20000;
  // On a busy machine the setting thread may not have run yet when the first lines are written.
  constexpr int kMostLines = 100 * kLines;
  std::atomic<bool> done = false;
  // Sets and removes the callback over and over, so that some lines are written with none set and
  // handed over with one.
  std::jthread setting([&] {
    while (!done) {
      SetLogCallbackFunc(note_locks);
      SetLogCallbackFunc(nullptr);
    }
  });
  kivra::RankedMutex mutex(kivra::LockRank::kLeaf, "a test's lock");
  // Writes at least 20,000 lines, and goes on to at most 2,000,000 while the callback has not run
  // once.
  for (int line = 0; line < kLines || (calls_of_the_callback == 0 && line < kMostLines); ++line) {
    // Taken anew for each line, since the line is handed over only when the lock goes at the end
    // of the round.
    const std::lock_guard lock(mutex);
    KIVRA_ERROR("g", 1, "under a lock\n");
  }
  done = true;
  setting.join();
  // Without a single call, the zero below would prove nothing.
  EXPECT_GT(calls_of_the_callback, 0);
  EXPECT_EQ(calls_under_a_lock, 0);
}

// The lines that a callback's own calls write reach it while it runs, in their order, also those that waited for a lock
// of the call; the lines that waited outside it come after.
std::vector<std::string>* nested_lines = nullptr;
thread_local int nesting = 0;

void log_more(int, const char* format, va_list args) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  nested_lines->push_back(std::string(nesting, '>') + text);
  // Only an outer line at depth 0 writes more; the lines written below come back into this
  // function and would otherwise recurse without end.
  if (nesting != 0 || std::string_view(text).find("outer") == std::string_view::npos) return;
  ++nesting;
  static kivra::RankedMutex inner_mutex(kivra::LockRank::kLeaf, "a test's inner lock");
  {
    const std::lock_guard lock(inner_mutex);
    // Held back by inner_mutex and delivered as the block ends, hence ahead of the line written
    // after it.
    KIVRA_ERROR("g", 2, "inner waited\n");
  }
  KIVRA_ERROR("g", 3, "inner at once\n");
  --nesting;
}

TEST_F(Log, ACallbacksOwnLinesReachItInsideTheLineThatCalledIt) {
  std::vector<std::string> lines;
  // Has to be set before the callback is installed, because log_more uses the pointer unchecked.
  nested_lines = &lines;
  SetLogCallbackFunc(log_more);
  {
    kivra::RankedMutex mutex(kivra::LockRank::kLeaf, "a test's lock");
    const std::lock_guard lock(mutex);
    KIVRA_ERROR("g", 1, "outer one\n");
    KIVRA_ERROR("g", 1, "outer two\n");
  }
  SetLogCallbackFunc(nullptr);
  // "outer two" was written before any inner line, yet comes after those of "outer one": both
  // outer lines waited for the lock, and each is delivered together with what its callback writes.
  EXPECT_THAT(lines,
              ElementsAre("g:1::ERROR:outer one\n", ">g:2::ERROR:inner waited\n", ">g:3::ERROR:inner at once\n",
                          "g:1::ERROR:outer two\n", ">g:2::ERROR:inner waited\n", ">g:3::ERROR:inner at once\n"));
}

// A line that waits for a lock is judged once, at the level in force as it was written: a level lowered meanwhile, from
// another thread, drops none, of the runtime's lines as of the API's.
TEST_F(Log, AWaitingLineKeepsTheLevelItWasWrittenAt) {
  SetLogCallbackFunc(receive);
  SetLogPriorityLevel(VELKOR_LOG_VERBOSE);
  vrek::setCurrentLogCallback(receive_api);
  vrek::setCurrentLogLevel(VREK_LOG_LEVEL_VERBOSE);
  {
    kivra::RankedMutex mutex(kivra::LockRank::kLeaf, "a test's lock");
    const std::lock_guard lock(mutex);
    KIVRA_VERBOSE("g", 1, "a runtime line\n");
    API_VERBOSE("an API line\n");
    // Joined while the lock is still held, so both levels are already down when the two lines are
    // handed over.
    std::jthread([] {
      SetLogPriorityLevel(VELKOR_LOG_ERROR);
      vrek::setCurrentLogLevel(VREK_LOG_LEVEL_ERROR);
    }).join();
    EXPECT_THAT(received, ElementsAre()) << "handed over under the lock";
  }
  EXPECT_THAT(received, ElementsAre(std::to_string(VELKOR_LOG_VERBOSE) + "|g:1:a runtime line\n",
                                    std::to_string(VREK_LOG_LEVEL_VERBOSE) + "| <V> an API line\n"));
}

// A runtime line that no call writes is judged at the runtime's level, which velkor_nn_get_log_level reads: the level
// that a backend lent last, or once the last backend is gone, the runtime's own. The log that the line reaches, the one
// installed last, judges it no more, at once or after it has waited.
TEST_F(Log, ALineThatNoCallWritesFollowsTheRuntimesLevelAlone) {
  // Left at the level of errors on purpose: the verbose lines below still arrive, which shows that
  // this log doesn't filter them a second time.
  vrek::setCurrentLogCallback(receive_api);  // at the level of errors
  SetLogPriorityLevel(VELKOR_LOG_VERBOSE);
  const kivra::ScopeGuard lastBackendGone([] { kivra::return_log_level(); });
  for (const bool backendsRemain : {true, false}) {
    SCOPED_TRACE(backendsRemain ? "a backend lent its level" : "the last backend is gone");
    received.clear();
    // What the router does as a backend comes.
    kivra::lend_log_level(VELKOR_LOG_VERBOSE);
    SetLogCallbackFunc(vrek::runtimeLineToCallLog);
    // In the second round the lent level is returned, and the runtime falls back to its own, set
    // to verbose above. Both rounds therefore expect the same lines.
    if (!backendsRemain) kivra::return_log_level();
    EXPECT_EQ(GetLogPriorityLevel(), VELKOR_LOG_VERBOSE);
    KIVRA_VERBOSE("g", 1, "at once\n");
    {
      kivra::RankedMutex mutex(kivra::LockRank::kLeaf, "a test's lock");
      const std::lock_guard lock(mutex);
      KIVRA_VERBOSE("g", 2, "after a wait\n");
    }
    EXPECT_THAT(received, ElementsAre(std::to_string(VREK_LOG_LEVEL_VERBOSE) + "|g:1:at once\n",
                                      std::to_string(VREK_LOG_LEVEL_VERBOSE) + "|g:2:after a wait\n"));
  }
}

TEST_F(Log, PlainStringArgumentsArriveQuoted) {
  SetLogCallbackFunc(receive);
  vrek::setCurrentLogCallback(receive_api);
  const char raw[] = "a\x1b[2b";
  const char* missing = nullptr;
  // Only the bare %s has its escape byte written out as \x1b. With a precision of 2 the raw bytes
  // 'a' and 0x1b pass unchanged, widths still pad, and a null pointer prints as (null).
  KIVRA_ERROR("g", 1, "%s|%.*s|%5s|%-*s|%s\n", raw, 2, raw, "x", 3, "y", missing);
  API_ERROR("%p %s\n", static_cast<const void*>(raw), raw);
  char pointer[32];
  // How %p looks is up to the C library, so the expected text comes from the same library.
  std::snprintf(pointer, sizeof pointer, "%p", static_cast<const void*>(raw));
  EXPECT_THAT(received, ElementsAre("0|g:1::ERROR:a\\x1b[2b|a\x1b|    x|y  |(null)\n",
                                    std::string("1| <E> ") + pointer + " a\\x1b[2b\n"));
}

TEST_F(Log, DebugOutputCutsLongMessages) {
  struct KeptLine {
    int level;
    std::string file;
    int line;
    std::string text;
  };
  std::vector<KeptLine> lines;
  sim::set_debug_sink([&](const sim::DebugLine& line) {
    // Copies file and text into strings of its own, so that they outlast the sink's call.
    lines.push_back({line.level, std::string(line.file), line.line, std::string(line.text)});
  });
  const std::string text(2000, 'x');
  const auto log_both = [&] {
    vrekdsp_log(VELKOR_LOG_DEBUG, "%s", text.c_str());
    vrek::logPrintf(VREK_LOG_LEVEL_ERROR, "%s", text.c_str());
  };
  log_both();
  // With this function hidden, the same two calls take another way out, with a shorter limit.
  const sim::HiddenFunction hidden("LIRPA_debug_v2");
  log_both();

  using testing::FieldsAre;
  // At first each message keeps 1023 characters, and the API's mark "[1] " comes on top. With the
  // function hidden the limit is 255 and includes the mark, which leaves 255 - 4 = 251 characters
  // of text.
  EXPECT_THAT(lines, ElementsAre(FieldsAre(2, "log", 60, text.substr(0, 1023)),
                                 FieldsAre(2, "VelkorLog", 33, "[1] " + text.substr(0, 1023)),
                                 FieldsAre(2, "log", 60, text.substr(0, 255)),
                                 FieldsAre(2, "VelkorLog", 33, "[1] " + text.substr(0, 251))));
}

TEST_F(Log, StageTimerDrawsItsBarOnlyWhenItChanges) {
  SetLogCallbackFunc(receive);
  kivra::StageTimer stage = kivra::logStageStart("patch");
  // A total of 0 draws nothing and must not be divided by.
  stage.progress(0, 0);
  // 30% of a bar 50 wide is 15 marks. Multiplying 300,000,000 by 50 or 100 would overflow 32 bits.
  stage.progress(300'000'000, 1'000'000'000);
  // 30.1% still shows as 30%, so no second line is drawn.
  stage.progress(301, 1000);
  EXPECT_EQ(stage.end_stage().name, "patch");
  // Ending again reports 0 us and logs nothing; the full bar and the completion line come from the
  // first end alone.
  EXPECT_EQ(stage.end_stage().elapsed_us, 0);
  EXPECT_THAT(received, ElementsAre("3|Starting stage: patch\n",
                                    "3| [" + std::string(15, '#') + std::string(35, ' ') + "]  30%\r",
                                    "3| [" + std::string(50, '#') + "] 100%\n",
                                    MatchesRegex("3\\|Completed stage: patch \\([0-9]+ us\\)\n")));
}

TEST_F(Log, LoggersAreRegisteredOnlyWithAValidLevel) {
  Vrek_ErrorHandle_t status = 0;
  // A refused level gives the handle 0, and the reason goes to status.
  EXPECT_EQ(vrek::log::createLogger(receive_api, 0, &status), 0u);
  EXPECT_EQ(status, 11003u);

  const uint32_t handle = vrek::log::createLogger(receive_api, VREK_LOG_LEVEL_WARN, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(vrek::log::getLogger(handle + 1), nullptr);
  const auto logger = vrek::log::getLogger(handle);
  // A refused change leaves the level at WARN, as the two lines that follow show.
  EXPECT_FALSE(logger->setLogLevel(6));
  logger->log(VREK_LOG_LEVEL_WARN, "kept %d", 1);
  logger->log(VREK_LOG_LEVEL_INFO, "dropped");
  EXPECT_THAT(received, ElementsAre("2|kept 1"));
}

TEST_F(Log, ALoggerWithoutCallbackWritesToStandardOutput) {
  const auto logger = vrek::log::getLogger(vrek::log::createLogger(nullptr, VREK_LOG_LEVEL_INFO, nullptr));
  testing::internal::CaptureStdout();
  logger->log(VREK_LOG_LEVEL_INFO, "n=%d", 3);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), MatchesRegex("[ 0-9]{6}\\.[0-9]ms \\[  INFO \\] n=3\n"));
}

TEST_F(Log, TheEnvironmentOverridesALoggersLevel) {
  const kivra::ScopeGuard unset([] { unsetenv("TOLVANE_PELMORA_LOG_log_level"); });
  const struct {
    const char* setting;
    bool allowed;
    int highest;
    int expected;
  } cases[] = {{"4abc", true, 5, 4}, {"4", false, 5, 2}, {"4", true, 3, 2}, {"9", true, 9, 2}, {"", true, 5, 2}};
  // The setting counts only if it is allowed, within highest and a valid level: "4abc" reads as 4,
  // while 4 with highest 3 and 9 with highest 9 both leave the level at 2.
  for (const auto& [setting, allowed, highest, expected] : cases) {
    setenv("TOLVANE_PELMORA_LOG_log_level", setting, 1);
    const auto logger = vrek::log::getLogger(vrek::log::createLogger(receive_api, 2, nullptr, allowed, highest));
    EXPECT_EQ(logger->maxLevel(), expected) << setting;
    // The call reports success, but a level taken from the environment stays: the first case
    // remains at 4.
    EXPECT_TRUE(logger->setLogLevel(2));
    EXPECT_EQ(logger->maxLevel(), expected) << setting;
  }
}

TEST_F(Log, TheEnvironmentSendsALoggerToAFile) {
  const vrek::ScopedFile file(testing::TempDir() + "logger_" + std::to_string(vrek::osGetPid()), true);
  setenv("TOLVANE_PELMORA_LOG_output_location", file.path().c_str(), 1);
  const auto logger = vrek::log::getLogger(vrek::log::createLogger(receive_api, VREK_LOG_LEVEL_ERROR, nullptr));
  // The location is read as the logger is created, so the variable can go before the first line is
  // written.
  unsetenv("TOLVANE_PELMORA_LOG_output_location");

  logger->log(VREK_LOG_LEVEL_ERROR, "%s", std::string(600, 'x').c_str());
  // Closing puts the text on disk for the read below. A line logged afterwards is dropped and
  // doesn't fall back to the callback.
  vrek::log::closeLogFile();
  logger->log(VREK_LOG_LEVEL_ERROR, "too late");
  std::ifstream stream(file.path());
  const std::string written(std::istreambuf_iterator<char>(stream), {});
  // The line is cut to 511 characters: 8 of time, skipped here as they vary, 13 of mark, and so
  // 490 of the 600 x.
  EXPECT_EQ(written.substr(8), "ms [ ERROR ] " + std::string(511 - 21, 'x'));
  EXPECT_TRUE(received.empty());
}

TEST(ErrorText, IsFoundByTheLowHalfOfTheStatus) {
  const char* text = nullptr;
  // 0x10000 + 6001 has 6001 in its low 16 bits, and the upper half is ignored.
  EXPECT_EQ(vrek::errorCodeToText(0x10000 + 6001, &text), 0u);
  EXPECT_STREQ(text, "VREK_GRAPH_ERROR_INVALID_HANDLE: Invalid graph handle");
  EXPECT_EQ(vrek::errorCodeToText(4001, &text), 10001u);
  // An unknown code clears the pointer, so the text found before can't be taken for its own.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(vrek::errorCodeToText(0, nullptr), 10000u);

  int known = 0;
  for (uint32_t code = 0; code <= 0xFFFF; ++code) known += vrek::errorCodeToText(code, &text) == 0;
  EXPECT_EQ(known, 106);
}

TEST(InterfaceProviders, AreHandedOutOnceRegistered) {
  // Only the address is compared, never the contents. It is static because the registration
  // outlasts the test.
  static const int record = 0;
  const auto* provider = reinterpret_cast<const VrekInterface_t*>(&record);
  vrek::registerInterfaceProvider(provider);

  const VrekInterface_t** providers = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(VrekInterface_getProviders(&providers, nullptr), 1004u);
  EXPECT_EQ(providers, nullptr);
  ASSERT_EQ(VrekInterface_getProviders(&providers, &count), 0u);
  // The newest registration comes last, so the check holds however many providers were registered
  // before.
  EXPECT_EQ(providers[count - 1], provider);
}

}  // namespace
