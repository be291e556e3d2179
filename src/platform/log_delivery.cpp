#include "platform/log_delivery.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/api_log.h"
#include "platform/thread_state.h"

namespace kivra {

// ---- Calls of the callbacks, and the setters that wait for them ----

// Every thread's calls under way and the setter that it waits in, under one lock, so that a setter sees whether the
// thread that it would wait for waits for it in turn, through any chain of setters and calls.
struct CallsInProgress {
  struct Here {
    const ReplaceableCallback* slot;
    uint64_t generation;
  };
  struct Thread {
    std::vector<Here> calls;  // innermost last
    const ReplaceableCallback* waiting_for = nullptr;
    uint64_t replaced = 0;  // the generation that the setter ended, whose calls it waits for
  };

  static CallsInProgress& instance() {
    static CallsInProgress& calls = *new CallsInProgress;
    return calls;
  }

  // Whether `thread` has a call of `slot` that began before `generation`.
  static bool calls_before(const Thread& thread, const ReplaceableCallback& slot, uint64_t generation) {
    return std::ranges::any_of(thread.calls,
                               [&](const Here& call) { return call.slot == &slot && call.generation < generation; });
  }

  // Whether `from` waits in a setter, directly or through the threads that it waits for, for a call of `target`.
  bool waits_for(const Thread* from, const Thread* target, std::vector<const Thread*>& seen) const {
    if (from->waiting_for == nullptr || std::ranges::find(seen, from) != seen.end()) return false;
    seen.push_back(from);
    return std::ranges::any_of(threads, [&](const Thread* next) {
      return next != from && calls_before(*next, *from->waiting_for, from->replaced) &&
             (next == target || waits_for(next, target, seen));
    });
  }

  // Whether the setter of `self` still has a call to wait for: one of the old callback on another thread that does not
  // wait for `self` in turn.
  bool must_wait(const Thread* self, const ReplaceableCallback& slot, uint64_t replaced) const {
    return std::ranges::any_of(threads, [&](const Thread* other) {
      std::vector<const Thread*> seen;
      return other != self && calls_before(*other, slot, replaced) && !waits_for(other, self, seen);
    });
  }

