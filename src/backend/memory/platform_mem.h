// Memory registration on this platform. Nothing needs mapping, since client and runtime share an address space: a
// registration is a record under a handle, and for an external buffer also an entry in the registry of those.
#pragma once

#include "backend/handles/handle_map.h"
#include "backend/memory/external_buffer_registry.h"

namespace vrek::daxel {

struct MemRegistrationRecord {
  static constexpr const char* kHandleKind = "memory registration";
  uint32_t handle = 0;
  Vrek_MemDescriptor_t descriptor{};  // what it points to is the client's, and may be gone
  ExternalBuffer buffer;              // its address is 0 unless the memory is external
  DaxelContext* context = nullptr;
};

using MemHandleRegistry = HandleMap<MemRegistrationRecord>;

// `registered`, where given, gets the record itself: a deregistration may take it out the moment it is in.
Status PlatformMem_registerDescriptors(const Vrek_MemDescriptor_t& descriptor, uint32_t& memHandle,
                                       DaxelContext* context, Vrek_Priority_t priority, MemHandleRegistry& handles,
                                       ExternalBufferRegistry& externalBuffers,
                                       std::shared_ptr<MemRegistrationRecord>* registered = nullptr);
// Takes the record (the registry's own, which its external buffer counts) out of the registry and its registration off
// its external buffer, and answers whether this call did: of two that deregister one record, one does, and the other
// is told that it is gone.
[[nodiscard]] bool PlatformMem_withdraw(const MemRegistrationRecord& record, MemHandleRegistry& handles,
                                        ExternalBufferRegistry& externalBuffers);
// Withdraws the record that the handle names, or answers 8001.
Status PlatformMem_deregister(uint32_t memHandle, MemHandleRegistry& handles, ExternalBufferRegistry& externalBuffers);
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
