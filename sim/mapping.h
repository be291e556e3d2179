// Maps the host's shared buffers into the DSP's window.
//
// The window is 4 GiB of this process's address space, and a DSP address is a position in it. The pages are the
// host's own, so each side sees the other's writes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t LIRPA_PROT_READ = 1;
constexpr uint32_t LIRPA_PROT_WRITE = 2;
// Cache attributes, which change nothing here.
constexpr uint32_t LIRPA_PROT_CACHED = 0x10;
constexpr uint32_t LIRPA_PROT_UNCACHED = 0x20;

constexpr uint32_t LIRPA_MAP_FAILED = 0xFFFFFFFF;

enum LIRPA_mem_request_kind_t : uint8_t {
  LIRPA_MEM_MAP_RESERVED = 3,
  LIRPA_MEM_UNMAP_RESERVED = 4,
  LIRPA_MEM_RESERVE = 5,
  LIRPA_MEM_RELEASE_RESERVED = 6,
};

struct LIRPA_mem_request_t {
  LIRPA_mem_request_kind_t kind;
  uint64_t address;  // Reserving stores it.
  uint64_t size;
  uint32_t protection;
  uint32_t reservation_mode;
  int fd;
  uint64_t offset;
};

extern "C" {

// A DSP address, or LIRPA_MAP_FAILED. The range must lie inside the buffer's pages.
uint32_t LIRPA_mmap(uint32_t size, uint32_t protection, int fd, uint64_t offset);
int LIRPA_munmap(uint32_t address, uint32_t size);
// Optional, and the same here.
uint32_t LIRPA_mmap2(uint32_t size, uint32_t protection, int fd, uint64_t offset);
int LIRPA_munmap2(uint32_t address, uint32_t size);

// Takes a reference to a buffer, during which its last mapping outlasts an unmap. Either output may be null. The
// address is that of the buffer's latest mapping; a buffer that has none is mapped whole.
int LIRPA_mmap_get(int fd, uint64_t* address, uint64_t* physical_address);
int LIRPA_mmap_put(int fd);

// Optional. Reserves ranges of the window, and maps buffers at chosen addresses inside them.
int LIRPA_mem_request(LIRPA_mem_request_t* request);

// The byte at a DSP address, or null unless it and the rest of the range are mapped with the protection.
uint8_t* LIRPA_window_pointer(uint64_t address, uint64_t size, uint32_t protection);
// 0 for a pointer outside the window.
uint32_t LIRPA_window_address(const void* pointer);

int adsp_mmap_fd_getinfo(int fd, uint32_t* size);
}

namespace sim {

struct WindowUse {
  size_t mappings;
  size_t reservations;
  size_t references;

  bool operator==(const WindowUse&) const = default;
};

WindowUse window_use();

}  // namespace sim
