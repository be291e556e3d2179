// The two large scratch buffers of a graph, for spill-fill and for the VTCM backup, when they are not its own.
//
// Contexts that run one at a time can form a group and share one of each: it is allocated when the first graph needs
// it, and freed with the group's last context. Or a client registers memory of its own, as external buffers.
#pragma once

#include <velkor/velkor_nn.h>
#include <vrek/mem.h>

#include <atomic>
#include <mutex>
#include <span>

#include "backend/memory/platform_mem.h"
#include "backend/objects/registries.h"
#include "backend/router/group_buffers.h"

namespace vrek::daxel {

// What a graph is loaded with.
struct LoadArguments {
  std::vector<GraphOption> options;
  std::vector<velkor_nn_tagged_arg_t> buffers;
};

class SharedBuffers {
 public:
  // Asks the platform until it has answered once.
  Status queryVtcmInfo();
  // Which is also the size of a VTCM backup buffer. 0 before the query.
  uint32_t getMaxVtcmPageSize() const { return maxVtcmPageSize_; }

  // Adds the buffers that the graph takes from the client or from its context's group.
  Status attachBuffers(const DaxelContext& context, const GraphLoadRecord& record, LoadArguments& arguments);

  // ---- Context groups ----

  // Enters a context, whose graphs exist but are not loaded, in the group that it asked for.
  Status registerContextSharedBuffers(DaxelContext& context, const DaxelGraphRegistry& graphs,
                                      const ContextRegistry& contexts);
  // Its graphs must be freed by now.
  void cleanupContextGroupBuffers(const DaxelContext& context);

  // ---- The client's memory ----

  Status validateMemDescriptor(const VrekDaxelMem_Descriptor_t* descriptor, const DaxelContext& context) const;
  // All of them, or none.
  Status memRegisterOnPlatform(const Vrek_MemDescriptor_t* descriptors, uint32_t count, Vrek_MemHandle_t* handles,
                               DaxelContext& context);
  // Goes on after a failure, and answers the first. A handle that another deregistration took first is refused.
  Status memDeregisterOnPlatform(std::span<const Vrek_MemHandle_t> handles, const ContextRegistry& contexts);
  // What the context's free does: deregisters the memory registered with it, by the records themselves, so that a
  // handle that the client gave back meanwhile, and that another context's memory took, stays registered.
  void deregisterContextMemory(const DaxelContext& context, const ContextRegistry& contexts);
  // Ends the context's claims on external buffers. The handles stay the client's to deregister.
  void releaseExternalBuffers(const DaxelContext& context);
  // The client's memory that is registered: the handles, and the buffers that take the place of the graph runtime's.
  std::pair<size_t, size_t> registered() const { return {memHandles_.size(), externalBuffers_.size()}; }

 private:
  Status attachExternalBuffers(const DaxelContext& context, LoadArguments& arguments) const;
  Status attachGroupBuffers(const DaxelContext& context, const GraphLoadRecord& record, LoadArguments& arguments);
  Status deregister(Vrek_MemHandle_t handle, const ContextRegistry& contexts);
  // Refuses a record that another deregistration took first.
  Status withdraw(const MemRegistrationRecord& record, const ContextRegistry& contexts);
  // The records of the context's memory.
  std::vector<std::shared_ptr<MemRegistrationRecord>> recordsOf(const DaxelContext& context) const;

  GroupBuffers spillFillGroups_;
  GroupBuffers vtcmBackupGroups_;
  std::mutex vtcmQueryMutex_;
  std::atomic<uint32_t> maxVtcmPageSize_ = 0;
  MemHandleRegistry memHandles_;
  ExternalBufferRegistry externalBuffers_;
};

}  // namespace vrek::daxel
