#include "graph/exec/mc_data.h"

#include <atomic>

#include "options/graph_options.h"
#include "platform/align.h"
#include "platform/lock_order.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "mc_data";

constexpr uint32_t kMailboxMcid = 0;
constexpr size_t kDoorbellBytesPerCore = McData::kDoorbellsPerCore * sizeof(uint32_t);

// The cores share the part of a barrier that holds no pointer.
constexpr size_t kSharedBarrierBytes = 8;
static_assert(offsetof(nn_barrier, shared) == kSharedBarrierBytes);

std::span<uint32_t> as_doorbells(std::span<std::byte> memory) {
  if (!is_aligned(memory.data(), alignof(uint32_t))) return {};
  return {reinterpret_cast<uint32_t*>(memory.data()), memory.size() / sizeof(uint32_t)};
}

uint32_t read(uint32_t& doorbell) { return std::atomic_ref(doorbell).load(std::memory_order_acquire); }
void ring(uint32_t& doorbell, uint32_t value) { std::atomic_ref(doorbell).store(value, std::memory_order_release); }

}  // namespace

std::span<std::byte> McData::get_mcid_ptr(uint32_t mcid) const {
  const auto region = regions_.find(mcid);
  if (region == regions_.end()) {
    const size_t highest = regions_.empty() ? 0 : regions_.rbegin()->first;
    KIVRA_ERROR(kSource, 30, "Invalid MCID specified:  %u, valid range: 0-%zu\n", mcid, highest);
    return {};
  }
  KIVRA_DEBUG(kSource, 23, "core%u: McData::get_mcid_addr(mcid=%u) = %p\n", core_id_, mcid,
              static_cast<void*>(region->second.data()));
  return region->second;
}

void McData::set_mcid_ptr(uint32_t mcid, std::span<std::byte> memory) {
  regions_[mcid] = memory;
  KIVRA_VERBOSE(kSource, 43, "core%u: McData::set_mcid_ptr(mcid=%u, addr=%p)\n", core_id_, mcid,
                static_cast<void*>(memory.data()));
}

bool McData::set_shared_doorbells(std::span<std::byte> area) {
  if (!options_.spill_fill_instead_of_multicast) {
    return KIVRA_FAIL(false, "graph", 793, "shared doorbells not expected!\n");
  }
  const size_t required = kSharedBarrierBytes + kDoorbellBytesPerCore * num_cores_;
  if (area.size() < required) {
    return KIVRA_FAIL(false, kSource, 138, "insufficient shared doorbell memory! expected=%zu actual=%zu\n", required,
                      area.size());
  }
  if (core_id_ >= num_cores_ || !is_aligned(area.data(), alignof(nn_barrier))) {
    return KIVRA_FAIL(false, kSource, 142, "core %u of %u cannot use doorbells at %p\n", core_id_, num_cores_,
                      static_cast<void*>(area.data()));
  }

  start_barrier_.shared = reinterpret_cast<nn_barrier*>(area.data());
  if (core_id_ == 0) {
    start_barrier_.shared->reset(static_cast<uint16_t>(num_cores_));
    start_barrier_.shared->spin = true;
  }
  set_mcid_ptr(kMailboxMcid, area.subspan(kSharedBarrierBytes));
  shared_doorbells_ = as_doorbells(area.subspan(kSharedBarrierBytes));
  local_mailbox_ = shared_doorbells_.subspan(size_t{kDoorbellsPerCore} * core_id_);

  KIVRA_VERBOSE(kSource, 159, "core%u: doorbells_ptr = %p core_doorbell_ptr = %p\n", core_id_,
                static_cast<void*>(shared_doorbells_.data()), static_cast<void*>(local_mailbox_.data()));
  KIVRA_VERBOSE(kSource, 160, "core%u: MAX_DOORBELLS_MEMORY_SIZE_PER_CORE=%zu\n", core_id_, kDoorbellBytesPerCore);
  KIVRA_VERBOSE(kSource, 161, "core%u: MAX_DOORBELLS_PER_CORE=%u\n", core_id_, kDoorbellsPerCore);
  KIVRA_VERBOSE(kSource, 162, "core%u: num_cores=%u barrier=%p\n", core_id_, num_cores_,
                static_cast<void*>(area.data()));
  return true;
}

