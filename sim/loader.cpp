#include "sim/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "sim/immortal.h"
#include "sim/shared_buffer.h"

namespace sim {
namespace {

std::string descriptorPath(int fd) { return std::string(kLoadedImageFolder) + "/" + std::to_string(fd); }

// A folder of this process's own, which no other user can write to: the loader, given an image's path in it, finds
// there only what is placed there. Its levels above the files' own root keep a search path that climbs above the root
// of the file system inside it.
class PrivateFolder {
 public:
  static constexpr int kLevelsAboveRoot = 32;

  PrivateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vrek-load-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    top_ = pattern;
    root_ = top_;
    for (int level = 0; level < kLevelsAboveRoot; ++level) root_ /= "up";
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(top_, ignored);
  }

  // Where the loader finds the file of the descriptor in place of the absolute path: a link to the descriptor.
  std::string place(int fd, const std::string& path) {
    const std::filesystem::path at = (root_.string() + path);
    const std::filesystem::path normal = at.lexically_normal();
    const auto [inside, end] = std::ranges::mismatch(top_, normal);
    if (inside != top_.end() || path.empty() || path.front() != '/') {
      throw std::invalid_argument("a path that leaves the folder");
    }
    std::filesystem::create_directories(normal.parent_path());
    std::filesystem::create_symlink(descriptorPath(fd), normal);
    return at.string();
  }

 private:
  std::filesystem::path top_, root_;
};

// The loader knows a library by its path, which here holds a descriptor's number or lies in a private folder. So the
// descriptors, and the folder, stay while the library is loaded, or the next image would get its path and be mistaken
// for it.
class HeldFile {
 public:
  explicit HeldFile(std::span<const uint8_t> image)
      : buffer_(SharedBuffer(image)), path_(descriptorPath(buffer_->fd())) {}
  explicit HeldFile(std::span<const dlfile> files) : folder_(std::make_unique<PrivateFolder>()) {
    try {
      for (const dlfile& file : files) {
        const int held = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
        if (held < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
        fds_.push_back(held);
        const std::string placed = folder_->place(held, file.path);
        if (path_.empty()) path_ = placed;
      }
    } catch (...) {
      closeAll();
      throw;
    }
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
    folder_.reset();
    closeAll();
  }

  const std::string& path() const { return path_; }

 private:
  void closeAll() {
    for (const int fd : fds_) close(fd);
  }

  std::optional<SharedBuffer> buffer_;
  std::unique_ptr<PrivateFolder> folder_;
  std::vector<int> fds_;
  std::string path_;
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

void* dlopenfiles(const dlfile* files, size_t count, int flags) try {
  if (count == 0) return nullptr;
  return sim::load_held(std::span(files, count), flags);
} catch (const std::exception&) {
  return nullptr;
}
