/*
 * Keeps the small records that loading and serializing share: external weights, blob sizes and
 * scratch buffers. There is no locking here, so callers must hold the context's guard around each
 * use.
 */
#include "backend/objects/context_records.h"

namespace vrek::daxel {

void CallbackInfo::addExtSharedWeights(uint64_t offset) {
  if (!callbacks) return API_WARNING("m_CFBCallbackInfoObj is not initialized, skipping addExtSharedWeights\n");
  extSharedWeights_.push_back({.offset = offset});
}

std::span<ExtSharedWeights> CallbackInfo::getExtSharedWeights() {
  if (!callbacks) API_WARNING("m_CFBCallbackInfoObj is not initialized, return emptyList\n");
  // The span points into the vector, so a later addExtSharedWeights may leave it dangling.
  return extSharedWeights_;
}

void CallbackInfo::setVaReservationForExtSharedWeights(bool reserve) {
  if (!callbacks) {
    return API_WARNING("m_CFBCallbackInfoObj is not initialized, skipping setVaReservationForExtSharedWeights\n");
  }
  reserveVa_ = reserve;
}

uint64_t GpeRecords::getGpeBlobTotalSize(const void* program) const {
  const auto found = blobs.find(program);
  if (found == blobs.end()) return 0;
  uint64_t total = 0;
  for (const GpeBlobRecord& record : found->second) total += record.weightSize;
  return total;
}

void GpeRecords::updateGpeIntermediateBufferSize(uint64_t size) {
  // Keeps the largest size seen: 64 followed by 32 stays 64.
  intermediateBufferSize = std::max(intermediateBufferSize, size);
}

bool OwnedBuffers::allocateOwnedBuffer(uint64_t key, size_t size) {
  if (key == 0) return false;
  // The old buffer must go first, because emplace leaves an existing key untouched. Pointers from
  // getOwnedBuffer to it end here.
  buffers_.erase(key);
  if (size != 0) buffers_.emplace(key, size);
  return true;
}

uint8_t* OwnedBuffers::getOwnedBuffer(uint64_t key) {
  const auto found = buffers_.find(key);
  return found != buffers_.end() ? found->second.data() : nullptr;
}

}  // namespace vrek::daxel
