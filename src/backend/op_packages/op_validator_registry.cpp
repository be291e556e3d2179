#include "backend/op_packages/op_validator_registry.h"

#include <string_view>

#include "platform/api_log.h"

namespace vrek::daxel {

Status OpValidatorRegistry::registerOpValidator(const char* packageName, VrekOpPackage_ValidateOpConfigFn_t validate) {
  API_VERBOSE("OpValidatorRegistry::registerOpValidator %s\n\n", packageName);
  if (!validate) return API_FAIL(VREK_BACKEND_ERROR_OP_PACKAGE_REGISTRATION_FAILED, "validateOpConfig is NULL\n");
  validators_.lock()->emplace(packageName, validate);
  return VREK_SUCCESS;
}

Status OpValidatorRegistry::validateOpConfig(const Vrek_OpConfig_t& config) const {
  const char* package = config.version == VREK_OPCONFIG_VERSION_1 && config.packageName ? config.packageName : "";
  const auto validators = validators_.lock();
  const auto [first, last] = validators->equal_range(package);
  if (first == last) {
    return API_FAIL(VREK_BACKEND_ERROR_OP_PACKAGE_NOT_FOUND, "Op package %s validator function not found\n", package);
  }

  Status status = VREK_SUCCESS;
  for (auto entry = first; entry != last; ++entry) {
    API_VERBOSE("key found in multimap: %s\t => %p\n", package, reinterpret_cast<void*>(entry->second));
    status = entry->second(config);
    if (status == VREK_SUCCESS) break;
    API_VERBOSE("registered validator failed => %d\n", static_cast<int>(status));
  }
  return status;
}

bool parseOpPackageTarget(const char*& text, OpPackageTarget& target) {
  using namespace std::string_view_literals;
  if (!text) {
    text = "DEFAULT";
  } else if (text == "CPU"sv) {
    target = OpPackageTarget::Cpu;
  } else if (text == "DAXEL"sv) {
    target = OpPackageTarget::Daxel;
  } else {
    return false;
  }
  return true;
}

}  // namespace vrek::daxel
