// Condenses an op trace into the statistics of each node.
//
// A detailed profile sums the cycles of the node's ops. A linting profile explains the critical path instead: how long
// the main sequence waited before the node and spent in it, and which vector ops ran in the background meanwhile.
#pragma once

#include <map>
#include <set>
#include <span>

#include "backend/profile/trace_records.h"
#include "backend/status.h"

namespace vrek::daxel {

// Times are in cycles. All but the first member are for linting only.
struct VrekDaxelOpProfileObj {
  enum Resource : uint8_t { kVector = 1, kMatrix = 2, kDma = 4 };

  // What ran in the background of a period.
  struct Overlap {
    uint64_t time = 0;
    std::set<uint64_t> ops;
  };

  uint64_t cycles = 0;
  uint64_t waitTime = 0;
  Overlap whileRunning;
  Overlap whileWaiting;
  uint8_t resources = 0;
};

using OpProfiles = std::map<uint32_t, VrekDaxelOpProfileObj>;  // by node id

// Both refuse more than `capacity` nodes, and leave `profiles` as it was after a failure.
Status processDetailedProfile(const OpTrace& trace, OpProfiles& profiles, uint32_t capacity);
Status processLintingProfile(const OpTrace& trace, std::span<const opinfo> ops, OpProfiles& profiles,
                             uint32_t capacity);

}  // namespace vrek::daxel
