// The one order in which a thread takes the library's locks, turns, holds and lent resources.
//
// Each of them has a rank, and the ranks are the order: a thread waits only for what ranks above everything it holds,
// and for two of one rank (two graphs' turns) in the order of their keys, a graph's id say. A thread that holds
// something and needs what ranks below it, such as an op that wants another graph's turn while its execution holds the
// VTCM, does not wait: it tries, and its call answers an error when it cannot have it at once. As no thread ever waits
// for something ranked at or below what it holds, no two can wait for each other, and none for itself.
//
// A worker thread that runs a job of an execution counts as holding what that execution holds, for the execution waits
// for the job before it gives anything back.
//
// Builds with VREK_CHECK_LOCK_ORDER record every lock too, and end the process with a message that names both the
// moment a thread waits out of order, whether or not another thread is there to close the cycle; they also tell a
// watchdog what every thread holds and waits for. Other builds record only the turns, holds and resources, which the
// calls need to decide whether they may wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/hand_over.h"

namespace kivra {

// Lowest first.
enum class LockRank : uint8_t {
  // The Vrek API's own objects, held across the calls that it makes of the graph runtime.
  kBackendObject,
  // An open environment, held by every call that uses it; its close waits for them.
  kEnvironmentHold,
  // A program of several graphs, and a graph, held by every call that uses it; a delete waits for them.
  kProgramHold,
  kGraphHold,
  // One call at a time: of a program, of a graph (keyed by id), of a VTCM reservation that graphs share.
  kProgramTurn,
  kGraphTurn,
  kVtcmRequestTurn,
  // What the platform lends to one client at a time.
  kVtcm,
  kMatrixUnit,
  // One of a core's vector units, which a worker takes for the length of a job, after what its execution holds.
  kVectorUnit,
  // Locks held for a moment, over a table or a queue. Whoever holds one waits for nothing but a lock ranked above it.
  kOpPackages,
  kPrograms,
  kGraphRegistry,
  kEnvironments,
  kVtcmGroups,
  kVtcmWaiters,
  kVtcmYield,
  kRecompilePass,
  kGraphOptions,
  kGraphRecords,
  // The matrix unit's power votes, which are cast under their own lock before the voter's.
  kPowerVotes,
  kLeaf,
};

const char* rank_name(LockRank rank);

namespace lock_order {

struct Entry {
  LockRank rank;
  uint64_t key;        // orders two of one rank
  const void* object;  // what is held
  const char* name;
};

// Makes this thread's record now, rather than at its first lock (platform/thread_state.h says how long it lasts).
void prepare_thread();

// Whether this thread may wait for `object`, of `rank` and `key`: neither it nor the execution that it works for holds
// the object, nor anything ranked at or above it, but for what `beside` names: the lock that the wait gives up while it
// lasts, say.
bool may_wait(LockRank rank, uint64_t key, const void* object, std::initializer_list<const void*> beside = {});
// Whether this thread, or the execution that it works for, holds the object.
bool held_here(LockRank rank, const void* object);
// How often this thread, and the execution that it works for, hold it.
uint32_t count_here(LockRank rank, const void* object);
// Whether this thread, or the execution that it works for, holds anything of `rank` or above.
bool holds_at_or_above(LockRank rank);
// Whether this thread, or the execution that it works for, holds something of `rank` by the name `name`: a kind of
// lock rather than one object.
bool holds_named(LockRank rank, std::string_view name);
// What stands in the way of a wait, for a log line: the rank of what this thread holds, or nothing.
std::optional<LockRank> blocker(LockRank rank, uint64_t key, const void* object,
                                std::initializer_list<const void*> beside = {});

// Records that this thread holds `entry` from now on, until `released` of the same rank and object. The rank tells
// apart an object and a lock that is its first member.
void acquired(const Entry& entry);
void released(LockRank rank, const void* object);

// Around a blocking wait. With the checks built in, `before_wait` ends the process if the wait is out of order, and the
// wait is shown to the watchdog while it lasts. A wait that `may_wait` allowed always passes.
void before_wait(const Entry& entry);
void after_wait();

// The key of a wait that comes after every object of its rank, such as one for a count of uses or calls that other
// objects of that rank are taken around: only what ranks above it stands in its way.
constexpr uint64_t kAfterEveryKey = UINT64_MAX;

// Every blocking wait of the library that is not for a lock or a turn lasts as long as one of these: a wait for a count
// of uses or calls, for an execution's end, for a thread to join, at a barrier, on a condition, or a poll. `entry`
// names what it waits for, by the order's rank and key, and `beside` what the wait gives up while it lasts, such as a
// condition variable's lock. With the checks built in, it ends the process if the wait is out of order, whether or not
// the wait blocks, and shows the wait to the watchdog while it lasts, or the one that it lies inside. A call that may
// not wait asks `may_wait` with the same entry first, and only tries.
class Waiting {
 public:
  explicit Waiting(const Entry& entry, std::initializer_list<const void*> beside = {});
  Waiting(const Waiting&) = delete;
  ~Waiting();

