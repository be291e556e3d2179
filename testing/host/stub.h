// The host's side of the skeleton's methods, with checksums on every call.
//
// Each function answers the method's status, 0 for success. It throws std::runtime_error if the skeleton refuses the
// call itself, or if the reply's checksum is wrong.
#pragma once

#include <velkor/skel.h>

#include <span>

#include "platform/shared_memory.h"
#include "sim/shared_buffer.h"

namespace vrek::testing::host {

// Throws unless the status is 0.
void require(uint32_t status, const char* what);

void openSkel();

uint32_t run(std::span<const uint8_t> request, std::span<uint8_t> inouts = {}, std::span<uint8_t> outputs = {});
uint32_t executeDmaHandles(std::span<const uint64_t> words);
uint32_t requestQueue(uint8_t kind, uint32_t priority, uint64_t queueId = 0, uint32_t argument = 0);
uint32_t mapBuffer(SharedMemoryOp operation, int32_t fd, uint64_t size, uint64_t& address);
uint32_t unmapBuffer(SharedMemoryOp operation, int32_t fd, uint64_t size, uint64_t address);

// A range of DSP addresses.
struct Area {
  uint64_t address = 0;
  uint64_t size = 0;
};

// Shared memory that has a DSP address for as long as it lives.
class MappedBuffer : public sim::SharedBuffer {
 public:
  // With Reserve it only gets the address, and the DSP maps it there when a graph needs it.
  explicit MappedBuffer(size_t size, SharedMemoryOp operation = SharedMemoryOp::Map);
  explicit MappedBuffer(std::span<const uint8_t> content, SharedMemoryOp operation = SharedMemoryOp::Map);
  MappedBuffer(MappedBuffer&& other) noexcept;
  ~MappedBuffer();

  uint64_t address() const { return address_; }
  Area area() const { return {address_, size()}; }

 private:
  uint64_t address_ = 0;
  bool reserved_;
};

}  // namespace vrek::testing::host
