// Random pauses after every op, which shake out races between the run lists. The same seed gives the same pauses.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

#include "platform/lock_order.h"

namespace kivra {

class OpDelay {
 public:
  explicit OpDelay(uint32_t seed) : next_seed_(seed), seeds_(seed) {}

  // Starts another sequence, for a new execution.
  void reseed();
  // Any thread may call it.
  void pause();

 private:
  RankedMutex mutex_{LockRank::kLeaf, "op delays"};
  uint32_t next_seed_;
  std::mt19937 seeds_;
  std::mt19937 delays_;
};

}  // namespace kivra
