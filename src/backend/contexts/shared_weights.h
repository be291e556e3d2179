// Enters the weights that a binary's graphs share in the context, as the buffers that a platform would map.
#pragma once

#include "backend/contexts/context_binary.h"
#include "backend/objects/context.h"

namespace vrek::daxel {

// Answers their total size.
uint64_t registerSharedWeightBlobs(DaxelContext& context, const ContextBinary& binary);

// An adapter overwrites the weights that it starts from. Graphs that have the same origin blob therefore each get a
// copy of it, except that the first keeps the blob itself, and that those of one preload group take turns with one.
// `graphs` are indices of the context's graph records.
void assignLoraPreloadBuffers(DaxelContext& context, const ContextBinary& binary, size_t origin,
                              std::span<const size_t> graphs);

}  // namespace vrek::daxel
