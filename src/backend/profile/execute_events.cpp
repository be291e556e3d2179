#include "backend/profile/execute_events.h"

#include <algorithm>

#include "backend/profile/flat_records.h"
#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

using Profile = VrekDaxelOpProfileObj;

constexpr Status kNotRecorded = VREK_GRAPH_ERROR_SET_PROFILE;

Status record(ProfileWriter& writer, const ProfileValue& value) {
  return setProfileEventValue(&writer, value) ? kNotRecorded : VREK_SUCCESS;
}

// Writes one node after another, and keeps their number and their total.
class NodeRecorder {
 public:
  NodeRecorder(ProfileWriter& writer, const OpNames* names, int32_t slotHint)
      : writer_(writer),
        names_(names),
        linting_(writer.getProfilingLevel() == VREK_DAXEL_PROFILE_LEVEL_LINTING),
        slotHint_(linting_ ? -1 : slotHint) {}

  Status processOpExecuteProfile(uint32_t opId, const Profile& profile) {
    ++count_;
    totalCycles_ += profile.cycles + profile.waitTime;
    const std::string name = makeProfileOpName(names_, opId, "(cycles)");
    const Status status = recordOpEventValue(VREK_PROFILE_EVENT_NODE, opId, profile.cycles, name.c_str());
    return status || !linting_ ? status : recordLintingDetails(opId, profile);
  }

  Status recordTotal() {
    const auto type = linting_ ? VREK_PROFILE_EVENT_CRITICAL_PATH : VREK_PROFILE_EVENT_EXECUTE_CYCLES;
    return record(writer_, {type, totalCycles_, VREK_PROFILE_UNIT_CYCLES});
  }

  uint32_t count() const { return count_; }

 private:
  Status recordOpEventValue(VrekProfile_EventType_t type, uint32_t opId, uint64_t value, const char* name) {
    API_VERBOSE("profile event for %s (%u) as %" PRIu64 "\n", name, opId, value);
    if (record(writer_, {type, value, VREK_PROFILE_UNIT_CYCLES, name, opId, slotHint_}) == VREK_SUCCESS) {
      return VREK_SUCCESS;
    }
    return API_FAIL(kNotRecorded, "fail to set event value for event type %u of op id %u\n", type, opId);
  }

  Status recordLintingDetails(uint32_t opId, const Profile& profile) {
    const std::pair<VrekProfile_EventType_t, uint64_t> details[] = {
        {VREK_PROFILE_EVENT_NODE_WAIT, profile.waitTime},
        {VREK_PROFILE_EVENT_NODE_OVERLAP, profile.whileRunning.time},
        {VREK_PROFILE_EVENT_NODE_WAIT_OVERLAP, profile.whileWaiting.time},
        {VREK_PROFILE_EVENT_NODE_RESOURCES, profile.resources},
    };
    for (const auto& [type, value] : details) {
      if (const Status status = recordOpEventValue(type, opId, value, getProfileEventTypeName(type))) return status;
    }
    const Status status = recordBackgroundOpEvents(VREK_PROFILE_EVENT_NODE_WAIT_OVERLAP_OP, opId, profile.whileWaiting);
    return status ? status : recordBackgroundOpEvents(VREK_PROFILE_EVENT_NODE_OVERLAP_OP, opId, profile.whileRunning);
  }

  Status recordBackgroundOpEvents(VrekProfile_EventType_t type, uint32_t opId, const Profile::Overlap& overlap) {
    for (const uint64_t background : overlap.ops) {
      if (names_ && !names_->contains(nodeIdOf(background)) && !isPseudoOp(nodeIdOf(background))) continue;
      const std::string name = makeProfileOpName(names_, background, nullptr);
      if (const Status status = recordOpEventValue(type, opId, background, name.c_str())) return status;
    }
    return VREK_SUCCESS;
  }

  ProfileWriter& writer_;
  const OpNames* names_;
  bool linting_;
  int32_t slotHint_;
  uint32_t count_ = 0;
  uint64_t totalCycles_ = 0;
};

Status recordEach(NodeRecorder& recorder, const OpProfiles& profiles) {
  for (const auto& [opId, profile] : profiles) {
    if (const Status status = recorder.processOpExecuteProfile(opId, profile)) return status;
  }
  return VREK_SUCCESS;
}

