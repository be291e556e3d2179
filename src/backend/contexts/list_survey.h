// Before any context of a list is loaded, all its binaries are read, to learn what the contexts can share and how large
// that must be.
#pragma once

#include "backend/contexts/configuration.h"
#include "backend/contexts/context_binary.h"
#include "backend/objects/priority_records.h"
#include "backend/router/router_base.h"

namespace vrek::daxel {

enum class SharingMode : uint8_t {
  AddressSpace = 0,  // the contexts take turns, with their buffers and in one reserved range of addresses
  Buffers = 1,       // they take turns with their buffers
  Concurrent = 2,    // only those of one priority take turns
};

// What the client asks of the list as a whole.
struct ListOptions {
  bool shareResources = false;
  SharingMode mode = SharingMode::AddressSpace;
  bool concurrent = false;  // the mode is Concurrent, and the device can do that
  uint64_t reusedIoLimitMb = 0;

  bool reservesAddressSpace() const { return shareResources && mode == SharingMode::AddressSpace; }
};

class ListSurvey {
 public:
  ListSurvey(Bundle& bundle, const DaxelDevice& device, const ListOptions& options)
      : bundle_(bundle), device_(device), options_(options) {}

  // Also gives the context its priority, and its place in the list's group.
  Status addContext(DaxelContext& context, Bytes buffer, ContextConfigs configs);

  SharedResourcePlan plan() const { return buildSharedResourcePlan(records_, options_.concurrent || anySharesVtcm_); }
  // The first context's handle.
  uint32_t groupId() const { return groupId_; }
  // Of the graphs whose contexts may share VTCM.
  uint32_t maxGraphVtcmSize() const { return maxGraphVtcmSize_; }
  bool anyUsesFarMemory() const { return anyUsesFarMemory_; }
  const AdapterBufferSizes& adapterSizes() const { return adapterSizes_; }

 private:
  // Contexts can share VTCM if all the graphs of each agree in size and priority.
  struct VtcmSharing {
    bool possible = true;
    uint32_t size = 0;
  };

  void enterInGroup(DaxelContext& context);
  Status readBinary(DaxelContext& context, ContextBinary& binary);
  Status recordSizes(const DaxelContext& context, const blob::GraphMetadata& metadata, Bytes graph, size_t index);
  Status checkSharing(const DaxelContext& context, const blob::GraphMetadata& metadata, uint32_t priority,
                      VtcmSharing& vtcm);

  Bundle& bundle_;
  const DaxelDevice& device_;
  const ListOptions options_;
  ContextPriorityRecords records_;
  uint32_t groupId_ = 0;
  uint32_t maxGraphVtcmSize_ = 0;
  bool anySharesVtcm_ = false;
  bool anyUsesFarMemory_ = false;
  AdapterBufferSizes adapterSizes_;
};

}  // namespace vrek::daxel
