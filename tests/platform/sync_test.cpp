#include "platform/sync.h"

#include <gmock/gmock.h>

#include <mutex>
#include <numeric>
#include <thread>

#include "platform/pipe.h"
#include "platform/random48.h"
#include "platform/thread.h"
#include "sim/optional.h"
#include "testing/log_capture.h"
#include "tests/platform/eventually.h"

namespace {

template <typename Body>
void run_on_threads(int count, Body body) {
  std::vector<std::jthread> threads;
  for (int index = 0; index < count; ++index) threads.emplace_back(body, index);
}

TEST(Mutex, MarksASleeperAndWakesIt) {
  nn_mutex mutex;
  EXPECT_EQ(nn_mutex_trylock_fastpath(&mutex), 0);
  EXPECT_EQ(nn_mutex_trylock_fastpath(&mutex), 1);
  std::thread second([&] { const std::lock_guard lock(mutex); });
  EXPECT_TRUE(eventually([&] { return mutex.word == 2; }));
  mutex.unlock();
  second.join();
  EXPECT_EQ(mutex.word, 0u);
}

TEST(Mutex, Excludes) {
  nn_mutex mutex;
  int count = 0;
  run_on_threads(4, [&](int) {
    for (int i = 0; i < 20'000; ++i) {
      const std::lock_guard lock(mutex);
      ++count;
    }
  });
  EXPECT_EQ(count, 80'000);
}

TEST(Semaphore, TakesWhatThereIsAndSleepsForTheRest) {
  nn_sem sem{3};
  std::thread taker([&] { nn_sem_sub_fastpath(&sem, 5); });
  EXPECT_TRUE(eventually([&] { return sem.word == 0x10000; }));
  EXPECT_EQ(nn_sem_add_fastpath_withret(&sem, 6, 42), 42u);
  taker.join();
  EXPECT_EQ(sem.word, 4u);
}

TEST(Barrier, KeepsItsParticipantsInStep) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 100;
  for (const bool spin : {false, true}) {
    nn_barrier common(kThreads, spin);
    int rounds_done[kThreads] = {};
    run_on_threads(kThreads, [&](int self) {
      nn_barrier own;
      own.shared = &common;
      for (int round = 1; round <= kRounds; ++round) {
        rounds_done[self] = round;
        nn_barrier_wait(&own);
        EXPECT_THAT(rounds_done, testing::Each(round));
        nn_barrier_wait(&own);
      }
    });
    EXPECT_EQ(common.state, 2u * kRounds << 16 | kThreads);
  }
  EXPECT_EQ(nn_barrier_wait(nullptr), 1);
}

TEST(Pipe, KeepsTheOrderOfASendLargerThanItself) {
  nn_pipe pipe(4);
  nn_pipe_item items[10];
  for (uintptr_t i = 0; i < 10; ++i) items[i] = {i, 0, 0, ~i};
  const std::jthread sender([&] { nn_pipe_send_multi_fastpath(&pipe, items, 10); });
  EXPECT_TRUE(eventually([&] { return pipe.items.word == 4 && pipe.free_slots.word == nn_sem::kOneWaiter; }));
  for (const nn_pipe_item& expected : items) {
    nn_pipe_item item;
    nn_pipe_recv_fastpath(&pipe, &item);
    EXPECT_THAT(item.words, testing::ElementsAreArray(expected.words));
  }
}

TEST(Pipe, LosesAndDuplicatesNothingAmongSeveralSendersAndReceivers) {
  constexpr int kEachSide = 4;
  constexpr uintptr_t kEachThread = 900;
  nn_pipe pipe(4);
  std::vector<int> arrivals(kEachSide * kEachThread);
  run_on_threads(2 * kEachSide, [&](int self) {
    if (self < kEachSide) {
      const auto send = self % 2 == 0 ? nn_pipe_send_multi_fastpath : nn_pipe_send_multi_slowpath;
      for (uintptr_t next = self * kEachThread; next < (self + 1) * kEachThread; next += 3) {
        const nn_pipe_item batch[] = {{next}, {next + 1}, {next + 2}};
        send(&pipe, batch, 3);
      }
      return;
    }
    const auto receive = self % 2 == 0 ? nn_pipe_recv_fastpath : nn_pipe_recv_slowpath;
    for (uintptr_t i = 0; i < kEachThread; ++i) {
      nn_pipe_item item;
      receive(&pipe, &item);
      ++arrivals[item.words[0]];
    }
  });
  EXPECT_THAT(arrivals, testing::Each(1));
}

TEST(Thread, RunsWithItsNameAndPriority) {
  kivra::Pipe<uint32_t> priorities(1);
  kivra::Thread thread;
  const auto report_priorities = [&] {
    for (const uint32_t next : {0x10007u, 0u}) {
      uint32_t priority = 0;
      nn_os_get_current_thread_priority(&priority);
      priorities.send(priority);
      nn_os_set_current_thread_priority(next);
    }
  };
  ASSERT_EQ(thread.start("a_name_of_twenty_chs", {.priority = 100}, report_priorities), 0);
  EXPECT_EQ(priorities.receive(), 100u);
  EXPECT_EQ(priorities.receive(), 7u);
  EXPECT_EQ(sim::count_threads("a_name_of_twent"), 1);
  EXPECT_EQ(sim::count_threads("a_name_of_twenty"), 0);
  EXPECT_EQ(thread.join(), 0);
  EXPECT_EQ(sim::count_threads("a_name"), 0);
}

TEST(Thread, ReportsWhyItDidNotStart) {
  const vrek::testing::LogCapture log;
  kivra::Thread thread;
  EXPECT_EQ(thread.start("", {}, [] { FAIL(); }), 1);
  const sim::FailingFunction failing("tuvro_thread_create");
  EXPECT_EQ(thread.start("worker", {}, [] { FAIL(); }), -1);
  EXPECT_FALSE(thread.started());
  EXPECT_EQ(log.text(), "nn_os:1066::ERROR:Can't create tuvro thread ret=ffffffff\n");
}

TEST(Random48, FollowsTheCLibrary) {
  std::array<uint16_t, 3> ours{0x330E, 0xABCD, 0x1234};
  std::array<uint16_t, 3> theirs = ours;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(kivra::nrand48(ours), ::nrand48(theirs.data()));
  EXPECT_EQ(ours, theirs);
}

}  // namespace
