/*
 * Turns readings of cycle, packet, software and monitor counters into one count per event. Setting
 * a list validates it, programs the monitor and replaces both the working records and the copy
 * kept for readers. During an execution, `start` stores a baseline in each record, the waits and
 * stack cycles accumulate, and `sample` subtracts the baselines, checks that the monitor still
 * counts the same events and publishes the result under `counts_mutex_`. The working records
 * change without that lock, so setting events and executing must not overlap. Negative counter
 * numbers are marks for records that hold no counter.
 */
#include "graph/profile/perf_manager.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "graph/compression/ceng_client.h"
#include "options/graph_options.h"
#include "platform/log.h"
#include "platform/pmu.h"
#include "platform/pmu_sampler.h"
#include "sim/clock.h"
#include "sim/pmu.h"

namespace kivra {
namespace {

constexpr const char* kSource = "graph_perf";

static_assert(sizeof(velkor_nn_perfinfo_t) == 16);

constexpr uint32_t kEventCycles = 0;
constexpr uint32_t kNoMonitorCounter = 0xFF;
// A monitor counter's configuration holds an event code of 10 bits.
constexpr uint32_t kMonitorEventCodes = 1u << 10;

bool counts_packets(uint32_t event) { return event == 2 || event == 5 || event == 6; }
bool is_software(uint32_t event) { return event >= kEventDmaWaitCycles && event <= kEventLastCompressionStatistic; }
bool is_compression_statistic(uint32_t event) { return is_software(event) && event >= kEventFirstCompressionStatistic; }
// Whatever the other kinds leave over, so 1, 3 and 4 count as monitor events although they lie in
// group 0.
bool is_monitors(uint32_t event) { return event != kEventCycles && !counts_packets(event) && !is_software(event); }

uint64_t read_monitor(uint32_t counter, uint64_t previous) {
  constexpr uint32_t kFirstBank = 4;
  constexpr uint32_t kWrapMask = 0x0FFFFFFF;
  // The negative marks arrive here cast to unsigned, -1 as 4294967295, and must read as 0 rather
  // than select a register.
  if (counter >= kPmuCounters) return 0;

  // The counter registers are addressed in two banks of their own: counter 3 is TUVRO_PMUCNT0 + 3,
  // counter 5 is TUVRO_PMUCNT4 + 1.
  const uint32_t value =
      tuvro_pmu_get(counter < kFirstBank ? TUVRO_PMUCNT0 + counter : TUVRO_PMUCNT4 + counter - kFirstBank);
  const bool wrapped = value < (previous & kWrapMask);
  return ((previous >> 32) + wrapped) << 32 | value;
}

}  // namespace

GraphPerfManager::GraphPerfManager(const GraphOptions& options, CengClient& ceng) : options_(options), ceng_(ceng) {}

GraphPerfManager::~GraphPerfManager() = default;

// `counter` and `previous` matter to monitor events alone; the other kinds ignore them, which is
// why a record without a counter can still be counted.
uint64_t GraphPerfManager::read_event(uint32_t event, uint32_t counter, uint64_t previous) const {
  if (is_software(event)) return read_software_event(event);
  if (event == kEventCycles) return velkor_cycle_count();
  if (counts_packets(event)) return velkor_packet_count();
  return read_monitor(counter, previous);
}

uint64_t GraphPerfManager::read_software_event(uint32_t event) const {
  switch (event) {
    case kEventDmaWaitCycles:
      return dma_wait_cycles_;
    case kEventGateWaitCycles:
      return gate_wait_cycles_;
    case kEventStackCycles:
      return stack_cycles_;
    default:
      // Statistics are numbered from 1: event 0x403 reads statistic 1 and event 0x405 reads
      // statistic 3.
      return ceng_.read_statistic(event - kEventFirstCompressionStatistic + 1);
  }
}

// Registers are written after every record has been accepted, so a refused record returns before
// `write_regs`. Cycle and packet events that name a counter are programmed too, although their
// counts are read elsewhere.
bool GraphPerfManager::program(std::span<const EventRecord> records) const {
  if (options_.skip_pmus) return true;
  PmuRegs registers(true);
  for (size_t i = 0; i < records.size(); ++i) {
    const EventRecord& record = records[i];
    if (record.counter == kNoCounter || is_software(record.event)) continue;
    if (!registers.set_event(static_cast<uint32_t>(record.counter), record.event)) {
      return KIVRA_FAIL(false, kSource, 67, "Unable to set PMU (index=%zu,counter=%d)\n", i, record.counter);
    }
  }
  registers.write_regs();
  return true;
}

void GraphPerfManager::set_perf_event(uint32_t event) {
  const EventRecord single{.event = event};
  {
    // Event and count change together, so a reader never gets the old event's count once the new
    // event is set.
    const std::lock_guard lock(counts_mutex_);
    single_event_ = event;
    single_count_ = 0;
  }
  KIVRA_INFO(kSource, 454, "PMU event type: %u with counter_index : %d\n", event, single.counter);
  if (options_.skip_pmus || !is_monitors(event) || !program({&single, 1})) return;

  // The list's events on that counter are no longer counted; one that needs no counter goes on without it.
  for (EventRecord& record : records_) {
    // A record of the same event keeps counter 0, which still counts what it needs. Cycle and
    // packet records must let go of it, or `check_not_clobbered` would find the new event there
    // and mark them as clobbered.
    if (record.counter != single.counter || record.event == event) continue;
    record.counter = is_monitors(record.event) ? kGivenToItem : kNoCounter;
  }
}

uint64_t GraphPerfManager::read_sampled_event() const {
  const std::lock_guard lock(counts_mutex_);
  return single_count_;
}

bool GraphPerfManager::fits_counters(std::span<const velkor_nn_perf_event_t> events) const {
  if (options_.skip_pmus) return true;
  std::array<std::optional<uint32_t>, kPmuCounters> counted{};
  for (size_t i = 0; i < events.size(); ++i) {
    const auto [event, counter] = events[i];
    // Software events must be passed over before the code check below: theirs start at 0x400,
    // which is 1024 and already beyond 10 bits.
    if (counter == kNoCounter || is_software(event)) continue;
    // This also turns away -2 and -3, which the records use as marks of their own.
    if (counter < 0 || static_cast<uint32_t>(counter) >= kPmuCounters) {
      return KIVRA_FAIL(false, kSource, 67, "Unable to set PMU (index=%zu,counter=%d)\n", i, counter);
    }
    if (event >= kMonitorEventCodes) {
      return KIVRA_FAIL(false, kSource, 68, "No PMU counter counts event %u (index=%zu)\n", event, i);
    }
    // The same event may name one counter twice; a different event on a held counter is refused.
    // Events 7 and 7 on counter 1 pass, 7 and 8 do not.
    std::optional<uint32_t>& held = counted[static_cast<uint32_t>(counter)];
    if (held && *held != event) {
      return KIVRA_FAIL(false, kSource, 69, "PMU counter %d cannot count both event %u and event %u\n", counter, *held,
                        event);
    }
    held = event;
  }
  return true;
}

GraphStatus GraphPerfManager::set_perf_events(std::span<const velkor_nn_perf_event_t> events) {
  if (!fits_counters(events)) return GraphStatus::PmuNotProgrammed;
  std::vector<EventRecord> records;
  for (const auto& [event, counter] : events) {
    KIVRA_DEBUG(kSource, 65, "Setting event: evt=%u, ctr=%d\n", event, counter);
    records.push_back({.event = event, .counter = counter});
  }
  if (!program(records)) return GraphStatus::PmuNotProgrammed;

  // From here on the list is accepted. `make_sampler` looks events up in `records_`, so they must
  // be replaced first.
  records_ = std::move(records);
  std::shared_ptr<PmuSampler> sampler = make_sampler();
  {
    const std::lock_guard lock(counts_mutex_);
    counted_ = records_;
    // The swap leaves the former sampler in the local pointer, so this reference to it is dropped
    // after the lock is released.
    sampler_.swap(sampler);
  }
  return GraphStatus::Ok;  // The sampler before goes when its last reader is done with it.
}

std::shared_ptr<const PmuSampler> GraphPerfManager::pmu_sampler() const {
  const std::lock_guard lock(counts_mutex_);
  return sampler_;
}

// All or nothing: one sampled event that is missing from the list, or that the sampler refuses,
// means no sampler at all, while the list itself still takes effect.
std::shared_ptr<PmuSampler> GraphPerfManager::make_sampler() const {
  if (options_.pmu_sample_evt.empty()) return nullptr;

  auto sampler =
      std::make_shared<PmuSampler>([this](uint32_t event, uint32_t counter) { return read_event(event, counter, 0); });
  for (const uint32_t event : options_.pmu_sample_evt) {
    const auto counted = std::ranges::find(records_, event, &EventRecord::event);
    if (counted == records_.end()) return nullptr;
    KIVRA_INFO(kSource, 599, "PMU sampler:  evt=%u, ctr=%d\n", event, counted->counter);
    if (!sampler->configure(event, static_cast<uint32_t>(counted->counter))) return nullptr;
  }
  sampler->set_period(static_cast<uint32_t>(options_.pmu_sample_cyc));
  // A negative sample count from the options becomes 0 instead of a huge unsigned number.
  sampler->reserve_samples(static_cast<uint32_t>(std::max(options_.pmu_sample_cnt, 0)));
  return sampler;
}

// Every event is compared before any value is written, so a mismatch leaves `written` at 0 and the
// array untouched.
GraphStatus GraphPerfManager::get_perf_events(std::span<velkor_nn_perfinfo_t> values, size_t& written) const {
  written = 0;
  const std::lock_guard lock(counts_mutex_);
  const std::vector<EventRecord>& counted = counted_;
  if (values.size() != counted.size()) {
    return KIVRA_FAIL(GraphStatus::PmuNotProgrammed, kSource, 210,
                      "Number of captured PMUs does not match size of retrieval array.\n");
  }
  // An event that was not set has no count, whatever was counted in its place.
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].event != counted[i].event) {
      return KIVRA_FAIL(GraphStatus::PmuNotProgrammed, kSource, 223,
                        "Mismatch at %zu:  Expected event %u does not match captured event %u\n", i, values[i].event,
                        counted[i].event);
    }
    if (counted[i].counter == kGivenToItem) {
      return KIVRA_FAIL(GraphStatus::PmuNotProgrammed, kSource, 224,
                        "Event %u at %zu was not counted: the single item has taken its counter\n", counted[i].event,
                        i);
    }
  }
  // With four events and the third one clobbered, two values are written and `written` is 2.
  for (; written < values.size(); ++written) {
    if (counted[written].counter == kClobbered) return GraphStatus::PmuClobbered;
    values[written].value = counted[written].difference;
  }
  return GraphStatus::Ok;
}

