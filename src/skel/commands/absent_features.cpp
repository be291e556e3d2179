// The commands for memory markers, extensions and object caches, none of which this build has. Their requests are
// still checked, so that a host can tell a bad request from a missing feature.
#include "platform/shared_memory.h"
#include "skel/commands/handlers.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kBadRequest = VREK_COMMON_ERROR_INVALID_ARGUMENT;

}  // namespace

Status notSupported(Command&) { return VREK_COMMON_ERROR_NOT_SUPPORTED; }

Status startMemvexMarker(Command&) { return memvexStartMarker().status; }

Status endMemvexMarker(Command& command) {
  uint16_t handle = 0;
  return command.read(handle) ? memvexEndMarker(handle) : API_FAIL(kBadRequest, "Failed to read Memvex handle\n");
}

Status loadExtension(Command& command) {
  uint32_t dspArch = 0;
  if (!command.read(dspArch)) return API_FAIL(kBadRequest, "Failed to read dspArch from DAXEL extension load buffer\n");
  return notSupported(command);
}

Status extensionDmaHandles(Command& command) {
  uint64_t contextId = 0;
  uint64_t graphId = 0;
  uint32_t count = 0;
  if (!command.read(contextId, graphId) || !command.request.readSize(count)) {
    return API_FAIL(kBadRequest, "Failed to read contextId/graphId/numItems from extension rpcmem buffer\n");
  }
  std::vector<uint64_t> items;
  if (!FieldReader(command.request).list(items, count)) {
    return API_FAIL(kBadRequest, "Failed to read dmaHandle item %zu\n", items.size());
  }
  return notSupported(command);
}

// With no cache there is nothing to remove, which is a success.
Status removeDeviceCache(Command& command) {
  uint64_t header = 0;
  uint32_t count = 0;
  if (!command.read(header) || !command.request.readSize(count))
    return API_FAIL(kBadRequest, "Failed to read device remove cache header\n");
  std::vector<uint64_t> contextIds;
  if (!FieldReader(command.request).list(contextIds, count)) {
    return API_FAIL(kBadRequest, "Failed to read contextId %zu in device remove cache\n", contextIds.size());
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel::skel
