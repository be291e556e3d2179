// The buffers that the host has mapped or reserved, and who is using each.
//
// The host may give a buffer up while a loaded graph or a running execution still points into it. It is told that this
// has succeeded, and nobody new can use the buffer; but the mapping stays until its last user has let go.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "formats/wire/fields.h"
#include "platform/shared_memory.h"
#include "skel/service.h"

namespace vrek::daxel::skel {

// A stretch of the host's memory, by the address that the host knows it at.
struct Area {
  uint64_t address = 0;
  uint64_t size = 0;

  static bool fields(auto& wire, auto& self) { return wire(asAddress(self.address), asLength(self.size)); }
};

// `sharedMemoryMod`, on behalf of the host.
Status changeHostMapping(SharedMemoryOp operation, int32_t fd, uint64_t size, uint64_t offset, uint64_t* address);

// The host's buffers that one user has resolved addresses in. They stay mapped for as long as it holds them.
class HeldBuffers {
 public:
  HeldBuffers() = default;
  HeldBuffers(HeldBuffers&& other) noexcept { take(other); }
  HeldBuffers& operator=(HeldBuffers&& other) noexcept;
  ~HeldBuffers() { release(); }

  // As the free function, but also nothing in a buffer that the host has given up.
  std::optional<MutableBytes> resolve(uint64_t address, uint64_t size, Access access);
  void release();

 private:
  // A buffer or a reservation, or what the host has mapped inside a reservation, which is held beside it.
  struct Hold {
    uint64_t start;
    bool insideReservation;
  };

  void hold(Hold hold);
  void take(HeldBuffers& other) noexcept;

  // The few buffers of a usual request are held in place, so that an execution allocates nothing; more go on the heap.
  static constexpr size_t kInPlace = 8;
  std::array<Hold, kInPlace> inPlace_{};
  size_t inPlaceCount_ = 0;
  std::vector<Hold> more_;
};

}  // namespace vrek::daxel::skel
