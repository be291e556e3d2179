// The entries that create, configure, read and free profiles.

#include <algorithm>

#include "backend/api/entries.h"
#include "backend/api/entry.h"
#include "backend/lists.h"
#include "backend/profile/profile.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

using EventId = VrekProfile_EventId_t;

Status refuseNullResult() { return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Invalid pointer for the result\n"); }

// An event carries no log of its own, so the log is that of the profile it belongs to. If no
// profile is found the subject is empty, and the entry's body still runs to report on the event.
LogSubject subjectOf(EventId event) {
  const Vrek_ProfileHandle_t profile = getProfileOfEvent(event);
  return profile ? LogSubject{logOfProfile, profile} : LogSubject{};
}

// The client receives a pointer to the ids where they lie, not a copy, so it can be used only as
// long as that storage lasts. An empty span becomes null with a count of 0.
void handOut(std::span<const EventId> ids, const EventId*& events, uint32_t& count) {
  events = ids.empty() ? nullptr : ids.data();
  count = static_cast<uint32_t>(ids.size());
}

// The levels that a profile can collect at. Off is none of them: a call that is to collect nothing gets no profile.
bool isProfilingLevel(VrekProfile_Level_t level) {
  constexpr VrekProfile_Level_t kLevels[] = {VREK_PROFILE_LEVEL_BASIC, VREK_PROFILE_LEVEL_DETAILED,
                                             VREK_DAXEL_PROFILE_LEVEL_LINTING};
  // `find` returns the end of the array when no element matches, so a level counts only if it
  // equals one of the three.
  return std::ranges::find(kLevels, level) != std::end(kLevels);
}

// The backend handle is judged before the result pointer and the level, so a call with several
// mistakes reports the handle. Nothing is created until the three have passed.
Status profileCreate(Bundle& bundle, uint32_t backend, VrekProfile_Level_t level, Vrek_ProfileHandle_t* handle) {
  const BackendCall call(bundle.backends, backend);
  if (call.status()) return VREK_PROFILE_ERROR_INVALID_HANDLE;
  if (!handle) return refuseNullResult();
  if (!isProfilingLevel(level)) {
    return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Invalid profiling level %u\n", level);
  }

  const auto profile = createDaxelProfile(level, backend);
  if (const Status status = bundle.router->runHook(Hook::OnProfileCreate)) {
    // The profile exists by now but the client has not been given its handle, so nobody else could
    // free it.
    freeDaxelProfile(profile.get());
    return API_FAIL(status, "fail to insert profile handle\n");
  }
  *handle = profile.get();
  return VREK_SUCCESS;
}

// The configs are applied one after the other, and those before a refused one stay in force. An
// empty list succeeds without running the hook.
Status profileSetConfig(Bundle& bundle, Vrek_ProfileHandle_t handle, const VrekProfile_Config_t** configs) {
  const auto profile = findDaxelProfile(handle);
  if (!profile) return VREK_PROFILE_ERROR_INVALID_HANDLE;
  for (const VrekProfile_Config_t* config : entriesOf(configs)) {
    if (config->option != VREK_PROFILE_CONFIG_OPTION_ENABLE_OPTRACE) {
      return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Unsupported profile config option %u\n", config->option);
    }
    // The level is compared before the value is read, so a profile of another level is refused
    // even when the config would switch optrace off.
    if (profile->profilingLevel != VREK_PROFILE_LEVEL_DETAILED) {
      return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT,
                      "Attempted to configure optrace profiling with an incompatible profile level\n");
    }
    // Any nonzero value switches it on, and a later config with 0 switches it off again.
    profile->optraceEnabled = config->enableOptrace != 0;
    // Runs once for each accepted config, after the flag has its new value.
    if (const Status status = bundle.router->runHook(Hook::OnProfileConfig)) {
      return API_FAIL(status, "fail to update profile handle\n");
    }
  }
  return VREK_SUCCESS;
}

Status VrekProfile_create(Vrek_BackendHandle_t backend, VrekProfile_Level_t level, Vrek_ProfileHandle_t* profile) {
  return runEntry(__func__, {logOfBackend, backend},
                  [&](Bundle& bundle) { return profileCreate(bundle, toId(backend), level, profile); });
}

Status VrekProfile_setConfig(Vrek_ProfileHandle_t profile, const VrekProfile_Config_t** configs) {
  return runEntry(__func__, {logOfProfile, profile},
                  [&](Bundle& bundle) { return profileSetConfig(bundle, profile, configs); });
}

Status VrekProfile_getEvents(Vrek_ProfileHandle_t handle, const EventId** events, uint32_t* count) {
  return runEntry(__func__, {logOfProfile, handle}, [&](Bundle&) {
    // The handle is looked up first, so a bad one is reported even when the result pointers are
    // null as well.
    const auto profile = findDaxelProfile(handle);
    if (!profile) return VREK_PROFILE_ERROR_INVALID_HANDLE;
    if (!events || !count) return refuseNullResult();
    handOut(profile->getProfileEventIds(), *events, *count);
    return VREK_SUCCESS;
  });
}

Status VrekProfile_getSubEvents(EventId event, const EventId** events, uint32_t* count) {
  return runEntry(__func__, subjectOf(event), [&](Bundle&) {
    if (!events || !count) return refuseNullResult();
    // Starts out empty, so if the lookup fails without setting it, the client gets null and 0
    // instead of leftovers, together with the failing status.
    std::span<const EventId> subEvents;
    const Status status = getProfileSubEvents(event, subEvents);
    handOut(subEvents, *events, *count);
    return status;
  });
}

Status VrekProfile_getEventData(EventId event, VrekProfile_EventData_t* data) {
  // With a null `data` the event's data is never asked for, though the event has already served to
  // find the log.
  return runEntry(__func__, subjectOf(event),
                  [&](Bundle&) { return data ? getProfileEventData(event, *data) : refuseNullResult(); });
}

Status VrekProfile_free(Vrek_ProfileHandle_t profile) {
  return runEntry(__func__, {logOfProfile, profile}, [&](Bundle& bundle) {
    // The hook runs only once the profile has been freed. If the hook then fails, the client gets
    // that error although the handle is gone.
    if (const Status status = freeDaxelProfile(profile)) return status;
    return bundle.router->runHook(Hook::OnProfileFree);
  });
}

}  // namespace

// Touches only the six profile slots, so its place among the other add functions does not matter.
void addProfileEntries(VrekInterface_Functions_t& table) {
  table.profileCreate = VrekProfile_create;
  table.profileSetConfig = VrekProfile_setConfig;
  table.profileGetEvents = VrekProfile_getEvents;
  table.profileGetSubEvents = VrekProfile_getSubEvents;
  table.profileGetEventData = VrekProfile_getEventData;
  table.profileFree = VrekProfile_free;
}

}  // namespace vrek::daxel
