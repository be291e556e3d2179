// The entries with which a client registers memory of its own with a context, and takes it back.
#include "backend/api/entries.h"
#include "backend/api/entry.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

// Both directions ask this before they look at their arguments, so a router without memory
// registration gives the same error whatever the client passes.
Status checkSupported(const Bundle& bundle) {
  if (bundle.router->supports(Capability::MemRegistration)) return VREK_SUCCESS;
  return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "VrekMem API is not supported\n");
}

// Null for memory that does not take the place of a buffer of the graph runtime's.
const char* externalBufferName(const Vrek_MemDescriptor_t& descriptor) {
  // The custom info is looked at only for custom memory. A null one is not an error here: the
  // descriptor just counts as ordinary memory.
  if (descriptor.memType != VREK_MEM_TYPE_CUSTOM || !descriptor.customInfo) return nullptr;
  switch (descriptor.customInfo->type) {
    case VREK_DAXEL_MEM_WEIGHTS:
      return "weights";
    case VREK_DAXEL_MEM_SPILL_FILL:
      return "spill-fill";
    case VREK_DAXEL_MEM_VTCM_BACKUP:
      return "VTCM backup";
    default:
      // A custom type outside the three above is no external buffer, so `checkExternalBuffer` lets
      // it pass and leaves the verdict to the registration itself.
      return nullptr;
  }
}

// A graph takes its external buffers when it is loaded, so they must come before that.
Status checkExternalBuffer(Router& router, const DaxelContext& context, const Vrek_MemDescriptor_t& descriptor,
                           uint32_t index) {
  const char* name = externalBufferName(descriptor);
  if (!name) return VREK_SUCCESS;
  if (!router.supports(Capability::ExternalBuffer)) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "External %s buffer is not supported, at descriptor %u\n", name,
                    index);
  }
  // Only a context whose graph initialization was deferred and has not happened yet gets through.
  // Deferred and already initialized is refused, and so is a context that never deferred it.
  if (!context.deferredGraphInit || context.graphsInitialized) {
    return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT,
                    "External %s buffer registration with deserialized context, at descriptor %u\n", name, index);
  }
  // This only validates the descriptor against the context. The registration follows in
  // `registerAll`, once the whole list has passed.
  const Status status = router.sharedBuffers().validateMemDescriptor(descriptor.customInfo, context);
  if (status) API_ERROR("Failed to register external buffer %s at descriptor %u\n", name, index);
  return status;
}

// Goes from the context outwards: its own invalid flag, then the hardware it is on, then the
// device it was made with. The first that fails decides the error code.
Status checkUsable(const Bundle& bundle, const DaxelContext& context) {
  if (context.getInvalidFlag()) {
    return API_FAIL(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION, "context %u is invalid\n", context.handle);
  }
  // The lock on the keys lasts only for this condition, so it is not held during the checks that
  // follow.
  if (context.deviceKeys.lock()->empty()) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Context 0x%x is on no hardware\n", context.handle);
  }
  const uint32_t device = context.deviceHandle;
  if (bundle.devices.contains(device)) return VREK_SUCCESS;
  return API_FAIL(VREK_DEVICE_ERROR_INVALID_HANDLE, "Failed to get device 0x%x\n", device);
}

// Turns a shape of no dimensions into the shape {1}, which also holds one element. The caller
// passes a descriptor from its own copy of the list, so the client's descriptor keeps its 0D
// shape.
void giveScalarOneDimension(Vrek_MemDescriptor_t& descriptor) {
  // Static because the descriptor keeps a pointer to it after this function has returned.
  static uint32_t oneElement = 1;
  if (descriptor.memType != VREK_MEM_TYPE_CUSTOM || descriptor.shape.numDimensions != 0) return;
  API_VERBOSE("Graph has 0D tensors as input. Modifying MemConfig.\n");
  descriptor.shape.numDimensions = 1;
  descriptor.shape.dimensions = &oneElement;
}

