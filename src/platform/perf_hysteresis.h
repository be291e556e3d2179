// Keeps the matrix unit powered between executions, and runs the voter thread that turns it off when it stays idle.
//
// While the unit is in use a vote only changes a counter. Every change of the power happens under the mutex, which
// the voter merely tries to take, since whoever holds it may be waiting for the voter to end.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/lock_order.h"
#include "sim/sync.h"
#include "sim/threads.h"

namespace kivra {

// Casts one vote with the platform, and logs a refusal.
int dulmarPowerSet(void* context, bool on);

class PerfHysteresis {
 public:
  // The voter runs while there is a client.
  void add_client();
  int remove_client();

  int vote_on();
  void vote_off();

  void set_interval(uint32_t microseconds) { interval_us_ = microseconds; }

 private:
  // Steps the vote count unless it is 0.
  bool step_outstanding_votes(int step);
  int power_off();

  void start_voter();
  int stop_voter();
  void run_voter();
  uint64_t on_timeout();
  uint64_t idle_timeout() const { return uint64_t{2} * interval_us_; }

  std::atomic<uint32_t> votes_ = 0;
  std::atomic<uint32_t> interval_us_ = 300'000;
  tuvro_signal_t signal_{};

  // A short lock, so that the lines that are logged under it reach the callback once it is let go, and the callback may
  // create or free graphs, which vote.
  RankedMutex mutex_{LockRank::kLeaf, "the matrix unit's power"};
  uint32_t clients_ = 0;
  bool powered_ = false;
  tuvro_thread_t voter_ = 0;
};

}  // namespace kivra
