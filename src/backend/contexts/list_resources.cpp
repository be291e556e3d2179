#include "backend/contexts/list_resources.h"

#include "backend/contexts/context_device.h"
#include "backend/contexts/registration.h"
#include "backend/devices/ssr.h"
#include "backend/router/router.h"
#include "formats/bytes.h"

namespace vrek::daxel {
namespace {

// Each context's share of a range starts on a page of its own.
constexpr uint64_t kIoPage = mebibytes(2);
constexpr uint64_t kWeightsPage = mebibytes(16);
constexpr uint64_t kIoHeadroom = mebibytes(100);

std::shared_ptr<DaxelContext> requireContext(const Bundle& bundle, uint32_t handle) {
  auto context = bundle.contexts.get(handle);
  if (!context) API_ERROR("Failed to get context 0x%x\n", handle);
  return context;
}

// The leader founds the group that the others name.
SharedBufferRequest spillFillRequest(uint32_t leader, uint32_t context, uint64_t size, uint32_t priority) {
  return {.group = context == leader ? 0 : leader, .context = context, .size = size, .priority = priority};
}

// `groupId` and `tail` are for the message.
Status shareSpillFill(Router& router, DaxelContext& context, const SharedBufferRequest& request, uint32_t groupId,
                      const std::string& tail = {}) {
  if (request.size == 0) return VREK_SUCCESS;
  const Status status = router.createSharedSpillFillBuffer(request);
  if (status == VREK_SUCCESS) {
    context.settings.set(ContextDaxelSettings::kGroupSpillFillSize, request.size);
  } else if (request.group == 0) {
    API_ERROR("Failed register group context Id %u for spill-fill buffer sharing%s\n", context.handle, tail.c_str());
  } else {
    API_ERROR("Failed to register contextId 0x%x to group 0x%x for spill-fill buffer sharing%s\n", context.handle,
              groupId, tail.c_str());
  }
  return status;
}

Status sharePerCoreSpillFill(Router& router, const SharedBufferRequest& request, const SpillFillNeeds& needs) {
  return needs.perCore.empty() ? VREK_SUCCESS : router.setPerCoreSpillFillSharing(request, needs.perCore);
}

Status joinListGroup(Bundle& bundle, DaxelContext& context, uint32_t leader, const SpillFillNeeds& needs,
                     uint32_t vtcmBackupSize) {
  Router& router = *bundle.router;
  const SharedBufferRequest request = spillFillRequest(leader, context.handle, needs.total, VREK_PRIORITY_UNDEFINED);
  if (const Status status = shareSpillFill(router, context, request, leader)) return status;
  if (const Status status = sharePerCoreSpillFill(router, request, needs)) return status;
  if (needs.total != 0 || !needs.perCore.empty() || router.supports(Capability::SpillFillDecoupledGroupId)) {
    joinSpillFillGroup(bundle, context, leader);
  } else {
    API_VERBOSE(
        "Spill-fill buffer size is 0 and SpillFillDecoupledGroupId is not supported. Override the group id to 0\n");
  }

  if (vtcmBackupSize == 0) return VREK_SUCCESS;
  const Status status = router.createSharedVtcmBackupBuffer({leader, context.handle, vtcmBackupSize});
  if (status) {
    API_ERROR("Shared VTCM backup buffer register failed groupId: %u, contextId: %u, size: %u\n", leader,
              context.handle, vtcmBackupSize);
  }
  return status;
}

Status shareVtcm(Router& router, uint32_t priority, const PriorityGroup& group) {
  for (const auto& [size, contexts] : group.contextsByVtcmSize) {
    for (const uint32_t context : contexts) {
      if (const Status status = router.setSharedVtcmContext({contexts.front(), context, size, priority})) {
        return API_FAIL(status, "Shared VTCM context register failed groupId: %u, contextId: %u\n", contexts.front(),
                        context);
      }
    }
  }
  return VREK_SUCCESS;
}

Status joinPriorityGroup(Bundle& bundle, DaxelContext& context, uint32_t priority, const PriorityGroup& group,
                         uint32_t groupId) {
  Router& router = *bundle.router;
  const uint32_t leader = group.contexts.front();
  const SharedBufferRequest request = spillFillRequest(leader, context.handle, group.spillFill.total, priority);
  if (request.size != 0) {
    API_VERBOSE("%s spill-fill buffer for contextId %u, buffer size %" PRIu64 ", priority %u\n",
                request.group == 0 ? "Creating" : "Inserting to an existing", context.handle, request.size, priority);
  }
  const std::string tail = " [priority=" + std::to_string(priority) + "]";
  if (const Status status = shareSpillFill(router, context, request, groupId, tail)) return status;
  joinSpillFillGroup(bundle, context, leader);
  if (const Status status = sharePerCoreSpillFill(router, request, group.spillFill)) return status;

  const uint32_t backupSize = router.sharedBuffers().getMaxVtcmPageSize();
  API_VERBOSE("Creating VTCM backup buffer for contextId %u, buffer size %u, priority %u\n", context.handle, backupSize,
              priority);
  const Status status = router.createSharedVtcmBackupBuffer({leader, context.handle, backupSize, priority});
  if (status) {
    API_ERROR("Shared VTCM backup buffer%s register failed groupId: %u, contextId: %u, size: %u\n", tail.c_str(),
              groupId, context.handle, backupSize);
  }
  return status;
}

}  // namespace

Status registerBuffersForAllContexts(Bundle& bundle, std::span<const uint32_t> contexts, const SharedResourcePlan& plan,
                                     uint32_t vtcmBackupSize) {
  for (const uint32_t handle : contexts) {
    const auto context = requireContext(bundle, handle);
    if (!context) return VREK_CONTEXT_ERROR_INVALID_HANDLE;
    if (const Status status = joinListGroup(bundle, *context, contexts.front(), plan.spillFill, vtcmBackupSize))
      return status;
  }
  for (const auto& [priority, group] : plan.groups) {
    if (const Status status = shareVtcm(*bundle.router, priority, group)) return status;
  }
  return VREK_SUCCESS;
}

Status registerBuffersPerPriority(Bundle& bundle, const SharedResourcePlan& plan, uint32_t groupId) {
  if (bundle.router->sharedBuffers().getMaxVtcmPageSize() == 0) {
    return API_FAIL(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY, "Invalid VTCM page size\n");
  }
  for (const auto& [priority, group] : plan.groups) {
    API_VERBOSE("Creating spill-fill and VTCM backup buffers for priority %d\n", priority);
    for (const uint32_t handle : group.contexts) {
      const auto context = requireContext(bundle, handle);
      if (!context) return VREK_CONTEXT_ERROR_INVALID_HANDLE;
      if (const Status status = joinPriorityGroup(bundle, *context, priority, group, groupId)) return status;
    }
  }
  return VREK_SUCCESS;
}

Reservation sizeReservation(const SharedResourcePlan& plan, size_t contextCount, uint64_t reusedIoLimitMb,
                            bool multicore) {
  Reservation reservation;
  const auto reserve = [&](ReservedSpace space, const char* name, uint64_t size, uint64_t page, uint64_t headroom) {
    if (size == 0) return;
    reservation[space] = saturatingAdd(saturatingRoundUp(size, page), contextCount * page + headroom);
    API_VERBOSE("Reserving %s space of %" PRIu64 "\n", name, reservation[space]);
  };
  const uint64_t ioSize = reusedIoLimitMb != 0 ? mebibytes(reusedIoLimitMb) : plan.largestContextIo;
  reserve(ReservedSpace::Io, "IO", ioSize, kIoPage, kIoHeadroom);
  if (!multicore) {
    reserve(ReservedSpace::SharedWeights, "shared weights", plan.sharedWeights.largest, kWeightsPage, 0);
    reserve(ReservedSpace::NonSharedWeights, "non-shared weights", plan.nonSharedWeights.largest, kWeightsPage, 0);
  }
  return reservation;
}

Status reserveAddressSpace(Bundle& bundle, const DaxelDevice& device, uint32_t groupId,
                           const Reservation& reservation) {
  const DaxelDeviceKey key = firstOrNoKey(device.getDeviceKeys());
  ReservationResult result = {VREK_SUCCESS, false};
  for (const uint32_t pd : bundle.pdManager.getPdList()) {
    result = bundle.router->reserveBufferVa(groupId, {key.deviceId, key.coreId, pd}, reservation);
    if (result.status == VREK_SUCCESS || result.stop) break;
  }
  if (result.status == VREK_SUCCESS || reservation.empty()) return result.status;
  API_ERROR("Failed reserve a buffer for shared resources\n");
  return handleSSR(bundle, result.status, key);
}

}  // namespace vrek::daxel
