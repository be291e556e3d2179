// What a client can ask of a context: the sizes of the buffers that it may supply before a deferred load, and the
// buffers that can be detached.
#include "backend/contexts/contexts.h"
#include "backend/lists.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

using Property = VrekDaxelContext_CustomProperty_t;

constexpr Status kUnavailable = VREK_COMMON_ERROR_NOT_SUPPORTED;
constexpr uint64_t kExternalBufferAlignment = 4096;

Status getExternalBufferProperty(Router& router, const DaxelContext& context, Property& property) {
  switch (property.option) {
    case VREK_DAXEL_CONTEXT_PROPERTY_BUFFER_ALIGNMENT:
      property.value = kExternalBufferAlignment;
      return VREK_SUCCESS;
    case VREK_DAXEL_CONTEXT_PROPERTY_MAX_SPILL_FILL_SIZE:
      property.value = context.maxSpillFillSize;
      API_VERBOSE("Minimum Required Spill-Fill Buffer Size is %" PRIu64 "\n", property.value);
      return VREK_SUCCESS;
    case VREK_DAXEL_CONTEXT_PROPERTY_WEIGHTS_SIZE:
      property.value = context.totalWeightSize;
      return VREK_SUCCESS;
    case VREK_DAXEL_CONTEXT_PROPERTY_VTCM_BACKUP_SIZE:
      property.value = router.sharedBuffers().getMaxVtcmPageSize();
      API_VERBOSE("Minimum Required VTCM Backup Buffer Size is %" PRIu64 "\n", property.value);
      return VREK_SUCCESS;
    default:
      return kUnavailable;
  }
}

template <typename T>
Status copyToClient(const std::vector<T>& items, T*& array, const char* arrayName) {
  if (items.empty()) {
    array = nullptr;
    return VREK_SUCCESS;
  }
  if (!array) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "%s is nullptr\n", arrayName);
  std::ranges::copy(items, array);
  return VREK_SUCCESS;
}

Status getDetachableFds(Router& router, DaxelContext& context, Property& property) {
  std::vector<int32_t> fds;
  if (const Status status = router.getDetachableFds(context, fds)) {
    return API_FAIL(status, "Error:%" PRIu64 " occured while accessing detachable fd list.\n", status);
  }
  if (property.option == VREK_DAXEL_CONTEXT_PROPERTY_DETACHABLE_FDS) {
    return copyToClient(fds, property.fds, "detachableBufferFdList");
  }
  property.value = fds.size();
  return VREK_SUCCESS;
}

Status getDetachableBuffers(Router& router, DaxelContext& context, Property& property) {
  std::vector<VrekDaxelContext_DetachableBuffer_t> buffers;
  if (const Status status = router.getDetachableBuffers(context, buffers)) {
    return API_FAIL(status, "Error:%" PRIu64 " occured while accessing detachable buffer descriptors.\n", status);
  }
  return copyToClient(buffers, property.buffers, "detachableBufferFdWeightOffsetWeightSizeList");
}

Status getCustomProperty(Router& router, DaxelContext& context, Property& property) {
  switch (property.option) {
    case VREK_DAXEL_CONTEXT_PROPERTY_DETACHABLE_FD_COUNT:
    case VREK_DAXEL_CONTEXT_PROPERTY_DETACHABLE_FDS:
      return context.hasDetachableBuffers() ? getDetachableFds(router, context, property) : kUnavailable;
    case VREK_DAXEL_CONTEXT_PROPERTY_DETACHABLE_BUFFERS:
      return context.hasDetachableBuffers() ? getDetachableBuffers(router, context, property) : kUnavailable;
    default:
      return context.deferredGraphInit ? getExternalBufferProperty(router, context, property) : kUnavailable;
  }
}

}  // namespace

Status contextGetProperty(Bundle& bundle, uint32_t contextHandle, VrekContext_Property_t* const* properties) {
  if (!properties) return VREK_GRAPH_ERROR_INVALID_ARGUMENT;
  const auto context = bundle.contexts.get(contextHandle);
  const auto use = context ? context->beginUse() : nullptr;
  if (!use) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Invalid context when getting property\n");

  for (const VrekContext_Property_t* property : entriesOf(properties)) {
    if (property->option != VREK_CONTEXT_PROPERTY_OPTION_CUSTOM) return kUnavailable;
    auto* custom = static_cast<Property*>(property->customProperty);
    if (!custom) return VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
    if (const Status status = getCustomProperty(*bundle.router, *context, *custom)) return status;
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
