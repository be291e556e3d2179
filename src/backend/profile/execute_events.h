// Writes what the graph runtime has recorded of an execution as the values of a profile. A value that the writer
// refuses gives VREK_GRAPH_ERROR_SET_PROFILE.
#pragma once

#include "backend/profile/event_types.h"
#include "backend/profile/op_profiles.h"
#include "backend/profile/profile_writer.h"

namespace vrek::daxel {

constexpr bool isOpLevel(VrekProfile_Level_t level) {
  return level == VREK_PROFILE_LEVEL_DETAILED || level == VREK_DAXEL_PROFILE_LEVEL_LINTING;
}

// The phases of the first yields, and their number. A basic profile leaves a number of 0 out.
Status setYieldEvents(ProfileWriter& writer, uint32_t yieldCount, std::span<const velkor_nn_yield_record_t> yields);

// How long the run waited for VTCM and for its units, in timer ticks.
Status setResourcePowerOnEvents(ProfileWriter& writer, const velkor_nn_run_record_t& run);

// A value for each node, by id, and their total. With names, which may be null, the nodes that did not run get a value
// of 0, and so do the two pseudo-ops; the output then comes last.
Status setExecuteDetailsEvents(ProfileWriter& writer, const OpNames* names, const OpProfiles& profiles,
                               int32_t slotHint = -1);

// All that the detailed and the linting level add to the basic one, with a line in the log for the step that fails.
struct OpLevelRecords {
  const velkor_nn_run_record_t& run;
  const OpTrace& trace;
  std::span<const opinfo> ops;  // for linting
  uint32_t capacity = 0;        // in nodes
  const OpNames* names = nullptr;
  int32_t slotHint = -1;
};
Status setOpLevelEvents(ProfileWriter& writer, const OpLevelRecords& records);

}  // namespace vrek::daxel
