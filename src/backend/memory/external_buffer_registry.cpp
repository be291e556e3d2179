#include "backend/memory/external_buffer_registry.h"

#include <algorithm>
#include <set>
#include <string>

#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

bool overlaps(const ExternalBuffer& added, const ExternalBuffer& known) {
  const uint64_t addedEnd = added.address + added.size;
  const uint64_t knownEnd = known.address + known.size;
  if (known.address >= addedEnd || knownEnd <= added.address) return false;
  API_ERROR("Buffer overlap detected! New buffer [0x%" PRIxPTR ", 0x%" PRIx64
            ") overlaps with existing buffer [0x%" PRIxPTR ", 0x%" PRIx64 ")\n",
            added.address, addedEnd, known.address, knownEnd);
  return API_FAIL(true, "Cannot add new %s buffer VA %" PRIuPTR " size %" PRIu64 " due to buffer overlap\n",
                  getMemTypeName(added.type), added.address, added.size);
}

bool agrees(const ExternalBuffer& added, const ExternalBuffer& known) {
  if (added.priority != VREK_PRIORITY_UNDEFINED && added.priority != known.priority) {
    return API_FAIL(false, "Priority mismatch for buffer key %" PRIuPTR "! Expected: %u Received: %u\n", known.address,
                    known.priority, added.priority);
  }
  if (added.type != known.type) {
    return API_FAIL(false, "Memory type mismatch for buffer key %" PRIuPTR "! Expected: %u, Received: %u\n",
                    known.address, known.type, added.type);
  }
  return true;
}

}  // namespace

const char* getMemTypeName(VrekDaxelMem_Type_t type) {
  constexpr const char* kNames[] = {"tuvro", "shared", "weights", "spill-fill", "VTCM backup"};
  return type < std::size(kNames) ? kNames[type] : "undefined";
}

size_t ExternalBufferRegistry::Entry::contextCount() const {
  std::set<const DaxelContext*> contexts;
  for (const auto& [registration, context] : registrations) contexts.insert(context);
  return contexts.size();
}

Status ExternalBufferRegistry::insertExternalBuffer(const DaxelContext* context, const void* registration,
                                                    const ExternalBuffer& buffer) {
  const char* name = getMemTypeName(buffer.type);
  const auto entries = entries_.lock();
  const auto known = entries->find(buffer.address);
  if (known != entries->end() && !agrees(buffer, known->second.buffer)) {
    return API_FAIL(VREK_MEM_ERROR_INVALID_ARGUMENT, "Failed to register %s buffer\n", name);
  }
  // A known buffer is checked too, since it may come with a larger size this time.
  for (const auto& [address, other] : *entries) {
    if (address != buffer.address && overlaps(buffer, other.buffer)) return VREK_MEM_ERROR_INVALID_ARGUMENT;
  }

  Entry& entry = entries->try_emplace(buffer.address, Entry{buffer}).first->second;
  entry.buffer.size = std::max(entry.buffer.size, buffer.size);
  entry.registrations.emplace(registration, context);
  if (const size_t sharing = entry.contextCount(); sharing > 1) {
    API_VERBOSE("Insert to external %s buffer key %" PRIuPTR ". %zu contexts sharing this buffer.\n", name,
                buffer.address, sharing);
  }
  API_VERBOSE("Insert context %p with external %s buffer key %" PRIuPTR " size %" PRIu64 " priority %s.\n", context,
              name, buffer.address, buffer.size,
              buffer.priority == VREK_PRIORITY_UNDEFINED ? "UNDEFINED" : std::to_string(buffer.priority).c_str());
  API_VERBOSE("In total, we have %zu external buffers\n", entries->size());
  return VREK_SUCCESS;
}

void ExternalBufferRegistry::removeExternalBufferContext(const DaxelContext* context, const void* registration,
                                                         uintptr_t address) {
  const auto entries = entries_.lock();
  const auto found = entries->find(address);
  if (found == entries->end()) return;

  Entry& entry = found->second;
  const auto registered = entry.registrations.find(registration);
  if (registered == entry.registrations.end() || registered->second != context) return;
  entry.registrations.erase(registered);
  API_VERBOSE("Removed context %p from external buffer key %" PRIuPTR ". %zu remaining contexts.\n", context, address,
              entry.contextCount());
  if (!entry.registrations.empty()) return;
  entries->erase(found);
  API_VERBOSE("Removed external buffer key %" PRIuPTR ". %zu remaining external buffers.\n", address, entries->size());
}

}  // namespace vrek::daxel
