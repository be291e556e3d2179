// Enters what the router and the graph runtime have measured in a client's profile.
#pragma once

#include <optional>

#include "backend/profile/profile_event_writer.h"
#include "runtime_api/run_info.h"

namespace vrek::daxel {

struct Execution;

// These log the time, and record it if there is a writer.
Status recordContextPhase(VrekProfile_EventType_t event, uint64_t startUs, uint64_t endUs, ProfileWriter* writer);
Status recordLoadTime(uint64_t startUs, uint64_t endUs, ProfileWriter* writer);
Status recordDeinitTime(uint64_t startUs, uint64_t endUs, ProfileWriter* writer);

// Empties the profile and makes a writer for it. A null handle needs none.
Status resetProfileBeforeExecute(Vrek_ProfileHandle_t handle, std::optional<ProfileEventWriter>& writer);
Status recordSorvikThreadCount(ProfileWriter& writer, uint64_t count);

// What a profiled execution is to read back of itself as it ends, in as much detail as its writer's level asks for.
kivra::ExecutionRecords recordsToRead(const Execution& execution);
// Enters what a successful execution read back of itself in its profile.
Status recordExecution(const Execution& execution, kivra::ExecutionRecords&& taken, uint64_t acceleratorUs);

}  // namespace vrek::daxel
