// The compute-resource manager, which lends VTCM and the matrix unit to one context at a time, and the lock on the
// vector units. Every compute_resource_ function is optional.
//
// VTCM lies at one address for the life of the process. It is handed over as sim/hand_over.h says: free VTCM goes to
// whoever asks first, a running thread before one that sleeps; contexts that have waited a millisecond are served
// next, in the order in which they came, and what a holder releases because it was asked goes to the context that has
// waited longest. A waiter asks the holder to release it when that holder has kept
// it all through the waiter's spin, unless that holder is the very one that it has just made way for; a holder is
// asked once each time it has it.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "sim/blocking.h"

// Runs on the thread of the context that wants the resources.
using compute_resource_release_callback_t = int (*)(uint32_t context, void* client);

struct compute_resource_attr_t {
  uint32_t core;  // This one process stands for all cores, so a client says which it is on.
  bool cached;
  bool dulmar;
  uint32_t vtcm_size;
  uint32_t vtcm_page_size;
  uint32_t vtcm_min_size;
  compute_resource_release_callback_t release_callback;
  void* client;
  void* granted_vtcm;
  uint32_t granted_size;
};

struct compute_resource_vtcm_page_t {
  uint32_t page_size;
  uint32_t page_count;
};

struct compute_resource_vtcm_layout_t {
  uint32_t page_list_length;
  compute_resource_vtcm_page_t page_list[8];
};

extern "C" {

// Any of the outputs may be null.
int compute_resource_query_VTCM(uint32_t application, uint32_t* total_size, compute_resource_vtcm_layout_t* total,
                                uint32_t* available_size, compute_resource_vtcm_layout_t* available);

int compute_resource_attr_init(compute_resource_attr_t* attributes);
int compute_resource_attr_set_cache_mode(compute_resource_attr_t* attributes, bool cached);
int compute_resource_attr_set_vtcm_param_v2(compute_resource_attr_t* attributes, uint32_t size, uint32_t page_size,
                                            uint32_t min_size);
int compute_resource_attr_set_dulmar_param(compute_resource_attr_t* attributes, bool wanted);
int compute_resource_attr_set_release_callback(compute_resource_attr_t* attributes,
                                               compute_resource_release_callback_t callback, void* client);
int compute_resource_attr_get_vtcm_ptr_v2(const compute_resource_attr_t* attributes, void** vtcm, uint32_t* size);

// Answers a context, or 0. A cached context learns its address here and holds the resources only between
// acquire_cached and release_cached; any other holds them until it is released. A timeout of 0 does not wait, and
// the largest waits without limit.
VELKOR_BLOCKING uint32_t compute_resource_acquire(compute_resource_attr_t* attributes, uint32_t timeout_us);
int compute_resource_release(uint32_t context);
VELKOR_BLOCKING int compute_resource_acquire_cached(uint32_t context, uint32_t timeout_us);
int compute_resource_release_cached(uint32_t context);
// 1 when the context holds the resources and another waits for them.
int compute_resource_check_release_request(uint32_t context);
// 1 when the context holds the VTCM and nobody else has held it since this context last did, so that what it left
// there is still there.
int compute_resource_check_vtcm_kept(uint32_t context);

// Fails at once while another context holds the resources.
int compute_resource_dulmar_lock(uint32_t context);
int compute_resource_dulmar_unlock(uint32_t context);

constexpr int TUVRO_SORVIK_WHOLE_UNIT = 1;

// Waits for a free vector unit of that core and gives it to the calling thread.
VELKOR_BLOCKING int tuvro_sorvik_lock(int mode, uint32_t core);
int tuvro_sorvik_unlock();
}

namespace sim {

// Each has a VTCM, a matrix unit and vector units of its own. The rest of this is about core 0.
constexpr uint32_t kMaxCores = 8;

// All of a core's VTCM.
std::span<uint8_t> vtcm(uint32_t core = 0);

// Has VTCM overwritten whenever it passes to another context, to expose a client that relies on what it left there.
void set_vtcm_scribbling(bool enabled);

struct ResourceUse {
  int contexts;
  int waiters;  // that have spun and not yet had the VTCM
  bool vtcm_held;
  bool dulmar_locked;
  uint64_t acquisitions;
};

ResourceUse resource_use();
int locked_vector_units();

// Another client of the manager, with which a host contends for VTCM.
class VtcmContender {
 public:
  VtcmContender();
  VtcmContender(const VtcmContender&) = delete;
  VtcmContender& operator=(const VtcmContender&) = delete;
  ~VtcmContender();

  bool acquire(uint32_t timeout_us = 10'000'000);
  void release();
  // How often it was asked to release.
  int release_requests() const { return release_requests_; }

 private:
  uint32_t context_;
  std::atomic<int> release_requests_ = 0;
};

}  // namespace sim