  std::mutex mutex;
  RankedCondition changed;
  std::vector<const Thread*> threads;
};

namespace {

// This thread's part of the calls in progress, known to them for the thread's whole life, which its end does not cut
// short: the destructor of a client's thread-local object may call a callback too (platform/thread_state.h).
struct ThreadCalls {
  ThreadCalls() {
    CallsInProgress& calls = CallsInProgress::instance();
    const std::lock_guard lock(calls.mutex);
    calls.threads.push_back(&record);
  }
  ~ThreadCalls() {
    CallsInProgress& calls = CallsInProgress::instance();
    const std::lock_guard lock(calls.mutex);
    std::erase(calls.threads, &record);
  }
  CallsInProgress::Thread record;
};

CallsInProgress::Thread* calls_here() { return &ThreadState<ThreadCalls>::here().record; }

// Whether a setter on this thread may wait for the calls of other threads.
bool setter_may_wait(const ReplaceableCallback& slot) {
  return lock_order::short_locks.depth == 0 && lock_order::may_wait(LockRank::kBackendObject, 0, &slot);
}

}  // namespace

ReplaceableCallback::Call::Call(ReplaceableCallback& slot) {
  if (slot.get() == nullptr) return;
  CallsInProgress::Thread* const here = calls_here();
  CallsInProgress& calls = CallsInProgress::instance();
  const std::lock_guard lock(calls.mutex);
  callback_ = slot.current_.load(std::memory_order_relaxed);
  recorded_ = callback_ != nullptr;
  if (recorded_) here->calls.push_back({&slot, slot.generation_});
}

ReplaceableCallback::Call::~Call() {
  if (!recorded_) return;
  CallsInProgress::Thread* const here = calls_here();
  CallsInProgress& calls = CallsInProgress::instance();
  {
    const std::lock_guard lock(calls.mutex);
    here->calls.pop_back();
  }
  calls.changed.notify_all();
}

void ReplaceableCallback::replace(Erased callback) {
  CallsInProgress::Thread* const here = calls_here();
  CallsInProgress& calls = CallsInProgress::instance();
  std::unique_lock lock(calls.mutex);
  if (current_.load(std::memory_order_relaxed) == callback) return;
  current_.store(callback, std::memory_order_release);
  const uint64_t replaced = ++generation_;
  if (!setter_may_wait(*this) || !calls.must_wait(here, *this, replaced)) return;

  // Shown to the other setters, which may now find that they wait for this one.
  here->waiting_for = this;
  here->replaced = replaced;
  calls.changed.notify_all();
  const lock_order::Entry waiting{LockRank::kBackendObject, 0, this, "the calls of a replaced log callback"};
  calls.changed.wait(lock, waiting, [&] { return !calls.must_wait(here, *this, replaced); });
  here->waiting_for = nullptr;
  lock.unlock();
  calls.changed.notify_all();
}

// ---- Lines that wait for their thread ----

std::string format_now(const char* format, va_list args) {
  va_list measured;
  va_copy(measured, args);
  const int length = std::vsnprintf(nullptr, 0, format, measured);
  va_end(measured);
  std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

namespace {

// A line that has to wait before a callback may have it, formatted as it was written.
class WaitingLine {
 public:
  WaitingLine(const char* format, va_list args) : text_(format_now(format, args)) {
    newline_ = !text_.empty() && text_.back() == '\n';
    if (newline_) text_.pop_back();
  }

  const char* format() const { return newline_ ? "%s\n" : "%s"; }
  const char* text() const { return text_.c_str(); }

 private:
  std::string text_;
  bool newline_ = false;
};

using Task = std::function<void()>;

// The lines that wait for this thread to let go, oldest first: those of the innermost hand-over alone, for each task
// that is handed over starts a queue of its own, which it empties before it returns. Like the calls above, they last
// as long as the thread.
struct WaitingLines {
  std::deque<Task> tasks;
};

std::deque<Task>& waiting_here() { return ThreadState<WaitingLines>::here().tasks; }

__attribute__((format(printf, 2, 3))) void write_text(const LineWriter& write, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(format, args);
  va_end(args);
}

// Runs the tasks in their order. A task may run user code, whose calls write lines of their own; those that have to
// wait go into the thread's queue, which is this task's alone while it runs, and are handed over as the call that
// wrote them lets go, inside the task.
void hand_over(std::deque<Task> tasks) {
  while (!tasks.empty()) {
    const Task task = std::move(tasks.front());
    tasks.pop_front();
    try {
      task();
    } catch (...) {
      // It runs from wherever the thread let its last short lock go, a destructor included.
    }
    if (lock_order::short_locks.depth != 0) break;
  }
  if (tasks.empty()) return;
  // The thread took a lock again and kept it, which no task does: what is left waits for it, in front.
  std::deque<Task>& waiting = waiting_here();
  waiting.insert(waiting.begin(), std::make_move_iterator(tasks.begin()), std::make_move_iterator(tasks.end()));
  lock_order::short_locks.deferred = true;
}

}  // namespace

bool lock_order::must_defer() { return short_locks.depth != 0; }

void lock_order::run_deferred() {
  short_locks.deferred = false;
  hand_over(std::exchange(waiting_here(), {}));
}

void deliver_later(const char* format, va_list args, LineWriter write) {
  waiting_here().push_back([line = WaitingLine(format, args), call_log = vrek::currentLog(), write = std::move(write)] {
    const vrek::BoundLog bound(call_log);
    write_text(write, line.format(), line.text());
  });
  lock_order::short_locks.deferred = true;
}

void prepare_thread() {
  calls_here();
  waiting_here();
  vrek::boundLog();
  lock_order::prepare_thread();
}

}  // namespace kivra
