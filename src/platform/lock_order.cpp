#include "platform/lock_order.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/thread_state.h"
#include "sim/clock.h"

namespace kivra {

const char* rank_name(LockRank rank) {
  static constexpr std::array kNames = {
      "a backend object",
      "an environment's hold",
      "a program's hold",
      "a graph's hold",
      "a program's turn",
      "a graph's turn",
      "a VTCM reservation's turn",
      "the VTCM",
      "the matrix unit",
      "a vector unit",
      "the op package registry",
      "the program registry",
      "the graph registry",
      "the environments",
      "an environment's VTCM groups",
      "the VTCM waiters",
      "a VTCM yield request",
      "a graph's deferred compiles",
      "a graph's published options",
      "a graph's records",
      "the power votes",
      "a lock of its own",
  };
  static_assert(kNames.size() == static_cast<size_t>(LockRank::kLeaf) + 1);
  return kNames[static_cast<size_t>(rank)];
}

namespace lock_order {
namespace {

// Enough for the deepest nesting of calls that the tests make.
constexpr size_t kUsualDepth = 32;

// What a thread holds, in the order it took it: the usual depth in place, so that neither a thread's first execution
// nor any other allocates to record it, and whatever lies deeper on the heap.
class HeldEntries {
 public:
  bool empty() const { return size_ == 0; }
  void push_back(const Entry& entry) {
    if (size_ < kUsualDepth) {
      in_place_[size_] = entry;
    } else {
      deeper_.push_back(entry);
    }
    ++size_;
  }
  // The last that holds the object.
  void remove(LockRank rank, const void* object) {
    for (size_t index = size_; index-- > 0;) {
      if (at(index).object != object || at(index).rank != rank) continue;
      for (size_t next = index + 1; next < size_; ++next) at(next - 1) = at(next);
      if (--size_ >= kUsualDepth) deeper_.pop_back();
      return;
    }
  }
  template <typename Visit>
  const Entry* find(Visit matches) const {
    for (size_t index = 0; index < size_; ++index) {
      if (matches(at(index))) return &at(index);
    }
    return nullptr;
  }
  template <typename Visit>
  void for_each(Visit visit) const {
    for (size_t index = 0; index < size_; ++index) visit(at(index));
  }

 private:
  Entry& at(size_t index) { return index < kUsualDepth ? in_place_[index] : deeper_[index - kUsualDepth]; }
  const Entry& at(size_t index) const { return index < kUsualDepth ? in_place_[index] : deeper_[index - kUsualDepth]; }

  std::array<Entry, kUsualDepth> in_place_;
  std::vector<Entry> deeper_;
  size_t size_ = 0;
};

// What one thread holds and what it waits for. Only the thread itself changes it; with the checks built in, the
// watchdog reads it too, under `mutex`.
struct ThreadRecord {
  std::mutex mutex;
  HeldEntries held;
  std::optional<Entry> waiting;
  const Snapshot* working_for = nullptr;
  std::thread::id id = std::this_thread::get_id();
  // The turn that the thread waits for, where it waits for one; changed and followed under `turn_waits`.
  const Turn* waiting_turn = nullptr;
};

// Every turn's holder and every thread's `waiting_turn`, under one lock, so that a look for a cycle sees the turns and
// the waits as they are. A wait that looks for a cycle is woken whenever a thread that holds a turn starts to wait, for
// that may close the cycle; a turn that changes hands closes none, for its new holder waits no longer.
struct TurnWaits {
  std::mutex mutex;
  std::vector<sim::HandOver::Waiter*> watching;

