// Files and the process, for the API layer. Nothing here throws; results are the C library's unless they are bool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace vrek {

// Whether the path exists.
bool osStat(const std::string& path);
bool osIsDirectory(const std::string& path);
bool osRemove(const std::string& path);
// Replaces the destination in one step, so that a failure leaves it as it was.
bool osRename(const std::string& from, const std::string& to);

FILE* osFopen(const std::string& path, const char* mode);
// Reads up to `count` bytes of the stream, which may wait where it is a pipe; the count read.
size_t osFread(void* buffer, size_t count, FILE* file);
int osOpen(const std::string& path, int flags, mode_t mode);
ssize_t osRead(int fd, void* buffer, size_t count);
ssize_t osWrite(int fd, const void* buffer, size_t count);
int osClose(int fd);
// Leaves the position where it was; -1 on failure.
int64_t osGetFileSize(int fd);

int osGetPid();
// Whether the process may create files in the directory.
bool osCanWriteIn(const std::string& directory);
uint64_t osPageSize();
// The bytes of physical memory, or 0 when the system does not tell.
uint64_t osPhysicalMemory();
// Empty on failure.
std::string getCurrentDirectory();

// A path whose file can be removed when the holder goes.
class ScopedFile {
 public:
  ScopedFile(std::string path, bool remove) : path_(std::move(path)), remove_(remove) {}
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ~ScopedFile() {
    if (remove_) osRemove(path_);
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool remove_;
};

}  // namespace vrek
