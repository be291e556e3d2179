// The entries that create and free backends, and those that concern a backend's op packages.

#include <sstream>

#include "backend/api/entries.h"
#include "backend/api/entry.h"
#include "backend/api/teardown.h"
#include "backend/devices/ssr.h"
#include "backend/lists.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

using PlatformOptions = std::map<std::string, std::string>;

Status parsePlatformOptions(const char* text, PlatformOptions& options) {
  std::istringstream stream(text ? text : "");
  for (std::string pair; std::getline(stream, pair, ';');) {
    const size_t colon = pair.find(':');
    if (colon == 0 || colon == std::string::npos) {
      return API_FAIL(VREK_BACKEND_ERROR_INVALID_CONFIG, "Invalid platform option %s\n", pair.c_str());
    }
    options[pair.substr(0, colon)] = pair.substr(colon + 1);
  }
  return VREK_SUCCESS;
}

Status readConfigs(const Router& router, const VrekBackend_Config_t** configs, PlatformOptions& options) {
  for (const VrekBackend_Config_t* config : entriesOf(configs)) {
    if (config->option != VREK_BACKEND_CONFIG_OPTION_PLATFORM_OPTIONS ||
        !router.supports(Capability::PlatformOptions)) {
      return API_FAIL(VREK_BACKEND_ERROR_INVALID_CONFIG, "Unsupported backend config option %u\n", config->option);
    }
    if (const Status status = parsePlatformOptions(config->platformOptions, options)) return status;
  }
  return VREK_SUCCESS;
}

Status backendCreate(Bundle& bundle, uint32_t log, const VrekBackend_Config_t** configs, Vrek_BackendHandle_t* result) {
  if (!result) return API_FAIL(VREK_BACKEND_ERROR_INVALID_ARGUMENT, "Invalid backend handle pointer\n");
  if (log != 0 && !bundle.logger.handles.isLogHandleValid(log)) {
    return API_FAIL(VREK_BACKEND_ERROR_INVALID_HANDLE, "Invalid logger handle, Handle = 0x%x\n", log);
  }
  PlatformOptions options;
  if (const Status status = readConfigs(*bundle.router, configs, options)) return status;

  const auto [handle, backend] = bundle.backends.createBackend();
  if (!backend) return VREK_BACKEND_ERROR_CANNOT_INITIALIZE;
  backend->logHandle = log;
  backend->platformOptions = std::move(options);
  bundle.router->runHook(Hook::OnBackendCreate);
  *result = toHandle(handle);
  return VREK_SUCCESS;
}

// Runs `body(bundle, backend)` as a call that the backend's free waits for.
template <typename Body>
Status runOnBackend(const char* name, Vrek_BackendHandle_t handle, const Body& body) {
  return runEntry(name, {logOfBackend, handle}, [&](Bundle& bundle) {
    const BackendCall call(bundle.backends, toId(handle));
    if (call.status()) return call.status();
    const Status status = body(bundle, *bundle.backends.findBackend(toId(handle)));
    return status ? handleSSR(bundle, status, kNoDeviceKey) : VREK_SUCCESS;
  });
}

Status checkPackageArguments(const void* library, const char* interfaceProvider, const char* targetName,
                             OpPackageTarget& target) {
  if (!library || !interfaceProvider) {
    return API_FAIL(VREK_BACKEND_ERROR_INVALID_ARGUMENT, "An op package needs a library and an interface provider\n");
  }
  target = OpPackageTarget::Default;
  return parseOpPackageTarget(targetName, target) ? VREK_SUCCESS : VREK_BACKEND_ERROR_INVALID_ARGUMENT;
}

std::span<const VrekBackend_Operation_t> getSupportedOperations(Router& router, DaxelBackend& backend) {
  OpInfoSet names = router.opPackages().getOpInfoSet();
  const auto list = backend.supportedOperations.lock();
  if (list->names != names) {
    DaxelBackend::OperationList changed = {std::move(names)};
    for (const OpInfoEntry& op : changed.names) {
      changed.records.push_back({op.package.c_str(), op.operation.c_str(), op.backend.c_str()});
    }
    *list = std::move(changed);
  }
  return list->records;
}

