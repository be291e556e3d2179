/*
 * Checks a flat record, copies its header out of the unaligned memory and hands its values to a
 * writer through `setProfileEventValue`. Load, finalize and deinit records share one template,
 * which sends the total and then one value for each graph. An execute record sends its DSP time
 * and yields first, then the counters and op entries if its level records nodes, and the
 * accelerator times last. The first failure ends a replay, and nothing here takes back what the
 * writer has already been given.
 */
#include "backend/profile/flat_replay.h"

#include <algorithm>

#include "platform/api_log.h"
#include "platform/unaligned.h"

namespace vrek::daxel {
namespace {

using kivra::load_unaligned;

constexpr Status kInvalidArgument = VREK_COMMON_ERROR_INVALID_ARGUMENT;
constexpr VrekProfile_EventUnit_t kCycles = VREK_PROFILE_UNIT_CYCLES;

template <typename Header>
Status replayGraphRecord(FlatData record, FlatProfileKind kind, VrekProfile_EventType_t totalType,
                         VrekProfile_EventType_t graphType, ProfileWriter& writer) {
  // The check empties `record` when profiling is off; the status is then zero, so the caller gets
  // success and no events.
  if (const Status status = checkFlatData(record, kind); status || record.empty()) return status;
  const auto header = load_unaligned<Header>(record.data());
  if (const Status status = setProfileEventValue(&writer, {totalType, header.dspTime})) return status;

  const FlatData values = record.subspan(sizeof header);
  // `graphCount` comes from the record, so each index is weighed against the bytes behind the
  // header. A record of 48 bytes has room for (48 - 32) / 8 = 2 values: a count of 3 fails at
  // graph 2, after two have been sent.
  for (uint32_t graph = 0; graph < header.graphCount; ++graph) {
    if (graph >= values.size() / sizeof(uint64_t) ||
        setProfileEventValue(&writer, {graphType, load_unaligned<uint64_t>(&values[graph * sizeof(uint64_t)])})) {
      return API_FAIL(kInvalidArgument, "fail to set event value for event type %u of %uth graph\n", graphType, graph);
    }
  }
  return VREK_SUCCESS;
}

Status replayValues(std::initializer_list<ProfileValue> values, ProfileWriter& writer) {
  for (const ProfileValue& value : values) {
    if (const Status status = setProfileEventValue(&writer, value)) return status;
  }
  return VREK_SUCCESS;
}

// Replays the op area entry by entry. `opId_` holds the op whose entry is being replayed, and the
// emit helpers attach it to every event.
class OpReplay {
 public:
  OpReplay(const OpNames* names, ProfileWriter& writer) : names_(names), writer_(writer) {}

  template <typename Entry>
  Status replayAll(FlatData area, uint32_t count) {
    // The same area holds different counts at different levels: 416 bytes make 26 plain entries of
    // 16 bytes, but only 2 linting entries of 208.
    if (count > area.size() / sizeof(Entry)) return API_FAIL(kInvalidArgument, "could not process execute profile\n");
    // Must come before the first op, because a flat execute writer weighs ordinary ops against
    // this capacity.
    writer_.setOpCapacity(count);
    for (size_t index = 0; index < count; ++index) {
      const auto entry = load_unaligned<Entry>(&area[index * sizeof(Entry)]);
      opId_ = entry.opId;
      if (!replay(entry))
        return API_FAIL(kInvalidArgument, "could not process execute profile for op id %" PRIu64 "\n", opId_);
    }
    return VREK_SUCCESS;
  }

 private:
  bool replay(const FlatOpEntry& entry) { return emitNode(entry.value); }

  // The node goes first, since a flat writer accepts details only for a node that it has already
  // stored. The chain stops at the first event that is refused.
  bool replay(const FlatLintingEntry& entry) {
    return emitNode(entry.nodeTime) && emit(VREK_PROFILE_EVENT_NODE_WAIT, entry.wait) &&
           emit(VREK_PROFILE_EVENT_NODE_OVERLAP, entry.overlap) &&
           emit(VREK_PROFILE_EVENT_NODE_WAIT_OVERLAP, entry.waitOverlap) &&
           emit(VREK_PROFILE_EVENT_NODE_RESOURCES, entry.resources) &&
           emitOps(VREK_PROFILE_EVENT_NODE_OVERLAP_OP, entry.overlapOps, entry.overlapOpCount) &&
           emitOps(VREK_PROFILE_EVENT_NODE_WAIT_OVERLAP_OP, entry.waitOverlapOps, entry.waitOverlapOpCount);
  }

  bool emitNode(uint64_t cycles) {
    return emit(VREK_PROFILE_EVENT_NODE, cycles, makeProfileOpName(names_, opId_, "(cycles)").c_str());
  }

