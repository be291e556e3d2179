#include "skel/state/host_mappings.h"

#include <map>

#include "backend/guarded.h"
#include "sim/mapping.h"

namespace vrek::daxel::skel {
namespace {

using enum SharedMemoryOp;

struct Mapping {
  uint64_t size = 0;
  uint32_t users = 0;
  std::optional<SharedMemoryOp> removal;  // left to the last user
};

using Mappings = std::map<uint64_t, Mapping>;  // by address

// Never destroyed, since graphs that are left at exit still hold buffers.
Guarded<Mappings>& getHostMappings() {
  static auto* const mappings = new Guarded<Mappings>;
  return *mappings;
}

Mappings::iterator findHolder(Mappings& mappings, uint64_t address) {
  auto entry = mappings.upper_bound(address);
  if (entry == mappings.begin()) return mappings.end();
  --entry;
  return address - entry->first < entry->second.size ? entry : mappings.end();
}

bool givesUpRange(SharedMemoryOp operation) {
  return operation == Unmap || operation == DeregisterAndUnmap || operation == ReleaseReserved;
}

// The descriptor may be closed by the time of the removal, so it is deregistered now.
Status deferRemoval(Mapping& mapping, SharedMemoryOp operation, int32_t fd) {
  if (mapping.removal) return API_FAIL(VREK_MEM_ERROR_MAPPING, "Buffer of fd %d has been given up already\n", fd);
  if (operation == DeregisterAndUnmap && LIRPA_mmap_put(fd) != 0) {
    return API_FAIL(VREK_MEM_ERROR_MAPPING, "sharedMemoryMod deregister fd %d failed\n", fd);
  }
  API_WARNING("Buffer of fd %d is in use, and stays mapped until that ends\n", fd);
  mapping.removal = operation == DeregisterAndUnmap ? Unmap : operation;
  return VREK_SUCCESS;
}

}  // namespace

Status changeHostMapping(SharedMemoryOp operation, int32_t fd, uint64_t size, uint64_t offset, uint64_t* address) {
  const auto mappings = getHostMappings().lock();
  if (givesUpRange(operation) && address) {
    const auto entry = mappings->find(*address);
    if (entry != mappings->end() && entry->second.users != 0) return deferRemoval(entry->second, operation, fd);
  }
  if (const Status status = sharedMemoryMod(operation, fd, size, offset, address)) return status;

  // An operation inside a reservation, or the registration of a buffer that is mapped, takes no new range.
  if (givesUpRange(operation)) {
    mappings->erase(*address);
  } else if (findHolder(*mappings, *address) == mappings->end()) {
    mappings->emplace(*address, Mapping{.size = size});
  }
  return VREK_SUCCESS;
}

HeldBuffers& HeldBuffers::operator=(HeldBuffers&& other) noexcept {
  release();
  starts_ = std::exchange(other.starts_, {});
  return *this;
}

std::optional<MutableBytes> HeldBuffers::resolve(uint64_t address, uint64_t size, Access access) {
  constexpr size_t kUsualCount = 8;
  starts_.reserve(kUsualCount);

  const auto mappings = getHostMappings().lock();
  if (const auto entry = findHolder(*mappings, address); entry != mappings->end()) {
    if (entry->second.removal) return std::nullopt;
    starts_.push_back(entry->first);
    ++entry->second.users;
  }
  return kivra::resolve(address, size, access);
}

void HeldBuffers::release() {
  if (starts_.empty()) return;
  const auto mappings = getHostMappings().lock();
  for (uint64_t start : std::exchange(starts_, {})) {
    Mapping& mapping = mappings->at(start);
    if (--mapping.users != 0 || !mapping.removal) continue;
    // The host may have named the wrong kind of removal, which leaves the buffer as it was.
    const SharedMemoryOp removal = *std::exchange(mapping.removal, std::nullopt);
    if (sharedMemoryMod(removal, /*fd=*/-1, mapping.size, /*offset=*/0, &start) == VREK_SUCCESS) mappings->erase(start);
  }
}

}  // namespace vrek::daxel::skel
