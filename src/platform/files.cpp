#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/lock_order.h"

namespace vrek {

bool osStat(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

bool osIsDirectory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool osRemove(const std::string& path) { return std::remove(path.c_str()) == 0; }
bool osRename(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

namespace {

// A read of a file lasts as long as this, for it waits where the file is a pipe.
kivra::lock_order::Waiting waiting_for_bytes() {
  return kivra::lock_order::Waiting(
      {kivra::LockRank::kLeaf, kivra::lock_order::kAfterEveryKey, nullptr, "the bytes of a file"});
}

}  // namespace

FILE* osFopen(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }
size_t osFread(void* buffer, size_t count, FILE* file) {
  const kivra::lock_order::Waiting waiting = waiting_for_bytes();
  return std::fread(buffer, 1, count, file);
}
int osOpen(const std::string& path, int flags, mode_t mode) { return open(path.c_str(), flags, mode); }
ssize_t osRead(int fd, void* buffer, size_t count) {
  const kivra::lock_order::Waiting waiting = waiting_for_bytes();
  return read(fd, buffer, count);
}
ssize_t osWrite(int fd, const void* buffer, size_t count) { return write(fd, buffer, count); }
int osClose(int fd) { return close(fd); }

int64_t osGetFileSize(int fd) {
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) return -1;
  const off_t size = lseek(fd, 0, SEEK_END);
  return lseek(fd, position, SEEK_SET) < 0 ? -1 : size;
}

int osGetPid() { return getpid(); }

bool osCanWriteIn(const std::string& directory) { return access(directory.c_str(), W_OK) == 0; }

uint64_t osPageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

uint64_t osPhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  return pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) : 0;
}

std::string getCurrentDirectory() {
  char path[4096];
  return getcwd(path, sizeof path) != nullptr ? path : "";
}

}  // namespace vrek
