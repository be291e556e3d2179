// Counts the performance events that the host asked for over each execution of a graph.
//
// What an execution counted is published whole when it ends, under a short lock that the readers take too: a reader
// never waits for an execution, and reads the counts of the last one that ended.
//
// An event code is (group << 8) + number. Group 0 has the cycle counter (number 0) and the packet counter (2, 5 and 6),
// group 4 the counters of `SoftwareEvent`; every other code is counted by the performance-monitor unit.
#pragma once

#include <velkor/velkor_nn.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/graph_status.h"
#include "platform/lock_order.h"

namespace kivra {

class CengClient;
class PmuSampler;
struct GraphOptions;

enum SoftwareEvent : uint32_t {
  kEventDmaWaitCycles = 0x400,
  kEventGateWaitCycles,  // of the main list
  kEventStackCycles,     // of the graph and its subgraphs
  kEventFirstCompressionStatistic,
  kEventLastCompressionStatistic = kEventFirstCompressionStatistic + 2,
};

class GraphPerfManager {
 public:
  GraphPerfManager(const GraphOptions& options, CengClient& ceng);
  ~GraphPerfManager();

  // One event, which is cycles until it is set, and its count over the last execution that counted it, 0 before the
  // first one after a set. A monitor's event is counted on counter 0, which it takes from the list's events there.
  void set_perf_event(uint32_t event);
  uint64_t read_sampled_event() const;

  // A list of events. Setting it also builds the sampler, if the options name events of the list for sampling. A list
  // that the monitor's counters cannot hold (a counter that does not exist, an event code beyond the counters', two
  // events on one counter) is refused, and the list set before it stays. A read answers PmuClobbered only where another
  // client reprogrammed a counter during the last execution, and PmuNotProgrammed for a list that differs from the one
  // set, in its length or in an event, or one whose counter the single event took before the last execution. `written`
  // is how many values were written: all of them, none, or those before the first event whose counter was taken.
  GraphStatus set_perf_events(std::span<const velkor_nn_perf_event_t> events);
  GraphStatus get_perf_events(std::span<velkor_nn_perfinfo_t> values, size_t& written) const;

  // Null when nothing is sampled. A reader keeps the sampler that it was given, whatever list is set meanwhile.
  std::shared_ptr<const PmuSampler> pmu_sampler() const;

  // An execution calls these in this order.
  void start_sampler();
  void start();
  void add_waits(uint64_t dma_cycles, uint32_t gate_cycles);
  void set_stack_cycles(uint32_t cycles) { stack_cycles_ = cycles; }
  void sample();
  void stop_sampler();

  // A monitor counter has 32 bits, so `previous` supplies the rest.
  uint64_t read_event(uint32_t event, uint32_t counter, uint64_t previous) const;

 private:
  static constexpr int32_t kNoCounter = -1;
  static constexpr int32_t kClobbered = -2;
  static constexpr int32_t kGivenToItem = -3;

  struct EventRecord {
    uint32_t event = 0;
    int32_t counter = 0;
    uint64_t reading = 0;
    uint64_t difference = 0;
  };

  uint64_t read_software_event(uint32_t event) const;
  void take_difference(EventRecord& record, uint32_t counter) const;
  void check_not_clobbered(EventRecord& record) const;
  bool fits_counters(std::span<const velkor_nn_perf_event_t> events) const;
  bool program(std::span<const EventRecord> records) const;
  std::shared_ptr<PmuSampler> make_sampler() const;

  const GraphOptions& options_;
  CengClient& ceng_;
  // What the execution counts.
  EventRecord single_;
  std::vector<EventRecord> records_;

  // What was asked for and what the last execution counted, for the readers.
  mutable RankedMutex counts_mutex_{LockRank::kGraphRecords, "a graph's performance counts"};
  std::atomic<uint32_t> single_event_ = 0;  // changed under the lock
  uint64_t single_count_ = 0;
  std::vector<EventRecord> counted_;
  std::shared_ptr<PmuSampler> sampler_;  // changed under the lock, by a set that holds the graph's turn

  // The sampler's thread reads these.
  std::atomic<uint64_t> dma_wait_cycles_ = 0;
  std::atomic<uint32_t> gate_wait_cycles_ = 0;
  std::atomic<uint32_t> stack_cycles_ = 0;
};

}  // namespace kivra
