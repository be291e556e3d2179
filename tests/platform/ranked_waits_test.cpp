// The wait primitives rank their own waits: a thread that blocks in one is seen by the lock order for as long as it
// waits, under the name of what it waits for, and a thread that works for its starter's call holds what that held.

#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/dsp_sync.h"
#include "platform/dsp_thread.h"
#include "platform/lock_order.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "testing/watchdog.h"
#include "tests/platform/eventually.h"

namespace kivra {
namespace {

constexpr lock_order::Entry kFlag{LockRank::kLeaf, 0, &kFlag, "the test's flag"};

// A wait that blocks until `release` has run, and the name under which the waiting thread is shown.
struct BlockingCall {
  const char* what;
  std::function<void()> wait;
  std::function<void()> release;
  const char* shown;
};

// What every case waits on, fresh for each.
struct Primitives {
  std::atomic<bool> released = false;
  Thread thread;
  vrek::DspThread dsp_thread{[this] { eventually([this] { return released.load(); }); }, "daxel_test_thread"};
  Pipe<int> empty_pipe{2};
  Pipe<int> full_pipe{1};
  nn_sem semaphore;
  nn_barrier barrier{2};
  vrek::DspMutex mutex;
  vrek::DspCondVar condition;
  bool flag = false;
  vrek::DspSignal signal;

  void release_flag() {
    const std::lock_guard lock(mutex);
    flag = true;
    condition.broadcast();
  }
};

std::vector<BlockingCall> calls(Primitives& p) {
  const auto until_released = [&p] { eventually([&p] { return p.released.load(); }); };
  return {
      {"Thread::join",
       [&p, until_released] {
         p.thread.start("thr_test", {}, until_released);
         p.thread.join();
       },
       [&p] { p.released = true; }, "thr_test"},
      {"DspThread::join",
       [&p] {
         p.dsp_thread.start();
         p.dsp_thread.join();
       },
       [&p] { p.released = true; }, "daxel_test_thread"},
      {"Pipe::receive", [&p] { p.empty_pipe.receive(); }, [&p] { p.empty_pipe.send(1); }, "the other end of a pipe"},
      {"Pipe::send into a full pipe",
       [&p] {
         p.full_pipe.send(1);
         p.full_pipe.send(2);
       },
       [&p] { p.full_pipe.receive(); }, "the other end of a pipe"},
      {"nn_sem_sub_fastpath", [&p] { nn_sem_sub_fastpath(&p.semaphore, 1); },
       [&p] { nn_sem_add_fastpath(&p.semaphore, 1); }, "the units of a semaphore"},
      {"nn_barrier_wait", [&p] { nn_barrier_wait(&p.barrier); }, [&p] { nn_barrier_wait(&p.barrier); },
       "the others at a barrier"},
      {"DspCondVar::wait",
       [&p] {
         const std::lock_guard lock(p.mutex);
         p.condition.wait(p.mutex, kFlag, [&p] { return p.flag; });
       },
       [&p] { p.release_flag(); }, "the test's flag"},
      {"DspSignal::take", [&p] { p.signal.take(kFlag); }, [&p] { p.signal.set(); }, "the test's flag"},
      {"DspSignal::takeWithin", [&p] { p.signal.takeWithin(kFlag, 60'000'000); }, [&p] { p.signal.set(); },
       "the test's flag"},
      {"Polling",
       [&p] {
         const Polling polling(kFlag);
         while (!p.released) polling.pause();
       },
       [&p] { p.released = true; }, "the test's flag"},
  };
}

TEST(RankedWaits, ShowEveryBlockingCallOfThePrimitivesForAsLongAsItWaits) {
  if (!lock_order::kChecked) GTEST_SKIP() << "only the builds that check the lock order record the waits";
  Primitives first;
  const size_t count = calls(first).size();
  for (size_t i = 0; i < count; ++i) {
    Primitives primitives;
    const BlockingCall call = calls(primitives)[i];
    SCOPED_TRACE(call.what);
    const std::string shown = std::string("waits for ") + call.shown;
    std::atomic<bool> returned = false;
    std::thread waiter([&] {
      vrek::testing::watched(std::string(call.what) + ", until it is released", call.wait);
      returned = true;
    });
    EXPECT_TRUE(eventually([&] { return lock_order::describe_threads().find(shown) != std::string::npos; }))
        << lock_order::describe_threads();
    EXPECT_FALSE(returned);
    call.release();
    waiter.join();
    EXPECT_EQ(lock_order::describe_threads().find(shown), std::string::npos) << lock_order::describe_threads();
  }
}

// The turn that a thread held when it started another counts for that other thread too, if it works for the call, and
// only then; a short lock that it held for the moment does not.
TEST(RankedWaits, OfAThreadThatWorksForACallStopAtWhatTheCallHolds) {
  const int turn = 0;
  const Holding holding(LockRank::kGraphTurn, 7, &turn, "a graph's turn");
  RankedMutex registry(LockRank::kGraphRegistry, "a registry");
  for (const ThreadWork work : {ThreadWork::kForThisCall, ThreadWork::kOwn}) {
    const bool for_this_call = work == ThreadWork::kForThisCall;
    bool held = !for_this_call, may_wait_for_the_turn = for_this_call, may_wait_for_a_later_graph = false;
    bool short_lock_held = true;
    {
      Thread thread;
      const std::lock_guard lock(registry);
      ASSERT_EQ(thread.start(
                    "thr_test_work", {},
                    [&] {
                      held = lock_order::held_here(LockRank::kGraphTurn, &turn);
                      may_wait_for_the_turn = lock_order::may_wait(LockRank::kGraphTurn, 7, &turn);
                      may_wait_for_a_later_graph = lock_order::may_wait(LockRank::kGraphTurn, 8, &held);
                      short_lock_held = lock_order::holds_at_or_above(LockRank::kOpPackages);
                    },
                    work),
                0);
      vrek::testing::watched("Thread::join of a thread that returns at once", [&] { thread.join(); });
    }
    EXPECT_EQ(held, for_this_call);
    EXPECT_EQ(may_wait_for_the_turn, !for_this_call);
    EXPECT_TRUE(may_wait_for_a_later_graph);
    EXPECT_FALSE(short_lock_held);
  }
}

}  // namespace
}  // namespace kivra
