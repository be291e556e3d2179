// Where log lines go and when: the log of the call that writes them, at its level, to the callback set when they are
// handed over, with the lines of a callback's own calls reaching it while it runs. Every call runs under the watchdog.
#include <velkor/velkor_nn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <latch>
#include <optional>
#include <set>
#include <thread>

#include "graph_fixture.h"
#include "platform/log.h"
#include "testing/thread_end.h"
#include "testing/watchdog.h"

namespace vrek::daxel {
namespace {

using testing::watched;

std::string textOf(const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  return text;
}

// A log of the test's own, one for each `kLog`: every line that reaches it, in the order it arrives.
template <int kLog>
struct KeptLines {
  static inline std::mutex mutex;
  static inline std::string lines;

  static void callback(const char* format, VrekLog_Level_t, uint64_t, va_list args) {
    const std::string text = textOf(format, args);
    const std::lock_guard lock(mutex);
    lines += text;
  }
  static std::string take() {
    const std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  static size_t count(const std::string& piece) {
    const std::string text = take();
    size_t found = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++found;
    return found;
  }
};

class LogLinesTest : public GraphTest {
 protected:
  Vrek_LogHandle_t createLog(VrekLog_Callback_t callback, VrekLog_Level_t level) {
    Vrek_LogHandle_t log = nullptr;
    EXPECT_EQ(api_.logCreate(callback, level, &log), VREK_SUCCESS);
    return log;
  }

