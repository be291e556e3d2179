#include "platform/interface_providers.h"

#include <vector>

namespace {

std::vector<const VrekInterface_t*>& registeredProviders() {
  static std::vector<const VrekInterface_t*> providers;
  return providers;
}

}  // namespace

void vrek::registerInterfaceProvider(const VrekInterface_t* provider) { registeredProviders().push_back(provider); }

Vrek_ErrorHandle_t VrekInterface_getProviders(const VrekInterface_t*** providers, uint32_t* count) {
  if (providers == nullptr || count == nullptr) return VREK_COMMON_ERROR_INVALID_ARGUMENT;
  *providers = registeredProviders().data();
  *count = registeredProviders().size();
  return VREK_SUCCESS;
}