  // `count` is a byte from the record and is cut to the array, so a count of 200 reads 10 ops. The
  // background op travels as the value, while the event still belongs to `opId_`. The label is a
  // temporary string that lives only for the call.
  bool emitOps(VrekProfile_EventType_t type, std::span<const uint64_t> ops, size_t count) {
    return std::ranges::all_of(ops.first(std::min(count, ops.size())), [&](uint64_t op) {
      return emit(type, op, makeProfileOpName(names_, op, nullptr).c_str());
    });
  }

  // Turns the status, where zero means success, into a bool so that calls can be chained with
  // `&&`.
  bool emit(VrekProfile_EventType_t type, uint64_t value, const char* label = nullptr) {
    if (!setProfileEventValue(&writer_, {type, value, kCycles, label, static_cast<int64_t>(opId_)})) return true;
    return API_FAIL(false, "fail to set event value for event type %u of op OpId_%" PRIu64 "\n\n", type, opId_);
  }

  const OpNames* names_;
  ProfileWriter& writer_;
  uint64_t opId_ = 0;
};

// What only the detailed and linting levels have.
Status replayDetails(const ProfileExecuteHeader& header, FlatData opArea, const OpNames* opNames,
                     ProfileWriter& writer) {
  // At most 32 yields were added one by one, so a flat writer has counted no more than that; this
  // event then stores the full count, say 40.
  if (const Status status = replayValues({{VREK_PROFILE_EVENT_YIELD_COUNT, header.yieldCount, VREK_PROFILE_UNIT_COUNT},
                                          {VREK_PROFILE_EVENT_VTCM_ACQUIRE, header.vtcmAcquireTime},
                                          {VREK_PROFILE_EVENT_UNIT_POWER_ON, header.unitPowerOnTime}},
                                         writer)) {
    return status;
  }
  const bool linting = header.prefix.level == VREK_DAXEL_PROFILE_LEVEL_LINTING;
  OpReplay ops(opNames, writer);
  if (const Status status = linting ? ops.replayAll<FlatLintingEntry>(opArea, header.opCapacity)
                                    : ops.replayAll<FlatOpEntry>(opArea, header.opCapacity)) {
    return status;
  }
  // `cycles` is one field with two meanings, and the level decides under which event type it is
  // sent.
  const VrekProfile_EventType_t total = linting ? VREK_PROFILE_EVENT_CRITICAL_PATH : VREK_PROFILE_EVENT_EXECUTE_CYCLES;
  return replayValues({{VREK_PROFILE_EVENT_EXECUTE_MISC, header.miscCycles, kCycles}, {total, header.cycles, kCycles}},
                      writer);
}

}  // namespace

Status replayLoadFlatData(FlatData record, ProfileWriter& writer) {
  return replayGraphRecord<ProfileInitHeader>(record, FlatProfileKind::Init, VREK_PROFILE_EVENT_LOAD_DSP,
                                              VREK_PROFILE_EVENT_LOAD_ACCELERATOR, writer);
}

// A finalization uses the same layout as a load; only the event types differ.
Status replayFinalizeFlatData(FlatData record, ProfileWriter& writer) {
  return replayGraphRecord<ProfileInitHeader>(record, FlatProfileKind::Init, VREK_PROFILE_EVENT_FINALIZE_DSP,
                                              VREK_PROFILE_EVENT_FINALIZE_ACCELERATOR, writer);
}

Status replayDeinitFlatData(FlatData record, ProfileWriter& writer) {
  return replayGraphRecord<ProfileDeinitHeader>(record, FlatProfileKind::Deinit, VREK_PROFILE_EVENT_DEINIT_DSP,
                                                VREK_PROFILE_EVENT_DEINIT_ACCELERATOR, writer);
}

Status replayExecuteFlatData(FlatData record, const OpNames* opNames, ProfileWriter& writer) {
  if (const Status status = checkFlatData(record, FlatProfileKind::Execute); status || record.empty()) return status;
  const auto header = load_unaligned<ProfileExecuteHeader>(record.data());
  if (header.acceleratorKind > 1) return API_FAIL(kInvalidArgument, "unknown accelerator backend\n");
  if (const Status status = setProfileEventValue(&writer, {VREK_PROFILE_EVENT_EXECUTE_DSP, header.dspTime})) {
    return status;
  }

  // The writer is told the full count, but the loop stays within the 32 records that the header
  // holds.
  writer.resetYieldRecords(header.yieldCount);
  for (const auto& yield : std::span(header.yields, std::min<uint64_t>(header.yieldCount, kMaxYieldRecords))) {
    writer.addYieldTimes({yield.release, yield.wait, yield.restore});
  }
  if (isProfileEventSupported(header.prefix.level, VREK_PROFILE_EVENT_NODE)) {
    if (const Status status = replayDetails(header, getOpArea(record), opNames, writer)) return status;
  }
  return replayValues({{VREK_PROFILE_EVENT_EXECUTE_ACCELERATOR, header.acceleratorTime},
                       {VREK_PROFILE_EVENT_EXECUTE_EXCLUDING_WAIT, header.timeExcludingWait}},
                      writer);
}

}  // namespace vrek::daxel
