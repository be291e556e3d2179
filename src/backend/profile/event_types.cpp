#include "backend/profile/event_types.h"

#include <algorithm>

namespace vrek::daxel {
namespace {

enum Levels : uint8_t { kBasic = 1, kDetailed = 2, kLinting = 4, kAll = kBasic | kDetailed | kLinting };

struct EventType {
  VrekProfile_EventType_t type;
  const char* name;
  uint8_t levels = kAll;
};

constexpr const char* kUnnamed = "Unknown event type";

constexpr EventType kEventTypes[] = {
    {VREK_PROFILE_EVENT_NONE, kUnnamed},
    {VREK_PROFILE_EVENT_LOAD, "Vrek (load binary) time"},
    {VREK_PROFILE_EVENT_FINALIZE, "Vrek (finalize) time"},
    {VREK_PROFILE_EVENT_EXECUTE, "Vrek (execute) time"},
    {VREK_PROFILE_EVENT_NODE, "Node time", kDetailed | kLinting},
    {VREK_PROFILE_EVENT_QUEUE_WAIT, "Queue wait time"},
    {VREK_PROFILE_EVENT_DEINIT, "Vrek (deinit) time"},
    {VREK_PROFILE_EVENT_OPTRACE, kUnnamed, kDetailed},
    {VREK_PROFILE_EVENT_LOAD_RPC, "RPC (load binary) time"},
    {VREK_PROFILE_EVENT_LOAD_DSP, "Vrek accelerator (load binary) time"},
    {VREK_PROFILE_EVENT_LOAD_ACCELERATOR, "Accelerator (load binary) time"},
    {VREK_PROFILE_EVENT_FINALIZE_RPC, "RPC (finalize) time"},
    {VREK_PROFILE_EVENT_FINALIZE_DSP, "Vrek accelerator (finalize) time"},
    {VREK_PROFILE_EVENT_FINALIZE_ACCELERATOR, "Accelerator (finalize) time"},
    {VREK_PROFILE_EVENT_EXECUTE_RPC, "RPC (execute) time"},
    {VREK_PROFILE_EVENT_EXECUTE_DSP, "Vrek accelerator (execute) time"},
    {VREK_PROFILE_EVENT_EXECUTE_CYCLES, "Accelerator (execute) time (cycles)", kDetailed},
    {VREK_PROFILE_EVENT_EXECUTE_ACCELERATOR, "Accelerator (execute) time"},
    {VREK_PROFILE_EVENT_EXECUTE_MISC, "Misc accelerator time", kDetailed | kLinting},
    {VREK_PROFILE_EVENT_YIELD_RELEASE, kUnnamed},
    {VREK_PROFILE_EVENT_YIELD_WAIT, kUnnamed},
    {VREK_PROFILE_EVENT_YIELD_RESTORE, kUnnamed},
    {VREK_PROFILE_EVENT_YIELD_COUNT, "Num times yield occured"},
    {VREK_PROFILE_EVENT_VTCM_ACQUIRE, "Time for initial VTCM acquire"},
    {VREK_PROFILE_EVENT_UNIT_POWER_ON, "Time for Sorvik + Dulmar power on and acquire"},
    {VREK_PROFILE_EVENT_EXECUTE_EXCLUDING_WAIT, "Accelerator (execute excluding wait) time"},
    {VREK_PROFILE_EVENT_DEINIT_RPC, "RPC (deinit) time"},
    {VREK_PROFILE_EVENT_DEINIT_DSP, "Vrek Accelerator (deinit) time"},
    {VREK_PROFILE_EVENT_DEINIT_ACCELERATOR, "Accelerator (deinit) time"},
    {VREK_PROFILE_EVENT_NODE_WAIT, "Wait (Scheduler) time", kLinting},
    {VREK_PROFILE_EVENT_NODE_OVERLAP, "Overlap time", kLinting},
    {VREK_PROFILE_EVENT_NODE_WAIT_OVERLAP, "Overlap (wait) time", kLinting},
    {VREK_PROFILE_EVENT_NODE_RESOURCES, "Resources", kLinting},
    {VREK_PROFILE_EVENT_NODE_OVERLAP_OP, kUnnamed, kLinting},
    {VREK_PROFILE_EVENT_NODE_WAIT_OVERLAP_OP, kUnnamed, kLinting},
    {VREK_PROFILE_EVENT_CRITICAL_PATH, "Accelerator (critical path execute) time (cycles)", kLinting},
    {VREK_PROFILE_EVENT_SORVIK_THREADS, "Number of Sorvik threads used"},
    {VREK_PROFILE_EVENT_APPLY_SECTION, "Vrek (ApplyBinarySection) time"},
    {VREK_PROFILE_EVENT_APPLY_SECTION_RPC, "RPC (ApplyBinarySection) time"},
    {VREK_PROFILE_EVENT_APPLY_SECTION_DSP, "Vrek accelerator (ApplyBinarySection) time"},
    {VREK_PROFILE_EVENT_APPLY_SECTION_ACCELERATOR, "Accelerator (ApplyBinarySection) time"},
    {VREK_PROFILE_EVENT_UPDATE_SECTION, "Update Binary Section"},
    {VREK_PROFILE_EVENT_UPDATE_READ_METADATA, "Read Metadata From Binary Section"},
    {VREK_PROFILE_EVENT_UPDATE_VALIDATE, "Validate Vrek tensors"},
    {VREK_PROFILE_EVENT_UPDATE_INITIALIZE, "Initialize"},
    {VREK_PROFILE_EVENT_UPDATE_CONSTANTS, "Finalize to Update Const"},
    {VREK_PROFILE_EVENT_UPDATE_SERIALIZE, "Format and Serialize"},
    {VREK_PROFILE_EVENT_UPDATE_FREE, "Free Resources"},
    {VREK_PROFILE_EVENT_FINALIZE_AFTER_UPDATES, "Vrek (finalizeAfterTensorUpdates) time"},
};

EventType findEventType(VrekProfile_EventType_t type) {
  const auto found = std::ranges::find(kEventTypes, type, &EventType::type);
  return found != std::end(kEventTypes) ? *found : EventType{type, kUnnamed, 0};
}

}  // namespace

const char* getProfileEventTypeName(VrekProfile_EventType_t type) { return findEventType(type).name; }

bool isProfileEventSupported(VrekProfile_Level_t level, VrekProfile_EventType_t type) {
  const uint8_t levels = findEventType(type).levels;
  if (level == VREK_PROFILE_LEVEL_DETAILED) return levels & kDetailed;
  if (level == VREK_DAXEL_PROFILE_LEVEL_LINTING) return levels & kLinting;
  return levels & kBasic;
}

std::string makeProfileOpName(const OpNames* names, uint64_t opId, const char* unitText) {
  std::string name;
  if (opId == kInputOpId) {
    name = "Input ";
  } else if (opId == kOutputOpId) {
    name = "Output ";
  } else if (names && names->contains(static_cast<uint32_t>(opId))) {
    name = names->at(static_cast<uint32_t>(opId)) + ':';
  }
  name += "OpId_" + std::to_string(opId);
  return unitText ? name + ' ' + unitText : name;
}

}  // namespace vrek::daxel
