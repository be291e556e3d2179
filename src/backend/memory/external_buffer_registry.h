// The client's buffers that the graph runtime uses as spill-fill space or to back VTCM up. Several contexts may share
// one, if they agree on what it is for and on their priority; different buffers must not overlap. A buffer is kept for
// each registration of it, so that one context may register it more than once and keep it until it has given back all
// of them.
#pragma once

#include <vrek/mem.h>
#include <vrek/priority.h>

#include <map>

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

// Contexts and registrations are only told apart here, never looked into. A registration is whatever stands for one
// use of the buffer for as long as the buffer is kept for it (the record of a memory handle).
class ExternalBufferRegistry {
 public:
  Status insertExternalBuffer(const DaxelContext* context, const void* registration, const ExternalBuffer& buffer);
  // A buffer goes with its last registration. One that has gone already is not counted twice.
  void removeExternalBufferContext(const DaxelContext* context, const void* registration, uintptr_t address);
  size_t size() const { return entries_.lock()->size(); }

 private:
  struct Entry {
    ExternalBuffer buffer;
    std::map<const void*, const DaxelContext*> registrations;

    size_t contextCount() const;
  };

  Guarded<std::map<uintptr_t, Entry>> entries_;
};

}  // namespace vrek::daxel
