#include "backend/router/group_buffers.h"

#include <mutex>

#include "platform/align.h"
#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

// Enough for the blocks of any tensor.
constexpr uint64_t kBufferAlignment = 4096;
// Far beyond any heap, and safe to round up.
constexpr uint64_t kLargestBuffer = uint64_t{1} << 39;

}  // namespace

Status GroupBuffers::join(uint32_t group, uint32_t context, uint64_t size, Vrek_Priority_t priority) {
  const std::lock_guard lock(table_.mutex());
  return table_.registerContext(group, context, size, priority);
}

void GroupBuffers::leave(const GroupMember& member) {
  const std::lock_guard lock(table_.mutex());
  API_VERBOSE("Remove context [%u] from ContextGroup [%u]\n", member.context, member.group);
  table_.removeContextFromContextGroup(member.group, member.context, member.key);
  if (!table_.isContextGroupEmpty(member.group)) return;

  if (const auto buffer = memory_.extract(member.group)) {
    API_VERBOSE("Free shared buffer %p for ContextGroup %u\n", buffer.mapped().get(), member.group);
  }
  API_VERBOSE("Remove ContextGroup %u as all contexts are freed\n", member.group);
  table_.eraseContextGroup(member.group);
}

uint64_t GroupBuffers::bufferSize(uint32_t group) {
  const std::lock_guard lock(table_.mutex());
  return table_.getContextGroupBufferSize(group);
}

std::optional<std::span<uint8_t>> GroupBuffers::use(const GroupMember& member, uint64_t granule) {
  const std::lock_guard lock(table_.mutex());
  if (table_.isContextGroupBufferAllocated(member.group)) {
    API_VERBOSE("Shared buffer for ContextGroup %u has already been allocated\n", member.group);
    table_.addContextToGroupDevice(member.group, member.context, member.key);
  } else if (!allocate(member, granule)) {
    return std::nullopt;
  }
  const ContextGroup& group = table_.getContextGroup(member.group);
  API_VERBOSE("Using allocated shared buffer %p, uint64_t=%" PRIu64 " for ContextGroup %u\n", group.buffer,
              group.bufferSize, member.group);
  return std::span(static_cast<uint8_t*>(group.buffer), group.bufferSize);
}

bool GroupBuffers::allocate(const GroupMember& member, uint64_t granule) {
  API_VERBOSE("Allocate shared buffer for ContextGroup %u\n", member.group);
  uint64_t& size = table_.getContextGroup(member.group).bufferSize;
  std::unique_ptr<void, Free> buffer;
  if (size <= kLargestBuffer) {
    size = kivra::round_up(size, granule);
    buffer.reset(std::aligned_alloc(kBufferAlignment, kivra::round_up(size, kBufferAlignment)));
  }
  if (!buffer) {
    return API_FAIL(false, "Failed to allocate shared buffer of size %" PRIu64 " for ContextGroup %u\n", size,
                    member.group);
  }
  void* address = (memory_[member.group] = std::move(buffer)).get();
  table_.setGroupDeviceBuffer(member.group, address, member.context, member.key);
  return true;
}

}  // namespace vrek::daxel