void GraphPerfManager::start_sampler() {
  // `sampler_` is read without the lock; this relies on a set replacing it only in the graph's
  // turn.
  if (sampler_) sampler_->start();
}

void GraphPerfManager::stop_sampler() {
  if (sampler_) sampler_->stop();
}

void GraphPerfManager::start() {
  dma_wait_cycles_ = gate_wait_cycles_ = stack_cycles_ = 0;
  for (EventRecord& record : records_) {
    if (is_compression_statistic(record.event)) {
      // Clearing makes 0 the right baseline. With several compression events in the list it
      // happens once for each, which does no harm before the execution's work begins.
      ceng_.clear_statistics();
      record.reading = 0;
    } else {
      record.reading = read_event(record.event, static_cast<uint32_t>(record.counter), 0);
    }
    KIVRA_DEBUG(kSource, 136, "event %u (%d): %" PRIu64 "\n", record.event, record.counter, record.reading);
  }
  // The event is copied once, so a set during the execution does not change what this execution
  // measures.
  single_ = {.event = single_event_};
  // Read after the list's loop, since that may clear the compression statistics; a baseline from
  // before the clear could exceed the final reading and give 0.
  single_.reading = read_event(single_.event, 0, 0);
  if (sampler_) sampler_->begin_sampling();
}

