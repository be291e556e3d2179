#include "backend/profile/profile_writer.h"

#include "backend/profile/event_types.h"
#include "platform/api_log.h"

namespace vrek::daxel {

Status ProfileWriter::write(const ProfileValue& value) {
  if (!attached()) return API_FAIL(VREK_PROFILE_ERROR_INVALID_HANDLE, "invalid profile handle\n");
  return isProfileEventSupported(getProfilingLevel(), value.type) ? store(value) : VREK_SUCCESS;
}

Status setProfileEventValue(ProfileWriter* writer, const ProfileValue& value) {
  if (!writer) return API_FAIL(VREK_PROFILE_ERROR_INVALID_HANDLE, "Invalid profile pointer\n");
  if (writer->write(value) == VREK_SUCCESS) return VREK_SUCCESS;
  return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Fail to set event value for event type %u\n", value.type);
}

}  // namespace vrek::daxel