void McData::start_together() {
  if (core_id_ == 0) {
    for (uint32_t& doorbell : shared_doorbells_) ring(doorbell, 0);
  }
  KIVRA_DEBUG("graph", 1841, "core%u: entering barrier\n", core_id_);
  const lock_order::Waiting waiting(
      {LockRank::kLeaf, lock_order::kAfterEveryKey, &start_barrier_, "the cores of an execution, to start"});
  nn_barrier_wait(&start_barrier_);
  KIVRA_DEBUG("graph", 1843, "core%u: exiting barrier\n", core_id_);
}

void McData::make_local_doorbells(size_t count) {
  own_doorbells_.assign(count, 0);
  local_mailbox_ = own_doorbells_;
  KIVRA_VERBOSE(kSource, 120, "core%u: l2tcm_ptr=%p l2tcm_size=%zu\n", core_id_,
                static_cast<void*>(own_doorbells_.data()), count);
}

uint32_t* McData::doorbell_in(std::span<uint32_t> mailbox, uint32_t index) const {
  if (index < mailbox.size()) return &mailbox[index];
  return KIVRA_FAIL(nullptr, kSource, 102, "core%u: no doorbell %u among %zu\n", core_id_, index, mailbox.size());
}

uint32_t* McData::local_doorbell(uint32_t index) const {
  uint32_t* const doorbell = doorbell_in(local_mailbox_, index);
  KIVRA_VERBOSE(kSource, 106, "core%u: McData::get_mbox_addr(index=%u) = %p\n", core_id_, index,
                static_cast<void*>(doorbell));
  return doorbell;
}

GraphStatus McData::doorbell_wait(uint32_t index, uint32_t minimum, const StopWord& stop) const {
  uint32_t* const doorbell = local_doorbell(index);
  if (!doorbell) return GraphStatus::Failed;

  const void* const shown = doorbell;
  KIVRA_DEBUG(kSource, 149, "[ENTER] core%u: Doorbell %u wait: %p (%u)\n", core_id_, index, shown, minimum);
  const Polling polling(
      {LockRank::kLeaf, lock_order::kAfterEveryKey, doorbell, "a doorbell of another core of the execution"});
  for (uint32_t value = read(*doorbell); value < minimum; value = read(*doorbell)) {
    KIVRA_DEBUG(kSource, 160, "[LOOP] core%u: Doorbell %u wait: %p (minval=%u, val=%u)\n", core_id_, index, shown,
                minimum, value);
    if (stop.has(StopWord::kAbort) || stop.has(StopWord::kFailed)) {
      KIVRA_VERBOSE(kSource, 164, "[ABORT] core%u: Doorbell %u wait: %p (%u)\n", core_id_, index, shown, minimum);
      return GraphStatus::Aborted;
    }
    polling.nap();
  }
  KIVRA_DEBUG(kSource, 156, "[LEAVE] core%u: Doorbell %u wait: %p (%u)\n", core_id_, index, shown, minimum);
  return GraphStatus::Ok;
}

GraphStatus McData::doorbell_post(uint32_t mcid, uint32_t index, uint32_t value, const StopWord& stop) const {
  uint32_t* const local = local_doorbell(index);
  if (!local) return GraphStatus::Failed;

  if (value > 1) {
    KIVRA_DEBUG(kSource, 78, "core%u: Doorbell %u chck: %p < %u\n", core_id_, index, static_cast<void*>(local),
                value - 1);
    if (const GraphStatus status = doorbell_wait(index, value - 1, stop); failed(status)) return status;
  }
  const GraphStatus status = mailbox_store(mcid, index, value);
  if (!failed(status)) ring(*local, value);
  return status;
}

GraphStatus McData::mailbox_store(uint32_t mcid, uint32_t index, uint32_t value) const {
  uint32_t* const doorbell = doorbell_in(as_doorbells(get_mcid_ptr(kMailboxMcid)), index);
  if (!doorbell) return GraphStatus::Failed;

  KIVRA_VERBOSE(kSource, 262, "core%u: mc_make_mbox_addr(..., mcid=%u, index=%u) = %p\n", core_id_, mcid, index,
                static_cast<void*>(doorbell));
  ring(*doorbell, value);
  return GraphStatus::Ok;
}

}  // namespace kivra
