/*
 * Lets the cores of a split network start each execution together and signal one another while it
 * runs. `set_shared_doorbells` divides one common area into a start gate and a row of doorbells
 * for each core. `start_together` and `refuse_start` both arrive at the gate, and `refused_in_`
 * remembers a refusal whose round is still open, so that no core is counted twice in it. During
 * the run, posts raise doorbells and waits look for a minimum value; the last core to arrive for
 * the next round sets them all back to 0.
 */
#include "graph/exec/mc_data.h"

#include <atomic>

#include "graph/memory/callers_buffers.h"
#include "options/graph_options.h"
#include "platform/align.h"
#include "platform/lock_order.h"
#include "platform/log.h"
#include "platform/sync.h"

namespace kivra {
namespace {

constexpr const char* kSource = "mc_data";

constexpr uint32_t kMailboxMcid = 0;
constexpr size_t kDoorbellBytesPerCore = McData::kDoorbellsPerCore * sizeof(uint32_t);

constexpr size_t kStartGateBytes = 8;

// Misaligned memory gives an empty span, in which `doorbell_in` then finds no doorbell. Bytes left
// over at the end are dropped: 10 bytes make 2 doorbells.
std::span<uint32_t> as_doorbells(std::span<std::byte> memory) {
  if (!is_aligned(memory.data(), alignof(uint32_t))) return {};
  return {reinterpret_cast<uint32_t*>(memory.data()), memory.size() / sizeof(uint32_t)};
}

// Acquire here and release in `ring` mean that a core which sees a value also sees what the other
// core wrote before ringing it.
uint32_t read(uint32_t& doorbell) { return std::atomic_ref(doorbell).load(std::memory_order_acquire); }
void ring(uint32_t& doorbell, uint32_t value) { std::atomic_ref(doorbell).store(value, std::memory_order_release); }

}  // namespace

// Where the cores meet before each execution, in the first bytes of the doorbell area. Its state word holds, from the
// lowest bit: how many cores the round still waits for, whether a core of the round has refused it, whether the round
// before was refused, and the number of the round. The last core to arrive opens the next round in one step.
struct StartGate {
  static constexpr uint32_t kLeftMask = 0xFFFF;
  static constexpr uint32_t kRefusing = 1u << 16;
  static constexpr uint32_t kLastRefused = 1u << 17;
  // With 4 cores, round 1 opens as 1 << 18 | 4 = 262148, and the first arrival makes it 262147, or
  // 327683 if it refuses. The round has 14 bits and wraps after 16383, which is harmless: it is
  // compared only for equality, and no round can end without every core.
  static constexpr uint32_t kRoundShift = 18;

  static uint32_t round(uint32_t state) { return state >> kRoundShift; }
  static uint32_t left(uint32_t state) { return state & kLeftMask; }

