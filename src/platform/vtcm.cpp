/*
 * Reserves VTCM and the matrix unit through platform calls that may not be offered, and passes
 * cached acquires and releases on to the platform. An acquire checks the size, asks the platform
 * for its pages, makes a context and then lays out the Fennor save areas. That context is what the
 * cached acquire, the cached release and the status queries work on, until the release gives it
 * up. The hardware size is the one value shared by the whole process. Calls for cancelling,
 * yielding and thread tracking are fixed answers.
 */
#include "platform/vtcm.h"

#include <algorithm>
#include <span>

#include "platform/lock_order.h"
#include "platform/optional_call.h"
#include "platform/os_log.h"
#include "sim/compute_resource.h"
#include "sim/memory.h"

namespace kivra {
namespace {

constexpr uint32_t kMinTimeoutUs = 200;
constexpr size_t kFennorContextBytes = 2048;
constexpr uint32_t kFirstFennorCounter = 200;

// Zero means not known yet, so a failed query is not remembered and the next call asks again.
// Threads that arrive together may each query and store.
constinit std::atomic<uint32_t> cached_hardware_size = 0;

compute_resource_attr_t describe(const VtcmReservation& request, VtcmReleaseCallback callback, void* client) {
  compute_resource_attr_t attributes{};
  CALL_IF_OFFERED(compute_resource_attr_init, &attributes);
  attributes.core = request.core;
  CALL_IF_OFFERED(compute_resource_attr_set_cache_mode, &attributes, true);
  CALL_IF_OFFERED(compute_resource_attr_set_vtcm_param_v2, &attributes, request.size, request.page_size, request.size);
  CALL_IF_OFFERED(compute_resource_attr_set_dulmar_param, &attributes, true);
  if (callback != nullptr) CALL_IF_OFFERED(compute_resource_attr_set_release_callback, &attributes, callback, client);
  return attributes;
}

bool reserve(VtcmReservation& request, uint32_t hardware_size, VtcmReleaseCallback callback, void* client) {
  KIVRA_INFO(kOsSource, 918, "VTCM Allocation Request Size %u on page size %u (total size %u)\n", request.size,
             request.page_size, hardware_size);
  compute_resource_attr_t attributes = describe(request, callback, client);
  // Raises a short timeout to the minimum, so 0 or 50 becomes 200. The raised value stays in the
  // request, and a later release keeps it.
  request.timeout_us = std::max(request.timeout_us, kMinTimeoutUs);
  KIVRA_INFO(kOsSource, 958, "vtcm req timeout set to %u\n", request.timeout_us);

  // In cache mode this only makes the context, and waits for nothing: the cached acquire waits for the VTCM.
  const uint32_t context =
      PLATFORM_OFFERS(compute_resource_acquire) ? compute_resource_acquire(&attributes, request.timeout_us) : 0;
  // Zero covers both a platform without the call and an acquire that failed. No context exists
  // yet, so there is nothing to give back.
  if (context == 0) {
    return KIVRA_FAIL(false, kOsSource, 977, "VTCM compute_res_acquire failed. Timeout was set to %u us.\n",
                      request.timeout_us);
  }

  void* base = nullptr;
  uint32_t granted = 0;
  // The context already exists at this point, so a failure has to release it. The request's base,
  // context and size are still untouched, and its zero context lets a later acquire try again.
  if (CALL_IF_OFFERED(compute_resource_attr_get_vtcm_ptr_v2, &attributes, &base, &granted) != 0) {
    KIVRA_ERROR(kOsSource, 971, "VTCM cannot allocate. Clean up and error out\n");
    CALL_IF_OFFERED(compute_resource_release, context);
    return false;
  }
  KIVRA_INFO(kOsSource, 965, "VTCM request: size=%u, ctx=0x%x, ptr=%p\n", granted, context, base);
  request.base = static_cast<uint8_t*>(base);
  request.context = context;
  // The granted size replaces the requested one, so later size checks on this reservation see what
  // the platform gave.
  request.size = granted;
  return true;
}

}  // namespace

OsVxuInfo::OsVxuInfo(uint8_t* vtcm, uint32_t fennor_contexts) {
  contexts_.reserve(fennor_contexts);
  for (size_t i = 0; i < fennor_contexts; ++i) {
    // Contexts lie back to back from the base: index 0 at offset 0, index 1 at 2048, index 2 at
    // 4096. Each save buffer is a heap allocation of its own, so its address stays the same when
    // the vector moves.
    contexts_.push_back({vtcm + i * kFennorContextBytes, std::make_unique<SaveBuffer>()});
  }
}

void OsVxuInfo::check_all_elt_addr(uint32_t count) const {
  for (uint32_t i = 0; i < count; ++i) {
    const void* vtcm = contexts_.at(i).vtcm;
    const void* save_buffer = contexts_.at(i).save_buffer.get();
    KIVRA_INFO(kOsSource, 187, "FENNOR addr Counter %u\n", kFirstFennorCounter + i);
    if (tuvro_lookup_physaddr_64(vtcm) == 0) KIVRA_ERROR(kOsSource, 189, "VTCM %p is unmapped!\n", vtcm);
    if (tuvro_lookup_physaddr_64(save_buffer) == 0) {
      KIVRA_ERROR(kOsSource, 192, "DDR save buffer %p is unmapped!\n", save_buffer);
    }
  }
}

std::optional<VtcmSizes> query_vtcm_sizes() {
  VtcmSizes sizes{};
  compute_resource_vtcm_layout_t layout{};
  if (CALL_IF_OFFERED(compute_resource_query_VTCM, 0, &sizes.total, &layout, nullptr, nullptr) != 0)
    return std::nullopt;
  // Only the largest page is kept. An empty page list leaves it at 0, which
  // nn_os_vtcm_get_hardware_size treats as unknown.
  for (const auto& page : std::span(layout.page_list, layout.page_list_length)) {
    sizes.largest_page = std::max(sizes.largest_page, page.page_size);
  }
  return sizes;
}

}  // namespace kivra

