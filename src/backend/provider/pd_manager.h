// Chooses the process domain that a context is loaded into. A process on the DSP is one domain and can reach no other,
// so the choice is only between that one and, once a load has failed there, none.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "backend/objects/context.h"

namespace vrek::daxel {

class Router;

class PdManager {
 public:
  // Asks which domain this is, the first time.
  void refreshFromRouter(const Router& router);

  // The domains of a core type, in the order in which a group of contexts tries them.
  std::vector<uint32_t> getPdList() const { return {pd_}; }

  // Completes the key. Refusing ends the context's round of attempts, so that a later load starts afresh.
  Status selectPdForContext(DaxelContext& context, DaxelDeviceKey& key) const;
  // Reports how the load into the chosen domain went.
  void updateContextReservation(DaxelContext& context, DaxelDeviceKey key, bool loaded);
  void releaseContextReserve(const DaxelContext& context) { reservations_.lock()->erase(context.handle); }

  // What the loaded contexts were estimated to need, in bytes.
  uint64_t getReservedSize() const;

 private:
  std::once_flag refreshed_;
  std::atomic<uint32_t> pd_ = 0;
  Guarded<std::map<uint32_t, uint64_t>> reservations_;  // by context handle
};

}  // namespace vrek::daxel
