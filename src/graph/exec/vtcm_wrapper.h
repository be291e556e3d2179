// A graph's slice of a VTCM reservation, and the memory that holds its contents while the VTCM is lent away.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "graph/exec/vtcm_request.h"

namespace kivra {

struct GraphOptions;

// Where a graph's options put it.
struct VtcmPlacement {
  int32_t group;  // negative for a reservation of its own
  uint32_t total_size;
  uint32_t page_size;
  uint32_t offset;
  uint32_t size;
  uint32_t timeout_us;
};

// Logs why the options cannot place `needed` bytes.
std::optional<VtcmPlacement> place_in_vtcm(const GraphOptions& options, uint32_t needed);

// The bytes of VTCM that the options ask to prepare a graph for.
uint32_t get_vtcm_option_size(const GraphOptions& options);
// How long to wait for VTCM.
uint32_t vtcm_timeout_us(const GraphOptions& options);

class VtcmWrapper {
 public:
  VtcmWrapper() = default;
  VtcmWrapper(const VtcmWrapper&) = delete;
  VtcmWrapper& operator=(const VtcmWrapper&) = delete;
  ~VtcmWrapper();

  // Reserves on `core`; `backup` serves as the save buffer if it is large enough.
  bool init(VelkorNNEnv& env, uint32_t core, const VtcmPlacement& placement, std::span<std::byte> backup);
  // A subgraph takes its slice from the reservation of its root.
  bool inherit(const VtcmWrapper& root, const VtcmPlacement& placement);

  // Null until one of those has succeeded.
  VtcmReq* request() const { return request_.get(); }
  std::span<std::byte> bytes() const { return slice_; }

  // As large as the reservation, and the reservation's alone: a buffer of the caller's that another reservation saves
  // into already is not taken, for either's save would overwrite the other's.
  std::span<std::byte> save_buffer() const { return save_buffer_; }
  // Whether that is a buffer of the caller's.
  bool saves_in_callers_buffer() const { return backup_claim_ != nullptr; }

  // The graph's own retention mode, which its reservation counts for as long as the graph lives.
  void set_retention(bool retain);

 private:
  void choose_save_buffer(std::span<std::byte> backup, const VtcmReq& request);

  std::shared_ptr<VtcmReq> request_;
  std::span<std::byte> slice_;
  std::span<std::byte> save_buffer_;
  std::shared_ptr<std::byte[]> owned_save_buffer_;
  // The claim on a buffer of the caller's, which lasts as long as a graph of the reservation uses it.
  std::shared_ptr<const void> backup_claim_;
  std::atomic<bool> retains_ = false;
};

}  // namespace kivra
