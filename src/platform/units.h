// The compute units: how many threads each kind supports, and the locks that a thread takes to use one.
#pragma once

#include <cstdint>

namespace kivra {

struct ThreadCounts {
  uint32_t sorvik;
  uint32_t dulmar;
  uint32_t fennor;
};

// Asks the operating system, and sets the size by which the heap grows.
ThreadCounts probeThreadCounts();
// The answer of the one probe that the process makes.
const ThreadCounts& thread_counts();

uint32_t get_sorvik_units();

// The cores that the platform has, each with a VTCM and units of its own: a core id is below this.
uint32_t platform_core_count();

// A ranked wait for one of that core's vector units, which the calling thread then holds until it releases it; always
// 0.
int os_vector_acquire(uint32_t core = 0);
void os_vector_release();

// There is no Fennor unit to acquire: both log an error and answer -1.
int os_eltwise_acquire();
int os_eltwise_release();

// The context is that of the VTCM reservation. Neither waits; a failure is logged.
bool os_dulmar_lock(uint32_t context);
bool os_dulmar_unlock(uint32_t context);

}  // namespace kivra

extern "C" uint32_t nn_os_get_num_vxus();
