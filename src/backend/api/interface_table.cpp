// Builds the backend's interface table and registers it while the library is loaded.

#include "backend/api/entries.h"
#include "backend/api_version.h"
#include "platform/interface_providers.h"

namespace vrek::daxel {
namespace {

// The table must have the size of exactly 75 function pointers, so an entry added to or taken from
// the struct stops the build until this count follows.
static_assert(sizeof(VrekInterface_Functions_t) == 75 * sizeof(void (*)()));

struct Registration {
  Registration() {
    addBackendEntries(provider.functions);
    addGraphEntries(provider.functions);
    addDeviceEntries(provider.functions);
    addContextEntries(provider.functions);
    addLogEntries(provider.functions);
    addMemoryEntries(provider.functions);
    addProfileEntries(provider.functions);
    addQueryEntries(provider.functions);
    addSerializationEntries(provider.functions);
    addSignalEntries(provider.functions);
    // Registered last, when the add functions have filled the table behind this pointer.
    registerInterfaceProvider(&provider);
  }

  // Initialized before the constructor's body runs; the empty braces leave an entry null until an
  // add function sets it.
  VrekInterface_t provider = {VREK_DAXEL_BACKEND_ID, "DAXEL", {kCoreApiVersion, kBackendApiVersion}, {}};
};

const Registration kRegistration;

}  // namespace
}  // namespace vrek::daxel
