/*
 * Runs threads through the platform's calls and through DspThread, and checks each call's result
 * together with the exact log text that a refusal leaves behind. LogCapture collects that text for
 * the scope it lives in, and sim::FailingFunction makes the named platform call fail from its
 * construction on. The DspSync tests hand work between two threads, then call the same objects
 * once their system objects are destroyed. Results that a body writes to plain variables are read
 * only after its join.
 */
#include "platform/dsp_thread.h"

#include <gmock/gmock.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/dsp_sync.h"
#include "sim/optional.h"
#include "sim/threads.h"
#include "testing/log_capture.h"
#include "tests/platform/eventually.h"

namespace vrek {
namespace {

// The platform's own calls, as the thread wrapper makes them.
TEST(DspThread, ThePlatformHandsTheExitStatusToTheOneJoiner) {
  struct Run {
    std::atomic<bool> mayEnd = false;
    std::atomic<int> selfJoin = 0;
  } run;
  tuvro_thread_attr_t attributes;
  std::strcpy(attributes.name, "joined");
  tuvro_thread_t thread = 0;
  ASSERT_EQ(tuvro_thread_create(
                &thread, &attributes,
                [](void* argument) {
                  auto& run = *static_cast<Run*>(argument);
                  // Stored before the wait for mayEnd, so the answer is there once the thread has
                  // been joined; a join of oneself is refused with TUVRO_ERROR_FATAL instead of
                  // blocking for ever.
                  run.selfJoin = tuvro_thread_join(tuvro_thread_get_id(), nullptr);
                  while (!run.mayEnd) std::this_thread::yield();
                  tuvro_thread_exit(7);
                },
                &run),
            0);

  int status = 0;
  std::thread first([&] { EXPECT_EQ(tuvro_thread_join(thread, &status), 0); });
  // The body still spins on mayEnd here, so the count falls to 0 because the first joiner has
  // claimed the thread, not because it ended. Without this wait the second join might come first
  // and take the thread itself.
  EXPECT_TRUE(eventually([] { return sim::count_threads("joined") == 0; })) << "the first joiner waits";
  EXPECT_EQ(tuvro_thread_join(thread, nullptr), TUVRO_ERROR_NO_THREAD);
  run.mayEnd = true;
  first.join();
  EXPECT_EQ(status, 7);
  EXPECT_EQ(run.selfJoin, TUVRO_ERROR_FATAL);
}

TEST(DspThread, GoesFromStartedToJoinedAndStartsAgain) {
  const testing::LogCapture log;
  int runs = 0;
  DspThread thread([](void* counter) { ++*static_cast<int*>(counter); }, &runs, "worker");
  EXPECT_EQ(thread.start(), 0u);
  // A thread counts as started until it is joined, even if its body has already returned, so this
  // result doesn't depend on timing.
  EXPECT_EQ(thread.start(), 2u);
  EXPECT_EQ(thread.join(), 0u);
  EXPECT_EQ(thread.join(), 5u);
  EXPECT_EQ(thread.start(), 0u);
  EXPECT_EQ(thread.join(), 0u);
  // The third start fails before any body runs, which is why runs stays at 2.
  const sim::FailingFunction failing("tuvro_thread_create");
  EXPECT_EQ(thread.start(), 1u);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(log.text(),
            "[1]  <E> exits with 2, thread already started\n[1]  <E> exits with 5, thread no longer exists\n"
            "[1]  <E> exits with 1, fail to create thread\n");
}

// The operating system keeps 15 characters of a thread's name.
TEST(DspThread, GivesTheSystemTheFirstFifteenCharactersOfItsName) {
  for (const auto& [name, seen] : {std::pair<std::string, std::string>{"twenty_characters_xy", "twenty_characte"},
                                   {"exactly_fifteen", "exactly_fifteen"},
                                   {"short", "short"}}) {
    // Zeroed and larger than the 16 bytes that a name with its terminator takes, so the system's
    // cut shows and not the buffer's.
    char given[32] = {};
    DspThread thread([&] { pthread_getname_np(pthread_self(), given, sizeof given); }, name);
    ASSERT_EQ(thread.start(), 0u);
    ASSERT_EQ(thread.join(), 0u);
    EXPECT_EQ(std::string(given), seen) << name;
  }
}

TEST(DspThread, LogsUnderTheSettingsOfItsConstructionAndSurvivesItsBody) {
  const std::pair<void (*)(), const char*> cases[] = {
      {[] { API_WARNING("seen\n"); }, "[2]  <W> seen\n"},
      {[] { throw std::runtime_error("boom"); }, "[1]  <E> exception in thread \"t\": boom\n"},
      {[] { throw 1; }, "[1]  <E> unknown exception in thread \"t\"\n"},
      {[] { dspThreadExit(); }, ""},
  };
  for (const auto& [body, text] : cases) {
    const testing::LogCapture log;
    DspThread thread(body, "t");
    // Swaps the log between construction and start. The expected lines still reach the capture
    // above, because the thread logs with what was current when it was constructed.
    installLog(std::make_shared<ApiLog>());
    ASSERT_EQ(thread.start(), 0u);
    // Join gives 0 for every case: an exception ends in a log line and dspThreadExit in none, and
    // neither shows in the result.
    EXPECT_EQ(thread.join(), 0u);
    EXPECT_EQ(log.text(), text);
  }
}

TEST(DspThread, KeepsAPriorityForEachThread) {
  const int before = getCurrentThreadPriority();
  DspThread thread(
      [] {
        // A priority with a bit set above the low half is accepted, and 0x10040 reads back as
        // 0x40.
        EXPECT_EQ(setCurrentThreadPriority(0x10040), 0u);
        EXPECT_EQ(getCurrentThreadPriority(), 0x40);
      },
      "");
  thread.start();
  thread.join();
  EXPECT_EQ(getCurrentThreadPriority(), before);

  const testing::LogCapture log;
  const sim::FailingFunction failing("tuvro_thread_set_priority");
  EXPECT_EQ(setCurrentThreadPriority(9), 6u);
  EXPECT_TRUE(log.contains("Unable to set priority 9"));
}

// What the tests' waits wait for.
constexpr kivra::lock_order::Entry kWork{kivra::LockRank::kLeaf, 0, &kWork, "the test's worker"};

TEST(DspSync, HandsWorkBetweenThreads) {
  DspMutex mutex;
  DspCondVar changed;
  DspSignal go;
  bool done = false;
  DspThread worker(
      [&] {
        // The main thread locks the mutex before it starts the worker and gives it up only inside
        // changed.wait, after go has been set, so this attempt must find it taken.
        EXPECT_EQ(mutex.tryLock(), 1u);
        go.set();
        const std::lock_guard lock(mutex);
        done = true;
        changed.broadcast();
      },
      "worker");

  std::unique_lock lock(mutex);
  worker.start();
  EXPECT_EQ(go.take(kWork), 0);
  // Waiting releases the mutex, which lets the worker in. The predicate covers a broadcast that
  // comes before the wait as well as a wakeup without one.
  EXPECT_EQ(changed.wait(mutex, kWork, [&] { return done; }), 0u);
  lock.unlock();
  worker.join();

  // The first take had the event, so this one lasts until its timeout.
  const uint64_t start = getTimeUs();
  // A timeout also returns 0, so only the elapsed time tells it from a take that found the event.
  EXPECT_EQ(go.takeWithin(kWork, 2000), 0);
  EXPECT_GE(elapsedTimeUs(getTimeUs(), start), 2000u);
}

TEST(DspSync, RefusesOnceTheSystemObjectIsGone) {
  const testing::LogCapture log;
  DspMutex mutex;
  DspCondVar condition;
  DspSignal signal;
  mutex.destroy();
  condition.releaseOsStorage();
  signal.destroy();

  // The predicate never holds, so the wait has to refuse before it sleeps, or the test would hang.
  for (const uint32_t result : {mutex.lock(), mutex.tryLock(), mutex.unlock(), condition.init(), condition.signal(),
                                condition.wait(mutex, kWork, [] { return false; })}) {
    EXPECT_EQ(result, 0x7FFFFFFFu);
  }
  for (const int result : {signal.init(), signal.set(), signal.take(kWork), signal.takeWithin(kWork, 1)})
    EXPECT_EQ(result, -1);
  EXPECT_TRUE(log.contains(" <E> exits with 2147483647, undefined m_mutex handle object\n"));
  EXPECT_TRUE(log.contains(" <E> exits with 2147483647, undefined condition variable object\n"));
  // The signal's -1 appears in the log as an unsigned number, 4294967295.
  EXPECT_TRUE(log.contains(" <E> exits with 4294967295, undefined signal handle object\n"));
}

}  // namespace
}  // namespace vrek
