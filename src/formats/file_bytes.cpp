#include "formats/file_bytes.h"

#include <fcntl.h>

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
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t returned = osRead(file, &bytes[got], bytes.size() - got);
    if (returned <= 0) return false;
    got += returned;
  }
  return true;
}

}  // namespace vrek
