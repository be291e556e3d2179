#include "backend/router/shared_buffers.h"

#include "backend/router/graph_options.h"
#include "formats/graph_blob/graph_blob.h"
#include "platform/scope_guard.h"
#include "platform/vtcm.h"

namespace vrek::daxel {
namespace {

constexpr uint64_t kSpillFillGranule = 2 << 20;

// What a deregistration answers for a record that another one took first: the same as for a handle that is gone.
constexpr Status kWithdrawnMeanwhile = VREK_MEM_ERROR_MAPPING;

// What differs between the two kinds of buffer.
struct BufferKind {
  VrekDaxelMem_Type_t memType;
  uint32_t BufferSharing::*externalHandle;
  velkor_nn_arg_tag_t tag;
  const char* nameAtLoad;
};

constexpr BufferKind kSpillFill = {VREK_DAXEL_MEM_SPILL_FILL, &BufferSharing::externalSpillFill,
                                   VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, "spill-fill"};
constexpr BufferKind kVtcmBackup = {VREK_DAXEL_MEM_VTCM_BACKUP, &BufferSharing::externalVtcmBackup,
                                    VELKOR_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF, "VTCM Backup"};

const BufferKind* findKind(VrekDaxelMem_Type_t type) {
  if (type == kSpillFill.memType) return &kSpillFill;
  return type == kVtcmBackup.memType ? &kVtcmBackup : nullptr;
}

void attach(const BufferKind& kind, uintptr_t address, uint64_t size, LoadArguments& arguments) {
  if (&kind == &kSpillFill) addGraphOption(arguments.options, "deser_share_spill_fill", "1");
  arguments.buffers.push_back({.tag = kind.tag, .payload = {.iovec = {address, size}}});
}

bool attachFromGroup(const BufferKind& kind, GroupBuffers& groups, const GroupMember& member, uint64_t granule,
                     LoadArguments& arguments) {
  const auto buffer = groups.use(member, granule);
  if (buffer) attach(kind, reinterpret_cast<uintptr_t>(buffer->data()), buffer->size(), arguments);
  return buffer.has_value();
}

bool sharesResources(const DaxelContext& context) {
  return context.settings.get(ContextDaxelSettings::kConcurrentResourceSharing);
}

// Nothing for a context that is on no device.
std::optional<GroupMember> membershipOf(const DaxelContext& context) {
  const std::vector<DaxelDeviceKey> keys = context.deviceKeys.copy();
  if (keys.empty()) return std::nullopt;
  return GroupMember{context.sharing.lock()->spillFillGroup, context.handle, keys.front()};
}

// A graph of another priority could interrupt one that is using the buffers.
Status markGraphsAsGrouped(const DaxelContext& context, const DaxelGraphRegistry& graphs) {
  for (const uint32_t handle : context.graphHandles.copy()) {
    const auto graph = graphs.get(handle);
    if (!graph) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Failed to find graph %u from registry\n", handle);
    if (graph->getPriority() != context.getPriority()) {
      return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT,
                      "The priorities of graphs must match with the priorities of their context for concurrent group "
                      "registration use case!\n");
    }
    graph->settings.set(GraphDaxelSettings::kInConcurrentGroup, true);
  }
  return VREK_SUCCESS;
}

// A later registration may have taken this one's place.
void forgetExternalHandle(DaxelContext& context, const MemRegistrationRecord& record) {
  const BufferKind* kind = findKind(record.buffer.type);
  if (!kind) return;
  API_VERBOSE("Remove external %s external memHandle %p from context %p\n", getMemTypeName(kind->memType),
              toHandle(record.handle), toHandle(context.handle));
  const auto sharing = context.sharing.lock();
  if (uint32_t& current = (*sharing).*kind->externalHandle; current == record.handle) current = 0;
}

// A registration may outlive its context, so its pointer is only compared.
std::shared_ptr<DaxelContext> findContext(const ContextRegistry& contexts, const DaxelContext* address) {
  for (const auto& [handle, context] : contexts.snapshot()) {
    if (context.get() == address) return context;
  }
  return nullptr;
}

}  // namespace

