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

// A thread that locks again keeps the unit that it has.
thread_local int lock_depth = 0;

}  // namespace

int locked_vector_units() {
  VectorUnits& units = immortal<VectorUnits>();
  const std::lock_guard lock(units.mutex);
  return units.locked;
}

}  // namespace sim

int tuvro_sorvik_lock(int) {
  const uint32_t unit_count = sim::soc().vector_units;
  if (unit_count == 0) return TUVRO_ERROR_FATAL;
  if (++sim::lock_depth > 1) return 0;

  auto& units = sim::immortal<sim::VectorUnits>();
  std::unique_lock lock(units.mutex);
  units.freed.wait(lock, [&] { return units.locked < unit_count; });
  ++units.locked;
  return 0;
}

int tuvro_sorvik_unlock() {
  if (sim::lock_depth == 0) return TUVRO_ERROR_FATAL;
  if (--sim::lock_depth > 0) return 0;

  auto& units = sim::immortal<sim::VectorUnits>();
  const std::lock_guard lock(units.mutex);
  --units.locked;
  units.freed.notify_one();
  return 0;
}
