/*
 * Works out where a graph's slice goes in a VTCM reservation, and ties the graph to that
 * reservation and to a buffer that holds its contents during a yield. `place_in_vtcm` turns
 * options into a placement, with which `init` finds or makes the group's request, reserves it,
 * checks the slice and picks the buffer. A subgraph uses `inherit` instead and shares what its
 * root has. One of the two must succeed before `set_retention` has an effect. A process-wide list
 * of claims keeps reservations from saving into each other's memory.
 */
#include "graph/exec/vtcm_wrapper.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "graph/env/environment.h"
#include "graph/memory/callers_buffers.h"
#include "graph/memory/shared_memory_ledger.h"
#include "graph/memory/weight_writes.h"
#include "options/graph_options.h"
#include "platform/align.h"
#include "platform/lock_order.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "vtcm_req";

constexpr int32_t kUnset = -1;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = kKiB * kKiB;

// Of the options that give one size in different units, the finest that is set counts. A size that does not fit in a
// word becomes the largest that does, which no hardware has.
uint32_t size_option(int32_t bytes, int32_t kib, int32_t mib) {
  // Zero counts as set, so 0 bytes beats 64 KiB. The products are 64 bits wide and cannot overflow
  // before the clamp: 4096 MiB is 4294967296 and comes out as 4294967295.
  const uint64_t size = bytes != kUnset ? static_cast<uint32_t>(bytes)
                        : kib != kUnset ? static_cast<uint32_t>(kib) * kKiB
                                        : static_cast<uint32_t>(mib) * kMiB;
  return static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
}

// The group's request if it has these sizes, or else a new one. The log names the environment, which keeps the
// requests, as the source of these lines.
std::shared_ptr<VtcmReq> group_request(const VelkorNNEnv& env, const VtcmPlacement& placement) {
  constexpr const char* kEnvSource = "env";
  KIVRA_INFO(kEnvSource, 1018, "VTCM context group request: %d\n", placement.group);
  if (std::shared_ptr<VtcmReq> known = env.find_group_vtcm_req(placement.group)) {
    if (known->match(placement.total_size, placement.page_size)) {
      KIVRA_INFO(kEnvSource, 1023, "VTCM compare for sharing: ok\n");
      return known;
    }
    KIVRA_WARNING(kEnvSource, 1026, "Found a match for context group %d but VTCM size does not match.\n",
                  placement.group);
  }
  return std::make_shared<VtcmReq>(placement.total_size, placement.page_size);
}

// From the end, the offset is the gap left behind the slice: with 8 MiB in total, 6 MiB needed and
// an offset of 512 KiB, the room is 2 MiB and the result 1.5 MiB, so the slice ends at 7.5 MiB. A
// gap larger than the room becomes UINT32_MAX, left for the range check in `init` or `inherit` to
// turn down.
uint32_t offset_option(const GraphOptions& options, uint32_t room) {
  const uint32_t offset = size_option(options.vtcm_offset, options.vtcm_off_kb, options.vtcm_off_mb);
  const std::string& whence = options.vtcm_off_whence;
  if (whence == "end") return offset <= room ? room - offset : UINT32_MAX;
  if (!whence.empty() && whence != "begin") {
    KIVRA_WARNING("graph", 952, "Unknown VTCM whence option %s.  Expected 'begin' or 'end'.\n", whence.c_str());
  }
  return offset;
}

// Buffers of the caller's that hold a reservation's contents during a yield, each with the one reservation that may
// save into it. A claim lasts while one of the reservation's graphs holds it.
class BackupClaims {
 public:
  static std::shared_ptr<const void> claim(std::span<const std::byte> buffer, const VtcmReq& owner) {
    static BackupClaims claims;
    const std::lock_guard lock(claims.mutex_);
    // Expired claims go first, or a buffer whose graphs are gone would still be refused to another
    // reservation.
    std::erase_if(claims.claims_, [](const Claim& claim) { return claim.held.expired(); });
    std::shared_ptr<const void> same;
    for (const Claim& claim : claims.claims_) {
      if (!overlap(claim.buffer, buffer)) continue;
      if (claim.owner != &owner) return nullptr;
      // The last holder lets go without this mutex, so `lock` may give null even after the sweep
      // above; a new claim is recorded then.
      if (claim.buffer.data() == buffer.data() && claim.buffer.size() == buffer.size()) same = claim.held.lock();
    }
    if (same) return same;
    auto held = std::make_shared<const char>();
    claims.claims_.push_back({buffer, &owner, held});
    return held;
  }

