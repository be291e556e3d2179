#include "platform/log_callback.h"

#include <mutex>
#include <vector>

#include "platform/lock_order.h"

namespace kivra {

// Every slot's calls under way, under one lock, so that a setter that waits can leave out the calls of every thread
// that waits in a setter too, of whichever log.
struct CallsInProgress {
  struct Here {
    ReplaceableCallback* slot;
    uint64_t generation;
  };

  static CallsInProgress& instance() {
    static CallsInProgress& calls = *new CallsInProgress;
    return calls;
  }

  static void add(ReplaceableCallback& slot, uint64_t generation) { ++slot.running_[generation]; }
  static void remove(ReplaceableCallback& slot, uint64_t generation) {
    const auto found = slot.running_.find(generation);
    if (found != slot.running_.end() && --found->second == 0) slot.running_.erase(found);
  }
  // Whether a call of a setting before `generation` is under way on a thread that does not wait in a setter.
  static bool older_running(const ReplaceableCallback& slot, uint64_t generation) {
    return !slot.running_.empty() && slot.running_.begin()->first < generation;
  }

  std::mutex mutex;
  RankedCondition ended;
};

namespace {

// This thread's calls under way, innermost last.
thread_local std::vector<CallsInProgress::Here> calls_here;

// Whether a setter on this thread may wait for the calls of other threads.
bool setter_may_wait(const ReplaceableCallback& slot) {
  return lock_order::short_locks.depth == 0 && lock_order::may_wait(LockRank::kBackendObject, 0, &slot);
}

}  // namespace

ReplaceableCallback::Call::Call(ReplaceableCallback& slot) : slot_(slot) {
  if (slot.get() == nullptr) return;
  CallsInProgress& calls = CallsInProgress::instance();
  const std::lock_guard lock(calls.mutex);
  callback_ = slot.current_.load(std::memory_order_relaxed);
  if (callback_ == nullptr) return;
  generation_ = slot.generation_;
  CallsInProgress::add(slot, generation_);
  calls_here.push_back({&slot, generation_});
}

ReplaceableCallback::Call::~Call() {
  if (callback_ == nullptr) return;
  CallsInProgress& calls = CallsInProgress::instance();
  {
    const std::lock_guard lock(calls.mutex);
    CallsInProgress::remove(slot_, generation_);
    calls_here.pop_back();
  }
  calls.ended.notify_all();
}

void ReplaceableCallback::replace(Erased callback) {
  CallsInProgress& calls = CallsInProgress::instance();
  std::unique_lock lock(calls.mutex);
  if (current_.load(std::memory_order_relaxed) == callback) return;
  current_.store(callback, std::memory_order_release);
  const uint64_t replaced = ++generation_;
  if (!CallsInProgress::older_running(*this, replaced) || !setter_may_wait(*this)) return;

  // This thread's own calls are no one's to wait for while it waits here.
  for (const CallsInProgress::Here& call : calls_here) CallsInProgress::remove(*call.slot, call.generation);
  calls.ended.notify_all();
  const lock_order::Entry waiting{LockRank::kBackendObject, 0, this, "the calls of a replaced log callback"};
  calls.ended.wait(lock, waiting, [&] { return !CallsInProgress::older_running(*this, replaced); });
  for (const CallsInProgress::Here& call : calls_here) CallsInProgress::add(*call.slot, call.generation);
}

WaitingLine::WaitingLine(const char* format, va_list args) : text_(lock_order::format_now(format, args)) {
  newline_ = !text_.empty() && text_.back() == '\n';
  if (newline_) text_.pop_back();
}

}  // namespace kivra
