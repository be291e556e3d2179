// The commands that only answer a question.
#include <algorithm>

#include "backend/provider/build_id.h"
#include "backend/router/router.h"
#include "platform/shared_memory.h"
#include "platform/vtcm.h"
#include "skel/commands/handlers.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kNoRoom = VREK_COMMON_ERROR_MEM_ALLOC;

Status answer(Command& command, const auto& value, const char* what) {
  return command.respond(value) ? VREK_SUCCESS : API_FAIL(kNoRoom, "Failed to write %s\n", what);
}

}  // namespace

Status ping(Command&) {
  API_VERBOSE("Skel connection succeeded, CDSP alive for current device\n");
  return VREK_SUCCESS;
}

Status queryBuildId(Command& command) { return answer(command, std::string(getBuildId()), "skel build id"); }

// Answers whether a host has connected before.
Status queryLoadStatus(Command& command) {
  constexpr uint32_t kHeapGrowSize = 32 << 20;
  const bool wasLoaded = verifySharedObjectLoadStatus(1);
  if (wasLoaded) {
    API_ERROR("VREK skel has an additional connection\n");
  } else if (const int error = LIRPA_mem_set_grow_size(kHeapGrowSize, UINT64_MAX)) {
    return API_FAIL(VREK_DAXEL_PERF_ERROR_FAILED, "Failed set grow size for size %u retcode %d\n", kHeapGrowSize,
                    error);
  }
  return answer(command, wasLoaded, "skel load status");
}

Status queryOpCount(Command& command) {
  return answer(command, static_cast<uint32_t>(command.bundle.router->opPackages().getOpInfoSet().size()),
                "number of ops");
}

// Behind a header, three fields for each op. A text has no terminator, and leaves the rest of its field as it was.
Status queryOpInfo(Command& command) {
  constexpr size_t kFieldSize = 64;
  constexpr size_t kRecordSize = 3 * kFieldSize;
  const MutableBytes response = command.outputs;
  if (!response.data()) {
    return API_FAIL(VREK_OP_PACKAGE_ERROR_INVALID_INFO, "nullptr exception while converting property data\n");
  }
  const OpInfoSet ops = command.bundle.router->opPackages().getOpInfoSet();
  if (response.size() < kMessageHeaderSize + ops.size() * kRecordSize) {
    return API_FAIL(VREK_OP_PACKAGE_ERROR_INVALID_INFO, "fail to read property ops info due to size not match\n");
  }
  uint8_t* field = response.data() + kMessageHeaderSize;
  for (const OpInfoEntry& op : ops) {
    for (const std::string_view text : std::array<std::string_view, 3>{op.package, op.operation, op.backend}) {
      std::ranges::copy(text.substr(0, kFieldSize), field);
      field += kFieldSize;
    }
  }
  return VREK_SUCCESS;
}

Status queryVtcmInfo(Command& command) {
  const std::optional<kivra::VtcmSizes> sizes = kivra::query_vtcm_sizes();
  if (!sizes) return API_FAIL(VREK_COMMON_ERROR_SYSTEM, "Failed to get VTCM info !\n");
  command.response.skip(kMessageHeaderSize);
  return answer(command, std::array{sizes->total, sizes->largest_page}, "VTCM info to buffer !");
}

Status queryMemoryUsage(Command& command) {
  return answer(command, getDspHeapUsedBytes() + getSharedMemoryMappedBytes32(), "DSP heap usage");
}

Status queryPhysicalAddress(Command& command) {
  int32_t fd = -1;
  if (!command.read(fd)) return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Failed to read fd from buffer in\n");
  return answer(command, getPhysicalAddressOfFd(fd), "physical addr to bufferOut");
}

Status queryPreemption(Command& command) {
  uint8_t type = 0;
  velkor_nn_device_preemption_support(command.remoteHandle, &type);
  const Status status = answer(command, uint32_t{type}, "preemption support status");
  API_VERBOSE("Preemption type on this device is %u\n", type);
  return status;
}

Status queryL2TcmSize(Command& command) {
  uint32_t size = 0;
  if (const int32_t error = velkor_nn_device_query_l2tcm_size(command.remoteHandle, &size)) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "velkor_nn_device_query_l2tcm_size failed with %d\n", error);
  }
  const Status status = answer(command, size, "l2tcm size");
  API_VERBOSE("Size of L2TCM on this device is %u\n", size);
  return status;
}

}  // namespace vrek::daxel::skel
