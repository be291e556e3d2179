// Chooses the process domain that a context is loaded into. A process on the DSP is one domain and can reach no other,
// so the choice is only between that one and, once a load has failed there, none.
#pragma once

#include <map>

#include "backend/objects/context.h"

namespace vrek::daxel {

class PdManager {
 public:
  static constexpr uint32_t kOnlyPd = 0;

  // The domains of a core type, in the order in which a group of contexts tries them.
  std::vector<uint32_t> getPdList() const { return {kOnlyPd}; }

  // Completes the key. Refusing ends the context's round of attempts, so that a later load starts afresh.
  Status selectPdForContext(DaxelContext& context, DaxelDeviceKey& key) const;
  // Reports how the load into the chosen domain went.
  void updateContextReservation(DaxelContext& context, DaxelDeviceKey key, bool loaded);
  void releaseContextReserve(const DaxelContext& context) { reservations_.lock()->erase(context.handle); }

  // What the loaded contexts were estimated to need, in bytes.
  uint64_t getReservedSize() const;

 private:
  Guarded<std::map<uint32_t, uint64_t>> reservations_;  // by context handle
};

}  // namespace vrek::daxel