Status SharedBuffers::queryVtcmInfo() {
  const std::lock_guard lock(vtcmQueryMutex_);
  if (maxVtcmPageSize_ != 0) return VREK_SUCCESS;
  const auto sizes = kivra::query_vtcm_sizes();
  if (!sizes) return API_FAIL(VREK_COMMON_ERROR_SYSTEM, "Failed to get VTCM info!\n");
  API_VERBOSE("Max single page VTCM size %u (Mb), total vtcm size %u (Mb)\n", sizes->largest_page, sizes->total);
  maxVtcmPageSize_ = sizes->largest_page;
  return VREK_SUCCESS;
}

// ---- Loading a graph ----

Status SharedBuffers::attachBuffers(const DaxelContext& context, const GraphLoadRecord& record,
                                    LoadArguments& arguments) {
  const bool external = context.deferredGraphInit;
  if (external) {
    if (const Status status = attachExternalBuffers(context, arguments)) return status;
  }
  if (!sharesResources(context)) return VREK_SUCCESS;

  API_VERBOSE("Allocate spill-fill and VTCM backup buffers for concurrent resource sharing\n");
  if (external) {
    API_VERBOSE("External buffer has been enabled. Turn off internal buffer sharing.\n");
    return VREK_SUCCESS;
  }
  const Status status = attachGroupBuffers(context, record, arguments);
  if (status) API_ERROR("Failed to allocate spill-fill and VTCM backup buffer\n");
  return status;
}

Status SharedBuffers::attachExternalBuffers(const DaxelContext& context, LoadArguments& arguments) const {
  const BufferSharing sharing = context.sharing.copy();
  for (const BufferKind* kind : {&kSpillFill, &kVtcmBackup}) {
    const uint32_t handle = sharing.*kind->externalHandle;
    if (handle == 0) continue;
    MemRegistrationRecord record;
    if (const Status status = memRegistryFindHandle(handle, record, memHandles_)) return status;
    API_VERBOSE("Use external %s buffer with memHandle %p with buffer VA %" PRIuPTR " size %" PRIu64 "\n",
                kind->nameAtLoad, toHandle(handle), record.buffer.address, record.buffer.size);
    attach(*kind, record.buffer.address, record.buffer.size, arguments);
  }
  return VREK_SUCCESS;
}

Status SharedBuffers::attachGroupBuffers(const DaxelContext& context, const GraphLoadRecord& record,
                                         LoadArguments& arguments) {
  const std::optional<GroupMember> member = membershipOf(context);
  if (!member) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT,
                    "Failed to allocate shared buffers: no device key associated with context %u\n", context.handle);
  }
  const uint32_t group = member->group;
  const auto needed =
      blob::getGraphSpillFillBufferSizes(record.serialized, record.graph->settings.get(GraphDaxelSettings::kNumCores));
  if (!needed) return API_FAIL(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY, "Failed to get graph spill-fill buffer size\n");

  const uint64_t spillFillSize = spillFillGroups_.bufferSize(group);
  API_VERBOSE("Spill-fill buffer for ContextGroup [%u]: buffer size is %" PRIu64 ", this graph needs %" PRIu64 "\n",
              group, spillFillSize, needed->total);
  if (spillFillSize != 0) {
    API_VERBOSE("Allocate spill-fill buffer for ContextGroup [%u] with buffer size is %" PRIu64 "\n", group,
                spillFillSize);
    if (spillFillSize < needed->total) {
      return API_FAIL(VREK_CONTEXT_ERROR_INVALID_CONFIG,
                      "Required spill-fill size (%" PRIu64 ") exceeds configured max (%" PRIu64 ") for group [%u]\n",
                      needed->total, spillFillSize, group);
    }
    if (!attachFromGroup(kSpillFill, spillFillGroups_, *member, kSpillFillGranule, arguments)) {
      return API_FAIL(VREK_COMMON_ERROR_MEM_ALLOC, "Failed to allocate spill-fill buffer\n");
    }
  }

  if (const uint64_t backupSize = vtcmBackupGroups_.bufferSize(group)) {
    API_VERBOSE("Allocate VTCM Backup buffer for ContextGroup [%u], buffer size %" PRIu64 "\n", group, backupSize);
    if (!attachFromGroup(kVtcmBackup, vtcmBackupGroups_, *member, 1, arguments)) {
      API_ERROR("Failed to allocate VTCM backup buffer\n");
      spillFillGroups_.leave(*member);
      return VREK_COMMON_ERROR_MEM_ALLOC;
    }
  }
  return VREK_SUCCESS;
}

