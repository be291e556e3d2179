#include "skel/state/reserved_buffers.h"

#include <algorithm>

#include "platform/shared_memory.h"

namespace vrek::daxel::skel {
namespace {

Status change(SharedMemoryOp operation, ReservedBuffer::Place place) {
  return sharedMemoryMod(operation, place.fd, place.size, /*offset=*/0, &place.address);
}

Status acquireAll(const ReservedBuffers& buffers, ReservedBuffers& held) {
  held.reserve(held.size() + buffers.size());
  for (const auto& buffer : buffers) {
    if (const Status status = buffer->acquire()) return status;
    held.push_back(buffer);
  }
  return VREK_SUCCESS;
}

// Answers `name` if any could not be unmapped, and otherwise an empty text.
const char* releaseAll(const ReservedBuffers& held, const char* name) {
  bool failed = false;
  for (const auto& buffer : held) failed |= buffer->release() != VREK_SUCCESS;
  return failed ? name : "";
}

}  // namespace

Status ReservedBuffer::acquire() {
  // Any other operation would map or release something that unmapping the reserved range does not undo.
  const auto operation = static_cast<SharedMemoryOp>(place.mapOperation);
  if (!mapsAtReservedAddress(operation)) {
    return API_FAIL(VREK_MEM_ERROR_MAPPING, "Operation %u does not map a reserved buffer\n", place.mapOperation);
  }
  const auto users = users_.lock();
  const Status status = *users == 0 ? change(operation, place) : VREK_SUCCESS;
  if (status == VREK_SUCCESS) ++*users;
  return status;
}

Status ReservedBuffer::release() {
  const auto users = users_.lock();
  return --*users == 0 ? change(SharedMemoryOp::UnmapReserved, place) : VREK_SUCCESS;
}

WeightBuffers ContextBuffers::ofGraph(uint64_t graphId) const {
  const auto own = nonShared.find(graphId);
  return {own != nonShared.end() ? own->second : ReservedBuffers(), shared};
}

bool addResBufMapInfo(ReservedBuffers& buffers, const VaResBufMapInfo& record) {
  if (record.addresses.empty()) return API_FAIL(false, "Reserved buffer of fd %d has no address\n", record.fd);
  const ReservedBuffer::Place place{record.addresses.front().value, record.size, record.fd, record.mapOperation};
  const auto known =
      std::ranges::find(buffers, place.address, [](const auto& buffer) { return buffer->place.address; });
  if (known == buffers.end()) {
    buffers.push_back(std::make_shared<ReservedBuffer>(place));
  } else if ((*known)->place != place) {
    *known = std::make_shared<ReservedBuffer>(place);
  }
  return true;
}

ContextVaMap& getContextVaMap() {
  static ContextVaMap contexts;
  return contexts;
}

std::optional<ContextBuffers> findContextBuffers(uint64_t contextId) {
  const auto contexts = getContextVaMap().lock();
  const auto entry = contexts->find(contextId);
  return entry != contexts->end() ? std::optional(entry->second) : std::nullopt;
}

Status ResBufMapState::map(const std::optional<WeightBuffers>& weights, const IoResBufEntries& io) {
  if (!weights) return VREK_SUCCESS;
  if (const Status status = acquireAll(weights->nonShared, nonShared_)) {
    return API_FAIL(status,
                    "Unable to map reserved buffer for non-shared weights during context from bin for context %" PRIu64
                    " graph %" PRIu64 ", res = %d\n",
                    contextId_, graphId_, lowWord(status));
  }
  if (const Status status = mapIoReservedBuffers(io)) {
    return API_FAIL(status, "Unable to map reserved buffer for IO during execution for context %" PRIu64 ", res = %d\n",
                    contextId_, lowWord(status));
  }
  if (const Status status = acquireAll(weights->shared, shared_)) {
    return API_FAIL(status,
                    "Unable to map reserved buffer for shared weights during context from bin for context %" PRIu64
                    ", res = %d\n",
                    contextId_, lowWord(status));
  }
  return VREK_SUCCESS;
}

Status ResBufMapState::mapIoReservedBuffers(const IoResBufEntries& io) {
  ReservedBuffers buffers;
  for (const IoReservedEntry& entry : io.entries) {
    const uint64_t address = entry.baseAddress + entry.offsets.at(io.coreId).value;
    buffers.push_back(
        std::make_shared<ReservedBuffer>(ReservedBuffer::Place{address, entry.size, entry.fd, entry.mapOperation}));
  }
  return acquireAll(buffers, io_);
}

ResBufMapState::~ResBufMapState() {
  const char* nonShared = releaseAll(nonShared_, "non-shard weights buffer, ");
  const char* io = releaseAll(io_, "io buffer, ");
  const char* shared = releaseAll(shared_, "shard weights buffer, ");
  if (*nonShared || *io || *shared) {
    API_ERROR("Failed to unmap %s%s%sfor context %" PRIu64 ", graph %" PRIu64 "\n", nonShared, io, shared, contextId_,
              graphId_);
  }
}

}  // namespace vrek::daxel::skel
