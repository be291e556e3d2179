/*
 * Keeps the groups in a map by the handle of their founder. registerContext comes first, since it
 * sets the size and priority; contexts are then recorded by device as they start to use the
 * buffer. Removing the last context leaves an empty group behind, which stays until
 * eraseContextGroup is called.
 */
#include "formats/context_group_table.h"

#include "platform/api_log.h"

namespace vrek::daxel {

Vrek_ErrorHandle_t ContextGroupTable::registerContext(uint64_t groupId, uint64_t context, uint64_t size,
                                                      Vrek_Priority_t priority) {
  // Context 7 founds group 7 whether it passes 0 or 7.
  if (groupId == 0 || groupId == context) {
    // Handles are reused, so a group may outlive its founder and stand in the way of the next context of that handle.
    const ContextGroup founded{.bufferSize = size, .priority = priority, .contexts = {context}};
    // try_emplace leaves an existing group as it is, and the call then fails.
    return groups_.try_emplace(context, founded).second ? VREK_SUCCESS : VREK_CONTEXT_ERROR_INVALID_CONFIG;
  }
  const auto group = groups_.find(groupId);
  if (group == groups_.end()) return VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
  if (group->second.priority != priority) return VREK_CONTEXT_ERROR_INVALID_CONFIG;
  group->second.contexts.insert(context);
  return VREK_SUCCESS;
}

void ContextGroupTable::setGroupDeviceBuffer(uint64_t groupId, void* buffer, uint64_t context, DaxelDeviceKey device) {
  // A group has one buffer pointer for all its devices, so this replaces the pointer for each of
  // them.
  groups_[groupId].buffer = buffer;
  addContextToGroupDevice(groupId, context, device);
}

void ContextGroupTable::addContextToGroupDevice(uint64_t groupId, uint64_t context, DaxelDeviceKey device) {
  groups_[groupId].contextsByDevice[device].insert(context);
}

void ContextGroupTable::removeContextFromContextGroup(uint64_t groupId, uint64_t context, DaxelDeviceKey device) {
  if (!groups_.contains(groupId)) return;
  ContextGroup& group = groups_[groupId];
  group.contexts.erase(context);
  // Plain indexing would add an empty entry for an unknown device, and hasGroupDeviceBuffer would
  // then report a buffer there. An entry whose last context leaves also stays, until
  // removeGroupDevice.
  if (group.contextsByDevice.contains(device)) group.contextsByDevice[device].erase(context);
  API_VERBOSE("Deleted context %" PRIu64 " info from ContextGroup %" PRIu64 "\n", context, groupId);
}

void ContextGroupTable::removeGroupDevice(uint64_t groupId, DaxelDeviceKey device) {
  if (groups_.contains(groupId)) groups_[groupId].contextsByDevice.erase(device);
}

const ContextGroup& ContextGroupTable::find(uint64_t groupId) const {
  // One shared empty group stands for every unknown id, so the getters need no null check and the
  // lookup adds nothing to the map.
  static const ContextGroup kNone;
  const auto group = groups_.find(groupId);
  return group != groups_.end() ? group->second : kNone;
}

}  // namespace vrek::daxel
