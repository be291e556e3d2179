#include <array>
#include <condition_variable>
#include <mutex>

#include "sim/compute_resource.h"
#include "sim/immortal.h"
#include "sim/soc.h"
#include "sim/threads.h"

namespace sim {
namespace {

struct VectorUnits {
  std::mutex mutex;
  std::condition_variable freed;
  uint32_t locked = 0;
};

VectorUnits& units_of(uint32_t core) { return immortal<std::array<VectorUnits, kMaxCores>>()[core]; }

// A thread that locks again keeps the unit that it has.
thread_local int lock_depth = 0;
thread_local uint32_t locked_core = 0;

}  // namespace

int locked_vector_units() {
  VectorUnits& units = units_of(0);
  const std::lock_guard lock(units.mutex);
  return units.locked;
}

}  // namespace sim

int tuvro_sorvik_lock(int, uint32_t core) {
  const uint32_t unit_count = sim::soc().vector_units;
  if (unit_count == 0 || core >= sim::kMaxCores) return TUVRO_ERROR_FATAL;
  if (++sim::lock_depth > 1) return 0;

  sim::locked_core = core;
  sim::VectorUnits& units = sim::units_of(core);
  std::unique_lock lock(units.mutex);
  units.freed.wait(lock, [&] { return units.locked < unit_count; });
  ++units.locked;
  return 0;
}

int tuvro_sorvik_unlock() {
  if (sim::lock_depth == 0) return TUVRO_ERROR_FATAL;
  if (--sim::lock_depth > 0) return 0;

  sim::VectorUnits& units = sim::units_of(sim::locked_core);
  const std::lock_guard lock(units.mutex);
  --units.locked;
  units.freed.notify_one();
  return 0;
}
