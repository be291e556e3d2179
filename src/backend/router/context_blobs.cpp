#include "backend/router/context_blobs.h"

#include <exception>

#include "backend/api_version.h"
#include "platform/api_log.h"

namespace vrek::daxel {

Status getContextBlob(Bytes binary, FoundContextBlob& blob) {
  FoundContextBlob found;
  if (const Status status =
          ContextBinarySerializer::getContextBlob(binary, found.bytes, nullptr, &found.backendApiVersion)) {
    return API_FAIL(status, "Serializer failed to get context blob.\n");
  }
  if (found.bytes.empty()) {
    return API_FAIL(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY, "Serializer getContextBlob gets context blob size is 0.\n");
  }
  if (isNewerContextBlob(found.backendApiVersion)) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "Using newer context binary on old SDK\n");
  }
  blob = found;
  return VREK_SUCCESS;
}

bool isNewerContextBlob(const Vrek_Version_t& backendApiVersion) {
  return isNewerVersion(backendApiVersion, kBackendApiVersion);
}

Status allocateContextBlob(uint64_t size, std::vector<uint8_t>& blob) {
  try {
    blob = std::vector<uint8_t>(size);
  } catch (const std::exception&) {
    return API_FAIL(VREK_COMMON_ERROR_MEM_ALLOC, "Error malloc context blob.\n");
  }
  return VREK_SUCCESS;
}

Status setContextBlob(ContextBinarySerializer& serializer, Bytes blob) {
  const Status status = serializer.setContextBlob(blob);
  if (status) API_ERROR("Serializer failed to set context blob.\n");
  return status;
}

}  // namespace vrek::daxel
