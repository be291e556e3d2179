// How a turn, the API layer's mutex and the platform's VTCM pass from one thread to the next: a running thread may take
// again what it has just given back, before a waiter that sleeps has woken, but a waiter that has waited
// kLongestBarging is served before anybody who asks after that.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/dsp_sync.h"
#include "platform/lock_order.h"
#include "platform/sanitizers.h"
#include "sim/compute_resource.h"
#include "testing/watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivra::lock_order::kLongestBarging;

// What one of two threads does to take the resource and give it back.
struct Side {
  std::function<void()> take, give;
};

struct Contended {
  const char* name;
  std::function<std::pair<Side, Side>(std::shared_ptr<void>&)> make;  // keeps what it makes in the pointer
};

const Contended kResources[] = {
    {"a turn",
     [](std::shared_ptr<void>& keep) {
       auto turn = std::make_shared<kivra::Turn>(kivra::LockRank::kGraphTurn, "barged turn");
       keep = turn;
       const Side side{[turn] { turn->lock(); }, [turn] { turn->unlock(); }};
       return std::pair(side, side);
     }},
    {"the API layer's mutex",
     [](std::shared_ptr<void>& keep) {
       auto mutex = std::make_shared<vrek::DspMutex>();
       keep = mutex;
       const Side side{[mutex] { mutex->lock(); }, [mutex] { mutex->unlock(); }};
       return std::pair(side, side);
     }},
    {"the VTCM",
     [](std::shared_ptr<void>& keep) {
       auto contenders = std::make_shared<std::pair<sim::VtcmContender, sim::VtcmContender>>();
       keep = contenders;
       return std::pair(Side{[contenders] { EXPECT_TRUE(contenders->first.acquire()); },
                             [contenders] { contenders->first.release(); }},
                        Side{[contenders] { EXPECT_TRUE(contenders->second.acquire()); },
                             [contenders] { contenders->second.release(); }});
     }},
};

// Holds for longer than a waiter spins, so that the waiter sleeps, and takes again at once what it gave back.
constexpr auto kHold = std::chrono::microseconds(300);
// How long the barger goes on if nothing stops it, far longer than the bound and its slack.
constexpr auto kLongestBarger = std::chrono::seconds(5);
// What a waiter that the bound has woken may take to run on a busy machine, with the sanitizers more.
constexpr auto kWakeSlack = std::chrono::milliseconds(
    VREK_ADDRESS_SANITIZER || VREK_THREAD_SANITIZER || kivra::lock_order::kChecked ? 1000 : 250);

void hold_for(std::chrono::microseconds length) {
  const Clock::time_point until = Clock::now() + length;
  while (Clock::now() < until) {
  }
}

TEST(Barging, AWaiterIsServedWithinTheBoundWhileAnotherThreadTakesAgainWhatItGaveBack) {
  for (const Contended& resource : kResources) {
    SCOPED_TRACE(resource.name);
    std::shared_ptr<void> kept;
    const auto [barger, waiter] = resource.make(kept);
    std::atomic<bool> holds = false, waiting = false, served = false;
    std::atomic<int> retakes = 0;
    std::jthread barging([&, barger = barger] {
      const Clock::time_point end = Clock::now() + kLongestBarger;
      while (!served && Clock::now() < end) {
        barger.take();
        holds = true;
        if (waiting && !served) ++retakes;
        hold_for(kHold);
        barger.give();
      }
    });
    while (!holds) std::this_thread::yield();

    waiting = true;
    const Clock::time_point start = Clock::now();
    vrek::testing::watched(resource.name, [&] {
      waiter.take();
      return 0;
    });
    const Clock::duration waited = Clock::now() - start;
    served = true;
    waiter.give();
    barging.join();

    EXPECT_LT(waited, kLongestBarging + kHold + kWakeSlack)
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms after " << retakes
        << " retakes";
  }
}

}  // namespace
