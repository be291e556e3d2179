// How a lock, a turn or a lent resource passes from one holder to the next: the one rule, for the platform's mutex, its
// VTCM and the library's turns alike.
//
// Whoever asks for it while it is free has it, a running thread before one that sleeps: it barges, so that the resource
// does not stand idle while a sleeping waiter wakes. Whoever finds it taken joins a queue in the order of arrival,
// spins for a moment, since the holder is usually about to give it back, and then sleeps. A release wakes a sleeper
// only when no waiter is awake to take what it gives up. The unfairness has a bound: once the oldest waiter has waited
// kLongestBarging, a release hands the resource to it directly, and nobody can take it before that waiter has had it.
// The waiter that is next past the bound is named and woken as soon as it is next, so that it is awake when its
// release comes; it spins once more, then sleeps until it has the resource. So a waiter waits at most the bound, then
// for those that passed it before it, and for the hold under way, and it spends little more than its spin on the CPU.
//
// The state changes under a lock of the caller's, which each call names; only a holder that gives back what nobody
// waits for, and a thread that takes what is free, need not take it. A waiter's spin reads the state without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "sim/blocking.h"

namespace sim {

inline constexpr auto kLongestBarging = std::chrono::milliseconds(1);
// How long a waiter usually spins before it sleeps.
inline constexpr auto kLongestSpin = std::chrono::microseconds(50);
// How long a waiter spins for what is held for the length of a call, an execution say: about a short hold. A thread
// that calls in a loop asks again a moment after it gave it up; its waiters have gone to sleep by then, so it takes it
// again while what the call uses is still in its core's cache, where a waiter that spun for longer would take it and
// fetch all of that from another core.
inline constexpr auto kSpinForACall = std::chrono::microseconds(2);

// A caller's lock, whatever its kind, as a wait gives it up and takes it again.
class AnyLock {
 public:
  template <typename Lock>
  explicit AnyLock(std::unique_lock<Lock>& lock)
      : lock_(&lock),
        take_([](void* held) { static_cast<std::unique_lock<Lock>*>(held)->lock(); }),
        give_([](void* held) { static_cast<std::unique_lock<Lock>*>(held)->unlock(); }) {}
  void lock() const { take_(lock_); }
  void unlock() const { give_(lock_); }

 private:
  void* lock_;
  void (*take_)(void*);
  void (*give_)(void*);
};

// The longest wait that the hand-overs of one kind have seen, for a report. Every record lives as long as the process
// and is listed from its construction on.
class HandOverRecord {
 public:
  explicit HandOverRecord(const char* name);
  HandOverRecord(const HandOverRecord&) = delete;

  const char* name() const { return name_; }
  std::chrono::nanoseconds longest() const { return std::chrono::nanoseconds(longest_.load()); }
  void reset() { longest_ = 0; }
  void add(std::chrono::nanoseconds waited);
  HandOverRecord* next() const { return next_; }

 private:
  const char* name_;
  std::atomic<int64_t> longest_ = 0;
  HandOverRecord* next_;
};

// The first of all records, each of which names the next.
HandOverRecord* hand_over_records();

class HandOver {
 public:
  using Clock = std::chrono::steady_clock;

  // One waiter, from its arrival until it has the resource or gives up. It lives on the waiter's stack.
  struct Waiter {
    uintptr_t who;
    Clock::time_point since;
    Waiter* previous = nullptr;
    Waiter* next = nullptr;
    std::atomic<uint32_t> signal = 0;  // changed by whoever wakes it, which it sleeps on
    bool queued = false;
    bool asleep = false;
    bool spun = false;   // it has spun all its first spin
    bool early = false;  // woken as the next past the bound, so that it spins once more
  };

  // What the thread's last wait that began did, for a check of the rule: when it arrived, how often it slept, and the
  // CPU time that its sleeps were charged with, which is the kernel's and the machine's and not the waiter's own.
  struct LastWait {
    Clock::time_point arrival;
    int sleeps = 0;
    std::chrono::nanoseconds asleep{};
  };