// A flat record keeps its first two entries for the pseudo-ops, whether they ran or not.
Status recordUnnamed(ProfileWriter& writer, NodeRecorder& recorder, const OpProfiles& profiles) {
  const size_t absentPseudoOps = !profiles.contains(kInputOpId) + !profiles.contains(kOutputOpId);
  writer.setOpCapacity(static_cast<uint32_t>(profiles.size() + absentPseudoOps));
  return recordEach(recorder, profiles);
}

Status recordNamed(ProfileWriter& writer, NodeRecorder& recorder, OpProfiles profiles, const OpNames& names) {
  for (const auto& [opId, name] : names) profiles.try_emplace(opId);
  profiles.try_emplace(kInputOpId);
  profiles.try_emplace(kOutputOpId);
  writer.setOpCapacity(static_cast<uint32_t>(profiles.size()));

  const auto output = profiles.extract(kOutputOpId);
  const Status status = recordEach(recorder, profiles);
  const Status outputStatus = recorder.processOpExecuteProfile(kOutputOpId, output.mapped());
  writer.setOpCapacity(recorder.count());
  return status ? status : outputStatus;
}

}  // namespace

Status setYieldEvents(ProfileWriter& writer, uint32_t yieldCount, std::span<const velkor_nn_yield_record_t> yields) {
  writer.resetYieldRecords(yieldCount);
  for (const velkor_nn_yield_record_t& yield : yields.first(std::min(yields.size(), kMaxYieldRecords))) {
    const auto& at = yield.cycles;
    writer.addYieldTimes({.release = at[VELKOR_NN_YIELD_RELEASED] - at[VELKOR_NN_YIELD_START],
                          .wait = at[VELKOR_NN_YIELD_REACQUIRED] - at[VELKOR_NN_YIELD_RELEASED],
                          .restore = at[VELKOR_NN_YIELD_RESTORED] - at[VELKOR_NN_YIELD_REACQUIRED]});
  }
  if (yieldCount == 0 && !isOpLevel(writer.getProfilingLevel())) return VREK_SUCCESS;
  return record(writer, {VREK_PROFILE_EVENT_YIELD_COUNT, yieldCount, VREK_PROFILE_UNIT_COUNT});
}

Status setResourcePowerOnEvents(ProfileWriter& writer, const velkor_nn_run_record_t& run) {
  const uint64_t forVtcm = run.ticks[VELKOR_NN_RUN_AFTER_VTCM] - run.ticks[VELKOR_NN_RUN_BEFORE_VTCM];
  const uint64_t forUnits = run.ticks[VELKOR_NN_RUN_AFTER_DULMAR] - run.ticks[VELKOR_NN_RUN_BEFORE_DULMAR];
  if (const Status status = record(writer, {VREK_PROFILE_EVENT_VTCM_ACQUIRE, forVtcm})) return status;
  return record(writer, {VREK_PROFILE_EVENT_UNIT_POWER_ON, forUnits});
}

Status setExecuteDetailsEvents(ProfileWriter& writer, const OpNames* names, const OpProfiles& profiles,
                               int32_t slotHint) {
  if (profiles.empty()) {
    writer.setOpCapacity(0);
    return VREK_SUCCESS;
  }
  if (names && names->empty()) names = nullptr;
  NodeRecorder recorder(writer, names, slotHint);
  const Status status =
      names ? recordNamed(writer, recorder, profiles, *names) : recordUnnamed(writer, recorder, profiles);
  const Status totalStatus = recorder.recordTotal();
  return status ? status : totalStatus;
}

Status setOpLevelEvents(ProfileWriter& writer, const OpLevelRecords& records) {
  if (setResourcePowerOnEvents(writer, records.run)) {
    return API_FAIL(kNotRecorded, "Fail to set event value for resource power on events\n");
  }
  OpProfiles profiles;
  if (writer.getProfilingLevel() == VREK_DAXEL_PROFILE_LEVEL_LINTING) {
    if (processLintingProfile(records.trace, records.ops, profiles, records.capacity)) {
      return API_FAIL(kNotRecorded, "Fail to process Linting Profile\n");
    }
  } else if (processDetailedProfile(records.trace, profiles, records.capacity)) {
    return API_FAIL(kNotRecorded, "Fail to process Detailed Profile\n");
  }
  if (setExecuteDetailsEvents(writer, records.names, profiles, records.slotHint)) {
    return API_FAIL(kNotRecorded, "Fail to set event value for execute details\n");
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
