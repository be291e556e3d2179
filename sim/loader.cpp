#include "sim/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "sim/immortal.h"
#include "sim/shared_buffer.h"

namespace sim {
namespace {

// The loader knows a library by its path, which here holds a descriptor's number. So the descriptor stays open while
// the library is loaded, or the next image would get its number and be mistaken for it.
class HeldFile {
 public:
  explicit HeldFile(std::span<const uint8_t> image) : buffer_(SharedBuffer(image)), fd_(buffer_->fd()) {}
  explicit HeldFile(int fd) : fd_(fd) {}
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
    if (!buffer_ && fd_ >= 0) close(fd_);
  }

  std::string path() const { return std::string(kLoadedImageFolder) + "/" + std::to_string(fd_); }

 private:
  std::optional<SharedBuffer> buffer_;
  int fd_;
};

struct Images {
  std::mutex mutex;
  std::list<HeldFile> files;
};

bool is_unloaded(const HeldFile& file) {
  void* handle = dlopen(file.path().c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle == nullptr;
}

template <typename Source>
void* load_held(const Source& source, int flags) {
  auto& images = immortal<Images>();
  const std::lock_guard lock(images.mutex);
  images.files.remove_if(is_unloaded);
  const HeldFile& file = images.files.emplace_back(source);
  return dlopen(file.path().c_str(), flags);
}

}  // namespace
}  // namespace sim

void* dlopenbuf(const char*, const void* buffer, size_t length, int flags) try {
  return sim::load_held(std::span(static_cast<const uint8_t*>(buffer), length), flags);
} catch (const std::exception&) {
  return nullptr;
}

void* dlopenfd(int fd, int flags) try {
  const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) return nullptr;
  return sim::load_held(held, flags);
} catch (const std::exception&) {
  return nullptr;
}
