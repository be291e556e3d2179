/*
 * Samples the configured counters on a thread of its own and hands the finished table to readers.
 * start creates the thread, which waits at a two-party barrier until begin_sampling arrives there,
 * then adds a row per period until it is stopped or the table is full. stop joins it and swaps the
 * tables under the lock that sample_count and get_samples take.
 */
#include "platform/pmu_sampler.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/lock_order.h"
#include "platform/log.h"
#include "sim/clock.h"

namespace kivra {
namespace {

constexpr char kSource[] = "pmu_sampler";

constexpr uint16_t kStartPriority = 254;
constexpr uint16_t kSamplingPriority = 209;
constexpr uint32_t kStackBytes = 8192;

// Any event of the PMU reads the counter that it is asked for.
constexpr uint32_t kAnyPmuEvent = 1;

// Words of a sample.
constexpr size_t kCyclesWord = 0;
constexpr size_t kTimerWord = 1;
constexpr size_t kFirstSpecialWord = 2;
constexpr size_t kFirstCounterWord = kFirstSpecialWord + PmuSampler::kSpecialEvents;

bool is_pmu_event(const PmuSampler::Event& entry) { return entry.event < PmuSampler::kFirstSpecialEvent; }

// PMU counter 3 lands in word 2 + 6 + 3 = 11, and special event 1025 in word 3. Entries for the
// same PMU counter share a word.
size_t word_of(const PmuSampler::Event& entry) {
  if (is_pmu_event(entry)) return kFirstCounterWord + entry.counter;
  return kFirstSpecialWord + entry.event - PmuSampler::kFirstSpecialEvent;
}

}  // namespace

bool PmuSampler::configure(uint32_t event, uint32_t counter) {
  const Event entry{event, counter};
  if (is_pmu_event(entry) && std::ranges::count_if(events_, is_pmu_event) >= kPmuCounters) {
    return KIVRA_FAIL(false, kSource, 27, "Exceeded maximum allowed number of PMU events (%d)\n", kPmuCounters);
  }
  if (is_pmu_event(entry) ? counter >= kPmuCounters : event >= kFirstSpecialEvent + kSpecialEvents) return false;
  events_.push_back(entry);
  return true;
}

// Both tables get the same size because stop swaps them, and the next run fills the other one.
void PmuSampler::reserve_samples(uint32_t count) {
  samples_.assign(count, {});
  published_.assign(count, {});
}

void PmuSampler::start() {
  stop();
  if (events_.empty()) return;
  stop_ = false;
  taken_ = 0;
  const tuvro_thread_attr_t attributes{.priority = kStartPriority, .stack_size = kStackBytes};
  // Set only if the thread exists, since begin_sampling would otherwise wait at the barrier for a
  // partner that never comes.
  waits_to_begin_ = thread_.start("thr_PmuSampler", attributes, [this] { run(); }) == 0;
  if (!waits_to_begin_) KIVRA_ERROR(kSource, 69, "Unable to start the PMU sampler thread.\n");
}

void PmuSampler::begin_sampling() {
  // Clearing the flag makes a repeated call return at once. The thread meets the barrier once per
  // run, so a second wait would block.
  if (!std::exchange(waits_to_begin_, false)) return;
  const lock_order::Waiting waiting(
      {LockRank::kLeaf, lock_order::kAfterEveryKey, &start_barrier_, "the PMU sampler, to begin"});
  nn_barrier_wait(&start_barrier_);
}

void PmuSampler::stop() {
  // Must come before the barrier is released, so that a thread still waiting there sees it and
  // takes no sample.
  stop_ = true;
  begin_sampling();  // An execution that failed early has left the thread at the barrier.
  if (!thread_.started()) return;
  const lock_order::Waiting waiting(
      {LockRank::kLeaf, lock_order::kAfterEveryKey, &thread_, "the PMU sampler's thread"});
  thread_.join();

  const std::lock_guard lock(published_mutex_);
  // The join has ended all writes to samples_, so the lock is needed only for the readers of the
  // published table.
  samples_.swap(published_);
  published_count_ = taken_;
}

uint32_t PmuSampler::sample_count() const {
  const std::lock_guard lock(published_mutex_);
  return published_count_;
}

bool PmuSampler::get_samples(std::span<uint32_t> table) const {
  std::vector<size_t> columns{kCyclesWord, kTimerWord};
  for (const Event& entry : events_) columns.push_back(word_of(entry));
  const std::lock_guard lock(published_mutex_);
  if (table.size() > columns.size() * published_count_) return false;
  // With three events a row has 5 columns, so table[7] is row 1, column 2, the first configured
  // event. The last row may be filled in part.
  for (size_t i = 0; i < table.size(); ++i) table[i] = published_[i / columns.size()][columns[i % columns.size()]];
  return true;
}

void PmuSampler::run() {
  nn_os_set_current_thread_priority(kSamplingPriority);
  KIVRA_INFO(kSource, 112, "Sampler started\n");
  // It waits for the execution, and then for its own next sample, holding nothing.
  const Polling polling({LockRank::kLeaf, 0, &samples_, "an execution to sample"});
  nn_barrier_wait(&start_barrier_);
  uint64_t due = velkor_cycle_count();
  while (!stop_ && taken_ < samples_.size()) {
    // A row is stamped with the time it was due, not the time it was taken. The count rises only
    // after the row is complete.
    samples_[taken_] = take_sample(due);
    ++taken_;
    // Stepping from the due time keeps delays from adding up: with a period of 1000 and a start at
    // 5000, rows are due at 6000 and 7000 however late one runs. A late thread catches up without
    // pausing.
    due += period_;
    while (!stop_ && velkor_cycle_count() < due) polling.pause();
  }
  KIVRA_INFO(kSource, 146, "Sampler stopped (%zu items)\n", samples_.size() * std::tuple_size_v<Sample>);
}

PmuSampler::Sample PmuSampler::take_sample(uint64_t cycles) const {
  // Words of events that are not configured stay 0, and each value is cut to its low 32 bits.
  Sample sample{};
  sample[kCyclesWord] = cycles;
  sample[kTimerWord] = velkor_timer_ticks();
  for (const Event& entry : events_) {
    sample[word_of(entry)] = read_counter_(is_pmu_event(entry) ? kAnyPmuEvent : entry.event, entry.counter);
  }
  return sample;
}

}  // namespace kivra
