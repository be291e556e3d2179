// Where measured values go. The code that measures does not know whether its writer makes events of a client's profile
// (profile_event_writer.h) or fills a record that the host reads (flat_writers.h).
#pragma once

#include <vrek/profile.h>

#include "backend/status.h"

namespace vrek::daxel {

struct ProfileValue {
  VrekProfile_EventType_t type = VREK_PROFILE_EVENT_NONE;
  uint64_t value = 0;
  VrekProfile_EventUnit_t unit = VREK_PROFILE_UNIT_MICROSECONDS;
  const char* label = nullptr;  // null: the type's name
  int64_t opId = -1;
  // Positive when a flat record was sized for one op more than its capacity leaves beside the two pseudo-ops.
  int32_t slotHint = -1;
};

// The phases of giving VTCM away during an execution and getting it back, in cycles.
struct YieldTimes {
  uint64_t release = 0;
  uint64_t wait = 0;
  uint64_t restore = 0;
};

// A writer belongs to one thread at a time.
class ProfileWriter {
 public:
  virtual ~ProfileWriter() = default;

  // VREK_PROFILE_LEVEL_OFF while nothing is attached.
  virtual VrekProfile_Level_t getProfilingLevel() const = 0;
  // Drops a value that the level does not admit.
  Status write(const ProfileValue& value);

  // These concern executions only.
  virtual void resetYieldRecords(uint64_t /*yieldCount*/) {}
  virtual void addYieldTimes(const YieldTimes& /*times*/) {}
  virtual void setOpCapacity(uint32_t /*entries*/) {}

 private:
  virtual bool attached() const = 0;
  virtual Status store(const ProfileValue& value) = 0;
};

Status setProfileEventValue(ProfileWriter* writer, const ProfileValue& value);

}  // namespace vrek::daxel
