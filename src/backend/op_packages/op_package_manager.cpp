/*
 * Loads op packages from a path or a memory image, keeps a record of each, and unloads them
 * together. Both ways of registering load the library and pass it to adopt, which holds it in the
 * shared registry, asks for its interface, runs its init and lets admit read its info and take its
 * staged tables. Scope guards undo the load when a step fails. The records point into the loaded
 * libraries, so one mutex covers registering, unloading and every walk over them.
 */
#include "backend/op_packages/op_package_manager.h"

#include <velkor/velkor_nn.h>

#include <cstring>

#include "backend/api_version.h"
#include "formats/api/record_storage.h"
#include "platform/api_log.h"
#include "platform/dynamic_library.h"
#include "platform/scope_guard.h"

namespace vrek::daxel {
namespace {

// Counts the terminating zero, for the loader's name buffer as well as for the name that a package
// gives itself.
constexpr uint32_t kNameCapacity = 256;
constexpr Status kRegistrationFailed = VREK_BACKEND_ERROR_OP_PACKAGE_REGISTRATION_FAILED;
constexpr Status kAlreadyInitialized = VREK_OP_PACKAGE_ERROR_LIBRARY_ALREADY_INITIALIZED;

constexpr Vrek_Version_t kInterfaceVersion = {VREK_OP_PACKAGE_INTERFACE_MAJOR, VREK_OP_PACKAGE_INTERFACE_MINOR,
                                              VREK_OP_PACKAGE_INTERFACE_PATCH};

// A package may export these, to drop what it has collected when its registration fails.
constexpr const char* kClearingFunctions[] = {"clearPackageOpsStorageVecFunc", "clearPackageOptStorageVecFunc",
                                              "clearPackageParamOrderStorageMapFunc", "clearPackageParamAxesSetFunc",
                                              "clearPackagePerChannelQuantizedOpsSetFunc"};

// A null name gives null without a look-up, so callers have a single case to test for.
template <typename Function>
Function findFunction(void* library, const char* name) {
  return name ? reinterpret_cast<Function>(kivra::os_dlsym(library, name)) : nullptr;
}

Status refuse(Status status, const std::string& displayName, const char* reason) {
  return API_FAIL(status, "op package registration failed. shared object %s %s\n", displayName.c_str(), reason);
}

// Fills `interface` by calling the provider that the library exports under the given name; a
// nonzero answer from it is a failure. The version is compared before the function pointers are
// tested. Only init, terminate and getInfo are required here: the log hooks may be null and are
// tested where they are called.
Status queryInterface(void* library, const std::string& displayName, const char* providerName,
                      VrekOpPackage_Interface_t& interface) {
  const auto provider = findFunction<VrekOpPackage_InterfaceProvider_t>(library, providerName);
  if (!provider) {
    return refuse(VREK_BACKEND_ERROR_OP_PACKAGE_IF_PROVIDER_NOT_FOUND, displayName,
                  "got interface provider as nullptr");
  }
  if (provider(&interface)) return refuse(kRegistrationFailed, displayName, "failed to load interface provider");
  if (!isSameVersion(interface.interfaceVersion, kInterfaceVersion)) {
    return refuse(VREK_BACKEND_ERROR_OP_PACKAGE_UNSUPPORTED_VERSION, displayName,
                  "has unsupported VREK op package API version");
  }
  if (!interface.init || !interface.terminate || !interface.getInfo) {
    return refuse(kRegistrationFailed, displayName, "has incomplete interface provider");
  }
  return VREK_SUCCESS;
}

// Refuses a package built for a newer core or backend API, and only warns about other differences.
// A package that states no version counts as version zero. The warning prints the package's own
// name, so the caller must have made sure that it is not null.
Status checkApiVersion(const VrekOpPackage_Info_t& info, const std::string& displayName) {
  const Vrek_ApiVersion_t version = info.apiVersion ? *info.apiVersion : Vrek_ApiVersion_t{};
  if (isNewerVersion(version.coreApiVersion, kCoreApiVersion) ||
      isNewerVersion(version.backendApiVersion, kBackendApiVersion)) {
    return refuse(VREK_BACKEND_ERROR_OP_PACKAGE_UNSUPPORTED_VERSION, displayName,
                  "has newer API version than current SDK");
  }
  if (!isSameVersion(version.coreApiVersion, kCoreApiVersion) ||
      !isSameVersion(version.backendApiVersion, kBackendApiVersion)) {
    API_WARNING(
        "op package registration API version check failed. shared object %s may have incompatible VREK API and/or VREK "
        "DAXEL API\n",
        info.packageName);
  }
  return VREK_SUCCESS;
}

// A package without the hook counts as a success. A log that was initialized before is only a
// warning in the log, but its status still goes back to the caller.
Status initializeLog(const VrekOpPackage_Interface_t& interface, const char* name, VrekLog_Callback_t callback,
                     VrekLog_Level_t level) {
  const Status status = interface.logInitialize ? interface.logInitialize(callback, level) : VREK_SUCCESS;
  if (status == kAlreadyInitialized) {
    API_WARNING("op package %s log already initialized.\n", name);
  } else if (status) {
    API_ERROR("op package %s log initialization failed.\n", name);
  }
  return status;
}

Status setLogLevel(const VrekOpPackage_Interface_t& interface, const char* name, VrekLog_Level_t level) {
  const Status status = interface.logSetLevel ? interface.logSetLevel(level) : VREK_SUCCESS;
  if (status) API_ERROR("op package %s log level setting failed.\n", name);
  return status;
}

Status terminateLog(const VrekOpPackage_Interface_t& interface, const char* name) {
  const Status status = interface.logTerminate ? interface.logTerminate() : VREK_SUCCESS;
  if (status == VREK_OP_PACKAGE_ERROR_LIBRARY_NOT_INITIALIZED) {
    API_WARNING("Cannot terminate log for op package %s which does not have log initialized.\n", name);
  } else if (status) {
    API_ERROR("op package %s log termination failed.\n", name);
  }
  return status;
}

// A new package logs as the call that registers it does, through the library's own callback. It stays registered even
// if it cannot.
void setUpLog(const VrekOpPackage_Interface_t& interface, const char* name) {
  // With a callback the package's log is initialized in full; without one, only its level is set.
  if (getCurrentLogCallback() != nullptr) {
    initializeLog(interface, name, packageLogCallback, getCurrentLogLevel());
  } else {
    setLogLevel(interface, name, getCurrentLogLevel());
  }
}

}  // namespace

Status vrekOpPackageManager::registerOpPackage(const char* path, const char* interfaceProvider,
                                               RegisteredOpPackage& registered) {
  // Held from the load until the package is recorded, so that registrations here do not mix what
  // their packages stage. The guard below is declared after the lock and therefore clears the
  // staged data before the mutex is released.
  const std::lock_guard lock(mutex_);
  // Staged pointers lead into a library, which may be gone by the next registration.
  const ScopeGuard clearStaged(OpPackageTables::clearStaged);

  char name[kNameCapacity] = {};
  void* handle = nullptr;
  if (velkor_nn_load_op_pkg_handle_out(name, sizeof name, path, &handle) != 0 || !handle) {
    return API_FAIL(VREK_BACKEND_ERROR_OP_PACKAGE_NOT_FOUND, "registerOpPackage: failed to load OpPackage in Morlet\n");
  }
  API_VERBOSE("registerOpPackage: inserted op package: %s, interfaceProvider: %s\n", name, interfaceProvider);
  // The name from the loader is the key for holding and unloading the library, while the path is
  // only shown in messages.
  return adopt({handle, name, path}, interfaceProvider, registered);
}

Status vrekOpPackageManager::registerOpPackageFromBinary(const void* image, uint64_t size,
                                                         const char* interfaceProvider,
                                                         RegisteredOpPackage& registered) {
  if (!image || size == 0) {
    return API_FAIL(VREK_BACKEND_ERROR_INVALID_ARGUMENT, "registerOpPackageFromBinary: null buffer or zero size\n");
  }
  const std::lock_guard lock(mutex_);
  const ScopeGuard clearStaged(OpPackageTables::clearStaged);

  char name[kNameCapacity] = {};
  void* handle = nullptr;
  // The loader takes a 32-bit size, so this test has to come before the cast: 2^32 + 16 bytes
  // would otherwise be passed on as 16.
  if (size > UINT32_MAX ||
      velkor_nn_load_op_pkg_buf_handle_out(name, sizeof name, image, static_cast<uint32_t>(size), &handle) != 0 ||
      !handle) {
    return API_FAIL(VREK_BACKEND_ERROR_OP_PACKAGE_NOT_FOUND,
                    "registerOpPackageFromBinary: failed to load OpPackage from buffer in Morlet\n");
  }
  API_VERBOSE("registerOpPackageFromBinary: loaded op package: %s, interfaceProvider: %s\n", name, interfaceProvider);
  // An image has no path, so the loader's name also serves as the display name.
  return adopt({handle, name, name}, interfaceProvider, registered);
}

// Expects mutex_ to be held and the library to be freshly loaded. `registered` is written only on
// success.
Status vrekOpPackageManager::adopt(const Library& library, const char* interfaceProvider,
                                   RegisteredOpPackage& registered) {
  // The records point into the library, so nothing else may unload it now.
  if (!kivra::get_op_package_registry().hold_package(library.name, library.handle, this)) {
    return API_FAIL(VREK_BACKEND_ERROR_OP_PACKAGE_NOT_FOUND, "registerOpPackage: OpPackage %s was unloaded meanwhile\n",
                    library.name.c_str());
  }
  loadedNames_.insert(library.name);
  // Covers each return below, and exceptions as well, until it is dismissed. It is set up only
  // once the library is held, since undoLoad gives that hold back.
  ScopeGuard unload([&] { undoLoad(library); });

  PackageRecord package;
  if (const Status status = queryInterface(library.handle, library.displayName, interfaceProvider, package.interface)) {
    return status;
  }
  // A package that has run its init before has staged nothing now, and its records went with a deregistration while
  // graphs of its ops kept its library open. Taking it without them would answer success and list none of its ops.
  const Status initialized = package.interface.init(nullptr);
  if (initialized == kAlreadyInitialized) {
    return refuse(kRegistrationFailed, library.displayName,
                  "was initialized before and stays open while graphs use its ops: register it once they are freed");
  }
  // A package whose init failed is not terminated, only unloaded.
  if (initialized) return refuse(kRegistrationFailed, library.displayName, "failed to initialize");
  // Where a package has to be terminated after a refusal, admit has done so already; the guard
  // then unloads it.
  if (const Status status = admit(library, package)) return status;

  if (const Vrek_Version_t* version = package.info->opSetVersion) {
    API_VERBOSE("Version of the set of operations %u.%u.%u\n", version->major, version->minor, version->patch);
  }
  // The package's log hooks are its own code too: one that throws fails the registration, and the package goes.
  setUpLog(package.interface, package.info->packageName);
  // Recorded before the guard is dismissed: should the vector fail to grow, the library is still
  // unloaded.
  packages_.push_back(package);
  unload.dismiss();
  registered = {package.info->packageName, package.interface.validateOpConfig};
  return VREK_SUCCESS;
}

// Reads what an initialized package says about itself. One that is too new is not called again, not even to terminate.
Status vrekOpPackageManager::admit(const Library& library, PackageRecord& package) {
  // For refusals of a package whose init has succeeded. The answer is the same whether or not
  // terminate works, as its failure is only logged.
  const auto terminateAndRefuse = [&](const char* reason) {
    refuse(kRegistrationFailed, library.displayName, reason);
    if (package.interface.terminate()) {
      API_ERROR("op package termination failed. shared object %s failed to terminate\n", library.displayName.c_str());
    }
    return kRegistrationFailed;
  };

  // The order matters: the info is looked at only after getInfo has succeeded, and the name's
  // first character only after the name is known not to be null. An empty name is refused too.
  if (package.interface.getInfo(&package.info) || !package.info || !package.info->packageName ||
      !*package.info->packageName) {
    return terminateAndRefuse("failed to query package info");
  }
  if (const Status status = checkApiVersion(*package.info, library.displayName)) return status;
  // The length includes the terminating zero, so a name of 255 characters gives 256 and passes,
  // while one of 256 gives 257 and is refused.
  if (const size_t length = std::strlen(package.info->packageName) + 1; length > kNameCapacity) {
    return API_FAIL(kRegistrationFailed, "registerOpPackage: package name length %zu exceeds maximum length %u\n",
                    length, kNameCapacity);
  }

  // Takes over what the package staged, under the package's name, which is why the name is checked
  // first. The lock on the tables is taken while mutex_ is held, in the same order as in
  // unloadOpPackages.
  const OpPackageTables::Refusal refusal = tables_.lock()->takeStaged(package.info->packageName);
  if (refusal == OpPackageTables::Refusal::ConflictingParamOrders) {
    return terminateAndRefuse("provided conflicting op parameter orders");
  }
  if (refusal == OpPackageTables::Refusal::CorePerChannelOps) {
    return terminateAndRefuse("is not allowed to list per-channel quantized DAXEL core opsorders");
  }
  return VREK_SUCCESS;
}

void vrekOpPackageManager::undoLoad(const Library& library) {
  // These functions are the library's own code, so they have to run before it is unloaded. One
  // that the package does not export is skipped.
  for (const char* name : kClearingFunctions) {
    if (const auto clear = findFunction<void (*)()>(library.handle, name)) clear();
  }
  if (unload(library.name) != kivra::OpPackageRegistry::Unload::Done) {
    API_ERROR("registerOpPackage: failed to unload OpPackage %s in morlet\n", library.name.c_str());
  }
  // Forgotten even if the unload failed, so that unloadOpPackages does not try this name again.
  loadedNames_.erase(library.name);
}

Status vrekOpPackageManager::unloadOpPackages() {
  const std::lock_guard lock(mutex_);
  if (loadedNames_.empty()) return VREK_SUCCESS;

  API_VERBOSE("vrekOpPackageManager: unloading OpPackages...\n");
  // The records go first, because their interface and info pointers lead into the libraries that
  // the loop below unloads.
  packages_.clear();
  tables_.lock()->forgetParamOrders();
  // The exchange leaves the member empty before the first unload. A library that fails to unload
  // is logged and the loop goes on to the next; the call still answers success.
  for (const std::string& name : std::exchange(loadedNames_, {})) {
    if (const auto result = unload(name); result != kivra::OpPackageRegistry::Unload::Done) {
      API_ERROR("vrekOpPackageManager: failed to unload OpPackage %s in morlet, err = %d\n", name.c_str(),
                static_cast<int>(result));
    }
  }
  OpPackageTables::clearStaged();
  return VREK_SUCCESS;
}

// Passes this manager as the holder, matching the hold that adopt took under the same name.
kivra::OpPackageRegistry::Unload vrekOpPackageManager::unload(const std::string& name) const {
  return kivra::get_op_package_registry().unload_package(name, this);
}

Status vrekOpPackageManager::logInitialize(VrekLog_Callback_t callback, VrekLog_Level_t level) {
  const std::lock_guard lock(mutex_);
  for (const auto& [interface, info] : packages_) {
    // The first status other than success ends the loop, and the packages after it are not called.
    // This includes a log that was already initialized.
    if (const Status status = initializeLog(interface, info->packageName, callback, level)) return status;
  }
  return VREK_SUCCESS;
}

Status vrekOpPackageManager::logSetLevel(VrekLog_Level_t level) {
  const std::lock_guard lock(mutex_);
  for (const auto& [interface, info] : packages_) {
    if (const Status status = setLogLevel(interface, info->packageName, level)) return status;
  }
  return VREK_SUCCESS;
}

Status vrekOpPackageManager::logTerminate() {
  const std::lock_guard lock(mutex_);
  Status status = VREK_SUCCESS;
  // Goes on after a failure, so each package is asked to end its log.
  for (const auto& [interface, info] : packages_) status = terminateLog(interface, info->packageName);
  return status;
}

OpInfoSet vrekOpPackageManager::getOpInfoSet() const {
  // The names are read from the libraries' memory, so no package may be unloaded until they have
  // been copied into the set.
  const std::lock_guard lock(mutex_);
  OpInfoSet operations = getBuiltInOperations();
  for (const auto& [interface, info] : packages_) {
    for (const char* operation : arrayOf(info->operationNames, info->numOperations)) {
      // Null names in the package's list are skipped. The set drops an operation that a package
      // lists twice.
      if (operation) operations.insert({info->packageName, operation});
    }
  }
  return operations;
}

// Creates the graph's entry on first use, and a later call for the same graph and channel count
// replaces the tensor id. The cache has a lock of its own and does not need mutex_.
void vrekOpPackageManager::cacheDefaultAxisQuant(uint32_t graph, uint32_t channels, uint64_t tensorId) {
  (*defaultAxisQuant_.lock())[graph][channels] = tensorId;
}

std::optional<uint64_t> vrekOpPackageManager::findDefaultAxisQuant(uint32_t graph, uint32_t channels) const {
  const auto cache = defaultAxisQuant_.lock();
  // Tests both levels before reading, so that a miss adds nothing to the cache. The lock spans the
  // tests and the reads, which keeps the entry in place between them.
  if (!cache->contains(graph) || !cache->at(graph).contains(channels)) return std::nullopt;
  return cache->at(graph).at(channels);
}

}  // namespace vrek::daxel
