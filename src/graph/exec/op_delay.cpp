/*
 * Draws a random count of up to 100 polling pauses for each call, from a generator that reseed()
 * restarts with a logged seed, so a sequence of counts can be had again.
 */
#include "graph/exec/op_delay.h"

#include "platform/lock_order.h"
#include "platform/log.h"
#include "platform/sync.h"

namespace kivra {
namespace {

constexpr int kMaxPauses = 100;

}  // namespace

void OpDelay::reseed() {
  KIVRA_INFO("op_delay", 116, "New op delay seed: %u\n", next_seed_);
  delays_.seed(next_seed_);
  next_seed_ = static_cast<uint32_t>(seeds_());
}

void OpDelay::pause() {
  std::unique_lock lock(mutex_);
  const int pauses = std::uniform_int_distribution(0, kMaxPauses)(delays_);
  // Unlocked before the polling, so that threads pause side by side and not in turn.
  lock.unlock();

  KIVRA_DEBUG("op_delay", 131, "op delay: %d\n", pauses);
  const Polling polling({LockRank::kLeaf, lock_order::kAfterEveryKey, &delays_, "an op's delay"});
  for (int i = 0; i < pauses; ++i) polling.pause();
}

}  // namespace kivra