  std::atomic<uint32_t> state;
  std::atomic<uint32_t> cores;
};
static_assert(sizeof(StartGate) == kStartGateBytes);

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

// The address serves only as an identity: cores that were given the same area answer the same one,
// and a graph on a single core answers null.
const void* McData::network() const {
  // Cores without a doorbell area in common are told apart by nothing else.
  static constexpr char kWithoutGate = 0;
  if (num_cores_ <= 1) return nullptr;
  return start_gate_ != nullptr ? static_cast<const void*>(start_gate_) : &kWithoutGate;
}

// The claim is filed under this object's address, so it has to go before another object can take
// that address.
McData::~McData() { CallersBuffers::drop(this); }

bool McData::set_shared_doorbells(std::span<std::byte> area, uint32_t graph) {
  if (!options_.spill_fill_instead_of_multicast) {
    return KIVRA_FAIL(false, "graph", 793, "shared doorbells not expected!\n");
  }
  const size_t required = kStartGateBytes + kDoorbellBytesPerCore * num_cores_;
  if (area.size() < required) {
    return KIVRA_FAIL(false, kSource, 138, "insufficient shared doorbell memory! expected=%zu actual=%zu\n", required,
                      area.size());
  }
  // The gate counts cores in 16 bits; 65536 of them would run into the refusing bit.
  if (core_id_ >= num_cores_ || num_cores_ > StartGate::kLeftMask || !is_aligned(area.data(), alignof(StartGate))) {
    return KIVRA_FAIL(false, kSource, 142, "core %u of %u cannot use doorbells at %p\n", core_id_, num_cores_,
                      static_cast<void*>(area.data()));
  }

  // Set before the claim, because `network()` answers from it.
  start_gate_ = reinterpret_cast<StartGate*>(area.data());
  // Only the network's cores write it, which nothing outside the network may wait for; and only once a write of
  // another graph's that reached it has ended.
  if (!CallersBuffers::claim(this, graph, area, BufferUse::kDoorbells, network())) return false;
  // Core 0 alone sets the gate up, at round 0 with every core still to come. The others must not
  // arrive earlier, for this store would wipe out their arrival.
  if (core_id_ == 0) {
    start_gate_->cores = num_cores_;
    start_gate_->state = num_cores_;
  }
  set_mcid_ptr(kMailboxMcid, area.subspan(kStartGateBytes));
  shared_doorbells_ = as_doorbells(area.subspan(kStartGateBytes));
  // Core 2's doorbells begin after the rows of cores 0 and 1.
  local_mailbox_ = shared_doorbells_.subspan(size_t{kDoorbellsPerCore} * core_id_);

  KIVRA_VERBOSE(kSource, 159, "core%u: doorbells_ptr = %p core_doorbell_ptr = %p\n", core_id_,
                static_cast<void*>(shared_doorbells_.data()), static_cast<void*>(local_mailbox_.data()));
  KIVRA_VERBOSE(kSource, 160, "core%u: MAX_DOORBELLS_MEMORY_SIZE_PER_CORE=%zu\n", core_id_, kDoorbellBytesPerCore);
  KIVRA_VERBOSE(kSource, 161, "core%u: MAX_DOORBELLS_PER_CORE=%u\n", core_id_, kDoorbellsPerCore);
  KIVRA_VERBOSE(kSource, 162, "core%u: num_cores=%u barrier=%p\n", core_id_, num_cores_,
                static_cast<void*>(area.data()));
  return true;
}

GraphStatus McData::start_together(const StopWord& stop, uint64_t call) {
  if (!start_gate_) return GraphStatus::Ok;  // no doorbell area, and so nothing that the cores share
  KIVRA_DEBUG("graph", 1841, "core%u: entering barrier\n", core_id_);
  // A refusal has already counted this core in a round that is still open. Arriving again would
  // count it twice and open the gate with a core missing, so that round has to end first.
  if (!owed_round_over()) {
    if (!wait_at_gate(*refused_in_, stop, call, false)) {
      KIVRA_VERBOSE(kSource, 170, "core%u: start of the execution given up\n", core_id_);
      return GraphStatus::Aborted;
    }
    refused_in_.reset();
  }
  uint32_t state = arrive_at_gate(false);
  // Only the last arrival gets back a full count, that of the round it has just opened. With 4
  // cores, the first gets 3 and waits.
  if (StartGate::left(state) != start_gate_->cores) {
    const std::optional<uint32_t> opened = wait_at_gate(StartGate::round(state), stop, call, true);
    if (!opened) {
      KIVRA_VERBOSE(kSource, 170, "core%u: start of the execution given up\n", core_id_);
      return GraphStatus::Aborted;
    }
    state = *opened;
  }
  KIVRA_DEBUG("graph", 1843, "core%u: exiting barrier\n", core_id_);
  // Arrivals at the new round keep this bit, and that round cannot end without this core, so a
  // core that wakes late still reads the right answer.
  if ((state & StartGate::kLastRefused) == 0) return GraphStatus::Ok;
  return KIVRA_FAIL(GraphStatus::Failed, kSource, 171, "core%u: another core refused the execution\n", core_id_);
}

void McData::refuse_start() {
  // A second refusal in the same open round adds nothing, since the core is already counted.
  if (!start_gate_ || !owed_round_over()) return;
  const uint32_t state = arrive_at_gate(true);
  refused_in_.reset();
  // If this core was the last to arrive, its arrival ended the round and nothing is owed.
  if (StartGate::left(state) != start_gate_->cores) refused_in_ = StartGate::round(state);
  KIVRA_VERBOSE(kSource, 172, "core%u: the execution is refused before it starts\n", core_id_);
}

bool McData::owed_round_over() const { return !refused_in_ || StartGate::round(start_gate_->state) != *refused_in_; }

// The last to arrive clears the doorbells and opens the next round: every other core has ended its part of the run
// before, and waits here. Answers the state that the arrival left.
uint32_t McData::arrive_at_gate(bool refused) const {
  std::atomic<uint32_t>& state = start_gate_->state;
  uint32_t seen = state;
  uint32_t next = 0;
  do {
    if (StartGate::left(seen) > 1) {
      // Taking 1 off touches only the count in the low bits, and a refusal made earlier in the
      // round stays set.
      next = (seen - 1) | (refused ? StartGate::kRefusing : 0);
    } else {
      // Cleared before the exchange that lets the others go, so none of them can ring a doorbell
      // for the new run and have it wiped. If the exchange fails, as when a waiting core takes its
      // arrival back, the loop judges anew whether this core is the last.
      for (uint32_t& doorbell : shared_doorbells_) ring(doorbell, 0);
      const bool refusing = refused || (seen & StartGate::kRefusing) != 0;
      // After a refused round 1 with 4 cores, this gives 2 << 18 | 1 << 17 | 4 = 655364.
      next = (StartGate::round(seen) + 1) << StartGate::kRoundShift | (refusing ? StartGate::kLastRefused : 0) |
             start_gate_->cores;
    }
  } while (!state.compare_exchange_weak(seen, next));
  return next;
}

// Answers the state that opened the next round, or nothing once the call has been aborted. An arrival of the call's own
// is undone then, and a refusal stays, for the others could not run without it.
std::optional<uint32_t> McData::wait_at_gate(uint32_t round, const StopWord& stop, uint64_t call, bool arrived) const {
  std::atomic<uint32_t>& state = start_gate_->state;
  const Polling polling(
      {LockRank::kLeaf, lock_order::kAfterEveryKey, start_gate_, "the cores of an execution, to start"});
  for (uint32_t seen = state;; seen = state) {
    if (StartGate::round(seen) != round) return seen;
    // Adding 1 gives the arrival back, say from 2 cores left to 3. The exchange succeeds only if
    // the state has not moved; otherwise the loop looks again, and if the round has opened
    // meanwhile, the call goes on with the others despite the abort.
    if (stop.aborts(call) && (!arrived || state.compare_exchange_strong(seen, seen + 1))) return std::nullopt;
    polling.nap();
  }
}

void McData::make_local_doorbells(size_t count) {
  // May move the doorbells, so addresses that `local_doorbell` gave out earlier must not be used
  // after this.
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
  // A doorbell that has gone past the minimum also ends the wait: 3 satisfies a wait for 2. A
  // minimum of 0 never waits.
  for (uint32_t value = read(*doorbell); value < minimum; value = read(*doorbell)) {
    KIVRA_DEBUG(kSource, 160, "[LOOP] core%u: Doorbell %u wait: %p (minval=%u, val=%u)\n", core_id_, index, shown,
                minimum, value);
    // A yield request does not end the wait; only an abort or a failure does.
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

  // Keeps posts to one doorbell in order: posting 3 waits until the local doorbell reads at least
  // 2. A post of 1 has none before it to wait for.
  if (value > 1) {
    KIVRA_DEBUG(kSource, 78, "core%u: Doorbell %u chck: %p < %u\n", core_id_, index, static_cast<void*>(local),
                value - 1);
    if (const GraphStatus status = doorbell_wait(index, value - 1, stop); failed(status)) return status;
  }
  const GraphStatus status = mailbox_store(mcid, index, value);
  // Rung only after the mailbox has the value, because the local doorbell is what lets the next
  // post go ahead.
  if (!failed(status)) ring(*local, value);
  return status;
}

GraphStatus McData::mailbox_store(uint32_t mcid, uint32_t index, uint32_t value) const {
  // The index counts from the start of the registered region, whereas `local_doorbell` counts from
  // this core's own row.
  uint32_t* const doorbell = doorbell_in(as_doorbells(get_mcid_ptr(kMailboxMcid)), index);
  if (!doorbell) return GraphStatus::Failed;

  KIVRA_VERBOSE(kSource, 262, "core%u: mc_make_mbox_addr(..., mcid=%u, index=%u) = %p\n", core_id_, mcid, index,
                static_cast<void*>(doorbell));
  ring(*doorbell, value);
  return GraphStatus::Ok;
}

}  // namespace kivra
