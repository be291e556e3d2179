// Reserves VTCM together with the matrix unit.
//
// A reservation fixes an address for as long as it lasts. The memory behind it is the owner's only between a cached
// acquire and the cached release that follows; at other times other clients may use it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kivra {

// The platform's part of a graph's VTCM request.
struct VtcmReservation {
  uint32_t size = 0;       // Requested, then granted.
  uint32_t page_size = 0;  // 0 chooses the largest.
  uint32_t context = 0;    // 0 while nothing is reserved.
  uint8_t* base = nullptr;
  uint32_t timeout_us = 0;
  uint32_t core = 0;
};

// What a cached acquisition needs to know.
struct VtcmData {
  const void* base = nullptr;
  std::atomic<bool> release_requested = false;
  uint32_t context = 0;
  uint32_t timeout_us = 0;
};

// Called on another thread when a client wants the resources back.
using VtcmReleaseCallback = int (*)(uint32_t context, void* client);

// Where each Fennor context lives in VTCM, and where it is saved.
class OsVxuInfo {
 public:
  OsVxuInfo(uint8_t* vtcm, uint32_t fennor_contexts);

  // Logs those of the first contexts whose memory is not mapped. Throws std::out_of_range past the last one.
  void check_all_elt_addr(uint32_t count) const;

 private:
  struct alignas(128) SaveBuffer {
    std::array<uint8_t, 37504> bytes;
  };

  struct FennorContext {
    uint8_t* vtcm;
    std::unique_ptr<SaveBuffer> save_buffer;
  };

  std::vector<FennorContext> contexts_;
};

struct VtcmSizes {
  uint32_t total;
  uint32_t largest_page;
};

// Nothing when the platform cannot tell.
std::optional<VtcmSizes> query_vtcm_sizes();

}  // namespace kivra

extern "C" {

// The largest page, or 0 when the platform cannot tell.
uint32_t nn_os_vtcm_get_hardware_size();

// 0 or -1. A reservation that has a context keeps it and only gets a new `info`. The callback may be null.
int nn_os_vtcm_dulmar_acquire(kivra::VtcmReservation& reservation, std::unique_ptr<kivra::OsVxuInfo>& info,
                              uint32_t fennor_threads, kivra::VtcmReleaseCallback callback, void* client);

// These three answer the platform's result. Releasing a reservation empties it, but for its timeout.
int nn_os_vtcm_dulmar_release(kivra::VtcmReservation& reservation);
int nn_os_vtcm_dulmar_cached_acquire(kivra::VtcmData& data);
int nn_os_vtcm_dulmar_cached_release(const kivra::VtcmData& data);

// Whether another client waits.
bool nn_os_vtcm_dulmar_release_status(const kivra::VtcmData& data);
// Whether the reservation holds the VTCM and has had it to itself since it last held it, as far as the platform can
// tell: where it cannot, the answer is false.
bool nn_os_vtcm_dulmar_contents_kept(const kivra::VtcmData& data);

// Preemption is cooperative: a pending acquisition cannot be cancelled and there is no ordered yield, so the first two
// answer 1, and no thread is tracked.
int nn_os_vtcm_dulmar_cached_acquire_cancel();
int nn_os_vtcm_cached_yield();
bool nn_os_has_ordered_yield();
int nn_os_device_preemption_support(uint8_t* supported);
int nn_os_add_tid(kivra::VtcmData& data);
int nn_os_remove_tid(kivra::VtcmData& data);
uint32_t nn_os_get_num_yields();

// There is no L2 tightly coupled memory: stores 0.
int nn_os_get_l2tcm_size(uint32_t* size);
}
