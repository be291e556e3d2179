// Reads a whole file into memory, or maps one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/bytes.h"

namespace vrek {

// Fails for an empty file, and for one of 4 GiB or more.
bool readFileToBytes(const std::string& path, std::vector<uint8_t>& bytes);

// A regular file, opened once and mapped whole, of any size: what is read of it is what its descriptor then gives.
class MappedFile {
 public:
  // None for what is no regular file, which is never waited on, for an empty file and for one that cannot be read.
  static std::unique_ptr<MappedFile> open(const std::string& path);
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  int fd() const { return fd_; }
  Bytes bytes() const { return bytes_; }

 private:
  MappedFile(int fd, Bytes bytes) : fd_(fd), bytes_(bytes) {}

  int fd_;
  Bytes bytes_;
};

}  // namespace vrek