  void wake_watchers() {
    for (sim::HandOver::Waiter* waiter : watching) {
      sim::HandOver::Wakes wakes;
      sim::HandOver::rouse(*waiter, wakes);
      wakes.wake();
    }
  }
};

TurnWaits& turn_waits() {
  static TurnWaits& waits = *new TurnWaits;
  return waits;
}

// The longest waits for each kind of turn.
sim::HandOverRecord* turn_record(LockRank rank) {
  static sim::HandOverRecord& programs = *new sim::HandOverRecord("a program's turn");
  static sim::HandOverRecord& graphs = *new sim::HandOverRecord("a graph's turn");
  static sim::HandOverRecord& reservations = *new sim::HandOverRecord("a VTCM reservation's turn");
  switch (rank) {
    case LockRank::kProgramTurn:
      return &programs;
    case LockRank::kGraphTurn:
      return &graphs;
    case LockRank::kVtcmRequestTurn:
      return &reservations;
    default:
      return nullptr;
  }
}

uintptr_t token(const ThreadRecord& record) { return reinterpret_cast<uintptr_t>(&record); }

// Until the thread has the turn, or its hooks give up. A turn is held for the length of a call, so its waiters spin as
// briefly as for one.
bool wait_for(sim::HandOver& hand_over, std::unique_lock<std::mutex>& turns, const ThreadRecord& record,
              sim::HandOver::Hooks& hooks, LockRank rank) {
  const sim::AnyLock lock(turns);
  return velkor_hand_over_acquire(&hand_over, &lock, token(record), sim::kSpinForACall,
                                  sim::HandOver::Clock::time_point::max(), &hooks, turn_record(rank));
}

// Whether the thread's wait for `turn` would close a cycle: the turn's holder waits for a turn whose holder waits ...
// for one that this thread holds. Longer chains than any nesting of subgraphs makes are taken for one.
bool closes_cycle(const ThreadRecord& record, const Turn* turn, const void* (*holder_of)(const Turn*)) {
  constexpr int kLongestChain = 4096;
  for (int link = 0; turn != nullptr; ++link) {
    const auto* holder = static_cast<const ThreadRecord*>(holder_of(turn));
    if (holder == &record || link == kLongestChain) return true;
    turn = holder != nullptr ? holder->waiting_turn : nullptr;
  }
  return false;
}

// With the checks built in, the records of every live thread, for the watchdog.
struct AllThreads {
  std::mutex mutex;
  std::list<ThreadRecord*> records;
};

AllThreads& all_threads() {
  static AllThreads& threads = *new AllThreads;
  return threads;
}

class Registered {
 public:
  Registered() {
    if constexpr (kChecked) {
      const std::lock_guard lock(all_threads().mutex);
      all_threads().records.push_back(&record);
    }
  }
  ~Registered() {
    if constexpr (kChecked) {
      const std::lock_guard lock(all_threads().mutex);
      all_threads().records.remove(&record);
    }
  }
  ThreadRecord record;
};

// As long as the thread, whose end may still take and wait for locks in a client's thread-local destructors.
ThreadRecord& here() { return ThreadState<Registered>::here().record; }

// Guards a record where somebody else may read it.
std::unique_lock<std::mutex> guard(ThreadRecord& record) {
  if constexpr (kChecked) return std::unique_lock(record.mutex);
  return {};
}

// Each entry that this thread holds, its own first, then those of the execution that it works for.
template <typename Visit>
const Entry* find_held(const ThreadRecord& record, Visit matches) {
  if (const Entry* found = record.held.find(matches)) return found;
  if (record.working_for != nullptr) {
    for (const Entry& entry : record.working_for->entries()) {
      if (matches(entry)) return &entry;
    }
  }
  return nullptr;
}

bool holds_a_turn(const ThreadRecord& record) {
  return find_held(record, [](const Entry& held) {
           return held.rank >= LockRank::kProgramTurn && held.rank <= LockRank::kVtcmRequestTurn;
         }) != nullptr;
}

bool in_the_way(const Entry& held, LockRank rank, uint64_t key, const void* object) {
  if (held.object == object && held.rank == rank) return true;
  if (held.rank != rank) return held.rank > rank;
  return held.key >= key;
}

std::string describe(const Entry& entry) {
  return entry.key != 0 ? fmt::format("{} {}", entry.name, entry.key) : std::string(entry.name);
}

[[noreturn]] void fail_order(const Entry& wanted, const Entry& held) {
  const std::string message =
      held.object == wanted.object && held.rank == wanted.rank
          ? fmt::format("lock order: a thread waits for {}, which it holds already\n", describe(wanted))
          : fmt::format("lock order: a thread waits for {} ({}) while it holds {} ({}), which ranks no lower\n",
                        describe(wanted), rank_name(wanted.rank), describe(held), rank_name(held.rank));
  std::fputs(message.c_str(), stderr);
  std::fputs(describe_threads().c_str(), stderr);
  std::abort();
}

}  // namespace

void prepare_thread() { here(); }

bool may_wait(LockRank rank, uint64_t key, const void* object, std::initializer_list<const void*> beside) {
  return !blocker(rank, key, object, beside);
}

std::optional<LockRank> blocker(LockRank rank, uint64_t key, const void* object,
                                std::initializer_list<const void*> beside) {
  const Entry* const found = find_held(here(), [&](const Entry& held) {
    return std::ranges::find(beside, held.object) == beside.end() && in_the_way(held, rank, key, object);
  });
  return found != nullptr ? std::optional(found->rank) : std::nullopt;
}

bool held_here(LockRank rank, const void* object) {
  return find_held(here(), [&](const Entry& held) { return held.object == object && held.rank == rank; }) != nullptr;
}

uint32_t count_here(LockRank rank, const void* object) {
  const ThreadRecord& record = here();
  const auto same = [&](const Entry& held) { return held.object == object && held.rank == rank; };
  ptrdiff_t count = 0;
  record.held.for_each([&](const Entry& held) { count += same(held) ? 1 : 0; });
  if (record.working_for != nullptr) count += std::ranges::count_if(record.working_for->entries(), same);
  return static_cast<uint32_t>(count);
}

bool holds_at_or_above(LockRank rank) {
  return find_held(here(), [&](const Entry& held) { return held.rank >= rank; }) != nullptr;
}

bool holds_named(LockRank rank, std::string_view name) {
  return find_held(here(), [&](const Entry& held) {
           return held.rank == rank && held.name != nullptr && held.name == name;
         }) != nullptr;
}

void acquired(const Entry& entry) {
  ThreadRecord& record = here();
  const auto lock = guard(record);
  record.held.push_back(entry);
}

void released(LockRank rank, const void* object) {
  ThreadRecord& record = here();
  const auto lock = guard(record);
  record.held.remove(rank, object);
}

void before_wait(const Entry& entry) {
  if constexpr (kChecked) {
    ThreadRecord& record = here();
    const Entry* const held = find_held(
        record, [&](const Entry& candidate) { return in_the_way(candidate, entry.rank, entry.key, entry.object); });
    if (held != nullptr) fail_order(entry, *held);
    const auto lock = guard(record);
    record.waiting = entry;
  }
}

void after_wait() {
  if constexpr (kChecked) {
    ThreadRecord& record = here();
    const auto lock = guard(record);
    record.waiting.reset();
  }
}

Waiting::Waiting(const Entry& entry, std::initializer_list<const void*> beside) {
  if constexpr (kChecked) {
    ThreadRecord& record = here();
    const Entry* const held = find_held(record, [&](const Entry& candidate) {
      return std::ranges::find(beside, candidate.object) == beside.end() &&
             in_the_way(candidate, entry.rank, entry.key, entry.object);
    });
    if (held != nullptr) fail_order(entry, *held);
    // A wait inside another, such as a pipe's for the semaphore that it is made of, shows the outer one, which says
    // more of what the thread waits for.
    const auto lock = guard(record);
    outer_ = record.waiting;
    if (!record.waiting) record.waiting = entry;
  }
}

Waiting::~Waiting() {
  if constexpr (kChecked) {
    ThreadRecord& record = here();
    const auto lock = guard(record);
    record.waiting = outer_;
  }
}

void relax() { velkor_relax(); }

std::string describe_threads() {
  if constexpr (!kChecked) return {};
  std::string text;
  const std::lock_guard all(all_threads().mutex);
  for (ThreadRecord* record : all_threads().records) {
    const std::lock_guard lock(record->mutex);
    if (record->held.empty() && !record->waiting && record->working_for == nullptr) continue;
    text += fmt::format("  thread {:x}", std::hash<std::thread::id>()(record->id) & 0xFFFFFF);
    if (record->waiting) text += " waits for " + describe(*record->waiting);
    if (!record->held.empty()) {
      text += record->waiting ? " and holds" : " holds";
      record->held.for_each([&](const Entry& entry) { text += " [" + describe(entry) + "]"; });
    }
    if (record->working_for != nullptr) text += " in a job of an execution";
    text += "\n";
  }
  return text;
}

Snapshot::Snapshot() { entries_.reserve(kUsualDepth); }

void Snapshot::take() {
  const ThreadRecord& record = here();
  entries_.clear();
  record.held.for_each([&](const Entry& entry) { entries_.push_back(entry); });
  if (record.working_for != nullptr) {
    entries_.insert(entries_.end(), record.working_for->entries().begin(), record.working_for->entries().end());
  }
}

void Snapshot::take_lasting() {
  take();
  std::erase_if(entries_, [](const Entry& entry) { return entry.rank >= LockRank::kOpPackages; });
}

WorkingFor::WorkingFor(const Snapshot* snapshot) {
  ThreadRecord& record = here();
  const auto lock = guard(record);
  outer_ = std::exchange(record.working_for, snapshot);
}

WorkingFor::~WorkingFor() {
  ThreadRecord& record = here();
  const auto lock = guard(record);
  record.working_for = outer_;
}

}  // namespace lock_order

namespace {

using lock_order::token;

// A wait for a turn in the order: it shows itself to the waits that look for a cycle.
class InOrder final : public sim::HandOver::Hooks {
 public:
  explicit InOrder(const lock_order::ThreadRecord& record) : record_(record) {}
  void joined(sim::HandOver::Waiter&) override {
    if (lock_order::holds_a_turn(record_)) lock_order::turn_waits().wake_watchers();
  }