  // What the caller does at points of a wait, under its lock.
  class Hooks {
   public:
    // Once the waiter is in the queue, where `rouse` can reach it until the wait ends.
    virtual void joined(Waiter&) {}
    // Before and after each spin of the waiter's, where it ends without the resource.
    virtual void spinning() {}
    virtual void spun() {}
    // Before each sleep, whether the waiter should give up instead.
    virtual bool give_up() { return false; }
    virtual ~Hooks() = default;
  };

  // The waiters that a release or a departure wakes, once the caller has let go of its lock, so that they do not wake
  // to find it taken.
  class Wakes {
   public:
    void add(std::atomic<uint32_t>* signal);
    void wake() const;

   private:
    std::atomic<uint32_t>* signals_[2] = {};
  };

  // A holder is any nonzero even number that no other holder uses at the same time: a thread's record, say.
  uintptr_t holder() const { return word_.load(std::memory_order_acquire) & ~kQueued; }
  bool held() const { return holder() != 0; }
  // Under the caller's lock: how many waiters have spun all their spin without the resource, and so wait in earnest.
  int waiting() const { return spun_; }
  bool wanted() const { return spun_ != 0; }

  // Without the caller's lock, or under it: takes the resource if it is free.
  bool try_take(uintptr_t who);
  // Without the caller's lock, or under it: gives the resource back if nobody waits for it, and answers whether it did.
  bool try_give_back(uintptr_t who);

  // Under `lock`, which the caller holds and holds again when it returns: waits until `who` has the resource, in the
  // queue from now on, spinning for `spin` before it sleeps. It gives up at `deadline`, or when `hooks` says so,
  // and answers false then. The wait's length goes to `record`, where given.
  bool acquire(const AnyLock& lock, uintptr_t who, Clock::duration spin, Clock::time_point deadline, Hooks& hooks,
               HandOverRecord* record = nullptr);

  // Under the caller's lock, by the holder: hands the resource to the waiter named past the bound, or to the oldest if
  // the bound has passed for it, or `to_oldest`; otherwise leaves it free for whoever asks first. Answers whom it
  // handed the resource to, or 0.
  uintptr_t release(Wakes& wakes, bool to_oldest = false);

  // Under the caller's lock: wakes a waiter that sleeps, so that it looks at what its hooks wait for.
  static void rouse(Waiter& waiter, Wakes& wakes);

  static const LastWait& last_wait();

 private:
  static constexpr uintptr_t kQueued = 1;  // in the word beside the holder: the queue has waiters

  void enqueue(Waiter& waiter);
  void dequeue(Waiter& waiter);
  void wake_up(Waiter& waiter, Wakes& wakes);
  void name_next(Wakes& wakes);
  void leave(Waiter& waiter, Wakes& wakes);
  // Outside the lock, until `until`: whether the waiter has the resource, taken or handed.
  bool spin_for(const AnyLock& lock, Waiter& waiter, Clock::time_point until);

  std::atomic<uintptr_t> word_ = 0;
  Waiter* first_ = nullptr;  // the queue, oldest first
  Waiter* last_ = nullptr;
  Waiter* named_ = nullptr;  // the waiter past the bound that the next release goes to
  int awake_ = 0;            // waiters of the queue that do not sleep
  int spun_ = 0;             // waiters of the queue that have spun all their first spin
};

}  // namespace sim

extern "C" {
// HandOver::acquire, for a caller outside the platform: a turn of the library's.
VELKOR_BLOCKING bool velkor_hand_over_acquire(sim::HandOver* hand_over, const sim::AnyLock* lock, uintptr_t who,
                                              sim::HandOver::Clock::duration spin,
                                              sim::HandOver::Clock::time_point deadline, sim::HandOver::Hooks* hooks,
                                              sim::HandOverRecord* record);
}
