#include "ops_framework/packages/package_registry.h"

#include <fmt/format.h>
#include <oketa/op_names.h>
#include <oketa/op_package.h>

#include <algorithm>
#include <filesystem>

#include "formats/elf_image.h"
#include "formats/elf_symbols.h"
#include "formats/file_bytes.h"
#include "formats/library_search.h"
#include "ops_framework/op_registry.h"
#include "ops_framework/packages/declared_ops.h"
#include "ops_framework/packages/package_ops.h"
#include "platform/dynamic_library.h"
#include "platform/log.h"
#include "platform/scope_guard.h"

namespace kivra {
namespace {

constexpr const char* kSource = "op_package_registry";
constexpr const char* kInitName = "op_pkg_init";
constexpr const char* kPluginInitName = "oketa_init";

// The loader takes an image's headers on trust, and damage to them would end the process inside it. It looks up the
// image's symbols in the libraries loaded now, in the image and in those that the image needs, which the scope finds.
bool fits_loader(vrek::Bytes image, const std::string& file, vrek::SymbolScope& scope) {
  const char* problem = vrek::findImageDamage(image, scope);
  if (!problem) return true;
  return KIVRA_FAIL(false, kSource, __LINE__, "Unable to load op pkg %s: %s\n", file.c_str(), problem);
}

// The file is found as the loader would find it for this library, opened once, checked and loaded from the descriptor,
// so that no other file, of that name or of another, reaches the loader. So are the libraries that it needs from its
// own folder, by "$ORIGIN": each is checked as the loader will load it, after the package and with the others that the
// package needs, and the loader finds it where the package's search paths lead, by the name that the package gives it.
void* open_package_file(const std::string& path) {
  const std::optional<std::string> found =
      vrek::findLibraryFile(path, vrek::searchPathsOfObjectAt(reinterpret_cast<const void*>(&open_package_file)));
  const std::shared_ptr<const vrek::MappedFile> file = found ? vrek::MappedFile::open(*found) : nullptr;
  if (!file) {
    return KIVRA_FAIL(nullptr, kSource, __LINE__, "Unable to load op pkg %s: no file that can be read has that name\n",
                      path.c_str());
  }
  // The loader takes the folder of the path that it is given whole as the package's "$ORIGIN".
  const std::string where = std::filesystem::absolute(*found).lexically_normal().string();
  vrek::ProcessScope scope(vrek::folderOf(where));
  if (!fits_loader(file->bytes(), path, scope)) return nullptr;
  std::vector<OpenFile> files = {{file->fd(), where}};
  if (const std::unique_ptr<vrek::LibraryFile> package = vrek::LibraryFile::read(where, file)) {
    for (const vrek::NeededLibrary& needed : scope.needed()) {
      if (!needed.beside) continue;
      vrek::NeededScope besideScope(scope, *package);
      if (!fits_loader(needed.file->file().bytes(), needed.file->path(), besideScope)) return nullptr;
      files.push_back({needed.file->file().fd(), needed.file->path()});
    }
  }
  void* handle = loadDynamicLibraryFromFiles(files);
  if (!handle) return KIVRA_FAIL(nullptr, kSource, 53, "Unable to load op pkg %s\n", path.c_str());
  KIVRA_INFO(kSource, 56, "Loaded op pkg %s\n", path.c_str());
  return handle;
}

void* open_package_buffer(const std::string& name, const void* image, size_t size) {
  if (!image || size == 0) {
    return KIVRA_FAIL(nullptr, kSource, 68, "Unable to load op pkg from buffer: null buffer or zero size\n");
  }
  vrek::ProcessScope scope(loadedImageFolder());
  if (!fits_loader(vrek::asBytes(image, size), name, scope)) return nullptr;
  void* handle = loadDynamicLibraryFromBuffer(name.c_str(), image, size);
  if (!handle) return KIVRA_FAIL(nullptr, kSource, 74, "Unable to load op pkg from buffer via dlopenbuf\n");
  KIVRA_INFO(kSource, 77, "Loaded op pkg from buffer via dlopenbuf\n");
  return handle;
}

// Runs the package's initialization, during which a plug-in package claims its kernels.
std::optional<op_pkg_info> initialize_package(const std::string& file, void* handle) {
  op_pkg_info info{};
  if (void* init = os_dlsym(handle, kInitName)) {
    reinterpret_cast<decltype(&op_pkg_init)>(init)(info);
  } else if (void* plugin_init = os_dlsym(handle, kPluginInitName)) {
    setCurrentOpPackageName(file);
    KIVRA_DEBUG(kSource, 107, "found oketa init for %s\n", file.c_str());
    info.name = reinterpret_cast<decltype(&oketa_init)>(plugin_init)();
  } else {
    return KIVRA_FAIL(std::nullopt, kSource, 116,
                      "Unable to find the op package initialization function %s in op package %s\n", kInitName,
                      file.c_str());
  }
  if (info.name && *info.name) return info;
  return KIVRA_FAIL(std::nullopt, kSource, 96, "Invalid op package (%s):  Package name null or empty.\n", file.c_str());
}

}  // namespace

OpPackageRegistry& get_op_package_registry() {
  static OpPackageRegistry registry;
  return registry;
}

OpPackageRegistry::~OpPackageRegistry() {
  clear_pkg_op_deserializers();
  for (auto& [name, entry] : packages_) entry.library.reset();
}

std::optional<std::string> OpPackageRegistry::load_package_from_file(const std::string& path, const NameCheck& accept) {
  std::optional<std::string> name = load_package(
      path, [&] { return open_package_file(path); }, accept);
  if (name) KIVRA_INFO(kSource, 146, "Loaded package %s from file %s\n", name->c_str(), path.c_str());
  return name;
}

std::optional<std::string> OpPackageRegistry::load_package_from_buffer(const void* image, size_t size,
                                                                       const NameCheck& accept) {
  const std::string file = fmt::format("<op_pkg_buffer@{}>", image);
  std::optional<std::string> name = load_package(
      file, [&] { return open_package_buffer(file, image, size); }, accept);
  if (name) KIVRA_INFO(kSource, 180, "Loaded package %s from buffer\n", name->c_str());
  return name;
}

// The package's own code runs first, with no lock held. Its name is then taken, and only then are its ops registered,
// so that a package of the same name that loads meanwhile is refused and never finds its ops half there.
std::optional<std::string> OpPackageRegistry::load_package(const std::string& file, const std::function<void*()>& open,
                                                           const NameCheck& accept) {
  PackageLoad load;
  PackageLibrary& library = *load.library();
  library.handle = open();
  if (!library.handle) return std::nullopt;
  const std::optional<op_pkg_info> info = initialize_package(file, library.handle);
  if (!info) return std::nullopt;

  const std::string name = info->name;
  if (load.clashed() || !load.claims_only_own_ops(name) || (accept && !accept(name))) return std::nullopt;
  if (!reserve(name, {load.library(), {file, os_dlsym(library.handle, kInitName), info->name, name}})) {
    return KIVRA_FAIL(std::nullopt, kSource, __LINE__, "Unable to load op pkg %s: package %s is loaded already\n",
                      file.c_str(), name.c_str());
  }
  ScopeGuard release_name([&] {
    const std::lock_guard lock(mutex_);
    packages_.erase(name);
  });
  register_package_ops(name);
  load.register_claims();
  publish(name, info->teardown);
  load.keep();
  release_name.dismiss();
  return name;
}

bool OpPackageRegistry::reserve(const std::string& name, OpPackageEntry entry) {
  const std::lock_guard lock(mutex_);
  return packages_.try_emplace(name, std::move(entry)).second;
}

void OpPackageRegistry::publish(const std::string& name, void (*teardown)()) {
  const std::lock_guard lock(mutex_);
  OpPackageEntry& entry = packages_.at(name);
  entry.registered = true;
  entry.library->teardown = teardown;
  succeed_unloaded(entry.library);
}

// A library that graphs have kept open has one state, however often it is loaded. So only its last user tears it down.
void OpPackageRegistry::succeed_unloaded(const std::shared_ptr<PackageLibrary>& library) {
  std::erase_if(unloaded_, [&](const std::weak_ptr<PackageLibrary>& candidate) {
    const std::shared_ptr<PackageLibrary> earlier = candidate.lock();
    if (!earlier) return true;
    if (earlier->handle != library->handle) return false;
    earlier->teardown = nullptr;
    earlier->successor = library;
    return true;
  });
}

bool OpPackageRegistry::register_package_from_handle(void* handle) {
  if (!handle) return false;
  PackageLoad load;
  const std::optional<op_pkg_info> info = initialize_package("UNKNOWN_OP_PKG_FILENAME", handle);
  if (!info || load.clashed() || !load.claims_only_own_ops(info->name)) return false;
  register_package_ops(info->name);
  load.register_claims();
  load.keep();
  return true;
}

OpPackageRegistry::Unload OpPackageRegistry::unload_package(const std::string& name, const void* holder) {
  // Kept past the lock: if it is the last reference, the package's teardown runs when it goes.
  std::shared_ptr<PackageLibrary> library;
  {
    const std::lock_guard lock(mutex_);
    const auto found = packages_.find(name);
    if (found == packages_.end() || !found->second.registered) return Unload::Absent;
    if (found->second.holder && found->second.holder != holder) return Unload::Held;
    library = found->second.library;
    // Under the lock, so that a package of this name that loads now registers its ops after these are gone.
    clear_ops_of_package(library.get());
    unloaded_.push_back(library);
    packages_.erase(found);
  }
  KIVRA_INFO(kSource, 256, "Unloaded package %s\n", name.c_str());
  return Unload::Done;
}

bool OpPackageRegistry::hold_package(const std::string& name, const void* handle, const void* holder) {
  const std::lock_guard lock(mutex_);
  const auto found = packages_.find(name);
  if (found == packages_.end() || !found->second.registered || found->second.library->handle != handle) return false;
  if (found->second.holder && found->second.holder != holder) return false;
  found->second.holder = holder;
  return true;
}

void OpPackageRegistry::clear_ops_of_unlisted_packages() {
  const std::lock_guard lock(mutex_);
  clear_ops_of_packages_except([&](const void* library) {
    return std::ranges::any_of(packages_, [&](const auto& named) { return named.second.library.get() == library; });
  });
}

void* OpPackageRegistry::find_handle(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto found = packages_.find(name);
  return found == packages_.end() || !found->second.registered ? nullptr : found->second.library->handle;
}

std::vector<OpPackageTraceInfo> OpPackageRegistry::get_trace_info() const {
  const std::lock_guard lock(mutex_);
  std::vector<OpPackageTraceInfo> infos;
  for (const auto& [name, entry] : packages_) {
    if (entry.registered) infos.push_back(entry.info);
  }
  return infos;
}

}  // namespace kivra
