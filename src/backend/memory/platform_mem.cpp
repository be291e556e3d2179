/*
 * Registers client memory by storing a record under a handle, and pairs each external buffer's
 * record with an entry in a second registry. Registration checks the custom descriptor first, then
 * adds the record, then the buffer entry, and takes the record out again if that last step fails.
 * Deregistration looks the handle up and hands the record to the withdrawal, which removes the
 * record before the buffer entry. The two registries are passed in by the caller, so the functions
 * here keep no state of their own.
 */
#include "backend/memory/platform_mem.h"

namespace vrek::daxel {
namespace {

Status readExternalBuffer(const VrekDaxelMem_Descriptor_t* custom, Vrek_Priority_t priority, ExternalBuffer& buffer) {
  if (!custom) return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT, "Invalid Daxel Mem Descriptor!\n");
  if (custom->type == VREK_DAXEL_MEM_UNDEFINED) {
    return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT, "Invalid Daxel custom memory type\n");
  }
  if (custom->type != VREK_DAXEL_MEM_SPILL_FILL && custom->type != VREK_DAXEL_MEM_VTCM_BACKUP) {
    return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT, "Unsupported Daxel Mem Type: %s\n", getMemTypeName(custom->type));
  }

  buffer = {reinterpret_cast<uintptr_t>(custom->address), custom->size, custom->type, priority};
  const char* use = buffer.type == VREK_DAXEL_MEM_SPILL_FILL ? "Spill-Fill" : "VTCM Backup";
  // Besides null, this refuses a range whose end would wrap around. With 64-bit addresses and a
  // buffer at 0xFFFFFFFFFFFFF000, the subtraction leaves 0xFFF, so a size of 0x1000 is refused.
  // Adding address and size instead could overflow and pass.
  if (buffer.address == 0 || buffer.size > UINTPTR_MAX - buffer.address) {
    return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT, "Invalid External %s Buffer Tuvro Address!\n", use);
  }
  API_VERBOSE("Register External %s Buffer VA %" PRIuPTR " size %" PRIu64 "\n", use, buffer.address, buffer.size);
  return VREK_SUCCESS;
}

// The caller passes its own __func__, since used in here it would name this helper in the message.
Status notSupported(const char* name) { return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "%s NOT SUPPORTED\n", name); }

}  // namespace

Status PlatformMem_registerDescriptors(const Vrek_MemDescriptor_t& descriptor, uint32_t& memHandle,
                                       DaxelContext* context, Vrek_Priority_t priority, MemHandleRegistry& handles,
                                       ExternalBufferRegistry& externalBuffers,
                                       std::shared_ptr<MemRegistrationRecord>* registered) {
  MemRegistrationRecord record = {.descriptor = descriptor, .context = context};
  const bool external = descriptor.memType == VREK_MEM_TYPE_CUSTOM;
  if (external) {
    // Runs before the record is added, so a bad descriptor leaves nothing to undo.
    if (const Status status = readExternalBuffer(descriptor.customInfo, priority, record.buffer)) return status;
  }

  const auto added = handles.add(record);
  if (!added.object) return VREK_COMMON_ERROR_MEM_ALLOC;
  if (external) {
    // The entry is tied to the address of the registry's own record, so the record has to be added
    // first.
    if (const Status status = externalBuffers.insertExternalBuffer(context, added.object.get(), record.buffer)) {
      // Nobody has been told the handle, so nobody else can have taken the record out.
      if (!handles.remove(*added.object))
        API_ERROR("Mem handle %p went before it was handed out\n", toHandle(added.handle));
      return status;
    }
  }
  // Written only on success; after a failure the caller's handle is unchanged.
  memHandle = added.handle;
  if (registered) *registered = added.object;
  return VREK_SUCCESS;
}

bool PlatformMem_withdraw(const MemRegistrationRecord& record, MemHandleRegistry& handles,
                          ExternalBufferRegistry& externalBuffers) {
  API_VERBOSE("Platform deregister mem handle %p\n", toHandle(record.handle));
  // The removal decides between two racing calls: the loser returns here and leaves the buffer
  // entry to the winner.
  if (!handles.remove(record)) return false;
  externalBuffers.removeExternalBufferContext(record.context, &record, record.buffer.address);
  return true;
}

Status PlatformMem_deregister(uint32_t memHandle, MemHandleRegistry& handles, ExternalBufferRegistry& externalBuffers) {
  const auto record = handles.get(memHandle);
  if (record && PlatformMem_withdraw(*record, handles, externalBuffers)) return VREK_SUCCESS;
  return API_FAIL(VREK_MEM_ERROR_INVALID_HANDLE, "Platform deregister get mem handle %p info failed\n",
                  toHandle(memHandle));
}

Status memRegistryFindHandle(uint32_t memHandle, MemRegistrationRecord& record, const MemHandleRegistry& handles) {
  const auto found = handles.get(memHandle);
  if (!found) return API_FAIL(VREK_MEM_ERROR_MAPPING, "Failed to find memHandle %p\n", toHandle(memHandle));
  // The caller gets a copy. Its address is not the one that the external buffer was registered
  // with, so it cannot stand in for the registry's record in PlatformMem_withdraw.
  record = *found;
  return VREK_SUCCESS;
}

Status Platform_getHandleDaxelInfo() { return notSupported(__func__); }
Status Platform_getHandleVaMapInfo() { return notSupported(__func__); }
Status Platform_getUpdatedDaxelVa() { return notSupported(__func__); }
Status PlatformMem_dspSideRegister() { return notSupported(__func__); }
Status PlatformMem_invalidateHandlesForDevice() { return notSupported(__func__); }
Status PlatformMem_terminatePerDevice() { return notSupported(__func__); }
Status platformMemGetContext() { return notSupported(__func__); }

Status Platform_modifyBufferSize() {
  notSupported(__func__);
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
