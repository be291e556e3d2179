#include "platform/shared_memory.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/api_log.h"
#include "platform/mmap_generation.h"
#include "sim/memory.h"

namespace vrek {
namespace {

constexpr uint32_t kReadOnly = LIRPA_PROT_READ;
constexpr uint32_t kReadWrite = LIRPA_PROT_READ | LIRPA_PROT_WRITE;

constexpr uint64_t kMaxMmap2Bytes = 0xFFFFFFFE;
constexpr uint64_t kMaxMmapBytes = 0x7FFFFFFF;

constexpr uint32_t kPlainReservation = 0;
constexpr uint32_t kSecondFormReservation = 2;

// The bytes mapped here. An unmap takes off what its map added: a buffer that was only registered added nothing.
class MappedBytes {
 public:
  // Never destroyed, since contexts may be released at exit.
  static MappedBytes& instance() {
    static auto* const bytes = new MappedBytes;
    return *bytes;
  }

  void add(uint64_t address, uint64_t size) {
    const std::lock_guard lock(mutex_);
    sizes_[address] = size;
  }

  // The address may be handed out again as soon as it is unmapped, so both happen under the lock.
  int unmapAndRemove(uint64_t address, uint64_t size) {
    const std::lock_guard lock(mutex_);
    const int result = kivra::newest_munmap(address, size);
    if (result == 0) sizes_.erase(address);
    return result;
  }