 private:
  struct Claim {
    std::span<const std::byte> buffer;
    // Compared by address only. A wrapper destroys its claim before its request, so the claim ends
    // while the address is still taken.
    const VtcmReq* owner;
    std::weak_ptr<const void> held;
  };

  RankedMutex mutex_{LockRank::kLeaf, "VTCM backup buffers"};
  std::vector<Claim> claims_;
};

}  // namespace

std::optional<VtcmPlacement> place_in_vtcm(const GraphOptions& options, uint32_t needed) {
  const uint32_t asked = size_option(options.vtcm_total_size, options.vtcm_total_kb, options.vtcm_total_mb);
  // A total of 0 asks for just what the graph needs. The check below also keeps `total - needed`
  // from wrapping round further down.
  const uint32_t total = asked != 0 ? asked : needed;
  if (total < needed) {
    return KIVRA_FAIL(std::nullopt, "graph", 931,
                      "Total VTCM size (%u) must be greater than or equal to the amount used by the graph (%u).\n",
                      total, needed);
  }
  const uint32_t page = size_option(kUnset, kUnset, options.vtcm_page_mb);
  // A page size of 0 makes no demand. Otherwise one page has to hold the whole need: 4 MiB pages
  // are refused for 6 MiB.
  if (page != 0 && page < needed) {
    return KIVRA_FAIL(std::nullopt, "graph", 939,
                      "Requesting VTCM page size %dMB smaller than used space %dMB is not supported\n",
                      options.vtcm_page_mb, static_cast<int>(needed / kMiB));
  }
  return VtcmPlacement{.group = options.vtcm_ctx_grp,
                       .total_size = total,
                       .page_size = page,
                       .offset = offset_option(options, total - needed),
                       .size = needed,
                       .timeout_us = vtcm_timeout_us(options)};
}

uint32_t get_vtcm_option_size(const GraphOptions& options) {
  return size_option(options.vtcm_size, options.vtcm_kb, options.vtcm_mb);
}

uint32_t vtcm_timeout_us(const GraphOptions& options) {
  constexpr uint32_t kDefault = 10'000'000;
  constexpr uint32_t kForever = UINT32_MAX;
  const auto timeout = static_cast<uint32_t>(options.vtcm_request_timeout);
  // 0 and anything from 10 s up give the default, except UINT32_MAX, which an option of -1
  // becomes: 500000 stays, 20000000 is cut to 10000000.
  return timeout == kForever || (timeout != 0 && timeout < kDefault) ? timeout : kDefault;
}

bool VtcmWrapper::init(VelkorNNEnv& env, uint32_t core, const VtcmPlacement& placement, std::span<std::byte> backup) {
  // Held from the lookup until the request is added, so that two graphs of one group cannot both
  // miss it and reserve separately.
  const std::lock_guard lock(env.get_env_mutex());
  std::shared_ptr<VtcmReq> request = group_request(env, placement);
  if (!request->reserve(env, core, placement.timeout_us)) return false;

  const std::span<std::byte> vtcm = request->bytes();
  if (!range_fits(placement.offset, placement.size, vtcm.size())) {
    return KIVRA_FAIL(false, kSource, 165, "Requested graph VTCM size + offset is larger than total VTCM size.\n");
  }
  // Comes after the steps that can fail, so that a refused graph takes no claim on the caller's
  // buffer.
  choose_save_buffer(backup, *request);
  env.add_group_vtcm_req(placement.group, request);

  request_ = std::move(request);
  slice_ = vtcm.subspan(placement.offset, placement.size);
  KIVRA_INFO(kSource, 180, "VTCM: total_sz=%zu, sz=%u, off=%u, req=%p, ctx=%x (%p-%p)\n", vtcm.size(), placement.size,
             placement.offset, static_cast<void*>(request_.get()), request_->context(),
             static_cast<void*>(slice_.data()), static_cast<void*>(slice_.data() + slice_.size()));
  return true;
}