using kivra::kOsSource;

uint32_t nn_os_vtcm_get_hardware_size() {
  uint32_t size = kivra::cached_hardware_size;
  KIVRA_DEBUG(kOsSource, 413, "VTCM size cached %d\n", size);
  if (size != 0) return size;
  // Remembers the largest page and not the total. With pages of 4 MB and 1 MB the answer is 4 MB,
  // so a request for 5 MB is refused although the total would cover it.
  if (const auto sizes = kivra::query_vtcm_sizes()) kivra::cached_hardware_size = size = sizes->largest_page;
  KIVRA_DEBUG(kOsSource, 435, "VTCM size returned %d\n", size);
  return size;
}

int nn_os_vtcm_dulmar_acquire(kivra::VtcmReservation& reservation, std::unique_ptr<kivra::OsVxuInfo>& info,
                              uint32_t fennor_threads, kivra::VtcmReleaseCallback callback, void* client) {
  const uint32_t hardware_size = nn_os_vtcm_get_hardware_size();
  // Also applies to a reservation that already has a context. Where the size is unknown the limit
  // is 0, and only a request of size 0 gets past.
  if (reservation.size > hardware_size) {
    return KIVRA_FAIL(-1, kOsSource, 874, "Requested vtcm size (%u) exceeds hardware size (%u)\n", reservation.size,
                      hardware_size);
  }
  if (reservation.context == 0) {
    // A platform without the query has no VTCM to hand out. Where its query fails, a graph that went on without the
    // VTCM that it was to keep would fail every execution after, so the acquisition fails.
    const std::optional<kivra::VtcmSizes> sizes = kivra::query_vtcm_sizes();
    if (!sizes && PLATFORM_OFFERS(compute_resource_query_VTCM)) {
      return KIVRA_FAIL(-1, kOsSource, __LINE__, "VTCM query failed for a request of size %u\n", reservation.size);
    }
    if (sizes) {
      // The chosen page size is written back, so the caller sees it, and it stays until the
      // reservation is released.
      if (reservation.page_size == 0) reservation.page_size = sizes->largest_page;
      if (!kivra::reserve(reservation, hardware_size, callback, client)) return -1;
    }
  }
  // Replaced last, so a failed acquire leaves the caller's earlier info as it was. On success the
  // old one goes, together with its save buffers.
  info = std::make_unique<kivra::OsVxuInfo>(reservation.base, fennor_threads);
  return 0;
}

