/*
 * Reads a file in one of two ways: copied into a caller's vector, or mapped behind an object that
 * owns the mapping and the descriptor. A scope guard closes the descriptor on each early return.
 */
#include "formats/file_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "platform/scope_guard.h"

namespace vrek {

bool readFileToBytes(const std::string& path, std::vector<uint8_t>& bytes) {
  const int file = osOpen(path, O_RDONLY, 0);
  if (file < 0) return false;
  const kivra::ScopeGuard closer([file] { osClose(file); });

  const int64_t size = osGetFileSize(file);
  if (size <= 0 || size > UINT32_MAX) return false;
  bytes.resize(size);
  // A read may return less than was asked, so each pass goes on from `got`. 0 or less, as when the
  // file has shrunk since it was sized, fails.
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t returned = osRead(file, &bytes[got], bytes.size() - got);
    if (returned <= 0) return false;
    got += returned;
  }
  return true;
}

std::unique_ptr<MappedFile> MappedFile::open(const std::string& path) {
  // Without blocking, as a pipe or a device would on being opened.
  const int file = osOpen(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (file < 0) return nullptr;
  kivra::ScopeGuard closer([file] { osClose(file); });
  struct stat status {};
  if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return nullptr;
  void* bytes = mmap(nullptr, status.st_size, PROT_READ, MAP_PRIVATE, file, 0);
  if (bytes == MAP_FAILED) return nullptr;
  // The object takes the descriptor over, and its destructor closes it.
  closer.dismiss();
  return std::unique_ptr<MappedFile>(new MappedFile(file, asBytes(bytes, status.st_size)));
}

MappedFile::~MappedFile() {
  munmap(const_cast<uint8_t*>(bytes_.data()), bytes_.size());
  osClose(fd_);
}

}  // namespace vrek
