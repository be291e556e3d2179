#include "ops_framework/exclusive_state.h"

#include <stdexcept>

#include "platform/log.h"
#include "sim/threads.h"

void nn_exclusive_state::init(uint32_t thread_count) {
  thread_count_ = thread_count;
  barrier_.reset(static_cast<uint16_t>(thread_count));
  KIVRA_DEBUG("nn_exclusive_state", 35, "initialized %d\n", thread_count);
}

void nn_exclusive_state::arrive() {
  KIVRA_DEBUG("nn_exclusive_state", 42, "arrive 0x%x %d\n", tuvro_thread_get_id(), thread_count_);
  if (thread_count_ == 0) throw std::runtime_error("Uninitialized ExclusiveState");
  nn_barrier_wait(&barrier_);
  KIVRA_DEBUG("nn_exclusive_state", 45, "enter 0x%x\n", tuvro_thread_get_id());
}

void nn_exclusive_state::leave() {
  KIVRA_DEBUG("nn_exclusive_state", 51, "done 0x%x\n", tuvro_thread_get_id());
  nn_barrier_wait(&barrier_);
  KIVRA_DEBUG("nn_exclusive_state", 53, "exit 0x%x\n", tuvro_thread_get_id());
}
