#include "platform/dynamic_library.h"

#include <link.h>

#include <atomic>
#include <mutex>

#include "platform/os_log.h"
#include "sim/loader.h"

namespace kivra {
namespace {

// The dynamic loader opens and closes one library at a time, constructors and destructors included, under a lock of
// its own, which a library's constructor may take again by opening another. This one stands beside it, so that the
// thread sanitizer knows that a library's destructors happen before whatever opens it again.
class LoaderTurn {
 public:
  LoaderTurn() : lock_(loader_mutex) {}

 private:
  static inline std::recursive_mutex loader_mutex;
  const std::lock_guard<std::recursive_mutex> lock_;
};

constexpr int kPackageFlags = RTLD_NOW | RTLD_GLOBAL;

constinit std::atomic<const char*> current_op_package = nullptr;

const char* load_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

void* loadDynamicLibrary(const char* path) {
  const LoaderTurn turn;
  if (void* handle = dlopen(path, kPackageFlags)) return handle;
  return KIVRA_FAIL(nullptr, kOsSource, 1811, "Error attempting to load dynamic library %s: %s\n", path, load_error());
}

void* loadDynamicLibraryFromBuffer(const char* name, const void* buffer, size_t length) {
  const LoaderTurn turn;
  if (void* handle = dlopenbuf(name, buffer, length, kPackageFlags)) return handle;
  return KIVRA_FAIL(nullptr, kOsSource, 1826, "Error attempting to load dynamic library %s from buffer: %s\n", name,
                    load_error());
}

void* loadDynamicLibraryFromFiles(const std::vector<OpenFile>& files) {
  std::vector<dlfile> held;
  for (const OpenFile& file : files) held.push_back({file.fd, file.path.c_str()});
  const LoaderTurn turn;
  if (void* handle = dlopenfiles(held.data(), held.size(), kPackageFlags)) return handle;
  return KIVRA_FAIL(nullptr, kOsSource, 1811, "Error attempting to load dynamic library %s: %s\n",
                    files.empty() ? "" : files.front().path.c_str(), load_error());
}

const char* loadedImageFolder() { return sim::kLoadedImageFolder; }

void forEachLoadedObject(const std::function<void(const dl_phdr_info&)>& visit) {
  const LoaderTurn turn;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* visitor) {
        (*static_cast<const std::function<void(const dl_phdr_info&)>*>(visitor))(*info);
        return 0;
      },
      const_cast<std::function<void(const dl_phdr_info&)>*>(&visit));
}

void* os_dlsym(void* handle, const char* symbol) { return dlsym(handle, symbol); }
int os_dlclose(void* handle) {
  const LoaderTurn turn;
  return dlclose(handle);
}

void setCurrentOpPackageName(const std::string& name) { current_op_package = name.c_str(); }

}  // namespace kivra

namespace vrek {

void* osDlopen(const char* path, uint32_t flags) {
  if ((flags & kDlNoLoad) != 0) return nullptr;
  const int binding = (flags & kDlNow) != 0 ? RTLD_NOW : RTLD_LAZY;
  const int scope = (flags & kDlGlobal) != 0 ? RTLD_GLOBAL : RTLD_LOCAL;
  const kivra::LoaderTurn turn;
  return dlopen(path, binding | scope);
}

void* osDlsym(void* handle, const char* name) { return dlsym(handle == kDlDefault ? RTLD_DEFAULT : handle, name); }

void* osDladdrSymbol(const void* address) {
  Dl_info info;
  return address != nullptr && dladdr(address, &info) != 0 ? info.dli_saddr : nullptr;
}

int osDlclose(void* handle) {
  const kivra::LoaderTurn turn;
  return dlclose(handle);
}
const char* osDlerror() { return dlerror(); }

}  // namespace vrek