// ---- Context groups ----

Status SharedBuffers::registerContextSharedBuffers(DaxelContext& context, const DaxelGraphRegistry& graphs,
                                                   const ContextRegistry& contexts) {
  if (!context.settings.get(ContextDaxelSettings::kFromBinary)) return VREK_COMMON_ERROR_NOT_SUPPORTED;
  if (context.deferredGraphInit) return VREK_SUCCESS;
  if (const Status status = markGraphsAsGrouped(context, graphs)) return status;

  const BufferSharing request = context.sharing.copy();
  const uint32_t group = request.requestedGroup != 0 ? request.requestedGroup : context.handle;
  const uint32_t priority = context.getPriority();
  API_VERBOSE("Register spill-fill buffer with size %" PRIu64 " priority %u\n", request.requestedSpillFillSize,
              priority);
  if (const Status status = spillFillGroups_.join(group, context.handle, request.requestedSpillFillSize, priority)) {
    return API_FAIL(status, "Failed to register concurrent spill-fill buffers. Err = %d\n", static_cast<int>(status));
  }

  uint64_t groupSize = request.requestedSpillFillSize;
  if (group != context.handle) {
    const auto founder = contexts.get(group);
    if (!founder) {
      spillFillGroups_.leave({group, context.handle});
      return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "The first context of ContextGroup %u no longer exists\n",
                      group);
    }
    groupSize = founder->settings.get(ContextDaxelSettings::kGroupSpillFillSize);
  }
  context.settings.set(ContextDaxelSettings::kGroupSpillFillSize, groupSize);
  context.sharing.lock()->spillFillGroup = group;

  API_VERBOSE("Register VTCM backup buffer with size %u priority %u\n", getMaxVtcmPageSize(), priority);
  vtcmBackupGroups_.join(group, context.handle, getMaxVtcmPageSize(), priority);

  for (const GraphLoadRecord& record : context.graphRecords.copy()) {
    API_VERBOSE(
        "Created spill-fill buffer group info: context %u from ContextGroup %u, Vrek graph id %u, velkor graph id "
        "%" PRIu64 " in graph info, graph name: %s\n",
        context.handle, group, record.graph->handle, record.graph->graphId, record.graph->name().c_str());
  }
  return VREK_SUCCESS;
}

void SharedBuffers::cleanupContextGroupBuffers(const DaxelContext& context) {
  if (!sharesResources(context)) return;
  const std::optional<GroupMember> member = membershipOf(context);
  if (!member) {
    API_WARNING("Context %u delete: no device key associated, skipping group buffer cleanup\n", context.handle);
    return;
  }
  API_VERBOSE("Clean up spill-fill buffers for ContextGroup [%u]\n", member->group);
  spillFillGroups_.leave(*member);
  API_VERBOSE("Clean up VTCM Backup buffers for ContextGroup [%u]\n", member->group);
  vtcmBackupGroups_.leave(*member);
}

// ---- The client's memory ----

Status SharedBuffers::validateMemDescriptor(const VrekDaxelMem_Descriptor_t* descriptor,
                                            const DaxelContext& context) const {
  if (!descriptor) return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT, "Invalid mem descriptor!\n");
  if (descriptor->type == VREK_DAXEL_MEM_WEIGHTS) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "External Weight buffer is not supported!\n");
  }
  const char* name = getMemTypeName(descriptor->type);
  const BufferKind* kind = findKind(descriptor->type);
  if (!kind) return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "%s mem type not supported!\n", name);

  const uint64_t required = kind == &kSpillFill ? context.maxSpillFillSize.load() : getMaxVtcmPageSize();
  API_VERBOSE("External %s buffer's required size: %" PRIu64 ", received %" PRIu64 ".\n", name, required,
              descriptor->size);
  if (descriptor->size >= required) return VREK_SUCCESS;
  return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT, "External %s buffer's received size is too small!\n", name);
}

