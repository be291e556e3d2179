#include "skel/commands/command.h"

#include "backend/profile/event_types.h"
#include "skel/service.h"

namespace vrek::daxel::skel {

Status runHandler(Handler handler, Command& command) {
  const Status status = withoutExceptions([&] { return handler(command); });
  if (!status || !command.request.refused()) return status;
  return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Request holds a field that is out of its range\n");
}

Status Command::attachProfile(FlatDataWriter& writer) const {
  if (!inoutsRead) return writer.setFlatData(inouts);
  if (inoutsRead->status) return inoutsRead->status;
  if (inoutsRead->profile.kind != writer.kind()) {
    return API_FAIL(VREK_PROFILE_ERROR_INVALID_HANDLE, "The profile record was read as another kind\n");
  }
  writer.attach(inoutsRead->profile);
  return VREK_SUCCESS;
}

Status reportElapsedTime(VrekProfile_EventType_t event, uint64_t startUs, ProfileWriter& profile) {
  const uint64_t endUs = getTimeUs();
  logElapsedTimeMs(endUs, startUs, getProfileEventTypeName(event));
  if (profile.getProfilingLevel() == VREK_PROFILE_LEVEL_OFF) return VREK_SUCCESS;
  return setProfileEventValue(&profile, {event, elapsedTimeUs(endUs, startUs)});
}

}  // namespace vrek::daxel::skel