 private:
  const lock_order::ThreadRecord& record_;
};

// A wait out of the order, which gives up where it would close a cycle, and looks again whenever that may have changed.
class UnlessCycle final : public sim::HandOver::Hooks {
 public:
  UnlessCycle(const lock_order::ThreadRecord& record, const Turn* turn, const void* (*holder_of)(const Turn*))
      : record_(record), turn_(turn), holder_of_(holder_of) {}
  ~UnlessCycle() {
    if (waiter_ != nullptr) std::erase(lock_order::turn_waits().watching, waiter_);
  }
  void joined(sim::HandOver::Waiter& waiter) override {
    if (lock_order::holds_a_turn(record_)) lock_order::turn_waits().wake_watchers();
    waiter_ = &waiter;
    lock_order::turn_waits().watching.push_back(&waiter);
  }
  bool give_up() override { return lock_order::closes_cycle(record_, turn_, holder_of_); }

 private:
  const lock_order::ThreadRecord& record_;
  const Turn* turn_;
  const void* (*holder_of_)(const Turn*);
  sim::HandOver::Waiter* waiter_ = nullptr;
};

}  // namespace

// A turn that is free is taken, and one that nobody waits for is given back, without the lock over all turns: the
// change closes no cycle, for its holder waits for nothing then, and a wait that looks for one sees the holder's word
// as the take or the give-back left it.
void Turn::lock() {
  lock_order::ThreadRecord& record = lock_order::here();
  if (hand_over_.try_take(token(record))) return lock_order::acquired(entry());

  std::unique_lock turns(lock_order::turn_waits().mutex);
  lock_order::before_wait(entry());
  record.waiting_turn = this;
  InOrder hooks(record);
  lock_order::wait_for(hand_over_, turns, record, hooks, rank_);
  record.waiting_turn = nullptr;
  lock_order::after_wait();
  lock_order::acquired(entry());
}

bool Turn::try_lock() {
  if (!hand_over_.try_take(token(lock_order::here()))) return false;
  lock_order::acquired(entry());
  return true;
}

void Turn::unlock() {
  lock_order::released(rank_, this);
  if (hand_over_.try_give_back(token(lock_order::here()))) return;
  auto& waits = lock_order::turn_waits();
  sim::HandOver::Wakes wakes;
  {
    const std::lock_guard lock(waits.mutex);
    // A waiter that is handed the turn has it from here, and waits for it no longer as far as a look for a cycle is
    // concerned.
    if (const uintptr_t handed = hand_over_.release(wakes)) {
      reinterpret_cast<lock_order::ThreadRecord*>(handed)->waiting_turn = nullptr;
    }
  }
  wakes.wake();
}

bool Turn::lock_unless_cycle() {
  lock_order::ThreadRecord& record = lock_order::here();
  if (hand_over_.try_take(token(record))) {
    lock_order::acquired(entry());
    return true;
  }
  std::unique_lock turns(lock_order::turn_waits().mutex);
  const auto holder_of = [](const Turn* turn) { return reinterpret_cast<const void*>(turn->hand_over_.holder()); };
  record.waiting_turn = this;
  UnlessCycle hooks(record, this, holder_of);
  const bool has = lock_order::wait_for(hand_over_, turns, record, hooks, rank_);
  record.waiting_turn = nullptr;
  if (has) lock_order::acquired(entry());
  return has;
}

Turn::Taking Turn::take() {
  if (held_here()) return Taking::kHeldHere;
  if (may_wait()) {
    lock();
    return Taking::kTaken;
  }
  return try_lock() ? Taking::kTaken : Taking::kBusy;
}

void RankedCondition::block(AnyLock& lock) { changed_.wait(lock); }

bool RankedCondition::block_until(AnyLock& lock, std::chrono::steady_clock::time_point end) {
  return changed_.wait_until(lock, end) == std::cv_status::no_timeout;
}

}  // namespace kivra
