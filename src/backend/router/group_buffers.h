// The buffers of one kind that groups of contexts share. Any thread may use them.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "backend/status.h"
#include "formats/context_group_table.h"
#include "formats/device_key.h"

namespace vrek::daxel {

struct GroupMember {
  uint32_t group = 0;
  uint32_t context = 0;
  DaxelDeviceKey key = {};
};

class GroupBuffers {
 public:
  // Group 0 founds a group, whose buffer is to have `size` bytes.
  Status join(uint32_t group, uint32_t context, uint64_t size, Vrek_Priority_t priority);
  // The last one to leave frees the buffer.
  void leave(const GroupMember& member);

  uint64_t bufferSize(uint32_t group);
  // The first use allocates the buffer, and rounds the group's size up to a multiple of `granule`.
  std::optional<std::span<uint8_t>> use(const GroupMember& member, uint64_t granule);

 private:
  struct Free {
    void operator()(void* memory) const { std::free(memory); }
  };

  bool allocate(const GroupMember& member, uint64_t granule);

  ContextGroupTable table_;
  std::map<uint32_t, std::unique_ptr<void, Free>> memory_;  // by group, under the table's mutex
};

}  // namespace vrek::daxel
