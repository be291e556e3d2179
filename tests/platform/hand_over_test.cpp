// Every kind of hand-over under threads that hold it briefly and ask again at once, on one, two and three cores: a
// waiter past the bound is passed at most once by a thread that asked after it, the rest of its wait goes to the holds
// of those that came before it, and a waiter that waits long sleeps rather than spins.
//
// What is checked is the order of the holds, how often each waiter slept and the CPU time that it spent awake, not how
// long anything takes, so that a busy machine slows the test without failing it. The CPU time that a sleep is charged
// with is left out: a virtual machine that stops a core to wake a thread charges the thread for that, and one sleep was
// seen charged with 0.8 ms where a sleep and wake costs 2 us on one core and 20 us across two. A sleep costs the waiter
// a few syscalls of its own, so what is held to the rule instead is how often it sleeps.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/dsp_sync.h"
#include "platform/lock_order.h"
#include "platform/sanitizers.h"
#include "sim/compute_resource.h"
#include "sim/hand_over.h"
#include "testing/watchdog.h"

namespace hand_over_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kivra::lock_order::kLongestBarging;

// Enough threads that every waiter goes past its bound, and few enough that barging threads beat a waiter that a
// release woke to the resource again and again before its bound.
constexpr int kManyThreads = 12;
constexpr int kFewThreads = 3;
// Longer than a spin, so that waiters sleep, and short enough that a waiter sees many holds within the bound.
constexpr auto kHold = std::chrono::microseconds(150);
constexpr auto kRun = std::chrono::milliseconds(300);
// The first waits of each thread take what the sanitizers set up for them the first time, so only those after it count.
constexpr auto kWarmUp = std::chrono::milliseconds(50);
// A waiter past the bound has spun, slept and been woken: to compete for the resource while it was free, as the next
// past the bound, and when it was handed the resource. Each of those costs it a spin or a few syscalls of CPU, which
// the sanitizers and the checks of the lock order make dearer; it spends less than the bound in all, where one that
// spins through its wait spends more than that wait on a core of its own.
constexpr bool kSanitized = VREK_ADDRESS_SANITIZER || VREK_THREAD_SANITIZER || kivra::lock_order::kChecked;
constexpr auto kMostCpuOfALongWait = std::chrono::microseconds(kLongestBarging) / (kSanitized ? 1 : 2);

// How one thread takes and gives back the resource, with whatever it needs of its own (a VTCM client, say).
struct Taker {
  std::function<void()> take, give;
};

struct Kind {
  const char* name;
  // Makes the resource, and each thread's way to it.
  std::function<std::vector<Taker>(int threads, std::shared_ptr<void>& keep)> make;
};

const Kind kKinds[] = {
    {"a turn",
     [](int threads, std::shared_ptr<void>& keep) {
       auto turn = std::make_shared<kivra::Turn>(kivra::LockRank::kGraphTurn, "contended turn", 1);
       keep = turn;
       return std::vector<Taker>(threads, {[turn] { turn->lock(); }, [turn] { turn->unlock(); }});
     }},
    {"a turn, half of whose waiters wait for it as for a queued subgraph",
     [](int threads, std::shared_ptr<void>& keep) {
       auto turn = std::make_shared<kivra::Turn>(kivra::LockRank::kGraphTurn, "contended turn", 1);
       keep = turn;
       std::vector<Taker> takers;
       for (int thread = 0; thread < threads; ++thread) {
         takers.push_back({thread % 2 == 0 ? std::function<void()>([turn] { turn->lock(); })
                                           : std::function<void()>([turn] { ASSERT_TRUE(turn->lock_unless_cycle()); }),
                           [turn] { turn->unlock(); }});
       }
       return takers;
     }},
    {"the API layer's mutex",
     [](int threads, std::shared_ptr<void>& keep) {
       auto mutex = std::make_shared<vrek::DspMutex>();
       keep = mutex;
       return std::vector<Taker>(threads, {[mutex] { mutex->lock(); }, [mutex] { mutex->unlock(); }});
     }},
    {"the VTCM",
     [](int threads, std::shared_ptr<void>& keep) {
       auto contenders = std::make_shared<std::vector<sim::VtcmContender>>(threads);
       keep = contenders;
       std::vector<Taker> takers;
       for (sim::VtcmContender& contender : *contenders) {
         takers.push_back({[&contender] { ASSERT_TRUE(contender.acquire()); }, [&contender] { contender.release(); }});
       }
       return takers;
     }},
};

std::chrono::nanoseconds cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Keeps the core busy for `length` of this thread's own time, however often it is preempted meanwhile.
void work_for(std::chrono::nanoseconds length) {
  const std::chrono::nanoseconds until = cpu_time() + length;
  while (cpu_time() < until) {
  }
}

// One hold, in the order of the holds.
struct Hold {
  int thread;
  Clock::time_point arrival;  // when the hand-over saw it ask
  Clock::time_point start;
  std::chrono::nanoseconds cpu;  // spent in the wait and awake
  int sleeps;
};

// The first `count` of the cores that the process may run on.
cpu_set_t first_cores(int count) {
  cpu_set_t allowed, chosen;
  CPU_ZERO(&chosen);
  sched_getaffinity(0, sizeof allowed, &allowed);
  for (int core = 0; core < CPU_SETSIZE && CPU_COUNT(&chosen) < count; ++core) {
    if (CPU_ISSET(core, &allowed)) CPU_SET(core, &chosen);
  }
  return chosen;
}

