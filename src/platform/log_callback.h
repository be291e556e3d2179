// A log's callback, which a setter can replace while other threads call it, and the text of a line that waited.
//
// Once `replace` returns, the callback that it replaced is called no more, from any thread, and no call of it is still
// under way on another thread: the setter waits for those, so that its caller may free what the callback reads, or
// unload the library that holds it. It does not wait for the calls of its own thread, such as the one that it is made
// from, nor for those of a thread that waits in a setter itself, which waits for it in turn. A thread that holds
// anything of the lock order, or a short lock, does not wait at all, since the calls under way may wait for what it
// holds: its setter only keeps later lines from the old callback.
//
// The callback is the user's: what it throws is dropped where it is called, for it must not unwind through the
// library, least of all through a destructor that hands over the lines that waited.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>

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
    ReplaceableCallback& slot_;
    Erased callback_ = nullptr;
    uint64_t generation_ = 0;
  };

 private:
  friend struct CallsInProgress;

  std::atomic<Erased> current_;
  // Under the lock of all calls: how often the callback was set, and the calls under way of each setting, but for
  // those of threads that wait in a setter.
  uint64_t generation_ = 0;
  std::map<uint64_t, uint32_t> running_;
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

// A line that has to wait before a callback may have it, formatted as it was written. The callback gets it as the
// format "%s\n" and its text without the newline, so that the format ends in the line's newline as the library's
// formats do, and printing it gives the text that was written.
class WaitingLine {
 public:
  WaitingLine(const char* format, va_list args);

  const char* format() const { return newline_ ? "%s\n" : "%s"; }
  const char* text() const { return text_.c_str(); }

 private:
  std::string text_;
  bool newline_ = false;
};

}  // namespace kivra