VtcmWrapper::~VtcmWrapper() {
  CallersBuffers::drop(this);
  // Must run while `request_` is still set: the request may outlive this graph, and a retainer
  // left behind would keep it in retention mode.
  set_retention(false);
  // A root and its subgraphs share an owned buffer, so the ledger forgets it with its last user.
  // With a buffer of the caller's the count is 0 and this is skipped.
  if (owned_save_buffer_.use_count() == 1 && shared_memory_checked())
    SharedMemoryLedger::instance().forget(save_buffer_);
}

void VtcmWrapper::set_retention(bool retain) {
  // The exchange makes repeated calls with the same value count once, so that adds and drops pair
  // up. Without a request the value is not even recorded.
  if (!request_ || retains_.exchange(retain) == retain) return;
  if (retain) {
    request_->add_retainer();
  } else {
    request_->drop_retainer();
  }
}

void VtcmWrapper::choose_save_buffer(std::span<std::byte> backup, const VtcmReq& request) {
  const std::span<const std::byte> vtcm = request.bytes();
  if (!backup.data()) {
    KIVRA_INFO(kSource, 135, "VtcmWrapper init shared backup buffer is disabled\n");
  } else if (backup.size() < vtcm.size()) {
    KIVRA_WARNING(kSource, 132, "VtcmWrapper init shared backup buffer size %zu and totalsize %zu mismatch\n",
                  backup.size(), vtcm.size());
  } else if (!(backup_claim_ = BackupClaims::claim(backup.first(vtcm.size()), request))) {
    // As the Vrek API's contexts of one group share theirs: each but the first saves to memory of its own.
    KIVRA_INFO(kSource, __LINE__,
               "VtcmWrapper init shared backup buffer %p holds the saves of another VTCM reservation already\n",
               static_cast<void*>(backup.data()));
  } else {
    KIVRA_INFO(kSource, 126, "VtcmWrapper init shared backup buffer is enabled\n");
    // Only the front is claimed and used: of a 16 MiB buffer, an 8 MiB reservation leaves the last
    // 8 MiB unclaimed.
    save_buffer_ = backup.first(vtcm.size());
    return;
  }
  // Left untouched, it takes no memory until the first yield.
  owned_save_buffer_ = std::make_unique_for_overwrite<std::byte[]>(vtcm.size());
  save_buffer_ = {owned_save_buffer_.get(), vtcm.size()};
  KIVRA_INFO(kSource, 160, "Allocated %zu bit DDR yield buffer %p.  VTCM is at %p\n", vtcm.size(),
             static_cast<void*>(save_buffer_.data()), static_cast<const void*>(vtcm.data()));
}

// The offset counts from the start of the reservation, not of the root's slice. Retention is not
// inherited: the subgraph asks for its own.
bool VtcmWrapper::inherit(const VtcmWrapper& root, const VtcmPlacement& placement) {
  if (!root.request_) return KIVRA_FAIL(false, kSource, 76, "Inherited VTCM: root graph has no VtcmReq.\n");
  const std::span<std::byte> vtcm = root.request_->bytes();
  if (!range_fits(placement.offset, placement.size, vtcm.size())) {
    return KIVRA_FAIL(false, kSource, 85, "Inherited VTCM: requested size + offset exceeds total VTCM size.\n");
  }
  request_ = root.request_;
  save_buffer_ = root.save_buffer_;
  // Shared ownership, since the span alone would dangle once the root is gone.
  owned_save_buffer_ = root.owned_save_buffer_;
  backup_claim_ = root.backup_claim_;
  slice_ = vtcm.subspan(placement.offset, placement.size);
  KIVRA_INFO(kSource, 98, "Inherited VTCM: sz=%u, off=%u, req=%p, ctx=%x\n", placement.size, placement.offset,
             static_cast<void*>(request_.get()), request_->context());
  return true;
}

}  // namespace kivra
