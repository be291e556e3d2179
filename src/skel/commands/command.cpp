#include "skel/commands/command.h"

#include "backend/profile/event_types.h"

namespace vrek::daxel::skel {

Status reportElapsedTime(VrekProfile_EventType_t event, uint64_t startUs, ProfileWriter& profile) {
  const uint64_t endUs = getTimeUs();
  logElapsedTimeMs(endUs, startUs, getProfileEventTypeName(event));
  if (profile.getProfilingLevel() == VREK_PROFILE_LEVEL_OFF) return VREK_SUCCESS;
  return setProfileEventValue(&profile, {event, elapsedTimeUs(endUs, startUs)});
}

}  // namespace vrek::daxel::skel