std::vector<Hold> contend(const Kind& kind, int cores, int threads_in_all) {
  std::shared_ptr<void> keep;
  const std::vector<Taker> takers = kind.make(threads_in_all, keep);
  const cpu_set_t chosen = first_cores(cores);
  std::vector<Hold> holds;
  holds.reserve(1 << 16);
  std::mutex holds_mutex;  // never contended: only the holder appends
  std::atomic<bool> stop = false;
  std::atomic<int> ready = 0;
  {
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < threads_in_all; ++thread) {
      threads.emplace_back([&, thread] {
        pthread_setaffinity_np(pthread_self(), sizeof chosen, &chosen);
        ++ready;
        while (ready < threads_in_all) std::this_thread::yield();
        while (!stop) {
          const Clock::time_point asked = Clock::now();
          std::chrono::nanoseconds spent{};
          vrek::testing::watched(kind.name, [&] {
            const std::chrono::nanoseconds before = cpu_time();
            takers[thread].take();
            spent = cpu_time() - before;
            return 0;
          });
          const Clock::time_point start = Clock::now();
          // A wait that began at the hand-over's slow road arrived as it joined the queue; a take that found the
          // resource free at the hand-over's first look waited for nothing there, and arrived as it had it. What came
          // before that look (the watchdog's bookkeeping, the caller's own lock, time spent preempted) is no wait of
          // the hand-over's. Counted from `asked`, a thread preempted on its way in just as the others stopped asking
          // found the resource free, and was taken for a waiter that every hold of its absence had passed.
          const sim::HandOver::LastWait& wait = sim::HandOver::last_wait();
          const bool slow = wait.arrival > asked;
          {
            const std::lock_guard lock(holds_mutex);
            holds.push_back({thread, slow ? wait.arrival : start, start, spent - (slow ? wait.asleep : 0ns),
                             slow ? wait.sleeps : 0});
          }
          work_for(kHold);
          takers[thread].give();
        }
      });
    }
    while (ready < threads_in_all) std::this_thread::yield();
    std::this_thread::sleep_for(kWarmUp + kRun);
    stop = true;
  }
  return holds;
}

// What went wrong with the waits of a run, or nothing.
std::vector<std::string> faults_of(const std::vector<Hold>& holds) {
  std::vector<std::string> faults;
  for (size_t index = 0; index < holds.size(); ++index) {
    const Hold& hold = holds[index];
    if (hold.arrival < holds.front().start + kWarmUp) continue;
    const auto waited = hold.start - hold.arrival;
    if (waited <= kLongestBarging) continue;
    // A release wakes one waiter at most, so a waiter sleeps once after its spin and then at most once for each
    // release while it waited: for the hold under way when it came and for each that began after. One that looped
    // through its sleeps would sleep far more often.
    const auto releases = 1 + std::count_if(holds.begin(), holds.begin() + static_cast<ptrdiff_t>(index),
                                            [&](const Hold& other) { return other.start > hold.arrival; });
    if (hold.cpu > kMostCpuOfALongWait || hold.sleeps > 1 + releases) {
      faults.push_back(
          fmt::format("hold {}: a wait of {} us through {} releases spent {} us of CPU awake and slept {} "
                      "times",
                      index, std::chrono::duration_cast<std::chrono::microseconds>(waited).count(), releases,
                      std::chrono::duration_cast<std::chrono::microseconds>(hold.cpu).count(), hold.sleeps));
    }
    // The holds that began while this waiter was past its bound: all but one go to those that came before it.
    const Clock::time_point bound = hold.arrival + kLongestBarging;
    int passed = 0;
    for (size_t before = index; before-- > 0 && holds[before].start > bound;) {
      if (holds[before].arrival > hold.arrival) ++passed;
    }
    if (passed > 1) {
      faults.push_back(
          fmt::format("hold {}: a waiter past its bound was passed {} times by those that came after it "
                      "(it waited {} us)",
                      index, passed, std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
    }
  }
  return faults;
}

TEST(HandOver, KeepsItsBoundAndSleepsUnderThreadsThatAskAgainAtOnce) {
  for (const Kind& kind : kKinds) {
    for (const auto& [cores, threads] : {std::pair(1, kManyThreads), std::pair(2, kManyThreads),
                                         std::pair(3, kManyThreads), std::pair(3, kFewThreads)}) {
      SCOPED_TRACE(fmt::format("{} on {} cores from {} threads", kind.name, cores, threads));
      const std::vector<Hold> holds = contend(kind, cores, threads);
      const auto long_waits =
          std::ranges::count_if(holds, [](const Hold& hold) { return hold.start - hold.arrival > kLongestBarging; });
      // Threads that ask again at once leave some waiter past the bound, or the checks below see nothing.
      EXPECT_GT(long_waits, 0) << holds.size() << " holds";
      const std::vector<std::string> faults = faults_of(holds);
      EXPECT_TRUE(faults.empty()) << faults.size() << " faults in " << holds.size() << " holds, " << long_waits
                                  << " waits past the bound; the first: " << faults.front();
    }
  }
}

}  // namespace
}  // namespace hand_over_test
