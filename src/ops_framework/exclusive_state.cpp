/*
 * Holds threads together with a running count on the way in and a barrier on the way out. Only the
 * first wait can be given up, because the kernel has not started by then; a thread that got
 * through arrive() must also call leave(), or the others stay at the barrier.
 */
#include "ops_framework/exclusive_state.h"

#include <stdexcept>

#include "platform/align.h"
#include "platform/lock_order.h"
#include "platform/log.h"
#include "sim/threads.h"

void nn_exclusive_state::init(uint32_t thread_count, std::function<bool()> is_interrupted) {
  thread_count_ = thread_count;
  is_interrupted_ = std::move(is_interrupted);
  // Arrivals must start from a multiple of the thread count. Going from 4 threads to 3 with the
  // count left at 4, arrivals 5 and 6 would pass without the third.
  arrived_ = 0;
  finished_.reset(static_cast<uint16_t>(thread_count));
  KIVRA_DEBUG("nn_exclusive_state", 35, "initialized %d\n", thread_count);
}

void nn_exclusive_state::arrive() {
  KIVRA_DEBUG("nn_exclusive_state", 42, "arrive 0x%x %d\n", tuvro_thread_get_id(), thread_count_);
  if (thread_count_ == 0) throw std::runtime_error("Uninitialized ExclusiveState");

  // The count runs on from one kernel to the next, since none arrives again before all have left.
  uint32_t count = ++arrived_;
  const kivra::Polling polling(
      {kivra::LockRank::kLeaf, kivra::lock_order::kAfterEveryKey, this, "the other threads of an exclusive op"});
  for (const uint32_t all = kivra::round_up(count, thread_count_); count < all; count = arrived_) {
    // Giving up takes back this thread's arrival, and only if the count has not moved since it was
    // read. With 4 threads and a count of 7, a last arrival makes it 8, the exchange fails and the
    // thread goes on with the rest.
    if (is_interrupted_() && arrived_.compare_exchange_strong(count, count - 1)) throw kivra::ExclusiveWaitCancelled();
    polling.nap();
  }
  KIVRA_DEBUG("nn_exclusive_state", 45, "enter 0x%x\n", tuvro_thread_get_id());
}

void nn_exclusive_state::leave() {
  KIVRA_DEBUG("nn_exclusive_state", 51, "done 0x%x\n", tuvro_thread_get_id());
  {
    const kivra::lock_order::Waiting waiting({kivra::LockRank::kLeaf, kivra::lock_order::kAfterEveryKey, &finished_,
                                              "the other threads of an exclusive op"});
    nn_barrier_wait(&finished_);
  }
  KIVRA_DEBUG("nn_exclusive_state", 53, "exit 0x%x\n", tuvro_thread_get_id());
}
