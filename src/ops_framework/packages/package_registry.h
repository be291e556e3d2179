// The op packages that the process has loaded, by name. A package is a shared library of either kind: one that exports
// `op_pkg_init` (<oketa/op_package.h>) or one that exports `oketa_init` (<oketa/oketa.h>).
//
// Thread-safe. A package's code (its constructors, initialization and teardown) never runs under the registry's lock,
// so it may load and unload other packages. A package registers ops only under its own name: "name::op".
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
  enum class Unload { Done, Absent, Held };

  ~OpPackageRegistry();

  // Decides whether a package's name may be taken, before anything is registered under it.
  using NameCheck = std::function<bool(const std::string& name)>;

  // Both answer the name of a new package. Nothing stays of a library that fails, whose name is loaded already or
  // refused by `accept`, that registers an op under another name than its own, or whose image the loader could not
  // map whole.
  std::optional<std::string> load_package_from_file(const std::string& path, const NameCheck& accept = {});
  std::optional<std::string> load_package_from_buffer(const void* image, size_t size, const NameCheck& accept = {});

  // Registers the ops of a library that the caller has opened, and must keep open. It gets no entry here.
  bool register_package_from_handle(void* handle);

  // Removes the package and its ops. The other packages keep theirs, and graphs that are loaded go on working. A
  // package that is held is unloaded only by its holder.
  Unload unload_package(const std::string& name, const void* holder = nullptr);

  // For a part of the library that keeps pointers into the package with this name and handle: from now on only
  // `holder` unloads it. False if there is no such package, or if another holds it.
  bool hold_package(const std::string& name, const void* handle, const void* holder);

  // Removes from the op maps what packages registered, except the ops of the packages that are loaded.
  void clear_ops_of_unlisted_packages();

  // Null if there is no such package.
  void* find_handle(const std::string& name) const;
  std::vector<OpPackageTraceInfo> get_trace_info() const;

 private:
  struct OpPackageEntry {
    std::shared_ptr<PackageLibrary> library;
    OpPackageTraceInfo info;
    bool registered = false;  // Until then the name is only taken, while the package's ops are being registered.
    const void* holder = nullptr;
  };

  std::optional<std::string> load_package(const std::string& file, const std::function<void*()>& open,
                                          const NameCheck& accept);
  bool reserve(const std::string& name, OpPackageEntry entry);
  void publish(const std::string& name, void (*teardown)());
  void succeed_unloaded(const std::shared_ptr<PackageLibrary>& library);

  // Guards `packages_` and `unloaded_`. Nothing that runs a package's code is called under it.
  mutable std::mutex mutex_;
  std::map<std::string, OpPackageEntry> packages_;
  std::vector<std::weak_ptr<PackageLibrary>> unloaded_;  // Graphs may be keeping these open.
};

OpPackageRegistry& get_op_package_registry();

}  // namespace kivra