  uint64_t total() {
    const std::lock_guard lock(mutex_);
    uint64_t sum = 0;
    for (const auto& [address, size] : sizes_) sum += size;
    return sum;
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, uint64_t> sizes_;
};

struct Request {
  int fd;
  uint64_t size;
  uint64_t offset;
  uint64_t* slot;
};

bool hasSlot(const Request& request) {
  return request.slot != nullptr || API_FAIL(false, "Error: dspVA points to nullptr\n");
}

bool platformMap(const Request& request, uint32_t protection) {
  if (kivra::has_mmap2()) {
    if (request.size > kMaxMmap2Bytes) {
      return API_FAIL(false, "This META does not support far mapping. Cannot map larger than 4GB\n");
    }
    API_WARNING("This META does not support far mapping.\n");
  } else {
    if (request.size > kMaxMmapBytes) {
      return API_FAIL(false, "This META does not have LIRPA_mmap2 Support. Cannot map larger than 2GB\n");
    }
    API_WARNING("This META does not have LIRPA_mmap2 Support.\n");
  }
  const uint32_t address = kivra::newest_mmap(request.size, protection, request.fd, request.offset);
  if (address == LIRPA_MAP_FAILED) return API_FAIL(false, "LIRPA map failed.\n");
  *request.slot = address;
  return true;
}

bool platformUnmap(uint64_t address, uint64_t size) {
  if (kivra::has_mmap2()) {
    if (size > kMaxMmap2Bytes) {
      return API_FAIL(false, "This META does not support far unmapping. Cannot unmap larger than 4GB\n");
    }
    API_WARNING("This META does not support far unmapping.\n");
  } else {
    if (size > kMaxMmapBytes) {
      return API_FAIL(false, "This META does not have LIRPA_munmap2 Support. Cannot unmap larger than 2GB\n");
    }
    API_WARNING("This META does not have LIRPA_munmap2 Support\n");
  }
  return MappedBytes::instance().unmapAndRemove(address, size) == 0;
}

bool sharedMemoryMmap(const Request& request, uint32_t protection) {
  if (!hasSlot(request)) return false;
  if (!platformMap(request, protection)) {
    return API_FAIL(false, "sharedMemoryMmap failed for fd %d size %" PRIu64 "\n", request.fd, request.size);
  }
  MappedBytes::instance().add(*request.slot, request.size);
  return true;
}

bool sharedMemoryMunmap(const Request& request) {
  if (!hasSlot(request)) return false;
  API_INFO("LIRPA_munmap %" PRIu64 "\n", *request.slot);
  return platformUnmap(*request.slot, request.size) || API_FAIL(false, "sharedMemoryMunmap failed.\n");
}

bool sharedMemoryRegister(int fd, uint64_t* slot) {
  API_INFO("sharedMemoryRegister %d\n", fd);
  if (slot == nullptr) return API_FAIL(false, "sharedMemoryRegister failed, invalid va\n");
  if (LIRPA_mmap_get(fd, slot, nullptr) != 0) return API_FAIL(false, "LIRPA_mmap_get failed, %d is invalid\n", fd);
  API_INFO("LIRPA_mmap_get OK, returned daxelVA: 0x%" PRIx64 "\n", *slot);
  return true;
}

bool mapAndRegister(const Request& request) {
  if (!sharedMemoryMmap(request, kReadWrite | LIRPA_PROT_UNCACHED)) {
    return API_FAIL(false, "sharedMemoryMod mmap %d failed\n", request.fd);
  }
  // The slot keeps this mapping's address, even if another thread has mapped the buffer again meanwhile.
  uint64_t registered = 0;
  if (sharedMemoryRegister(request.fd, &registered)) return true;
  API_ERROR("sharedMemoryMod register %d failed, unmap buffer\n", request.fd);
  sharedMemoryMunmap(request);
  return false;
}

bool deregisterAndUnmap(const Request& request) {
  API_INFO("sharedMemoryDeregister %d\n", request.fd);
  if (LIRPA_mmap_put(request.fd) != 0) {
    API_ERROR("LIRPA_mmap_put failed, %d is invalid\n", request.fd);
    return API_FAIL(false, "sharedMemoryMod deregister fd %d failed\n", request.fd);
  }
  return sharedMemoryMunmap(request) || API_FAIL(false, "sharedMemoryMod munmap fd %d failed\n", request.fd);
}

bool offersReservations() {
  static constinit std::atomic<bool> noticeGiven = false;
  if (PLATFORM_OFFERS(LIRPA_mem_request)) return true;
  if (!noticeGiven.exchange(true)) API_INFO("LIRPA_mem_request not supported on this platform\n");
  return false;
}

bool submit(LIRPA_mem_request_t& record, const char* action) {
  const int result = LIRPA_mem_request(&record);
  return result == 0 || API_FAIL(false, "%s DSP VA failed, err = %d\n", action, result);
}

bool reserveDspRange(const Request& request, uint32_t mode) {
  if (!hasSlot(request)) return false;
  LIRPA_mem_request_t record{
      .kind = LIRPA_MEM_RESERVE, .size = request.size, .protection = kReadOnly, .reservation_mode = mode};
  *request.slot = offersReservations() && submit(record, "Reservation of") ? record.address : 0;
  return *request.slot != 0;
}

// A platform without reservations has no range to act on, and so nothing to do.
bool changeReservedRange(const Request& request, LIRPA_mem_request_kind_t kind, const char* action,
                         uint32_t protection = 0) {
  if (!hasSlot(request)) return false;
  LIRPA_mem_request_t record{.kind = kind,
                             .address = *request.slot,
                             .size = request.size,
                             .protection = protection,
                             .fd = request.fd,
                             .offset = request.offset};
  return !offersReservations() || submit(record, action);
}

bool mapReservedRange(const Request& request, uint32_t protection) {
  return changeReservedRange(request, LIRPA_MEM_MAP_RESERVED, "Map reserved", protection);
}

bool perform(SharedMemoryOp op, const Request& request) {
  using enum SharedMemoryOp;
  switch (op) {
    case Map:
    case MapSecondForm:
    case MapThirdForm:
      return sharedMemoryMmap(request, kReadWrite);
    case MapUncached:
      return sharedMemoryMmap(request, kReadWrite | LIRPA_PROT_UNCACHED);
    case MapReadOnly:
    case MapReadOnlySecondForm:
      return sharedMemoryMmap(request, kReadOnly);
    case MapReadOnlyUncached:
      return sharedMemoryMmap(request, kReadOnly | LIRPA_PROT_UNCACHED);
    case Unmap:
      return sharedMemoryMunmap(request) || API_FAIL(false, "sharedMemoryMod munmap %d failed\n", request.fd);
    case MapAndRegister:
      return mapAndRegister(request);
    case DeregisterAndUnmap:
      return deregisterAndUnmap(request);
    case Register:
      return sharedMemoryRegister(request.fd, request.slot);
    case Reserve:
      return reserveDspRange(request, kPlainReservation);
    case ReserveSecondForm:
      return reserveDspRange(request, kSecondFormReservation);
    case MapReserved:
      return mapReservedRange(request, kReadWrite);
    case MapReservedUncached:
      return mapReservedRange(request, kReadWrite | LIRPA_PROT_UNCACHED);
    case MapReservedReadOnly:
      return mapReservedRange(request, kReadOnly);
    case MapReservedReadOnlyUncached:
      return mapReservedRange(request, kReadOnly | LIRPA_PROT_UNCACHED);
    case UnmapReserved:
      return changeReservedRange(request, LIRPA_MEM_UNMAP_RESERVED, "Unmap reserved");
    case ReleaseReserved:
      return changeReservedRange(request, LIRPA_MEM_RELEASE_RESERVED, "Unreserve");
  }
  return API_FAIL(false, "sharedMemoryMod failed unknown mod %d\n", static_cast<int>(op));
}

}  // namespace

Vrek_ErrorHandle_t sharedMemoryMod(SharedMemoryOp op, int fd, uint64_t size, uint64_t offset, uint64_t* address,
                                   bool detachable) {
  API_INFO("sharedMemoryMod mod: %d, fd %d\n", static_cast<int>(op), fd);
  if (detachable) API_WARNING("Detachable is not supported on Skel side.\n");
  return perform(op, {fd, size, offset, address}) ? VREK_SUCCESS : VREK_MEM_ERROR_MAPPING;
}

uint64_t getDspHeapUsedBytes() {
  LIRPA_mem_stats_t stats;
  if (LIRPA_mem_get_stats(&stats) != 0) return API_FAIL(0, "Memory profiling pre prepare failed\n");
  return stats.bytes_used;
}

uint64_t getSharedMemoryMappedBytes32() { return MappedBytes::instance().total(); }

uint64_t getPhysicalAddressOfFd(int fd) {
  uint64_t physical = 0;
  if (LIRPA_mmap_get(fd, nullptr, &physical) == 0) LIRPA_mmap_put(fd);
  return physical;
}

}  // namespace vrek
