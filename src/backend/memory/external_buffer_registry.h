// The client's buffers that the graph runtime uses as spill-fill space or to back VTCM up. Several contexts may share
// one, if they agree on what it is for and on their priority; different buffers must not overlap.
#pragma once

#include <vrek/mem.h>
#include <vrek/priority.h>

#include <map>
#include <set>

#include "backend/guarded.h"
#include "backend/status.h"

namespace vrek::daxel {
inline namespace object {
class DaxelContext;
}

struct ExternalBuffer {
  uintptr_t address = 0;
  uint64_t size = 0;
  VrekDaxelMem_Type_t type = VREK_DAXEL_MEM_UNDEFINED;
  Vrek_Priority_t priority = VREK_PRIORITY_UNDEFINED;  // undefined agrees with any
};

const char* getMemTypeName(VrekDaxelMem_Type_t type);

// Contexts are only told apart here, never looked into.
class ExternalBufferRegistry {
 public:
  Status insertExternalBuffer(const DaxelContext* context, const ExternalBuffer& buffer);
  // A buffer goes with its last context.
  void removeExternalBufferContext(const DaxelContext* context, uintptr_t address);
  size_t size() const { return entries_.lock()->size(); }

 private:
  struct Entry {
    ExternalBuffer buffer;
    std::set<const DaxelContext*> contexts;
  };

  Guarded<std::map<uintptr_t, Entry>> entries_;
};

}  // namespace vrek::daxel
