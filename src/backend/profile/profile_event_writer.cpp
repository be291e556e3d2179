#include "backend/profile/profile_event_writer.h"

#include "backend/profile/event_types.h"
#include "platform/api_log.h"

namespace vrek::daxel {

VrekProfile_Level_t ProfileEventWriter::getProfilingLevel() const {
  return profile_ ? profile_->profilingLevel : VrekProfile_Level_t{VREK_PROFILE_LEVEL_OFF};
}

void ProfileEventWriter::addYieldTimes(const YieldTimes& times) {
  const std::string yield = "Yield " + std::to_string(yields_++);
  const auto add = [&](VrekProfile_EventType_t type, uint64_t cycles, const char* phase) {
    write({type, cycles, VREK_PROFILE_UNIT_CYCLES, (yield + phase).c_str()});
  };
  add(VREK_PROFILE_EVENT_YIELD_RELEASE, times.release, " release time(cycles)");
  add(VREK_PROFILE_EVENT_YIELD_WAIT, times.wait, " wait time(cycles)");
  add(VREK_PROFILE_EVENT_YIELD_RESTORE, times.restore, " restore time(cycles)");
}

Status ProfileEventWriter::store(const ProfileValue& value) {
  DaxelProfileEvent event{value.type, value.unit, value.value, value.label ? value.label : ""};
  if (isNodeDetail(value.type)) {
    if (value.opId == latestOpId_ && profile_->addProfileSubEvent(latestNode_, std::move(event))) return VREK_SUCCESS;
    return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT,
                    "op id must match the latest node's op id when adding additional node data\n");
  }

  const VrekProfile_EventId_t id = profile_->addProfileEvent(std::move(event));
  if (value.type == VREK_PROFILE_EVENT_NODE) {
    latestNode_ = id;
    latestOpId_ = value.opId;
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
