#include "skel/state/host_mappings.h"

#include <algorithm>
#include <map>
#include <ranges>
#include <span>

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

// What the host maps inside one of its reservations may start where the reservation starts, so it has a table of its
// own. Whoever holds such a mapping holds its reservation too.
struct HostMappings {
  Mappings ranges;  // mapped buffers and reservations
  Mappings insideReservations;

  Mappings& tableOf(bool insideReservation) { return insideReservation ? insideReservations : ranges; }
};

// Never destroyed, since graphs that are left at exit still hold buffers.
Guarded<HostMappings>& getHostMappings() {
  static auto* const mappings = new Guarded<HostMappings>;
  return *mappings;
}

Mappings::iterator findHolder(Mappings& mappings, uint64_t address) {
  auto entry = mappings.upper_bound(address);
  if (entry == mappings.begin()) return mappings.end();
  --entry;
  return address - entry->first < entry->second.size ? entry : mappings.end();
}

// A range may run from one mapping on into those that adjoin it, and then reads through all of them.
std::ranges::subrange<Mappings::iterator> touchedBy(Mappings& mappings, uint64_t address, uint64_t size) {
  const auto holder = findHolder(mappings, address);
  const auto first = holder != mappings.end() ? holder : mappings.upper_bound(address);
  if (first == mappings.end()) return {first, first};
  const uint64_t end = saturatingAdd(address, std::max<uint64_t>(size, 1));
  return {first, first->first < end ? mappings.lower_bound(end) : first};
}

bool actsInsideReservation(SharedMemoryOp operation) {
  return mapsAtReservedAddress(operation) || operation == UnmapReserved;
}

bool givesUpRange(SharedMemoryOp operation) {
  return operation == Unmap || operation == DeregisterAndUnmap || operation == ReleaseReserved ||
         operation == UnmapReserved;
}

// A reservation takes what was mapped inside it along.
void forget(HostMappings& mappings, bool insideReservation, uint64_t start) {
  Mappings& table = mappings.tableOf(insideReservation);
  const auto entry = table.find(start);
  if (entry == table.end()) return;
  if (!insideReservation) {
    Mappings& inside = mappings.insideReservations;
    inside.erase(inside.lower_bound(start), inside.lower_bound(saturatingAdd(start, entry->second.size)));
  }
  table.erase(entry);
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
  const bool inside = actsInsideReservation(operation);
  Mappings& table = mappings->tableOf(inside);
  if (givesUpRange(operation) && address) {
    const auto entry = table.find(*address);
    if (entry != table.end() && entry->second.users != 0) return deferRemoval(entry->second, operation, fd);
  }
  if (const Status status = sharedMemoryMod(operation, fd, size, offset, address)) return status;

  // The registration of a buffer that is mapped takes no new range.
  if (givesUpRange(operation)) {
    forget(*mappings, inside, *address);
  } else if (findHolder(table, *address) == table.end()) {
    table.emplace(*address, Mapping{.size = size});
  }
  return VREK_SUCCESS;
}

HeldBuffers& HeldBuffers::operator=(HeldBuffers&& other) noexcept {
  release();
  take(other);
  return *this;
}

void HeldBuffers::take(HeldBuffers& other) noexcept {
  inPlace_ = other.inPlace_;
  inPlaceCount_ = std::exchange(other.inPlaceCount_, 0);
  more_ = std::exchange(other.more_, {});
}

void HeldBuffers::hold(Hold hold) {
  if (inPlaceCount_ < kInPlace) {
    inPlace_[inPlaceCount_++] = hold;
  } else {
    more_.push_back(hold);
  }
}

std::optional<MutableBytes> HeldBuffers::resolve(uint64_t address, uint64_t size, Access access) {
  // The window lies below 4 GiB, so an address above it names nothing, not even no bytes.
  if (address > UINT32_MAX) return std::nullopt;
  const auto mappings = getHostMappings().lock();
  for (const bool inside : {false, true}) {
    for (const auto& [start, mapping] : touchedBy(mappings->tableOf(inside), address, size)) {
      if (mapping.removal) return std::nullopt;
    }
  }
  const std::optional<MutableBytes> bytes = kivra::resolve(address, size, access);
  if (!bytes) return std::nullopt;
  for (const bool inside : {false, true}) {
    for (auto& [start, mapping] : touchedBy(mappings->tableOf(inside), address, size)) {
      hold({start, inside});
      ++mapping.users;
    }
  }
  return bytes;
}

void HeldBuffers::release() {
  if (inPlaceCount_ == 0) return;
  std::vector<Hold> more = std::exchange(more_, {});
  const auto mappings = getHostMappings().lock();
  const auto held = std::span<const Hold>(inPlace_).first(std::exchange(inPlaceCount_, 0));
  for (const std::span<const Hold> holds : {held, std::span<const Hold>(more)}) {
    for (const auto [start, inside] : holds) {
      // A reservation that went first has taken what lay inside it along.
      Mappings& table = mappings->tableOf(inside);
      const auto entry = table.find(start);
      if (entry == table.end()) continue;
      Mapping& mapping = entry->second;
      if (--mapping.users != 0 || !mapping.removal) continue;
      // The host may have named the wrong kind of removal, which leaves the buffer as it was.
      const SharedMemoryOp removal = *std::exchange(mapping.removal, std::nullopt);
      uint64_t address = start;
      if (sharedMemoryMod(removal, /*fd=*/-1, mapping.size, /*offset=*/0, &address) == VREK_SUCCESS) {
        forget(*mappings, inside, start);
      }
    }
  }
}

}  // namespace vrek::daxel::skel
