// The names of profile events, and the profiling levels that admit each.
#pragma once

#include <vrek/profile.h>

#include <map>
#include <string>

namespace vrek::daxel {

// The pseudo-ops that stand for a graph's inputs and outputs.
inline constexpr uint32_t kInputOpId = 2;
inline constexpr uint32_t kOutputOpId = 3;

constexpr bool isPseudoOp(int64_t opId) { return opId == kInputOpId || opId == kOutputOpId; }

using OpNames = std::map<uint32_t, std::string>;

const char* getProfileEventTypeName(VrekProfile_EventType_t type);
// A level that is neither detailed nor linting admits what the basic one does.
bool isProfileEventSupported(VrekProfile_Level_t level, VrekProfile_EventType_t type);

// The linting values, which complete the latest node.
constexpr bool isNodeDetail(VrekProfile_EventType_t type) {
  return type >= VREK_PROFILE_EVENT_NODE_WAIT && type <= VREK_PROFILE_EVENT_NODE_WAIT_OVERLAP_OP;
}

// "conv:OpId_17 (cycles)". The names and the unit may be null.
std::string makeProfileOpName(const OpNames* names, uint64_t opId, const char* unitText);

}  // namespace vrek::daxel
