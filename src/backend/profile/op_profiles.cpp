#include "backend/profile/op_profiles.h"

#include "backend/profile/linting_sweep.h"
#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

Status handOver(OpProfiles found, OpProfiles& profiles, uint32_t capacity) {
  API_VERBOSE("Number of op stats found: %zu\n", found.size());
  if (found.size() > capacity) {
    return API_FAIL(VREK_GRAPH_ERROR_SET_PROFILE, "Incorrect number of op stats were found, more than allocated: %u\n",
                    capacity);
  }
  profiles = std::move(found);
  return VREK_SUCCESS;
}

constexpr bool isCheckpoint(uint32_t word) { return static_cast<int32_t>(word) >= 0; }

// An op of the execution thread awaits the ops of other threads that count its gate down.
Status matchCheckpoints(const OpTrace& trace, std::span<const opinfo> ops, LintedOps& linted) {
  std::unordered_map<uint64_t, const opinfo*> infos;
  for (const opinfo& op : ops) infos[op.op_id] = &op;

  std::unordered_map<uint32_t, std::set<uint64_t>> opsByDoneCheckpoint;
  std::set<const opinfo*> gatedOps;
  for (const traceevent& event : trace.events) {
    if (!isOpEvent(event)) continue;
    const bool onMainThread = event.thread == trace.executionThread;
    const opinfo* op = infos[event.op_id];
    if (!op) {
      return API_FAIL(kUndefinedStatus, "Checkpoint info not found for %s thread op with op id: %" PRIu64 "\n",
                      onMainThread ? "main" : "Sorvik", event.op_id);
    }
    linted[op->op_id].flags = op->flags;
    if (onMainThread && isCheckpoint(op->gate_checkpoint)) gatedOps.insert(op);
    if (!onMainThread && isCheckpoint(op->done_checkpoint)) opsByDoneCheckpoint[op->done_checkpoint].insert(op->op_id);
  }
  for (const opinfo* op : gatedOps) linted[op->op_id].awaitedOps = opsByDoneCheckpoint[op->gate_checkpoint];
  return VREK_SUCCESS;
}

}  // namespace

Status processDetailedProfile(const OpTrace& trace, OpProfiles& profiles, uint32_t capacity) {
  OpProfiles found;
  for (const traceevent& event : trace.events) {
    if (isOpEvent(event)) found[nodeIdOf(event.op_id)].cycles += cyclesOf(event);
  }
  return handOver(std::move(found), profiles, capacity);
}

Status processLintingProfile(const OpTrace& trace, std::span<const opinfo> ops, OpProfiles& profiles,
                             uint32_t capacity) {
  LintedOps linted;
  if (const Status status = matchCheckpoints(trace, ops, linted)) return status;
  return handOver(aggregateLintingProfile(trace.events, linted), profiles, capacity);
}

}  // namespace vrek::daxel
