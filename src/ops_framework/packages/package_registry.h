// The op packages that the process has loaded, by name. A package is a shared library of either kind: one that exports
// `op_pkg_init` (<oketa/op_package.h>) or one that exports `oketa_init` (<oketa/oketa.h>).
//
// Thread-safe. A package's initialization and teardown must not call back into the registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ops_framework/packages/package_library.h"

namespace kivra {

struct OpPackageTraceInfo {
  std::string file;
  const void* init_address = nullptr;  // Null for a plug-in package.
  const char* name_address = nullptr;
  std::string name;
};

class OpPackageRegistry {
 public:
  ~OpPackageRegistry();

  // Both answer the name of a new package. Nothing stays of a library that fails, or whose name is loaded already.
  std::optional<std::string> load_package_from_file(const std::string& path);
  std::optional<std::string> load_package_from_buffer(const void* image, size_t size);

  // Registers the ops of a library that the caller has opened, and must keep open. It gets no entry here.
  bool register_package_from_handle(void* handle);

  // Removes the ops of all packages, not only of this one. Graphs that are loaded go on working. False if there is no
  // such package.
  bool unload_package(const std::string& name);

  // Null if there is no such package.
  void* find_handle(const std::string& name) const;
  std::vector<OpPackageTraceInfo> get_trace_info() const;

 private:
  struct OpPackageEntry {
    std::shared_ptr<PackageLibrary> library;
    OpPackageTraceInfo info;
  };

  std::optional<std::string> load_package(const std::string& file, const std::function<void*()>& open);
  void succeed_unloaded(const std::shared_ptr<PackageLibrary>& library);

  mutable std::mutex mutex_;
  std::map<std::string, OpPackageEntry> packages_;
  std::vector<std::weak_ptr<PackageLibrary>> unloaded_;  // Graphs may be keeping these open.
};

OpPackageRegistry& get_op_package_registry();

}  // namespace kivra