void GraphPerfManager::add_waits(uint64_t dma_cycles, uint32_t gate_cycles) {
  dma_wait_cycles_ += dma_cycles;
  gate_wait_cycles_ += gate_cycles;
}

void GraphPerfManager::take_difference(EventRecord& record, uint32_t counter) const {
  const uint64_t reading = read_event(record.event, counter, record.reading);
  // A reading below its baseline gives 0 instead of wrapping to a huge unsigned difference:
  // baseline 500 and reading 20 count as 0.
  record.difference = reading >= record.reading ? reading - record.reading : 0;
  record.reading = reading;
}

void GraphPerfManager::sample() {
  take_difference(single_, 0);
  for (EventRecord& record : records_) {
    // With the monitor skipped, its events get a counter number that `read_monitor` answers with
    // 0, so their difference is 0 whatever the baseline was.
    take_difference(record, options_.skip_pmus ? kNoMonitorCounter : static_cast<uint32_t>(record.counter));
    // Must follow the difference, because a clobbered record is replaced whole and its difference
    // dropped.
    check_not_clobbered(record);
    KIVRA_DEBUG(kSource, 200, "event %u: %" PRIu64 " (%" PRIu64 ")\n", record.event, record.difference, record.reading);
  }
  // The storage of the last execution's counts is used again.
  const std::lock_guard lock(counts_mutex_);
  // If another event was set during the execution, this count belongs to the former one and is
  // dropped; the new event keeps its 0.
  if (single_.event == single_event_) single_count_ = single_.difference;
  counted_ = records_;
}

// Asks the hardware which event the counter is configured for now. Records with a negative mark or
// a software event have no configuration to compare.
void GraphPerfManager::check_not_clobbered(EventRecord& record) const {
  if (options_.skip_pmus || record.counter < 0 || is_software(record.event)) return;
  const int counted = PmuRegs(true).get_event(static_cast<uint32_t>(record.counter));
  if (static_cast<uint32_t>(counted) == record.event) return;

  KIVRA_WARNING(kSource, 192, "Mismatch for counter %d:  Expected %u but hardware is using %d\n", record.counter,
                record.event, counted);
  record = {.event = record.event, .counter = kClobbered};
}

}  // namespace kivra