  // Another backend with its own context, holding the fixture's graph.
  struct Other {
    Vrek_BackendHandle_t backend = nullptr;
    Vrek_ContextHandle_t context = nullptr;
    Vrek_GraphHandle_t graph = nullptr;
  };
  Other loadOn(Vrek_LogHandle_t log) {
    Other other{createBackend(log)};
    ContextContents contents;
    contents.addGraph("network", incrementingGraph().serialize());
    const Binary binary = makeContextBinary(contents);
    EXPECT_EQ(api_.contextCreateFromBinary(other.backend, nullptr, listOf(Configs{}).data(), binary.data(),
                                           binary.size(), &other.context, nullptr),
              VREK_SUCCESS);
    EXPECT_EQ(api_.graphRetrieve(other.context, "network", &other.graph), VREK_SUCCESS);
    return other;
  }
  void free(const Other& other) {
    EXPECT_EQ(api_.contextFree(other.context, nullptr), VREK_SUCCESS);
    EXPECT_EQ(api_.backendFree(other.backend), VREK_SUCCESS);
  }
  Status executeOn(Vrek_GraphHandle_t graph, Vrek_ProfileHandle_t profile = nullptr) {
    ClientTensor out(2, VREK_TENSOR_TYPE_APP_READ, {2, 1, 4, 8});
    const Status status = api_.graphExecute(graph, &in_.record, 1, &out.record, 1, profile, nullptr);
    EXPECT_TRUE(status != VREK_SUCCESS || out.countsFrom(1));
    return status;
  }
};

// A client's callback that queries the library on every line, and does not act on the lines of its own queries. They
// reach it while it runs, so the execution ends.
thread_local bool inQueries = false;
std::atomic<int> ownQueryLines = 0;
std::atomic<int> queriedLines = 0;
const VrekInterface_Functions_t* queried = nullptr;

void queryOnEveryLine(const char*, VrekLog_Level_t, uint64_t, va_list) {
  if (inQueries) {
    ++ownQueryLines;
    return;
  }
  ++queriedLines;
  inQueries = true;
  const char* text = nullptr;
  Vrek_ApiVersion_t version{};
  queried->errorGetMessage(VREK_GRAPH_ERROR_ABORTED, &text);
  queried->propertyHasCapability(VREK_PROPERTY_GROUP_DEVICE);
  queried->backendGetApiVersion(&version);
  queried->backendGetBuildId(&text);
  inQueries = false;
}

TEST_F(LogLinesTest, ACallbacksOwnCallsLinesReachItWhileItRuns) {
  queried = &api_;
  const Vrek_LogHandle_t log = createLog(queryOnEveryLine, VREK_LOG_LEVEL_DEBUG);
  const Other other = watched("a load whose callback queries", [&] { return loadOn(log); });
  for (const VrekProfile_Level_t level : {VrekProfile_Level_t{0}, VrekProfile_Level_t{VREK_PROFILE_LEVEL_DETAILED}}) {
    const Vrek_ProfileHandle_t profile = level != 0 ? createProfile(level) : nullptr;
    queriedLines = 0;
    ownQueryLines = 0;
    EXPECT_EQ(watched("an execution whose callback queries", [&] { return executeOn(other.graph, profile); }),
              VREK_SUCCESS);
    EXPECT_GT(queriedLines, 0);
    EXPECT_GE(ownQueryLines, 4 * queriedLines) << "each query logs at least its start, inside the callback";
    if (profile != nullptr) {
      EXPECT_EQ(api_.profileFree(profile), VREK_SUCCESS);
    }
  }
  EXPECT_EQ(watched("a free whose callback queries",
                    [&] {
                      free(other);
                      return api_.logFree(log);
                    }),
            VREK_SUCCESS);
}

// A call whose handle names nothing binds and installs no log: its error lines reach the log installed last.
TEST_F(LogLinesTest, ACallThatNamesNothingKeepsTheInstalledLog) {
  const Vrek_LogHandle_t log = createLog(KeptLines<1>::callback, VREK_LOG_LEVEL_ERROR);
  const Vrek_BackendHandle_t backend = createBackend(log);
  const auto nothing = [](uintptr_t id) { return reinterpret_cast<void*>(id); };
  const std::pair<const char*, std::function<Status()>> kCalls[] = {
      {"graphExecute",
       [&] {
         return api_.graphExecute(static_cast<Vrek_GraphHandle_t>(nothing(0x991)), &in_.record, 1, &out_.record, 1,
                                  nullptr, nullptr);
       }},
      {"contextFree", [&] { return api_.contextFree(static_cast<Vrek_ContextHandle_t>(nothing(0x992)), nullptr); }},
      {"backendFree", [&] { return api_.backendFree(static_cast<Vrek_BackendHandle_t>(nothing(0x993))); }},
      {"logSetLogLevel",
       [&] { return api_.logSetLogLevel(static_cast<Vrek_LogHandle_t>(nothing(0x994)), VREK_LOG_LEVEL_INFO); }},
      {"logFree", [&] { return api_.logFree(nullptr); }},
  };
  for (const auto& [name, call] : kCalls) {
    SCOPED_TRACE(name);
    uint32_t count = 0;
    const VrekBackend_Operation_t* operations = nullptr;
    EXPECT_EQ(api_.backendGetSupportedOperations(backend, &count, &operations), VREK_SUCCESS);
    KeptLines<1>::take();
    log_.clear();
    EXPECT_NE(watched(name, call), VREK_SUCCESS);
    EXPECT_NE(KeptLines<1>::take().find("<E>"), std::string::npos);
    EXPECT_EQ(log_.text().find("<E>"), std::string::npos) << log_.text();
  }
  EXPECT_EQ(api_.backendFree(backend), VREK_SUCCESS);
  EXPECT_EQ(api_.logFree(log), VREK_SUCCESS);
}

// While one thread switches between two backends' logs, the lines of the calls that name no log on another thread
// reach one of the two, never the debug output.
TEST_F(LogLinesTest, NoLineMeetsTheDefaultChannelWhileLogsSwitch) {
  constexpr int kFrees = 2000;
  const Vrek_LogHandle_t first = createLog(KeptLines<1>::callback, VREK_LOG_LEVEL_ERROR);
  const Vrek_LogHandle_t second = createLog(KeptLines<2>::callback, VREK_LOG_LEVEL_ERROR);
  const Vrek_BackendHandle_t backends[] = {createBackend(first), createBackend(second)};
  KeptLines<1>::take();
  KeptLines<2>::take();
  log_.clear();
  std::atomic<bool> done = false;
  std::jthread switching([&] {
    for (int call = 0; !done; ++call) {
      uint32_t count = 0;
      const VrekBackend_Operation_t* operations = nullptr;
      watched("a call on either backend",
              [&] { return api_.backendGetSupportedOperations(backends[call % 2], &count, &operations); });
    }
  });
  for (int free = 0; free < kFrees; ++free) {
    EXPECT_EQ(watched("a free of no log", [&] { return api_.logFree(reinterpret_cast<Vrek_LogHandle_t>(0x777)); }),
              VREK_LOG_ERROR_INVALID_ARGUMENT);
  }
  done = true;
  switching.join();
  const std::string piece = "Unable to delete non-existent log handle";
  EXPECT_EQ(KeptLines<1>::count(piece) + KeptLines<2>::count(piece), kFrees);
  EXPECT_EQ(log_.text().find(piece), std::string::npos);
  for (const Vrek_BackendHandle_t backend : backends) EXPECT_EQ(api_.backendFree(backend), VREK_SUCCESS);
  EXPECT_EQ(api_.logFree(first), VREK_SUCCESS);
  EXPECT_EQ(api_.logFree(second), VREK_SUCCESS);
}

// The runtime's lines of a call follow its log's level, whichever backend lent the runtime its level last.
TEST_F(LogLinesTest, ACallsRuntimeLinesFollowItsOwnLogsLevel) {
  const Vrek_LogHandle_t quiet = createLog(KeptLines<2>::callback, VREK_LOG_LEVEL_ERROR);
  const Vrek_LogHandle_t told = createLog(KeptLines<1>::callback, VREK_LOG_LEVEL_INFO);
  const Other first = loadOn(quiet);
  const Other second = loadOn(told);
  int32_t levelInside = -1;
  const testing::Probe probe([&](const testing::Probe::Call&) { velkor_nn_get_log_level(0, &levelInside); });
  KeptLines<1>::take();
  EXPECT_EQ(watched("the told backend's execution", [&] { return executeOn(second.graph); }), VREK_SUCCESS);
  EXPECT_NE(KeptLines<1>::take().find("Start execution"), std::string::npos);
  EXPECT_EQ(watched("the quiet backend's execution", [&] { return executeOn(first.graph); }), VREK_SUCCESS);
  EXPECT_EQ(KeptLines<2>::take().find("Start execution"), std::string::npos);
  EXPECT_EQ(KeptLines<1>::take(), "");

  // An op of a graph reads the level of its own call's log.
  testing::GraphWriter writer = incrementingGraph();
  probe.add_to(writer);
  Other probed{second.backend};
  ContextContents contents;
  contents.addGraph("network", writer.serialize());
  const Binary binary = makeContextBinary(contents);
  ASSERT_EQ(api_.contextCreateFromBinary(second.backend, nullptr, listOf(Configs{}).data(), binary.data(),
                                         binary.size(), &probed.context, nullptr),
            VREK_SUCCESS);
  ASSERT_EQ(api_.graphRetrieve(probed.context, "network", &probed.graph), VREK_SUCCESS);
  EXPECT_EQ(watched("an execution that reads the level", [&] { return executeOn(probed.graph); }), VREK_SUCCESS);
  EXPECT_EQ(levelInside, VELKOR_LOG_INFO);
  EXPECT_EQ(api_.contextFree(probed.context, nullptr), VREK_SUCCESS);

  free(first);
  free(second);
  EXPECT_EQ(api_.logFree(quiet), VREK_SUCCESS);
  EXPECT_EQ(api_.logFree(told), VREK_SUCCESS);
}

// A runtime callback on thread T frees a log, whose callback runs slowly on thread V; the main thread's setter of the
// runtime's callback waits for T all the same, for neither T nor V waits for it.
std::atomic<bool> inRuntimeCallback = false;
std::atomic<bool> slowCallbackEntered = false;
std::atomic<bool> slowCallbackGoes = false;
Vrek_LogHandle_t freedInCallback = nullptr;
std::atomic<Status> freedStatus = -1;

void slowCallback(const char*, VrekLog_Level_t, uint64_t, va_list) {
  slowCallbackEntered = true;
  while (!slowCallbackGoes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void runtimeCallbackThatFrees(int32_t, const char*, va_list) {
  inRuntimeCallback = true;
  freedStatus = queried->logFree(freedInCallback);
  inRuntimeCallback = false;
}

TEST_F(LogLinesTest, ASetterWaitsForACallbackThatWaitsInAnotherSetter) {
  queried = &api_;
  freedInCallback = createLog(slowCallback, VREK_LOG_LEVEL_ERROR);  // installed now
  std::jthread slow([&] {
    watched("a call whose line reaches the slow callback",
            [&] { return api_.logFree(reinterpret_cast<Vrek_LogHandle_t>(0x777)); });
  });
  while (!slowCallbackEntered) std::this_thread::yield();

  velkor_nn_set_log_callback(runtimeCallbackThatFrees);
  std::jthread freeing([] { watched("a runtime line", [] { return vrekdsp_log(VELKOR_LOG_ERROR, "a line\n"); }); });
  while (!inRuntimeCallback) std::this_thread::yield();

  std::atomic<bool> cleared = false;
  std::jthread clearing([&] {
    watched("the runtime's setter", [] { return velkor_nn_set_log_callback(nullptr); });
    cleared = true;
    EXPECT_FALSE(inRuntimeCallback) << "the setter returned while the callback it replaced ran";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cleared) << "the setter did not wait for the callback on the other thread";
  slowCallbackGoes = true;
  clearing.join();
  freeing.join();
  slow.join();
  EXPECT_EQ(freedStatus, VREK_SUCCESS);
}

// ---- A thread's end, a level changed or a log freed while lines wait ----

// Runs `body` on a new thread whose end calls `atEnd`, and joins it.
void onEndingThread(const std::function<void()>& body, std::function<void()> atEnd) {
  std::jthread([&] {
    testing::at_thread_end(std::move(atEnd));
    body();
  }).join();
}

thread_local bool threadEnding = false;
std::atomic<bool> inEndingCallback = false;

void slowAtThreadEnd(const char* format, VrekLog_Level_t level, uint64_t timestamp, va_list args) {
  const bool ending = threadEnding && textOf(format, args).find("VrekLog_free started") != std::string::npos;
  if (!ending) return KeptLines<1>::callback(format, level, timestamp, args);
  inEndingCallback = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  inEndingCallback = false;
}

// A free waits for a call of its callback on a thread that is ending, and a line that the ending thread writes under a
// lock is handed over once, as any other.
TEST_F(LogLinesTest, AThreadsEndKeepsItsLinesAndItsCallsOfACallback) {
  const auto freeNothing = [this](uintptr_t id) {
    EXPECT_EQ(api_.logFree(reinterpret_cast<Vrek_LogHandle_t>(id)), VREK_LOG_ERROR_INVALID_ARGUMENT);
  };
  const auto ordinaryCalls = [&] {
    Vrek_ApiVersion_t version{};
    EXPECT_EQ(api_.backendGetApiVersion(&version), VREK_SUCCESS);
    freeNothing(0x777);
  };
  const Vrek_LogHandle_t log = createLog(KeptLines<1>::callback, VREK_LOG_LEVEL_INFO);  // installed now
  KeptLines<1>::take();
  log_.clear();
  watched("a thread whose end calls the library", [&] {
    onEndingThread(ordinaryCalls, [&] { freeNothing(0x778); });
    return 0;
  });
  EXPECT_EQ(KeptLines<1>::count("Unable to delete non-existent log handle 1912"), 1u)
      << "the line that the thread's end wrote under a lock was dropped: " << log_.text();
  EXPECT_EQ(api_.logFree(log), VREK_SUCCESS);

  const Vrek_LogHandle_t slow = createLog(slowAtThreadEnd, VREK_LOG_LEVEL_INFO);
  std::jthread ending([&] {
    testing::at_thread_end([&] {
      threadEnding = true;
      freeNothing(0x779);
    });
    ordinaryCalls();
  });
  watched("the ending thread's call of the callback", [] {
    while (!inEndingCallback) std::this_thread::yield();
    return 0;
  });
  EXPECT_EQ(watched("a free while its callback runs at a thread's end", [&] { return api_.logFree(slow); }),
            VREK_SUCCESS);
  EXPECT_FALSE(inEndingCallback) << "the free returned while its callback ran on the ending thread";
  ending.join();
  const std::string end = "Unable to delete non-existent log handle 1913";
  EXPECT_EQ(KeptLines<1>::count(end) + (log_.text().find(end) != std::string::npos ? 1 : 0), 1u);
}

// Once one of two threads that free a log, retrying while it is in use, has had its free, no line of the calls that go
// on meanwhile is in its callback: of executions, and of threads that end inside an execution or a call that names no
// log, whose lines reach the log installed last.
std::atomic<bool> countedLogFreed = false;
std::atomic<int> linesAfterTheFree = 0;

void countsAfterTheFree(const char*, VrekLog_Level_t, uint64_t, va_list) {
  std::this_thread::sleep_for(std::chrono::microseconds(threadEnding ? 500 : 0));
  if (countedLogFreed) ++linesAfterTheFree;
}

TEST_F(LogLinesTest, NoLineReachesAFreedLogFromExecutionsThatGoOn) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    countedLogFreed = false;
    const Vrek_LogHandle_t log = createLog(countsAfterTheFree, VREK_LOG_LEVEL_VERBOSE);
    const Other other = loadOn(log);
    std::atomic<bool> stop = false;
    std::vector<std::jthread> threads;
    const auto execute = [&] { watched("an execution on the log's backend", [&] { return executeOn(other.graph); }); };
    threads.emplace_back([&] {
      while (!stop) execute();
    });
    threads.emplace_back([&] {
      while (!stop) {
        onEndingThread(execute, [&] {
          threadEnding = true;
          execute();
          api_.logFree(reinterpret_cast<Vrek_LogHandle_t>(0x777));
        });
      }
    });
    for (int freer = 0; freer < 2; ++freer) {
      threads.emplace_back([&] {
        Status status = VREK_LOG_ERROR_INVALID_ARGUMENT;
        while (!countedLogFreed && status == VREK_LOG_ERROR_INVALID_ARGUMENT) {
          status = watched("a free of the log in use", [&] { return api_.logFree(log); });
        }
        if (status == VREK_SUCCESS) countedLogFreed = true;
      });
    }
    while (!countedLogFreed) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    threads.clear();
    free(other);
    ASSERT_EQ(linesAfterTheFree, 0) << "in round " << round;
  }
}

// A line that waits keeps the level that its log had as it was written: a level lowered meanwhile drops none of the
// lines that wait, and a free meanwhile sends the freed log's lines to the debug output, errors alone.
TEST_F(LogLinesTest, AWaitingLineKeepsTheLevelItWasWrittenAt) {
  const char* const kLines[] = {"an API error", "an API verbose line", "a runtime error", "a runtime verbose line"};
  const auto writeEach = [] {
    API_ERROR("an API error\n");
    API_VERBOSE("an API verbose line\n");
    KIVRA_ERROR("test", 1, "a runtime error\n");
    KIVRA_VERBOSE("test", 2, "a runtime verbose line\n");
  };
  struct Case {
    const char* meanwhile;
    Status (*change)(const VrekInterface_Functions_t& api, Vrek_LogHandle_t log);
    std::set<std::string> atTheCallback;
    std::set<std::string> atTheDebugOutput;
  };
  const Case kCases[] = {
      {"the level lowered",
       [](const VrekInterface_Functions_t& api, Vrek_LogHandle_t log) {
         return api.logSetLogLevel(log, VREK_LOG_LEVEL_ERROR);
       },
       {kLines, kLines + 4},
       {}},
      {"the log freed",
       [](const VrekInterface_Functions_t& api, Vrek_LogHandle_t log) { return api.logFree(log); },
       {},
       {"an API error", "a runtime error"}},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.meanwhile);
    const Vrek_LogHandle_t log = createLog(KeptLines<1>::callback, VREK_LOG_LEVEL_VERBOSE);
    const Other other = loadOn(log);  // whose context lends the runtime its log's level
    KeptLines<1>::take();
    log_.clear();
    watched("lines that wait while their log changes", [&] {
      std::jthread([&] {
        const BoundLog bound(bundle_->logger.handles.getLog(toId(log)));
        const kivra::lock_order::Deferring waiting;
        writeEach();
        std::jthread([&] { EXPECT_EQ(test.change(api_, log), VREK_SUCCESS); }).join();
      }).join();
      return 0;
    });
    const std::string atTheCallback = KeptLines<1>::take();
    const std::string atTheDebugOutput = log_.text();
    for (const std::string line : kLines) {
      EXPECT_EQ(atTheCallback.find(line) != std::string::npos, test.atTheCallback.contains(line)) << line;
      EXPECT_EQ(atTheDebugOutput.find(line) != std::string::npos, test.atTheDebugOutput.contains(line)) << line;
    }
    free(other);
    if (test.atTheCallback.empty()) continue;  // the case freed the log
    EXPECT_EQ(api_.logFree(log), VREK_SUCCESS);
  }
}

// ---- A line judged once, as it is written ----

// A line is judged as it is written, at the level that its log has then, and never again: a level lowered after the
// judgement, while the line's arguments are evaluated, say, as another thread may do at any moment, drops none of the
// lines of the API or of the runtime, whether a line reaches the callback at once or waits for a lock.
TEST_F(LogLinesTest, ALineJudgedAsItIsWrittenArrivesWhateverItsLevelBecomes) {
  const Vrek_LogHandle_t log = createLog(KeptLines<1>::callback, VREK_LOG_LEVEL_VERBOSE);
  const Other other = loadOn(log);  // whose context lends the runtime its log's level
  const auto setLevel = [&](VrekLog_Level_t level) {
    std::jthread([&] { EXPECT_EQ(api_.logSetLogLevel(log, level), VREK_SUCCESS); }).join();
    return "lowered";
  };
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "lines that wait" : "lines handed over at once");
    KeptLines<1>::take();
    watched("lines whose log is lowered as they are written", [&] {
      std::jthread([&] {
        const BoundLog bound(bundle_->logger.handles.getLog(toId(log)));
        std::optional<kivra::lock_order::Deferring> waiting;
        if (waits) waiting.emplace();
        setLevel(VREK_LOG_LEVEL_VERBOSE);
        API_VERBOSE("an API line, its log %s\n", setLevel(VREK_LOG_LEVEL_ERROR));
        setLevel(VREK_LOG_LEVEL_VERBOSE);
        KIVRA_VERBOSE("test", 3, "a runtime line, its log %s\n", setLevel(VREK_LOG_LEVEL_ERROR));
      }).join();
      return 0;
    });
    const std::string lines = KeptLines<1>::take();
    EXPECT_NE(lines.find(" <V> an API line, its log lowered\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("test:3:a runtime line, its log lowered\n"), std::string::npos) << lines;
  }
  free(other);
  EXPECT_EQ(api_.logFree(log), VREK_SUCCESS);
}

// Keeps every line, and writes a runtime line of its own, at once, where the line that it is given waited.
void keepAndWriteALineOfItsOwn(const char* format, VrekLog_Level_t level, uint64_t timestamp, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const bool waited = textOf(format, copy).find("that waited") != std::string::npos;
  va_end(copy);
  KeptLines<2>::callback(format, level, timestamp, args);
  if (waited) KIVRA_VERBOSE("test", 4, "the callback's own line\n");
}

// A line that the callback of a line that waited writes is judged at the level that its log has as it is written, not
// at the one that the line that waited was written at: a level raised meanwhile admits it, one lowered drops it.
TEST_F(LogLinesTest, ALineThatACallbackWritesIsJudgedAtTheLevelOfItsOwnWriting) {
  struct Case {
    const char* meanwhile;
    VrekLog_Level_t before;
    VrekLog_Level_t after;
    size_t ownLines;  // one for each line that waited, or none
  };
  const Case kCases[] = {
      {"the level raised", VREK_LOG_LEVEL_ERROR, VREK_LOG_LEVEL_VERBOSE, 2},
      {"the level lowered", VREK_LOG_LEVEL_VERBOSE, VREK_LOG_LEVEL_ERROR, 0},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.meanwhile);
    const Vrek_LogHandle_t log = createLog(keepAndWriteALineOfItsOwn, test.before);
    const Other other = loadOn(log);
    KeptLines<2>::take();
    watched("lines that wait while their log's level changes", [&] {
      std::jthread([&] {
        const BoundLog bound(bundle_->logger.handles.getLog(toId(log)));
        const kivra::lock_order::Deferring waiting;
        API_ERROR("an API error that waited\n");
        KIVRA_ERROR("test", 5, "a runtime error that waited\n");
        std::jthread([&] { EXPECT_EQ(api_.logSetLogLevel(log, test.after), VREK_SUCCESS); }).join();
      }).join();
      return 0;
    });
    const std::string lines = KeptLines<2>::take();
    EXPECT_NE(lines.find("an API error that waited"), std::string::npos) << lines;
    EXPECT_NE(lines.find("a runtime error that waited"), std::string::npos) << lines;
    size_t ownLines = 0;
    for (size_t at = lines.find("the callback's own line"); at != std::string::npos;
         at = lines.find("the callback's own line", at + 1)) {
      ++ownLines;
    }
    EXPECT_EQ(ownLines, test.ownLines) << lines;
    free(other);
    EXPECT_EQ(api_.logFree(log), VREK_SUCCESS);
  }
}

}  // namespace
}  // namespace vrek::daxel
