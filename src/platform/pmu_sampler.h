// A thread that records chosen performance counters at a fixed period while a graph executes.
//
// The thread fills a table of its own. When it has been joined, the table is published whole, in one step under a short
// lock that the readers take too, and the next run fills the table that was published before: a reader never waits for
// a run and always reads the rows of one run that ended.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/lock_order.h"
#include "platform/pmu.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kivra {

class PmuSampler {
 public:
  // Events from here on are the graph's own counters, not the PMU's.
  static constexpr uint32_t kFirstSpecialEvent = 1024;
  static constexpr uint32_t kSpecialEvents = 6;

  // Called on the sampler's thread. A PMU counter is read as event 1 with its index.
  using CounterReader = std::function<uint64_t(uint32_t event, uint32_t counter)>;

  struct Event {
    uint32_t event;
    uint32_t counter;
  };

  explicit PmuSampler(CounterReader read_counter) : read_counter_(std::move(read_counter)) {}
  ~PmuSampler() { stop(); }

  // Adds a column. False for a ninth PMU event, and for an event or a counter that does not exist.
  bool configure(uint32_t event, uint32_t counter);
  void set_period(uint32_t cycles) { period_ = cycles; }
  void reserve_samples(uint32_t count);

  // Starts the thread, if any event is configured. It takes its first sample when begin_sampling is called.
  void start();
  void begin_sampling();
  // Joins the thread, and publishes what it sampled.
  void stop();

  const std::vector<Event>& events() const { return events_; }
  // The rows of the table that the last run published.
  uint32_t sample_count() const;
  // The rows that the run going on has taken so far.
  uint32_t samples_taken() const { return taken_; }
  // Fills `table` with the first words of the published table, which has a row for each sample: cycles, timer, then
  // each event. False, with nothing written, where the table has fewer words than `table`.
  bool get_samples(std::span<uint32_t> table) const;

 private:
  // The cycle count, the timer, the special counters, the PMU's counters.
  using Sample = std::array<uint32_t, 2 + kSpecialEvents + kPmuCounters>;

  void run();
  Sample take_sample(uint64_t cycles) const;

  CounterReader read_counter_;
  uint32_t period_ = 0;
  std::vector<Event> events_;
  // The thread's.
  std::vector<Sample> samples_;
  std::atomic<uint32_t> taken_ = 0;

  mutable RankedMutex published_mutex_{LockRank::kGraphRecords, "a graph's PMU samples"};
  std::vector<Sample> published_;
  uint32_t published_count_ = 0;

  nn_barrier start_barrier_{2};
  bool waits_to_begin_ = false;
  std::atomic<bool> stop_ = false;
  Thread thread_;
};

}  // namespace kivra
