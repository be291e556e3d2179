// The backend's own blob inside a context binary: finding it, and making one.
#pragma once

#include <vector>

#include "backend/status.h"
#include "formats/context_binary/context_binary_serializer.h"

namespace vrek::daxel {

struct FoundContextBlob {
  Bytes bytes;  // inside the binary
  Vrek_Version_t backendApiVersion{};
};

// Refuses a binary that was made for a newer backend.
Status getContextBlob(Bytes binary, FoundContextBlob& blob);
bool isNewerContextBlob(const Vrek_Version_t& backendApiVersion);

// Replaces `blob` by zeros.
Status allocateContextBlob(uint64_t size, std::vector<uint8_t>& blob);
Status setContextBlob(ContextBinarySerializer& serializer, Bytes blob);

}  // namespace vrek::daxel
