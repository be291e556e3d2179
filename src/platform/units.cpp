#include "platform/units.h"

#include "platform/lock_order.h"
#include "platform/optional_call.h"
#include "platform/os_log.h"
#include "sim/compute_resource.h"
#include "sim/memory.h"
#include "sim/soc.h"

namespace kivra {
namespace {

constexpr uint64_t kHeapGrowBytes = 4 << 20;
// The matrix unit gets a thread only when more than this many are left beside the vector threads.
constexpr uint32_t kScalarThreads = 2;

// Stands for the vector units in the lock order, keyed by core; a thread holds one at a time.
constexpr char kVectorUnits = 0;

lock_order::Entry vector_unit(uint32_t core) { return {LockRank::kVectorUnit, core, &kVectorUnits, "a vector unit"}; }

}  // namespace

ThreadCounts probeThreadCounts() {
  uint32_t total = 0;
  tuvro_sysenv_get_max_hw_threads(&total);
  const uint32_t sorvik = get_sorvik_units();
  const ThreadCounts counts{.sorvik = sorvik, .dulmar = total - sorvik > kScalarThreads, .fennor = 0};
  LIRPA_mem_set_grow_size(kHeapGrowBytes, UINT64_MAX);
  KIVRA_INFO(kOsSource, 1349, "Total threads: %d, sorvik threads: %d, dulmar threads: %d, fennor threads: %d\n", total,
             counts.sorvik, counts.dulmar, counts.fennor);
  KIVRA_WARNING(kOsSource, 1354, "Using cooperative preemption\n");
  return counts;
}

// Probed at first use, not at load, so that a host linked with the library can still choose the chip.
const ThreadCounts& thread_counts() {
  static const ThreadCounts counts = probeThreadCounts();
  return counts;
}

uint32_t get_sorvik_units() { return tuvro_sorvik_get_units() >> 8 & 0xFF; }

int os_vector_acquire(uint32_t core) {
  {
    const lock_order::Waiting waiting(vector_unit(core));
    tuvro_sorvik_lock(TUVRO_SORVIK_WHOLE_UNIT, core);
  }
  lock_order::acquired(vector_unit(core));
  return 0;
}

void os_vector_release() {
  lock_order::released(LockRank::kVectorUnit, &kVectorUnits);
  tuvro_sorvik_unlock();
}

int os_eltwise_acquire() { return KIVRA_FAIL(-1, kOsSource, 225, "No support for FENNOR acquisition\n"); }
int os_eltwise_release() { return KIVRA_FAIL(-1, kOsSource, 246, "No support for FENNOR acquisition\n"); }

uint32_t platform_core_count() { return sim::kMaxCores; }

bool os_dulmar_lock(uint32_t context) {
  KIVRA_INFO(kOsSource, 369, "os_dulmar_lock:  Locking DULMAR, context 0x%x\n", context);
  const int result = CALL_IF_OFFERED(compute_resource_dulmar_lock, context);
  if (result == 0) return true;
  return KIVRA_FAIL(false, kOsSource, 372, "os_dulmar_lock: Can't lock DULMAR context 0x%x, ret=%d\n", context, result);
}

bool os_dulmar_unlock(uint32_t context) {
  KIVRA_INFO(kOsSource, 399, "os_dulmar_unlock:  Unlocking DULMAR, context 0x%x\n", context);
  const int result = CALL_IF_OFFERED(compute_resource_dulmar_unlock, context);
  if (result == 0) return true;
  return KIVRA_FAIL(false, kOsSource, 404, "os_dulmar_unlock: couldn't unlock DULMAR for context 0x%x result %d\n",
                    context, result);
}

}  // namespace kivra

uint32_t nn_os_get_num_vxus() { return 1; }
