// Lets calls use an object side by side, and lets the one that frees it shut out new calls and wait for the others.
//
// A use is recorded as held by the thread that entered, and by the workers of an execution that it runs, so that a free
// can tell whether it would wait for its own thread's use.
#pragma once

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

  // Waits for the uses to end, where this thread may wait for them. One that holds what ranks above them, as a call
  // from inside an execution does, only looks: the use that it would wait for may be an execution that waits for the
  // VTCM that its own execution holds. It tells whether no use is left.
  bool waitUntilIdle() {
    std::unique_lock lock(mutex_);
    const kivra::lock_order::Entry uses{kUse, kivra::lock_order::kAfterEveryKey, this, "the uses of a context"};
    if (!kivra::lock_order::may_wait(uses.rank, uses.key, this)) return uses_ == 0;
    idle_.wait(lock, uses, [this] { return uses_ == 0; });
    return true;
  }

 private:
  static constexpr auto kUse = kivra::LockRank::kBackendObject;

  bool exchangeClosed(bool closed) {
    const std::lock_guard lock(mutex_);
    return std::exchange(closed_, closed);
  }

  mutable std::mutex mutex_;
  kivra::RankedCondition idle_;
  unsigned uses_ = 0;
  bool closed_ = false;
};

}  // namespace vrek::daxel
