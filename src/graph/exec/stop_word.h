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

  // Each call that executes a graph of this word is numbered as it begins, before it waits for anything. An abort
  // reaches every call that has begun by then and not ended: one that is still on its way to its run, waiting for a
  // turn or for the other cores, keeps it when it starts. An abort that comes while no call is under way is forgotten
  // by the next one, which begins after it.
  uint64_t begin_call() { return ++calls_begun_; }
  void abort() {
    const uint64_t through = calls_begun_.load();
    for (uint64_t seen = aborted_through_.load(); seen < through;) {
      if (aborted_through_.compare_exchange_weak(seen, through)) break;
    }
    raise(kAbort);
  }
  bool aborts(uint64_t call) const { return call <= aborted_through_.load(); }

  // Whatever an earlier run left goes, but an abort of this call stays. The abort is looked for after the word is
  // cleared, for one that comes meanwhile raises its bit after marking the call.
  void start_run(uint64_t call) {
    bits_.store(0);
    if (aborts(call)) raise(kAbort);
  }

 private:
  // The flag is polled by the running execution between two entries, and the counts are written by every call that
  // arrives, so each has a cache line of its own: an arriving call would otherwise take the line from the run.
  alignas(64) std::atomic<uint32_t> bits_ = 0;
  alignas(64) std::atomic<uint64_t> calls_begun_ = 0;
  std::atomic<uint64_t> aborted_through_ = 0;
};

}  // namespace kivra
