// Lets calls use an object side by side, and lets the one that frees it shut out new calls and wait for the others.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace vrek::daxel {

class UseGate {
 public:
  struct Leave {
    void operator()(UseGate* gate) const {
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
    return Use(this);
  }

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
