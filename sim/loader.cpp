#include "sim/loader.h"

#include <exception>
#include <list>
#include <mutex>
#include <string>

#include "sim/immortal.h"
#include "sim/shared_buffer.h"

namespace sim {
namespace {

// The loader knows a library by its path, which here holds a descriptor's number. So the descriptor stays open while
// the library is loaded, or the next image would get its number and be mistaken for it.
struct Images {
  std::mutex mutex;
  std::list<SharedBuffer> files;
};

std::string path_of(const SharedBuffer& file) { return "/proc/self/fd/" + std::to_string(file.fd()); }

bool is_unloaded(const SharedBuffer& file) {
  void* handle = dlopen(path_of(file).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle == nullptr;
}

}  // namespace
}  // namespace sim

void* dlopenbuf(const char*, const void* buffer, size_t length, int flags) try {
  auto& images = sim::immortal<sim::Images>();
  const std::lock_guard lock(images.mutex);
  images.files.remove_if(sim::is_unloaded);
  const sim::SharedBuffer& file = images.files.emplace_back(std::span(static_cast<const uint8_t*>(buffer), length));
  return dlopen(sim::path_of(file).c_str(), flags);
} catch (const std::exception&) {
  return nullptr;
}
