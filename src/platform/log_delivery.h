// How a log line reaches a callback. Every line of the library takes this road: those of the graph runtime's log, of
// the API's logs, of the model-container code's loggers, and those that op packages write through the callback that
// the library gives them.
//
// - Which log. A line belongs to the log of the call that writes it: the log that the call binds for its length, on
//   its own thread and on the threads that work for it (an execution's workers, a thread that the call starts), or
//   the default channel where the call's object has no log. A call whose handle names no live object binds none and
//   installs none: its lines go where the lines of its thread went before it, the log of the call whose callback made
//   it, or else the log that a call installed last.
// - When. At once where the thread may run user code (`lock_order::must_defer` answers false), or where the line's log
//   has no callback as it is written, for the debug output runs none. Otherwise the line is formatted as it stands,
//   keeps its log, and waits until the thread has let go of the last short lock, wait or call of the platform that it
//   is in, inside the call that wrote it; its thread's waiting lines are handed over in the order they were written.
//   A callback's own calls are calls too: their lines reach it while it runs, inside the call that it is in, and never
//   wait behind the lines that wait outside it.
// - To which callback. The one that the line's log has when the line is handed over, or the debug output if it has
//   none by then.
// - At which level. Its log's, as the line is written, once: the line is judged where it is written and carries the
//   verdict to the hand-over, at once or after it has waited, so that a change of its log's level after the judgement
//   neither drops it nor lets through one that was dropped, and no later line takes it for its own. A line whose log is
//   freed while it waits goes to the debug output if it is an error, and nowhere otherwise.
// - A thread's end. The thread's part of the road (its calls of callbacks under way, its waiting lines, the log that
//   it has bound) lasts as long as any call of the thread can run, past the destructors of a client's thread-local
//   objects: a call from one of those takes the road as any other, its line that waits is handed over once, and a
//   setter or a free waits for its call of a callback. The library's own threads make their part as they start.
// - A setter (`ReplaceableCallback::replace`) and a free. Once it returns, the callback that it replaced is called no
//   more, and no call of it is under way on another thread: it waits for those. It does not wait for its own thread's
//   calls, and for another thread's only where that wait would close a cycle, as where that thread waits in a setter
//   for a call that this thread is in. A thread that holds anything of the lock order, or a short lock, does not wait
//   at all, for the calls under way may wait for what it holds: its setter only keeps later lines from the old
//   callback.
// - A throw. What a callback throws ends where it is called, on a line that waited or on one that reached it at once,
//   for it must not unwind through the library, least of all through a destructor that hands over waiting lines.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/lock_order.h"

namespace kivra {

class ReplaceableCallback {
 public:
  using Erased = void (*)();

  explicit ReplaceableCallback(Erased callback = nullptr) : current_(callback) {}
  ReplaceableCallback(const ReplaceableCallback&) = delete;

  Erased get() const { return current_.load(std::memory_order_acquire); }
  void replace(Erased callback);

  // The callback that is set when it begins, held against a replacement for as long as it lives.
  class Call {
   public:
    explicit Call(ReplaceableCallback& slot);
    Call(const Call&) = delete;
    ~Call();
    Erased callback() const { return callback_; }

   private:
    Erased callback_ = nullptr;
    bool recorded_ = false;  // among the calls that a setter waits for
  };

 private:
  friend struct CallsInProgress;

  std::atomic<Erased> current_;
  uint64_t generation_ = 0;  // how often the callback was set, under the lock of all calls
};

template <typename Callback>
class LogCallbackSlot {
 public:
  explicit LogCallbackSlot(Callback callback = nullptr)
      : slot_(reinterpret_cast<ReplaceableCallback::Erased>(callback)) {}

  Callback get() const { return reinterpret_cast<Callback>(slot_.get()); }
  void replace(Callback callback) { slot_.replace(reinterpret_cast<ReplaceableCallback::Erased>(callback)); }

  // Gives `invoke` the callback that is set, and answers whether one was.
  template <typename Invoke>
  bool call(const Invoke& invoke) {
    const ReplaceableCallback::Call call(slot_);
    if (call.callback() == nullptr) return false;
    try {
      invoke(reinterpret_cast<Callback>(call.callback()));
    } catch (...) {
      // The client's callback must not unwind through the library.
    }
    return true;
  }

 private:
  ReplaceableCallback slot_;
};

// A printf format and its arguments as text.
std::string format_now(const char* format, va_list args);

// Hands a line over: it gives the format and arguments to the callback of the log that the thread has bound then, or
// to the debug output.
using LineWriter = std::function<void(const char* format, va_list args)>;

// Keeps the line, formatted, with the log of the call that writes it, until the thread may run user code. The line
// was judged as it was written, and `write` carries whatever of that verdict its callback needs.
void deliver_later(const char* format, va_list args, LineWriter write);

// Makes this thread's part of the road and of the lock order now, as the library's threads do at their start, rather
// than at its first line or lock.
void prepare_thread();

// Hands the line over at once where the thread may run user code, and otherwise once it lets go. A line that has waited
// comes to `write` as the format "%s\n" and its text without the newline, so that its format ends in the line's newline
// as the library's formats do, and printing it gives the text that was written. A log without a callback as the line
// is written (`has_callback`) runs no user code: its line goes to the debug output by `plain` at once, whatever the
// thread holds, and `write`, which looks for the callback again, is never called under a lock.
template <typename Write, typename Plain>
void deliver(const char* format, va_list args, bool has_callback, Write&& write, Plain&& plain) {
  if (!lock_order::must_defer()) return write(format, args);
  if (!has_callback) return plain(format, args);
  deliver_later(format, args, LineWriter(std::forward<Write>(write)));
}

}  // namespace kivra
