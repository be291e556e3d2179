// The sweep over a trace that makes a linting profile.
//
// Vector ops are the background; all others are the main sequence. Every start and every stop of a main op closes an
// interval, which is charged to that op: as waiting when it ends with the op's start, and as running otherwise. An op
// whose task is to await others is running while it waits.
#pragma once

#include <unordered_map>

#include "backend/profile/op_profiles.h"

namespace vrek::daxel {

struct LintedOp {
  uint32_t flags = 0;
  std::set<uint64_t> awaitedOps;  // they never count as its background
};

using LintedOps = std::unordered_map<uint64_t, LintedOp>;  // by op id

// `ops` has every op of the trace.
OpProfiles aggregateLintingProfile(std::span<const traceevent> events, const LintedOps& ops);

}  // namespace vrek::daxel
