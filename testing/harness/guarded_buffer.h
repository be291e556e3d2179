// A buffer to hand to the runtime: aligned as a host's would be, and fenced so that a stray write shows.
#pragma once

#include <algorithm>
#include <span>

#include "platform/align.h"
#include "testing/writer/host_tensor.h"

namespace vrek::testing {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::span<const uint8_t> contents)
      : memory_(contents.size() + 2 * kGuardBytes + kAlignment, kPoison),
        bytes_(kivra::align_up(memory_.data() + kGuardBytes, kAlignment), contents.size()) {
    std::ranges::copy(contents, bytes_.begin());
  }
  GuardedBuffer(GuardedBuffer&&) = default;

  uint8_t* data() const { return bytes_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  std::span<uint8_t> bytes() const { return bytes_; }

  bool guards_are_intact() const {
    const auto poisoned = [](const uint8_t* first) { return std::count(first, first + kGuardBytes, kPoison); };
    return poisoned(data() - kGuardBytes) + poisoned(data() + size()) == 2 * kGuardBytes;
  }

 private:
  static constexpr int kGuardBytes = 256;
  static constexpr int kAlignment = 256;

  ByteVector memory_;
  std::span<uint8_t> bytes_;
};

}  // namespace vrek::testing
