// Groups of contexts that run one at a time, and so can share one buffer of some kind: the router keeps one table for
// spill-fill buffers and one for VTCM backups. A group's id is the handle of the context that founded it.
//
// The table only keeps the books; the router allocates and frees the buffers. Callers hold `mutex()` throughout.
#pragma once

#include <vrek/error.h>
#include <vrek/priority.h>

#include <map>
#include <set>

#include "formats/device_key.h"
#include "platform/dsp_sync.h"

namespace vrek::daxel {

struct ContextGroup {
  uint64_t bufferSize = 0;
  void* buffer = nullptr;  // null until the first graph that needs it is loaded
  Vrek_Priority_t priority = VREK_PRIORITY_DEFAULT;
  std::set<uint64_t> contexts;
  std::map<DaxelDeviceKey, std::set<uint64_t>> contextsByDevice;  // those that use the buffer
};

class ContextGroupTable {
 public:
  DspMutex& mutex() { return mutex_; }

  // Founds a group if `groupId` is 0 or the context's own handle, and joins one otherwise; a joiner's size is ignored.
  // Contexts of different priorities interrupt each other, and cannot share a buffer.
  Vrek_ErrorHandle_t registerContext(uint64_t groupId, uint64_t context, uint64_t size, Vrek_Priority_t priority);

  // These three make the group if it does not exist.
  ContextGroup& getContextGroup(uint64_t groupId) { return groups_[groupId]; }
  void setGroupDeviceBuffer(uint64_t groupId, void* buffer, uint64_t context, DaxelDeviceKey device);
  void addContextToGroupDevice(uint64_t groupId, uint64_t context, DaxelDeviceKey device);

  // A group that does not exist is empty and has no buffer.
  uint64_t getContextGroupBufferSize(uint64_t groupId) const { return find(groupId).bufferSize; }
  bool isContextGroupBufferAllocated(uint64_t groupId) const { return find(groupId).buffer != nullptr; }
  bool isContextGroupEmpty(uint64_t groupId) const { return find(groupId).contexts.empty(); }
  bool hasGroupDeviceBuffer(uint64_t groupId, DaxelDeviceKey device) const {
    return find(groupId).contextsByDevice.contains(device);
  }

  void removeContextFromContextGroup(uint64_t groupId, uint64_t context, DaxelDeviceKey device);
  void removeGroupDevice(uint64_t groupId, DaxelDeviceKey device);
  void eraseContextGroup(uint64_t groupId) { groups_.erase(groupId); }

 private:
  const ContextGroup& find(uint64_t groupId) const;

  DspMutex mutex_;
  std::map<uint64_t, ContextGroup> groups_;
};

}  // namespace vrek::daxel
