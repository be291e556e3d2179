// The entries that write a context out as a binary.
#include "backend/api/entries.h"
#include "backend/api/entry.h"
#include "backend/serialization/serialization.h"

namespace vrek::daxel {
namespace {

// Gives the size that a client needs to know before it can provide a buffer for
// `VrekContext_getBinary`.
Status VrekContext_getBinarySize(Vrek_ContextHandle_t context, uint64_t* size) {
  return runEntry(__func__, {logOfContext, context},
                  [&](Bundle& bundle) { return contextGetBinarySize(bundle, toId(context), size); });
}

// The buffer, its capacity and `written` are passed on as they came; nothing is checked at this
// level.
Status VrekContext_getBinary(Vrek_ContextHandle_t context, void* buffer, uint64_t capacity, uint64_t* written) {
  return runEntry(__func__, {logOfContext, context},
                  [&](Bundle& bundle) { return contextGetBinary(bundle, toId(context), buffer, capacity, written); });
}

// Only the context handle is turned into an id. The container is no handle of this backend's
// registries here and goes on unchanged.
Status VrekContext_addToOrxen(Vrek_ContextHandle_t context, Vrek_Handle_t container) {
  return runEntry(__func__, {logOfContext, context},
                  [&](Bundle& bundle) { return contextAddToOrxen(bundle, toId(context), container); });
}

}  // namespace

void addSerializationEntries(VrekInterface_Functions_t& table) {
  table.contextGetBinarySize = VrekContext_getBinarySize;
  table.contextGetBinary = VrekContext_getBinary;
  table.contextAddToOrxen = VrekContext_addToOrxen;
}

}  // namespace vrek::daxel