 private:
  std::optional<Entry> outer_;  // the wait that this one lies inside, as a poll's wait for a lock does
};

// Whether user code has to wait on this thread: while it holds one of the short locks (those of a RankedMutex), is in
// a wait that gives one up for its length, or serves a call of the platform (a `Deferring` lasts). A call that such
// code made of the library could need the same lock, or the platform's, and would wait for itself. What waits for it is
// kept by the log's delivery (platform/log_delivery.h).
bool must_defer();

// A line for each thread that holds or waits for something, with what; with the checks built in only.
std::string describe_threads();
constexpr bool kChecked =
#ifdef VREK_CHECK_LOCK_ORDER
    true;
#else
    false;
#endif

// What an execution holds, as the worker threads that run its jobs see it: taken by the thread that runs the execution
// each time before it starts them, and read by them until it has stopped them again.
class Snapshot {
 public:
  Snapshot();
  void take();
  // Only what the thread holds for the length of its call: its holds, turns and lent resources, and none of the short
  // locks, which a thread that it starts and joins neither needs nor waits behind.
  void take_lasting();
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Makes a worker thread count as holding what the snapshot holds, for as long as it runs the job.
class WorkingFor {
 public:
  explicit WorkingFor(const Snapshot* snapshot);
  WorkingFor(const WorkingFor&) = delete;
  ~WorkingFor();

 private:
  const Snapshot* outer_;
};

}  // namespace lock_order

// Records, for as long as it lives, that this thread holds what it names.
class Holding {
 public:
  Holding(LockRank rank, uint64_t key, const void* object, const char* name) : rank_(rank), object_(object) {
    lock_order::acquired({rank, key, object, name});
  }
  Holding(const Holding&) = delete;
  ~Holding() { lock_order::released(rank_, object_); }

