// Lets calls use an object side by side, and lets the one that frees it shut out new calls and wait for the others.
//
// A use is recorded as held by the thread that entered, and by the workers of an execution that it runs, so that a free
// can tell whether it would wait for its own thread's use.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/lock_order.h"

namespace vrek::daxel {

class UseGate {
 public:
  struct Leave {
    void operator()(UseGate* gate) const {
      kivra::lock_order::released(kUse, gate);
      const std::lock_guard lock(gate->mutex_);
      if (--gate->uses_ == 0) gate->idle_.notify_all();
    }
  };
  // Counts while it lives, which must not be longer than the gate does.
  using Use = std::unique_ptr<UseGate, Leave>;

  // Null while the gate is closed.
  [[nodiscard]] Use enter() {
    const std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    ++uses_;
    kivra::lock_order::acquired({kUse, 0, this, "a use of a context"});
    return Use(this);
  }

  // Whether this thread, or the execution that it works for, is inside a use.
  bool usedHere() const { return kivra::lock_order::held_here(kUse, this); }

  // Tells whether it was closed already.
  bool close() { return exchangeClosed(true); }
  void reopen() { exchangeClosed(false); }

  bool isClosed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
  }

  void waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return uses_ == 0; });
  }

 private:
  static constexpr auto kUse = kivra::LockRank::kBackendObject;

  bool exchangeClosed(bool closed) {
    const std::lock_guard lock(mutex_);
    return std::exchange(closed_, closed);
  }

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  unsigned uses_ = 0;
  bool closed_ = false;
};

}  // namespace vrek::daxel
