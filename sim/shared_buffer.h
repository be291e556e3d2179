// Memory that a host shares with the DSP by file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

// The host's own mapping and the descriptor. A mapping that the DSP has made of it outlives both.
class SharedBuffer {
 public:
  // Zero-filled. Both throw std::system_error when there is no memory.
  explicit SharedBuffer(size_t size);
  explicit SharedBuffer(std::span<const uint8_t> content);
  SharedBuffer(SharedBuffer&& other) noexcept;
  SharedBuffer& operator=(SharedBuffer&& other) noexcept;
  ~SharedBuffer();

  int fd() const { return fd_; }
  uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::span<uint8_t> bytes() const { return bytes_; }

 private:
  SharedBuffer() = default;

  int fd_ = -1;
  std::span<uint8_t> bytes_;
};

}  // namespace sim
