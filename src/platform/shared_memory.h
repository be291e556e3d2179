// Maps, registers and unmaps the buffers that the host shares by file descriptor.
#pragma once

#include <vrek/error.h>

#include <cstdint>

#include "platform/dsp_address.h"

namespace vrek {

// The host's codes. Some of them differ only in what the host does on its own side.
enum class SharedMemoryOp : uint32_t {
  Map = 1,
  MapUncached = 2,
  Unmap = 3,
  MapAndRegister = 4,
  DeregisterAndUnmap = 5,
  Register = 6,
  MapReadOnly = 7,
  MapReadOnlyUncached = 8,
  Reserve = 9,
  MapReservedReadOnly = 11,
  UnmapReserved = 13,
  ReleaseReserved = 14,
  MapReserved = 15,
  MapSecondForm = 16,
  MapThirdForm = 17,
  MapReadOnlySecondForm = 18,
  MapReservedReadOnlyUncached = 19,
  MapReservedUncached = 20,
  ReserveSecondForm = 23,
};

// Those that map a buffer at an address inside a range that the host has reserved.
constexpr bool mapsAtReservedAddress(SharedMemoryOp op) {
  using enum SharedMemoryOp;
  return op == MapReserved || op == MapReservedUncached || op == MapReservedReadOnly ||
         op == MapReservedReadOnlyUncached;
}

// Answers 0 or VREK_MEM_ERROR_MAPPING. Mapping, registering and reserving store a DSP address in the slot; the other
// operations read one from it.
Vrek_ErrorHandle_t sharedMemoryMod(SharedMemoryOp op, int fd, uint64_t size, uint64_t offset, uint64_t* address,
                                   bool detachable = false);

uint64_t getDspHeapUsedBytes();
uint64_t getSharedMemoryMappedBytes32();
// 0 when it is not known.
uint64_t getPhysicalAddressOfFd(int fd);

// Memory-check markers are not supported on the DSP.
struct MemvexMarker {
  Vrek_ErrorHandle_t status;
  uint16_t handle;
};

constexpr MemvexMarker memvexStartMarker() { return {VREK_COMMON_ERROR_NOT_SUPPORTED, 0}; }
constexpr Vrek_ErrorHandle_t memvexEndMarker(uint16_t) { return VREK_COMMON_ERROR_NOT_SUPPORTED; }

}  // namespace vrek
