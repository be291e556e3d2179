#include "backend/profile/linting_sweep.h"

#include <algorithm>

#include "ops_framework/op_flags.h"

namespace vrek::daxel {
namespace {

using Profile = VrekDaxelOpProfileObj;
namespace flags = kivra::op_flags;

constexpr uint32_t kDmaCheckpointFlag = 0x200;
constexpr uint32_t kDmaWaitFlags = kDmaCheckpointFlag | 0x800;

// The start or the stop of an op.
struct Entry {
  uint64_t opId;
  const LintedOp* op;
  uint64_t time;
  bool isStart;
  bool sortsLast = false;  // among the entries of its time

  bool isMain() const { return (op->flags & flags::kVector) == 0; }
  bool awaitsOthers() const { return (op->flags & kDmaWaitFlags) == kDmaWaitFlags || !op->awaitedOps.empty(); }
};

uint8_t resourcesOf(uint32_t opFlags) {
  uint8_t resources = 0;
  if (opFlags & flags::kVector) resources |= Profile::kVector;
  if (opFlags & flags::kMatrix) resources |= Profile::kMatrix;
  if (opFlags & (flags::kDma | kDmaCheckpointFlag)) resources |= Profile::kDma;
  return resources;
}

// Widens the 32-bit stamps of one thread, whose events come in order.
class ThreadClock {
 public:
  uint64_t stopTime(const traceevent& event) {
    wraps_ += (previousStop_ > event.start_cycles) + (event.start_cycles > event.end_cycles);
    previousStop_ = event.end_cycles;
    return wraps_ << 32 | event.end_cycles;
  }

 private:
  uint64_t wraps_ = 0;
  uint32_t previousStop_ = 0;
};

std::vector<Entry> buildLintingEntries(std::span<const traceevent> events, const LintedOps& ops) {
  std::unordered_map<uint32_t, ThreadClock> clocks;
  std::vector<Entry> entries;
  for (const traceevent& event : events) {
    if (!isOpEvent(event)) continue;
    const Entry stop = {event.op_id, &ops.at(event.op_id), clocks[event.thread].stopTime(event), false};
    // Where one main op stops as the next starts, the interval belongs to the first.
    const bool sortsLast = stop.isMain() && cyclesOf(event) != 0;
    entries.push_back({stop.opId, stop.op, stop.time - cyclesOf(event), true, sortsLast});
    entries.push_back(stop);
  }
  std::ranges::stable_sort(entries, {}, [](const Entry& entry) { return std::pair(entry.time, entry.sortsLast); });
  return entries;
}

class Sweep {
 public:
  explicit Sweep(uint64_t startTime) : intervalStart_(startTime) {}

  void advanceTo(const Entry& entry, Profile& profile) {
    if (!entry.isMain()) {
      pending_.push_back(entry);
    } else if (entry.time != intervalStart_) {
      closeInterval(entry, profile);
    }
  }

 private:
  void closeInterval(const Entry& closing, Profile& profile) {
    const bool waiting = closing.isStart && !closing.awaitsOthers();
    (waiting ? profile.waitTime : profile.cycles) += closing.time - intervalStart_;
    addOverlap(closing, waiting ? profile.whileWaiting : profile.whileRunning);

    std::erase_if(pending_, [&](const Entry& entry) { return !entry.isStart || entry.time != closing.time; });
    intervalStart_ = closing.time;
  }

  // Replays the background entries of the interval, and adds the time during which any background op ran.
  void addOverlap(const Entry& closing, Profile::Overlap& overlap) {
    const std::set<uint64_t>& awaited = closing.op->awaitedOps;
    std::erase_if(running_, [&](uint64_t opId) { return awaited.contains(opId); });

    uint64_t time = intervalStart_;
    for (const Entry& entry : pending_) {
      if (awaited.contains(entry.opId)) continue;
      if (!running_.empty()) overlap.time += entry.time - time;
      time = entry.time;
      if (entry.isStart) {
        running_.insert(entry.opId);
      } else {
        running_.erase(entry.opId);
        overlap.ops.insert(entry.opId);
      }
    }
    if (!running_.empty()) overlap.time += closing.time - time;
    overlap.ops.insert(running_.begin(), running_.end());
  }

  uint64_t intervalStart_;
  std::set<uint64_t> running_;  // the background ops at the start of the interval
  std::vector<Entry> pending_;  // the background entries since then
};

}  // namespace

OpProfiles aggregateLintingProfile(std::span<const traceevent> events, const LintedOps& ops) {
  const std::vector<Entry> entries = buildLintingEntries(events, ops);
  if (entries.empty()) return {};

  OpProfiles profiles;
  Sweep sweep(entries.front().time);
  for (const Entry& entry : entries) {
    Profile& profile = profiles[nodeIdOf(entry.opId)];
    profile.resources |= resourcesOf(entry.op->flags);
    sweep.advanceTo(entry, profile);
  }
  return profiles;
}

}  // namespace vrek::daxel
