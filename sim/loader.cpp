#include "sim/loader.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "sim/immortal.h"
#include "sim/optional.h"
#include "sim/shared_buffer.h"

namespace sim {
namespace {

std::string descriptorPath(int fd) { return std::string(kLoadedImageFolder) + "/" + std::to_string(fd); }

// A folder of this process's own, which no other user can write to: the loader, given an image's path in it, finds
// there only what is placed there. Its levels above the files' own root keep a search path that climbs above the root
// of the file system inside it. The loader has opened all that it takes from the folder by the time that it returns,
// and knows each library by its path there, so no folder's name is given twice in a process.
class PrivateFolder {
 public:
  static constexpr int kLevelsAboveRoot = 32;

  PrivateFolder() {
    static std::atomic<uint64_t> made = 0;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    if (made == 0) removeFoldersOfEndedProcesses(temporary);
    std::string pattern =
        (temporary / (std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(made++) + "-XXXXXX"))
            .string();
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

  static constexpr std::string_view kPrefix = "vrek-load-";

  // A process that a package's init function ended while the loader ran left its folder: each of this user's whose
  // process has ended goes.
  static void removeFoldersOfEndedProcesses(const std::filesystem::path& temporary) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(temporary, ignored)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      const pid_t process = static_cast<pid_t>(std::strtol(name.c_str() + kPrefix.size(), nullptr, 10));
      struct stat status {};
      if (process <= 0 || kill(process, 0) == 0 || errno != ESRCH) continue;
      if (lstat(entry.path().c_str(), &status) != 0 || status.st_uid != getuid()) continue;
      std::filesystem::remove_all(entry.path(), ignored);
    }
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

// The loader knows a library from a buffer by its path, which holds a descriptor's number. So the descriptor stays
// open while the library is loaded, or the next image would get its number and be mistaken for it.
class HeldFile {
 public:
  explicit HeldFile(std::span<const uint8_t> image) : buffer_(image), path_(descriptorPath(buffer_.fd())) {}

  const std::string& path() const { return path_; }

 private:
  SharedBuffer buffer_;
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
  if (sim::made_to_fail(__func__)) return nullptr;
  return sim::load_held(std::span(static_cast<const uint8_t*>(buffer), length), flags);
} catch (const std::exception&) {
  return nullptr;
}

void* dlopenfiles(const dlfile* files, size_t count, int flags) try {
  if (count == 0 || sim::made_to_fail(__func__)) return nullptr;
  sim::PrivateFolder folder;
  std::string image;
  for (const dlfile& file : std::span(files, count)) {
    const std::string placed = folder.place(file.fd, file.path);
    if (image.empty()) image = placed;
  }
  return dlopen(image.c_str(), flags);
} catch (const std::exception&) {
  return nullptr;
}
