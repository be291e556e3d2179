#include "platform/log_delivery.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/api_log.h"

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

// Whether this thread's part below is gone, as at its exit, after which its calls are not recorded.
thread_local bool calls_gone = false;

// This thread's part of the calls in progress, known to them for its whole life.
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
    calls_gone = true;
  }
  CallsInProgress::Thread record;
};

CallsInProgress::Thread* calls_here() {
  if (calls_gone) return nullptr;
  static thread_local ThreadCalls calls;
  return &calls.record;
}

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
  recorded_ = callback_ != nullptr && here != nullptr;
  if (recorded_) here->calls.push_back({&slot, slot.generation_});
}

ReplaceableCallback::Call::~Call() {
  if (!recorded_) return;
  CallsInProgress::Thread* const here = calls_here();
  CallsInProgress& calls = CallsInProgress::instance();
  {
    const std::lock_guard lock(calls.mutex);
    if (here != nullptr) here->calls.pop_back();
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
  if (here == nullptr || !setter_may_wait(*this) || !calls.must_wait(here, *this, replaced)) return;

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

// Whether this thread's queue below is gone, as it is for lines that the process's exit handlers write once the main
// thread's own objects are destroyed. It outlives the queue, having nothing to destroy.
thread_local bool waiting_gone = false;

// The lines that wait for this thread to let go, oldest first: those of the innermost hand-over alone, for each task
// that is handed over starts a queue of its own, which it empties before it returns.
struct WaitingLines {
  ~WaitingLines() { waiting_gone = true; }
  std::deque<Task> tasks;
};
thread_local WaitingLines waiting_lines;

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
    if (waiting_gone || lock_order::short_locks.depth != 0) break;
  }
  if (tasks.empty() || waiting_gone) return;
  // The thread took a lock again and kept it, which no task does: what is left waits for it, in front.
  waiting_lines.tasks.insert(waiting_lines.tasks.begin(), std::make_move_iterator(tasks.begin()),
                             std::make_move_iterator(tasks.end()));
  lock_order::short_locks.deferred = true;
}

}  // namespace

bool lock_order::must_defer() { return short_locks.depth != 0; }

void lock_order::run_deferred() {
  if (waiting_gone) return;
  short_locks.deferred = false;
  hand_over(std::exchange(waiting_lines.tasks, {}));
}

void deliver_later(const char* format, va_list args, LineWriter write) {
  // With no queue left, the line is dropped: it could only be handed over under the lock that this thread holds.
  if (waiting_gone) return;
  waiting_lines.tasks.push_back(
      [line = WaitingLine(format, args), call_log = vrek::currentLog(), write = std::move(write)] {
        const vrek::BoundLog bound(call_log);
        write_text(write, line.format(), line.text());
      });
  lock_order::short_locks.deferred = true;
}

}  // namespace kivra
