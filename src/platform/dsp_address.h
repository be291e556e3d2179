// Addresses as the host knows them.
//
// Buffers that the host shares are mapped into one window, and a DSP address is a position in that window, so that it
// fits the 32-bit fields of the host's records. It is no pointer: `resolve` is the only way from one to the other.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kivra {

enum class Access { Read, ReadWrite };

// The bytes at a DSP address, or nothing unless all of them are mapped for the access. A length of 0 gives an empty
// span, whose data is null unless the address is mapped.
std::optional<std::span<uint8_t>> resolve(uint64_t address, uint64_t length, Access access);

// The DSP address of a byte in the window, or 0 for any other.
uint64_t dsp_address_of(const void* pointer);

// Maps a host buffer for the graph runtime and answers its DSP address, or 0. The access is one of the host's modes:
// 1 and 4 are read-only, and those from 4 on are uncached. `force_cached_write` overrides it.
uint64_t nn_dma_mmap(int fd, uint64_t length, int access, bool force_cached_write);
int nn_dma_munmap(uint64_t address, uint64_t length);

// No addresses lie beyond the window, so there is nothing to reserve.
inline uint64_t nn_dma_reserve_extended_va(uint64_t) { return 0; }
inline void nn_dma_unreserve_va(uint64_t, uint64_t) {}

}  // namespace kivra

namespace vrek {
using kivra::Access;
using kivra::resolve;
}  // namespace vrek
