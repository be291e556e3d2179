// Keeps the matrix unit powered between executions, and runs the voter thread that turns it off when it stays idle.
//
// While the unit is in use a vote only changes a counter. Every change of the power happens under the mutex, which
// the voter merely tries to take.
//
// The last client's leave tells the voter to end, but nobody waits for it under a lock: code on the voter's thread, a
// log callback say, may vote or add a client, which takes the same locks. A voter that has been told to end is joined
// by `join_ended`, which the callers run once they have let go of their locks; one that was told on its own thread is
// joined by the next call from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/lock_order.h"
#include "sim/sync.h"
#include "sim/threads.h"

namespace kivra {

// Casts one vote with the platform, and logs a refusal.
int dulmarPowerSet(void* context, bool on);

class PerfHysteresis {
 public:
  constexpr PerfHysteresis() = default;
  PerfHysteresis(const PerfHysteresis&) = delete;
  ~PerfHysteresis();

  // The voter runs while there is a client.
  void add_client();
  int remove_client();
  // Joins the voters that have been told to end, but for one on this thread. With no lock held.
  void join_ended();

  int vote_on();
  void vote_off();

  void set_interval(uint32_t microseconds) { interval_us_ = microseconds; }

 private:
  // Steps the vote count unless it is 0.
  bool step_outstanding_votes(int step);
  int power_off();

  // One voter thread and the signal that wakes it, which it uses until it has ended.
  struct Voter {
    PerfHysteresis* owner = nullptr;
    tuvro_signal_t signal{};
    tuvro_thread_t thread = 0;
  };

  void start_voter();
  int stop_voter();
  void run_voter(Voter& voter);
  uint64_t on_timeout();
  uint64_t idle_timeout() const { return uint64_t{2} * interval_us_; }

  std::atomic<uint32_t> votes_ = 0;
  std::atomic<uint32_t> interval_us_ = 300'000;

  // A short lock, so that the lines that are logged under it reach the callback once it is let go, and the callback may
  // create or free graphs, which vote.
  RankedMutex mutex_{LockRank::kLeaf, "the matrix unit's power"};
  uint32_t clients_ = 0;
  bool powered_ = false;
  std::unique_ptr<Voter> voter_;
  std::vector<std::unique_ptr<Voter>> ended_;
};

}  // namespace kivra