Status SharedBuffers::memRegisterOnPlatform(const Vrek_MemDescriptor_t* descriptors, uint32_t count,
                                            Vrek_MemHandle_t* handles, DaxelContext& context) {
  if (!descriptors) return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT, "Invalid memConfig!\n");
  if (!handles) return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT, "Invalid memHandles!\n");
  const uint32_t priority = sharesResources(context) ? context.getPriority() : uint32_t{VREK_PRIORITY_UNDEFINED};

  API_VERBOSE("Platform register %u mem descriptors\n", count);
  std::vector<std::shared_ptr<MemRegistrationRecord>> registered;
  // The records themselves go again after a failure, since a handle may be another's by then.
  ScopeGuard withdrawAll([&] {
    for (const auto& record : registered) {
      if (PlatformMem_withdraw(*record, memHandles_, externalBuffers_)) forgetExternalHandle(context, *record);
    }
  });
  for (uint32_t index = 0; index < count; ++index) {
    uint32_t handle = 0;
    std::shared_ptr<MemRegistrationRecord> record;
    if (const Status status = PlatformMem_registerDescriptors(descriptors[index], handle, &context, priority,
                                                              memHandles_, externalBuffers_, &record)) {
      return API_FAIL(status, "Failed to register memHandles[%u]\n", index);
    }
    registered.push_back(record);

    handles[index] = toHandle(handle);
    if (const BufferKind* kind = findKind(record->buffer.type)) {
      (*context.sharing.lock()).*kind->externalHandle = handle;
      API_VERBOSE("Set context %p with external %s external memHandle %p\n", toHandle(context.handle),
                  getMemTypeName(kind->memType), handles[index]);
    }
  }
  withdrawAll.dismiss();
  return VREK_SUCCESS;
}

Status SharedBuffers::memDeregisterOnPlatform(std::span<const Vrek_MemHandle_t> handles,
                                              const ContextRegistry& contexts) {
  Status firstFailure = VREK_SUCCESS;
  for (const Vrek_MemHandle_t handle : handles) keepFirst(firstFailure, deregister(handle, contexts));
  return firstFailure;
}

// A handle that is not registered, and one whose record another deregistration has taken meanwhile, are refused
// alike: a second deregistration answers the same however close it comes to the first.
Status SharedBuffers::deregister(Vrek_MemHandle_t handle, const ContextRegistry& contexts) {
  const auto record = memHandles_.get(toId(handle));
  if (record) return withdraw(*record, contexts);
  API_ERROR("Failed to find memHandle %p\n", handle);
  return API_FAIL(VREK_MEM_ERROR_MAPPING, "Platform get mem handle %p info failed\n", handle);
}

Status SharedBuffers::withdraw(const MemRegistrationRecord& record, const ContextRegistry& contexts) {
  const Vrek_MemHandle_t handle = toHandle(record.handle);
  if (!PlatformMem_withdraw(record, memHandles_, externalBuffers_)) {
    return API_FAIL(kWithdrawnMeanwhile, "Mem handle %p was deregistered meanwhile\n", handle);
  }
  const auto context = findContext(contexts, record.context);
  if (!context) {
    return API_FAIL(VREK_MEM_ERROR_INVALID_HANDLE, "Invalid context %" PRIuPTR " associate with mem handle %p\n",
                    reinterpret_cast<uintptr_t>(record.context), handle);
  }
  forgetExternalHandle(*context, record);
  context->removeMemHandle(record.handle);
  return VREK_SUCCESS;
}

std::vector<std::shared_ptr<MemRegistrationRecord>> SharedBuffers::recordsOf(const DaxelContext& context) const {
  std::vector<std::shared_ptr<MemRegistrationRecord>> records;
  for (const auto& [handle, record] : memHandles_.snapshot()) {
    if (record->context == &context) records.push_back(record);
  }
  return records;
}

void SharedBuffers::deregisterContextMemory(const DaxelContext& context, const ContextRegistry& contexts) {
  // A record that the client has deregistered meanwhile is that deregistration's to report, and the free leaves out
  // what it cannot change.
  for (const auto& record : recordsOf(context)) {
    if (const Status status = withdraw(*record, contexts); status && status != kWithdrawnMeanwhile) {
      API_WARNING("Deregistering mem handle %p of context 0x%x failed: %" PRIu64 "\n", toHandle(record->handle),
                  context.handle, status);
    }
  }
}

void SharedBuffers::releaseExternalBuffers(const DaxelContext& context) {
  for (const auto& record : recordsOf(context)) {
    API_VERBOSE("Cleanup mem handle %p\n", toHandle(record->handle));
    externalBuffers_.removeExternalBufferContext(&context, record.get(), record->buffer.address);
  }
}

}  // namespace vrek::daxel
