#include "sim/shared_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace sim {
namespace {

void require(bool succeeded) {
  if (!succeeded) throw std::system_error(errno, std::generic_category(), "shared buffer");
}

}  // namespace

// Delegating makes the object whole first, so that the destructor undoes a construction that throws.
SharedBuffer::SharedBuffer(size_t size) : SharedBuffer() {
  fd_ = memfd_create("shared buffer", MFD_CLOEXEC);
  require(fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(size)) == 0);
  if (size == 0) return;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  require(memory != MAP_FAILED);
  bytes_ = {static_cast<uint8_t*>(memory), size};
}

SharedBuffer::SharedBuffer(std::span<const uint8_t> content) : SharedBuffer(content.size()) {
  std::ranges::copy(content, data());
}

SharedBuffer::SharedBuffer(SharedBuffer&& other) noexcept { *this = std::move(other); }

SharedBuffer& SharedBuffer::operator=(SharedBuffer&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(bytes_, other.bytes_);
  return *this;
}

SharedBuffer::~SharedBuffer() {
  if (!bytes_.empty()) munmap(data(), size());
  if (fd_ >= 0) close(fd_);
}

}  // namespace sim
