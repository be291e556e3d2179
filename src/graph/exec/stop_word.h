// The reasons for which a run list is left before its end. Any thread may raise one; the thread that walks the list
// looks between two entries and while it waits.
#pragma once

#include <atomic>
#include <cstdint>

namespace kivra {

class StopWord {
 public:
  enum Reason : uint32_t {
    kDone = 1,    // the workers are no longer needed
    kYield = 2,   // another client wants the VTCM
    kAbort = 4,   // a caller gave up on the execution
    kFailed = 8,  // an op failed
  };

  void raise(Reason reason) { bits_.fetch_or(reason); }
  void lower(Reason reason) { bits_.fetch_and(~reason); }
  void clear() { bits_.store(0); }

  bool has(Reason reason) const { return (bits_.load() & reason) != 0; }
  bool any() const { return bits_.load(std::memory_order_relaxed) != 0; }

 private:
  // On a cache line of its own, since it is polled.
  alignas(64) std::atomic<uint32_t> bits_ = 0;
};

}  // namespace kivra
