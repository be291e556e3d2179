// Memory registration on this platform. Nothing needs mapping, since client and runtime share an address space: a
// registration is a record under a handle, and for an external buffer also an entry in the registry of those.
#pragma once

#include "backend/handles/handle_map.h"
#include "backend/memory/external_buffer_registry.h"

namespace vrek::daxel {

struct MemRegistrationRecord {
  Vrek_MemDescriptor_t descriptor{};  // what it points to is the client's, and may be gone
  ExternalBuffer buffer;              // its address is 0 unless the memory is external
  DaxelContext* context = nullptr;
};

using MemHandleRegistry = HandleMap<MemRegistrationRecord>;

Status PlatformMem_registerDescriptors(const Vrek_MemDescriptor_t& descriptor, uint32_t& memHandle,
                                       DaxelContext* context, Vrek_Priority_t priority, MemHandleRegistry& handles,
                                       ExternalBufferRegistry& externalBuffers);
Status PlatformMem_deregister(uint32_t memHandle, MemHandleRegistry& handles, ExternalBufferRegistry& externalBuffers);
// Takes the handle's context off its external buffer, and leaves the handle registered.
Status PlatformMem_deregisterHandle(uint32_t memHandle, const MemHandleRegistry& handles,
                                    ExternalBufferRegistry& externalBuffers);
Status memRegistryFindHandle(uint32_t memHandle, MemRegistrationRecord& record, const MemHandleRegistry& handles);

// What only a platform that maps memory for another processor does. All refuse, but the last still answers success.
Status Platform_getHandleDaxelInfo();
Status Platform_getHandleVaMapInfo();
Status Platform_getUpdatedDaxelVa();
Status PlatformMem_dspSideRegister();
Status PlatformMem_invalidateHandlesForDevice();
Status PlatformMem_terminatePerDevice();
Status platformMemGetContext();
Status Platform_modifyBufferSize();

}  // namespace vrek::daxel