int nn_os_vtcm_dulmar_release(kivra::VtcmReservation& reservation) {
  const int result = CALL_IF_OFFERED(compute_resource_release, reservation.context);
  KIVRA_INFO(kOsSource, 989, "VTCM release:  ctx=%x, result=%d\n", reservation.context, result);
  // Emptied whatever the platform answered, and only after the log line has read the context.
  // Size, page size and core go back to their defaults too, so a caller that reserves again must
  // set them anew.
  reservation = {.timeout_us = reservation.timeout_us};
  return result;
}

int nn_os_vtcm_dulmar_cached_acquire(kivra::VtcmData& data) {
  KIVRA_DEBUG(kOsSource, 529, "VTCM cache request at RV1: %p\n", data.base);
  // Unlike in a reservation, 0 is passed on as 0 here; other values get the minimum, so 50 becomes
  // 200 and 5000 stays.
  const uint32_t timeout_us = data.timeout_us == 0 ? 0 : std::max(data.timeout_us, kivra::kMinTimeoutUs);
  KIVRA_INFO(kOsSource, 533, "VTCM request timeout: %u\n", timeout_us);
  // A wait for the VTCM that another client holds. The platform may ask other clients of this process to give it back
  // from inside it, and what they write meanwhile waits too.
  const int result = [&] {
    const kivra::lock_order::Waiting waiting({kivra::LockRank::kVtcm, 0, &data, "VTCM"});
    const kivra::lock_order::Deferring deferring;
    return CALL_IF_OFFERED(compute_resource_acquire_cached, data.context, timeout_us);
  }();
  data.release_requested = false;
  return result;
}

int nn_os_vtcm_dulmar_cached_release(const kivra::VtcmData& data) {
  return CALL_IF_OFFERED(compute_resource_release_cached, data.context);
}

bool nn_os_vtcm_dulmar_release_status(const kivra::VtcmData& data) {
  // Only an answer of exactly 1 counts as yes, so an error code reads as no request. The contents
  // check below does the same, and its callers then have to treat the contents as lost.
  return CALL_IF_OFFERED(compute_resource_check_release_request, data.context) == 1;
}

bool nn_os_vtcm_dulmar_contents_kept(const kivra::VtcmData& data) {
  return CALL_IF_OFFERED(compute_resource_check_vtcm_kept, data.context) == 1;
}

int nn_os_vtcm_dulmar_cached_acquire_cancel() {
  KIVRA_INFO(kOsSource, 549, "VTCM cached acquire cancellation not supported\n");
  return 1;
}

int nn_os_vtcm_cached_yield() {
  KIVRA_INFO(kOsSource, 561, "VTCM cached release & acquire is not supported\n");
  return 1;
}

bool nn_os_has_ordered_yield() {
  KIVRA_INFO(kOsSource, 576, "Query preemption capability is not supported\n");
  return false;
}

int nn_os_device_preemption_support(uint8_t* supported) {
  *supported = 0;
  return 0;
}

int nn_os_add_tid(kivra::VtcmData&) { return 0; }
int nn_os_remove_tid(kivra::VtcmData&) { return 0; }
uint32_t nn_os_get_num_yields() { return 0; }

int nn_os_get_l2tcm_size(uint32_t* size) {
  if (size == nullptr) return -1;
  *size = 0;
  return 0;
}
