// The op packages that clients have registered. The graph runtime loads a package's library and its ops; the manager
// then checks the package's interface, initializes it, and keeps what it says about its operations. Those records and
// the tables point into the library, so the manager holds the package in the runtime's registry, and only the manager
// unloads it.
#pragma once

#include <vrek/op_package.h>

#include <optional>

#include "backend/guarded.h"
#include "backend/op_packages/op_info.h"
#include "backend/op_packages/op_package_tables.h"
#include "backend/status.h"
#include "ops_framework/packages/package_registry.h"

namespace vrek::daxel {

struct RegisteredOpPackage {
  std::string name;
  VrekOpPackage_ValidateOpConfigFn_t validateOpConfig = nullptr;
};

class vrekOpPackageManager {
 public:
  Status registerOpPackage(const char* path, const char* interfaceProvider, RegisteredOpPackage& registered);
  Status registerOpPackageFromBinary(const void* image, uint64_t size, const char* interfaceProvider,
                                     RegisteredOpPackage& registered);
  // Packages are not terminated first.
  Status unloadOpPackages();

  // The first two stop at the first package that fails. The third asks all, and answers as the last one did.
  Status logInitialize(VrekLog_Callback_t callback, VrekLog_Level_t level);
  Status logSetLevel(VrekLog_Level_t level);
  Status logTerminate();

  OpInfoSet getOpInfoSet() const;
  // Locked while the result lives.
  Guarded<OpPackageTables>::Access<const OpPackageTables> tables() const { return tables_.lock(); }

  // The constant tensors that hold a graph's default axis quantization, by number of channels.
  void cacheDefaultAxisQuant(uint32_t graph, uint32_t channels, uint64_t tensorId);
  std::optional<uint64_t> findDefaultAxisQuant(uint32_t graph, uint32_t channels) const;
  void clearDefaultAxisQuantCache(uint32_t graph) { defaultAxisQuant_.lock()->erase(graph); }

 private:
  struct Library {
    void* handle;
    std::string name;         // the graph runtime's
    std::string displayName;  // for the log
  };

  struct PackageRecord {
    VrekOpPackage_Interface_t interface {};
    const VrekOpPackage_Info_t* info = nullptr;
  };

  Status adopt(const Library& library, const char* interfaceProvider, RegisteredOpPackage& registered);
  Status admit(const Library& library, PackageRecord& package);
  void undoLoad(const Library& library);
  kivra::OpPackageRegistry::Unload unload(const std::string& name) const;

  mutable ApiMutex mutex_;
  std::vector<PackageRecord> packages_;
  std::set<std::string> loadedNames_;
  Guarded<OpPackageTables> tables_;
  Guarded<std::map<uint32_t, std::map<uint32_t, uint64_t>>> defaultAxisQuant_;
};

}  // namespace vrek::daxel