 private:
  LockRank rank_;
  const void* object_;
};

namespace lock_order {
// How many short locks, waits and calls of the platform this thread is in, and what it has left to run once it is in
// none.
struct ShortLocks {
  uint32_t depth = 0;
  bool deferred = false;
};
inline thread_local ShortLocks short_locks;
void run_deferred();

inline void enter_deferring() { ++short_locks.depth; }
inline void leave_deferring() {
  ShortLocks& held = short_locks;
  if (--held.depth == 0 && held.deferred) run_deferred();
}

// For as long as it lives, user code that has to wait for this thread (`must_defer`) waits, as it does under a short
// lock. It spans a callback that the platform makes, whose caller may hold the platform's own locks or be a call of
// this thread that waits; a wait that gives a short lock up inside a lock of its own, as a condition variable does; and
// a lock that is not a RankedMutex. What waited runs when the outermost ends; a callback makes its own first, so that
// it ends last.
class Deferring {
 public:
  Deferring() { enter_deferring(); }
  Deferring(const Deferring&) = delete;
  ~Deferring() { leave_deferring(); }
};
}  // namespace lock_order

namespace lock_order {
// How a lock, a turn or a lent resource passes from one thread to the next (sim/hand_over.h has the rule, which every
// hand-over follows). One that is given up and asked for again at once goes to whichever thread asks first, a running
// one before one that sleeps (it barges), so that the resource is not left idle while a sleeping waiter wakes. Whoever
// finds it taken spins for a moment before it sleeps, for the holder is usually about to give it back. The unfairness
// has a bound: once a waiter has waited `kLongestBarging`, the next release of the turn or resource goes to it
// directly, in the order in which the waiters came, and no other thread takes it before it.
inline constexpr auto kLongestBarging = sim::kLongestBarging;
inline constexpr auto kLongestSpin = sim::kLongestSpin;

// One turn of such a spin: the processor's pause.
void relax();

// Spins for up to kLongestSpin until `ready()` holds, and answers whether it does.
template <typename Ready>
bool spin_until(Ready ready) {
  if (ready()) return true;
  const auto until = std::chrono::steady_clock::now() + kLongestSpin;
  do {
    for (int i = 0; i < 64; ++i) {
      relax();
      if (ready()) return true;
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}
}  // namespace lock_order

// A short lock that knows its rank. It is checked and recorded in the builds that check the order, and costs hardly
// more than std::mutex elsewhere.
class RankedMutex {
 public:
  constexpr RankedMutex(LockRank rank, const char* name, uint64_t key = 0) : rank_(rank), key_(key), name_(name) {}

  void lock() {
    if constexpr (lock_order::kChecked) {
      const lock_order::Entry entry{rank_, key_, this, name_};
      lock_order::before_wait(entry);
      take();
      lock_order::after_wait();
      lock_order::acquired(entry);
    } else {
      take();
    }
    lock_order::enter_deferring();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    if constexpr (lock_order::kChecked) lock_order::acquired({rank_, key_, this, name_});
    lock_order::enter_deferring();
    return true;
  }
  void unlock() {
    if constexpr (lock_order::kChecked) lock_order::released(rank_, this);
    mutex_.unlock();
    lock_order::leave_deferring();
  }

  LockRank rank() const { return rank_; }
  uint64_t key() const { return key_; }
  const char* name() const { return name_; }

 private:
  // Held for a moment by whoever has it: a spin before the sleep usually finds it free.
  void take() {
    if (!lock_order::spin_until([this] { return mutex_.try_lock(); })) mutex_.lock();
  }

  std::mutex mutex_;
  LockRank rank_;
  uint64_t key_;
  const char* name_;
};

// A condition variable whose every wait is a ranked wait for what it names, from the moment that it has to wait: a
// count of holds that has reached its end already is not waited for, whatever the thread holds. The wait gives the lock
// up inside the condition variable's own lock, which a thread that it woke would take to tell it, so nothing that
// waited for the lock runs there. `beside`, where given, is what else the waiting thread holds that does not stand in
// the way: its own hold of the object whose other holds it waits for, say. The blocking itself lies in lock_order.cpp,
// whatever the lock, so that no other file's object refers to a wait of the standard library.
//
// A notification where nobody waits costs a load: a waiter counts itself under its lock before it looks at what it
// waits for, so whoever changes that under the same lock and then notifies sees the count, or the waiter sees the
// change. What a waiter waits for therefore changes under the lock that it waits with, as it must for any condition.
class RankedCondition {
 public:
  template <typename Lock, typename Done>
  void wait(std::unique_lock<Lock>& lock, const lock_order::Entry& awaited, Done done, const void* beside = nullptr) {
    if (done()) return;
    const Counted counted(waiting_);
    const lock_order::Waiting waiting(awaited, {lock.mutex(), beside});
    const lock_order::Deferring deferring;
    AnyLock any(lock);
    while (!done()) block(any);
  }
  // Whether it is done.
  template <typename Lock, typename Duration, typename Done>
  bool wait_for(std::unique_lock<Lock>& lock, const lock_order::Entry& awaited, Duration duration, Done done) {
    if (done()) return true;
    const Counted counted(waiting_);
    const lock_order::Waiting waiting(awaited, {lock.mutex()});
    const lock_order::Deferring deferring;
    AnyLock any(lock);
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!done()) {
      if (!block_until(any, end)) return done();
    }
    return true;
  }
  void notify_one() {
    if (waiting_.load() != 0) changed_.notify_one();
  }
  void notify_all() {
    if (waiting_.load() != 0) changed_.notify_all();
  }

 private:
  // One waiter, from before its second look at what it waits for until it returns.
  class Counted {
   public:
    explicit Counted(std::atomic<uint32_t>& count) : count_(count) { ++count_; }
    Counted(const Counted&) = delete;
    ~Counted() { --count_; }

   private:
    std::atomic<uint32_t>& count_;
  };

  // The caller's lock, whatever its kind, as the condition variable takes and gives it up.
  using AnyLock = sim::AnyLock;
  // One wait, which may end for no reason; `block_until` answers false once `end` has passed.
  void block(AnyLock& lock);
  bool block_until(AnyLock& lock, std::chrono::steady_clock::time_point end);

  std::condition_variable_any changed_;
  std::atomic<uint32_t> waiting_ = 0;
};

// A turn: one holder at a time, recorded in every build, so that a call can tell whether it may wait for it.
class Turn {
 public:
  Turn(LockRank rank, const char* name, uint64_t key = 0) : rank_(rank), key_(key), name_(name) {}

  // Waits; only where `may_wait` allows it.
  void lock();
  bool try_lock();
  void unlock();
  // Waits out of the order of keys, which only an execution does, for a subgraph that it has queued: unless the wait
  // would close a cycle of threads that each wait for a turn that the next one holds, and answers false then. It
  // waits in the same queue as `lock`, and within the same bound.
  bool lock_unless_cycle();

  // Waits where that keeps the order, and otherwise only tries.
  enum class Taking { kTaken, kHeldHere, kBusy };
  Taking take();

  bool may_wait() const { return lock_order::may_wait(rank_, key_, this); }
  bool held_here() const { return lock_order::held_here(rank_, this); }
  const char* name() const { return name_; }
  LockRank rank() const { return rank_; }
  uint64_t key() const { return key_; }

 private:
  lock_order::Entry entry() const { return {rank_, key_, this, name_}; }

  // Held by the record of the thread that has it. It passes to a waiter under the lock of all turns, so that a look
  // for a cycle sees every turn's holder and every thread's wait as they are; a thread that waits for nothing takes it
  // free or gives it back to nobody without that lock.
  sim::HandOver hand_over_;
  LockRank rank_;
  uint64_t key_;
  const char* name_;
};

}  // namespace kivra
