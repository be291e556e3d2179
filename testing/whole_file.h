// Writes a file of the tree's tools (a fuzz target's seeds, the example's saved binaries) whole, or says why not.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <system_error>

namespace vrek::testing {

// Writes `bytes` to `path`, replacing what was there, and throws a filesystem_error that names the file and the
// reason unless every byte reached it: a file cut short by a full disk or a limit on file sizes must not pass for
// one that was written. Buffered bytes can fail only as the file is closed, so the close is checked too.
inline void write_whole_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  const auto fail = [&](int error) {
    throw std::filesystem::filesystem_error("cannot write", path,
                                            std::error_code(error ? error : EIO, std::generic_category()));
  };
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) fail(errno);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int write_error = written ? 0 : errno;
  const bool closed = std::fclose(file) == 0;
  if (!written) fail(write_error);
  if (!closed) fail(errno);
}

}  // namespace vrek::testing
