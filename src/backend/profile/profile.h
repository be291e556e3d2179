// A client's profile: a tree of events. Every event has an id that is unique in the process, by which the client asks
// for its data and its sub-events without naming the profile again.
#pragma once

#include <vrek/profile.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backend/status.h"

namespace vrek::daxel {
inline namespace object {

struct DaxelProfileEvent {
  VrekProfile_EventType_t type = VREK_PROFILE_EVENT_NONE;
  VrekProfile_EventUnit_t unit = VREK_PROFILE_UNIT_MICROSECONDS;
  uint64_t value = 0;
  std::string name;  // empty: the type's name
  // For VREK_PROFILE_UNIT_OBJECT.
  std::vector<uint8_t> object;
  uint32_t objectTag = 0;
};

// The profile's handle is its address. Any thread may use it.
class DaxelProfile {
 public:
  DaxelProfile(VrekProfile_Level_t level, uint32_t backend) : profilingLevel(level), backendHandle(backend) {}
  DaxelProfile(const DaxelProfile&) = delete;
  DaxelProfile& operator=(const DaxelProfile&) = delete;
  ~DaxelProfile() { resetProfileEvents(); }

  VrekProfile_EventId_t addProfileEvent(DaxelProfileEvent event);
  // 0 when the parent is not, or no longer, one of this profile's events.
  VrekProfile_EventId_t addProfileSubEvent(VrekProfile_EventId_t parent, DaxelProfileEvent event);
  void resetProfileEvents();

  // The top-level events, oldest first. The view lasts until the next change.
  std::span<const VrekProfile_EventId_t> getProfileEventIds() const;

  const VrekProfile_Level_t profilingLevel;
  const uint32_t backendHandle;
  std::atomic<bool> optraceEnabled = false;
  std::atomic<bool> heldByCall = false;  // see ProfileHold

 private:
  std::vector<VrekProfile_EventId_t> eventIds_;  // under the lock of the event registry
};

// A call's claim on the profile that it fills. A profile collects the events of one call, so another call that is
// passed it while the first runs is refused, rather than mixing its events into the first one's tree or wiping them
// with its reset. Every call that resets and fills a profile claims it first: an execution, a creation from a binary,
// a finalization and a free of a context, a graph's finalization.
class ProfileHold {
 public:
  ProfileHold() = default;
  ProfileHold(const ProfileHold&) = delete;
  ProfileHold& operator=(const ProfileHold&) = delete;
  ~ProfileHold() {
    if (profile_) profile_->heldByCall = false;
  }

  // VREK_GRAPH_ERROR_PROFILE_IN_USE, with a line, when another call holds it. A null handle needs no claim, and one
  // that names no profile is left to the call's own check.
  Status claim(Vrek_ProfileHandle_t handle);

 private:
  std::shared_ptr<DaxelProfile> profile_;
};

}  // namespace object

// ---- The profiles of the process ----

std::shared_ptr<DaxelProfile> createDaxelProfile(VrekProfile_Level_t level, uint32_t backendHandle);
// Null, after a warning, for a handle that names none.
std::shared_ptr<DaxelProfile> findDaxelProfile(Vrek_ProfileHandle_t handle);
std::vector<std::shared_ptr<DaxelProfile>> getAllProfiles();
Status freeDaxelProfile(Vrek_ProfileHandle_t handle);
// Empties the profile before a call fills it again. A handle that names none is passed over.
void vrekProfileReset(Vrek_ProfileHandle_t handle);

// ---- Their events ----

Status getProfileEventData(VrekProfile_EventId_t id, VrekProfile_EventData_t& data);
Status getProfileSubEvents(VrekProfile_EventId_t id, std::span<const VrekProfile_EventId_t>& subEvents);
// Null for an unknown event.
Vrek_ProfileHandle_t getProfileOfEvent(VrekProfile_EventId_t id);

}  // namespace vrek::daxel