Status VrekBackend_create(Vrek_LogHandle_t log, const VrekBackend_Config_t** configs, Vrek_BackendHandle_t* backend) {
  return runEntry(__func__, {logItself, log},
                  [&](Bundle& bundle) { return backendCreate(bundle, toId(log), configs, backend); });
}

Status VrekBackend_free(Vrek_BackendHandle_t backend) {
  return runEntry(__func__, {logOfBackend, backend},
                  [&](Bundle& bundle) { return backendFree(bundle, toId(backend)); });
}

Status VrekBackend_registerOpPackage(Vrek_BackendHandle_t handle, const char* path, const char* interfaceProvider,
                                     const char* targetName) {
  return runOnBackend(__func__, handle, [&](Bundle& bundle, DaxelBackend& backend) {
    if (!bundle.router->supports(Capability::OpPackageManager)) return VREK_BACKEND_ERROR_NOT_SUPPORTED;
    OpPackageTarget target;
    if (const Status status = checkPackageArguments(path, interfaceProvider, targetName, target)) return status;
    if (const Status status = backend.opPackageInfo.checkOpPackageInfo(path, interfaceProvider)) return status;
    if (const Status status = bundle.router->registerOpPackage(path, interfaceProvider, target, *bundle.opValidators)) {
      return status;
    }
    return backend.opPackageInfo.cacheOpPackageInfo(path, interfaceProvider);
  });
}

Status VrekBackend_registerOpPackageFromBinary(Vrek_BackendHandle_t handle, const void* library, uint64_t size,
                                               const char* interfaceProvider, const char* targetName) {
  return runOnBackend(__func__, handle, [&](Bundle& bundle, DaxelBackend&) {
    if (!bundle.router->supports(Capability::OpPackageFromBinary)) return VREK_BACKEND_ERROR_NOT_SUPPORTED;
    OpPackageTarget target;
    if (const Status status = checkPackageArguments(library, interfaceProvider, targetName, target)) return status;
    return bundle.router->registerOpPackageFromBinary(library, size, interfaceProvider, target, *bundle.opValidators);
  });
}

Status VrekBackend_getSupportedOperations(Vrek_BackendHandle_t handle, uint32_t* count,
                                          const VrekBackend_Operation_t** operations) {
  return runOnBackend(__func__, handle, [&](Bundle& bundle, DaxelBackend& backend) {
    if (!count || !operations) return API_FAIL(VREK_BACKEND_ERROR_INVALID_ARGUMENT, "Invalid pointer for the result\n");
    const std::span<const VrekBackend_Operation_t> listed = getSupportedOperations(*bundle.router, backend);
    *count = static_cast<uint32_t>(listed.size());
    *operations = listed.data();
    return bundle.router->runHook(Hook::AfterSupportedOperations);
  });
}

Status VrekBackend_validateOpConfig(Vrek_BackendHandle_t handle, Vrek_OpConfig_t config) {
  return runOnBackend(__func__, handle, [&](Bundle& bundle, DaxelBackend&) {
    if (const Status status = bundle.router->runHook(Hook::ValidateOpConfig)) return status;
    return bundle.opValidators->validateOpConfig(config);
  });
}

}  // namespace

void addBackendEntries(VrekInterface_Functions_t& table) {
  table.backendCreate = VrekBackend_create;
  table.backendFree = VrekBackend_free;
  table.backendRegisterOpPackage = VrekBackend_registerOpPackage;
  table.backendRegisterOpPackageFromBinary = VrekBackend_registerOpPackageFromBinary;
  table.backendGetSupportedOperations = VrekBackend_getSupportedOperations;
  table.backendValidateOpConfig = VrekBackend_validateOpConfig;
}

}  // namespace vrek::daxel
