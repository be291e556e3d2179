#include "backend/profile/profile.h"

#include <algorithm>
#include <unordered_map>

#include "backend/guarded.h"
#include "backend/handles/handle_kinds.h"
#include "backend/handles/key_managers.h"
#include "backend/profile/event_types.h"
#include "sim/immortal.h"

namespace vrek::daxel {
namespace {

using EventId = VrekProfile_EventId_t;

class ProfileEventRegistry {
 public:
  struct Entry {
    DaxelProfileEvent event;
    DaxelProfile* profile;
    std::vector<EventId> subEventIds;
  };

  EventId add(DaxelProfileEvent event, DaxelProfile* profile) {
    if (event.name.empty()) event.name = getProfileEventTypeName(event.type);
    const EventId id = ids_.acquireKey();
    entries_.emplace(id, Entry{std::move(event), profile, {}});
    return id;
  }

  Entry* find(EventId id) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) return API_FAIL(nullptr, "eventId %" PRIu64 " not found in registry\n", id);
    return &found->second;
  }

  void eraseTree(EventId id) {
    const auto node = entries_.extract(id);
    for (const EventId subEvent : node.mapped().subEventIds) eraseTree(subEvent);
    ids_.releaseKey(id);
  }

 private:
  RecyclingKeyManager<EventId> ids_;
  std::unordered_map<EventId, Entry> entries_;
};

// A profile's handle is its address, which no other profile can have while a call holds the one that it found; so a
// free that compares addresses removes the object that it names, and answers whether it did.
using ProfileRegistry = std::vector<std::shared_ptr<DaxelProfile>>;
const HandleKinds::Listed kProfileHandles{"profile"};

// Both outlive the provider, whose cleanup at exit frees profiles.
auto lockEvents() { return sim::immortal<Guarded<ProfileEventRegistry>>().lock(); }
auto lockProfiles() { return sim::immortal<Guarded<ProfileRegistry>>().lock(); }

}  // namespace

EventId DaxelProfile::addProfileEvent(DaxelProfileEvent event) {
  const auto events = lockEvents();
  return eventIds_.emplace_back(events->add(std::move(event), this));
}

EventId DaxelProfile::addProfileSubEvent(EventId parent, DaxelProfileEvent event) {
  const auto events = lockEvents();
  ProfileEventRegistry::Entry* entry = events->find(parent);
  if (!entry || entry->profile != this) return 0;
  return entry->subEventIds.emplace_back(events->add(std::move(event), this));
}

void DaxelProfile::resetProfileEvents() {
  const auto events = lockEvents();
  for (const EventId id : eventIds_) events->eraseTree(id);
  eventIds_.clear();
}

std::span<const EventId> DaxelProfile::getProfileEventIds() const {
  const auto events = lockEvents();
  return eventIds_;
}

std::shared_ptr<DaxelProfile> createDaxelProfile(VrekProfile_Level_t level, uint32_t backendHandle) {
  auto profile = std::make_shared<DaxelProfile>(level, backendHandle);
  lockProfiles()->push_back(profile);
  return profile;
}

std::shared_ptr<DaxelProfile> findDaxelProfile(Vrek_ProfileHandle_t handle) {
  {
    const auto profiles = lockProfiles();
    const auto found = std::ranges::find_if(*profiles, [&](const auto& profile) { return profile.get() == handle; });
    if (found != profiles->end()) return *found;
  }
  API_WARNING("fail to find profile handle %p\n", handle);
  return nullptr;
}

std::vector<std::shared_ptr<DaxelProfile>> getAllProfiles() { return *lockProfiles(); }

Status freeDaxelProfile(Vrek_ProfileHandle_t handle) {
  if (std::erase_if(*lockProfiles(), [&](const auto& profile) { return profile.get() == handle; })) return VREK_SUCCESS;
  API_WARNING("Profile handle not found during remove\n");
  return VREK_PROFILE_ERROR_INVALID_HANDLE;
}

Status ProfileHold::claim(Vrek_ProfileHandle_t handle) {
  if (!handle) return VREK_SUCCESS;
  std::shared_ptr<DaxelProfile> profile = findDaxelProfile(handle);
  if (!profile) return VREK_SUCCESS;
  if (profile->heldByCall.exchange(true)) {
    return API_FAIL(VREK_GRAPH_ERROR_PROFILE_IN_USE, "Profile %p is in use by another call\n", handle);
  }
  profile_ = std::move(profile);
  return VREK_SUCCESS;
}

void vrekProfileReset(Vrek_ProfileHandle_t handle) {
  if (!handle) return;
  if (const auto profile = findDaxelProfile(handle)) profile->resetProfileEvents();
  API_VERBOSE("vrekProfileReset %p\n", handle);
}

Status getProfileEventData(EventId id, VrekProfile_EventData_t& data) {
  const auto events = lockEvents();
  const ProfileEventRegistry::Entry* entry = events->find(id);
  if (!entry) return VREK_COMMON_ERROR_INVALID_ARGUMENT;
  const DaxelProfileEvent& event = entry->event;
  data = {.type = event.type,
          .unit = event.unit,
          .value = event.value,
          .name = event.name.c_str(),
          .source = "DSP",
          .object = event.object.data(),
          .objectTag = event.objectTag};
  return VREK_SUCCESS;
}

Status getProfileSubEvents(EventId id, std::span<const EventId>& subEvents) {
  subEvents = {};
  const auto events = lockEvents();
  const ProfileEventRegistry::Entry* entry = events->find(id);
  if (!entry) return VREK_COMMON_ERROR_INVALID_ARGUMENT;
  subEvents = entry->subEventIds;
  return VREK_SUCCESS;
}

Vrek_ProfileHandle_t getProfileOfEvent(EventId id) {
  const auto events = lockEvents();
  const ProfileEventRegistry::Entry* entry = events->find(id);
  return entry ? entry->profile : nullptr;
}

}  // namespace vrek::daxel
