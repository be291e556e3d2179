// An op that holds the execution that reaches it until the test opens it, so that another thread can act meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "testing/ops/test_ops.h"

namespace vrek::testing {

class Gate {
 public:
  void add_to(GraphWriter& graph) const { probe_.add_to(graph); }
  bool reached() const { return reached_; }
  void open() { open_ = true; }

 private:
  std::atomic<bool> reached_ = false;
  std::atomic<bool> open_ = false;
  const Probe probe_{[this](const Probe::Call&) {
    reached_ = true;
    while (!open_) std::this_thread::yield();
  }};
};

// False if the condition does not come true within a time that no working test needs.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace vrek::testing
