#include "platform/lock_order.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kivra {

const char* rank_name(LockRank rank) {
  static constexpr std::array kNames = {
      "a backend object",  "an environment's hold",   "a program's hold",          "a graph's hold",
      "a program's turn",  "a graph's turn",          "a VTCM reservation's turn", "the VTCM",
      "the matrix unit",   "the op package registry", "the program registry",      "the graph registry",
      "the environments",  "the VTCM waiters",        "a VTCM yield request",      "a graph's published options",
      "a graph's records", "a lock of its own",
  };
  static_assert(kNames.size() == static_cast<size_t>(LockRank::kLeaf) + 1);
  return kNames[static_cast<size_t>(rank)];
}

namespace lock_order {
namespace {

// What one thread holds, in the order it took it, and what it waits for. Only the thread itself changes it; with the
// checks built in, the watchdog reads it too, under `mutex`.
struct ThreadRecord {
  std::mutex mutex;
  std::vector<Entry> held;
  std::optional<Entry> waiting;
  const Snapshot* working_for = nullptr;
  std::thread::id id = std::this_thread::get_id();
};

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

ThreadRecord& here() {
  static thread_local Registered registered;
  return registered.record;
}

// Guards a record where somebody else may read it.
std::unique_lock<std::mutex> guard(ThreadRecord& record) {
  if constexpr (kChecked) return std::unique_lock(record.mutex);
  return {};
}

// Each entry that this thread holds, its own first, then those of the execution that it works for.
template <typename Visit>
const Entry* find_held(const ThreadRecord& record, Visit matches) {
  for (const Entry& entry : record.held) {
    if (matches(entry)) return &entry;
  }
  if (record.working_for != nullptr) {
    for (const Entry& entry : record.working_for->entries()) {
      if (matches(entry)) return &entry;
    }
  }
  return nullptr;
}

bool in_the_way(const Entry& held, LockRank rank, uint64_t key, const void* object) {
  if (held.object == object) return true;
  if (held.rank != rank) return held.rank > rank;
  return held.key >= key;
}

std::string describe(const Entry& entry) {
  return entry.key != 0 ? fmt::format("{} {}", entry.name, entry.key) : std::string(entry.name);
}

[[noreturn]] void fail_order(const Entry& wanted, const Entry& held) {
  const std::string message =
      held.object == wanted.object
          ? fmt::format("lock order: a thread waits for {}, which it holds already\n", describe(wanted))
          : fmt::format("lock order: a thread waits for {} ({}) while it holds {} ({}), which ranks no lower\n",
                        describe(wanted), rank_name(wanted.rank), describe(held), rank_name(held.rank));
  std::fputs(message.c_str(), stderr);
  std::fputs(describe_threads().c_str(), stderr);
  std::abort();
}

}  // namespace

bool may_wait(LockRank rank, uint64_t key, const void* object) { return blocker(rank, key, object) == nullptr; }

const char* blocker(LockRank rank, uint64_t key, const void* object) {
  const Entry* const found = find_held(here(), [&](const Entry& held) { return in_the_way(held, rank, key, object); });
  return found != nullptr ? found->name : nullptr;
}

bool held_here(const void* object) {
  return find_held(here(), [&](const Entry& held) { return held.object == object; }) != nullptr;
}

uint32_t count_here(const void* object) {
  const std::vector<Entry>& held = here().held;
  return static_cast<uint32_t>(std::ranges::count(held, object, &Entry::object));
}

bool holds_at_or_above(LockRank rank) {
  return find_held(here(), [&](const Entry& held) { return held.rank >= rank; }) != nullptr;
}

void acquired(const Entry& entry) {
  ThreadRecord& record = here();
  const auto lock = guard(record);
  record.held.push_back(entry);
}

void released(const void* object) {
  ThreadRecord& record = here();
  const auto lock = guard(record);
  const auto found = std::ranges::find(record.held.rbegin(), record.held.rend(), object, &Entry::object);
  if (found != record.held.rend()) record.held.erase(std::next(found).base());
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
      for (const Entry& entry : record->held) text += " [" + describe(entry) + "]";
    }
    if (record->working_for != nullptr) text += " in a job of an execution";
    text += "\n";
  }
  return text;
}

void Snapshot::take() {
  const ThreadRecord& record = here();
  entries_.assign(record.held.begin(), record.held.end());
  if (record.working_for != nullptr) {
    entries_.insert(entries_.end(), record.working_for->entries().begin(), record.working_for->entries().end());
  }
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

void Turn::lock() {
  const lock_order::Entry held = entry();
  lock_order::before_wait(held);
  mutex_.lock();
  lock_order::after_wait();
  lock_order::acquired(held);
}

bool Turn::try_lock() {
  if (!mutex_.try_lock()) return false;
  lock_order::acquired(entry());
  return true;
}

void Turn::unlock() {
  lock_order::released(this);
  mutex_.unlock();
}

Turn::Taking Turn::take() {
  if (held_here()) return Taking::kHeldHere;
  if (may_wait()) {
    lock();
    return Taking::kTaken;
  }
  return try_lock() ? Taking::kTaken : Taking::kBusy;
}

}  // namespace kivra