// All of them, or none.
Status registerAll(Bundle& bundle, DaxelContext& context, std::vector<Vrek_MemDescriptor_t> descriptors,
                   Vrek_MemHandle_t* result) {
  // Besides giving an empty list its success, this guards the call of `front` below, which needs
  // at least one element.
  if (descriptors.empty()) return VREK_SUCCESS;
  giveScalarOneDimension(descriptors.front());

  SharedBuffers& buffers = bundle.router->sharedBuffers();
  // The handles are collected here first, so that the client's array stays untouched when the
  // platform refuses the batch.
  std::vector<Vrek_MemHandle_t> handles(descriptors.size());
  const auto count = static_cast<uint32_t>(descriptors.size());
  if (const Status status = buffers.memRegisterOnPlatform(descriptors.data(), count, handles.data(), context)) {
    return status;
  }
  // The context records the ids of its memory one at a time, each as an array of one.
  for (const Vrek_MemHandle_t handle : handles) context.addMemHandle(std::array{toId(handle)});
  std::ranges::copy(handles, result);
  return VREK_SUCCESS;
}

// The pointers are checked first, then the context handle, then the state of the context. `call`
// and `use` are locals of the whole function, so both last until the registration is done.
Status memRegister(Bundle& bundle, uint32_t contextHandle, const Vrek_MemDescriptor_t* descriptors, uint32_t count,
                   Vrek_MemHandle_t* handles) {
  if (const Status status = checkSupported(bundle)) return status;
  if (!descriptors) return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT, "memConfig is invalid\n");
  if (!handles) return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT, "memHandles are invalid\n");

  const auto context = bundle.contexts.get(contextHandle);
  if (!context) return API_FAIL(VREK_MEM_ERROR_INVALID_HANDLE, "Failed to get context 0x%x\n", contextHandle);
  const BackendCall call(bundle.backends, context->backendHandle);
  const UseGate::Use use = context->beginUse();
  if (call.status() || !use) return VREK_MEM_ERROR_INVALID_HANDLE;
  if (const Status status = checkUsable(bundle, *context)) return status;

  // The whole list is checked before any of it is registered: if descriptor 2 is refused, 0 and 1
  // have not been registered either.
  for (uint32_t index = 0; index < count; ++index) {
    if (const Status status = checkExternalBuffer(*bundle.router, *context, descriptors[index], index)) return status;
  }
  // The pair of pointers makes a vector with a copy of the descriptors. With a count of 0 the copy
  // is empty and the call succeeds.
  return registerAll(bundle, *context, {descriptors, descriptors + count}, handles);
}

Status memDeRegister(Bundle& bundle, const Vrek_MemHandle_t* handles, uint32_t count) {
  if (const Status status = checkSupported(bundle)) return status;
  if (!handles) return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT, "Invalid NULL mem handles array\n");
  // The client names no context here, so the registry of contexts goes along with the handles.
  const Status status = bundle.router->sharedBuffers().memDeregisterOnPlatform({handles, count}, bundle.contexts);
  if (status) API_ERROR("Deregister mem handles failed\n");
  return status;
}

Status VrekMem_register(Vrek_ContextHandle_t context, const Vrek_MemDescriptor_t* descriptors, uint32_t count,
                        Vrek_MemHandle_t* handles) {
  return runEntry(__func__, {logOfContext, context},
                  [&](Bundle& bundle) { return memRegister(bundle, toId(context), descriptors, count, handles); });
}

Status VrekMem_deRegister(const Vrek_MemHandle_t* handles, uint32_t count) {
  // Without a context handle there is nothing to take a log from, so the subject is empty.
  return runEntry(__func__, {}, [&](Bundle& bundle) { return memDeRegister(bundle, handles, count); });
}

}  // namespace

void addMemoryEntries(VrekInterface_Functions_t& table) {
  table.memRegister = VrekMem_register;
  table.memDeRegister = VrekMem_deRegister;
}

}  // namespace vrek::daxel
