/*
 * Keeps the process's single domain, a size reservation for each context that loaded, and a
 * failure mark that makes one later selection refuse.
 */
#include "backend/provider/pd_manager.h"

#include "backend/router/router.h"

namespace vrek::daxel {

void PdManager::refreshFromRouter(const Router& router) {
  std::call_once(refreshed_, [&] { pd_ = router.resolveProcessDomain(); });
}

Status PdManager::selectPdForContext(DaxelContext& context, DaxelDeviceKey& key) const {
  key.pdId = pd_;
  // Erasing uses up the mark: after a failed load one selection is refused, and the next one
  // succeeds.
  const bool failedBefore = context.memory.lock()->failedPds.erase(key) != 0;
  if (!failedBefore) return VREK_SUCCESS;
  return API_FAIL(VREK_COMMON_ERROR_MEM_ALLOC, "No process domain has room for context %u\n", context.handle);
}

void PdManager::updateContextReservation(DaxelContext& context, DaxelDeviceKey key, bool loaded) {
  if (loaded) {
    // Read in its own statement, so that the two locks are not held together.
    const uint64_t size = context.memory.lock()->estimatedPdSize;
    (*reservations_.lock())[context.handle] = size;
  } else {
    context.memory.lock()->failedPds.insert(key);
    releaseContextReserve(context);
  }
}

uint64_t PdManager::getReservedSize() const {
  uint64_t total = 0;
  for (const auto& [handle, size] : reservations_.copy()) total += size;
  return total;
}

}  // namespace vrek::daxel
