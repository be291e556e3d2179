#include "platform/dsp_address.h"

#include "platform/mmap_generation.h"
#include "platform/os_log.h"

namespace kivra {
namespace {

constexpr uint32_t kReadWrite = LIRPA_PROT_READ | LIRPA_PROT_WRITE;

uint32_t protection_of_host_mode(int access) {
  switch (access) {
    case 1:
      return LIRPA_PROT_CACHED | LIRPA_PROT_READ;
    case 2:
    case 3:
      return LIRPA_PROT_CACHED | kReadWrite;
    case 4:
      return LIRPA_PROT_UNCACHED | LIRPA_PROT_READ;
    default:
      return LIRPA_PROT_UNCACHED | kReadWrite;
  }
}

}  // namespace

std::optional<std::span<uint8_t>> resolve(uint64_t address, uint64_t length, Access access) {
  uint8_t* bytes = LIRPA_window_pointer(address, length, access == Access::Read ? LIRPA_PROT_READ : kReadWrite);
  if (bytes == nullptr && length != 0) return std::nullopt;
  return std::span(bytes, length);
}

uint64_t dsp_address_of(const void* pointer) { return LIRPA_window_address(pointer); }

uint64_t nn_dma_mmap(int fd, uint64_t length, int access, bool force_cached_write) {
  if (length > UINT32_MAX) {
    return KIVRA_FAIL(0, kOsSource, 1695, "Desired mmap length %" PRIu64 " exceeds supported maximum length %u\n",
                      length, UINT32_MAX);
  }
  const uint32_t protection = force_cached_write ? LIRPA_PROT_CACHED | kReadWrite : protection_of_host_mode(access);
  uint32_t address = newest_mmap(length, protection, fd, 0);
  if (address == LIRPA_MAP_FAILED) address = 0;
  KIVRA_WARNING(kOsSource, 1716, "rpcmem mmap for FD %d [%" PRIu64 " B] tuvro_va 0x%x\n", fd, length, address);
  return address;
}

int nn_dma_munmap(uint64_t address, uint64_t length) {
  KIVRA_WARNING(kOsSource, 1722, "rpcmem munmap for [%" PRIu64 " B] tuvro_va 0x%" PRIx64 "\n", length, address);
  return newest_munmap(address, length);
}

}  // namespace kivra
