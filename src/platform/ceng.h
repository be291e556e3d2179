// The driver of the compression engine. Where there is no such device, opening it and every call fail.
#pragma once

#include <cstdint>

namespace kivra {

struct CengRegion {
  uint32_t type;
  uint32_t words[3];
};

struct CengStats {
  uint64_t counters[2];
};

// A negative handle is a failure.
int openCengDevice(uint32_t mode, uint32_t flags);
int cengCloseDevice(int handle);
constexpr int cengVersion() { return 20; }

// 0 on success.
int cengRegisterRegion(int handle, const CengRegion& region, uint32_t* region_id);
int cengReleaseRegion(int handle, uint32_t region_id);
int cengClearStats(int handle);
int cengReadStats(int handle, CengStats* stats);

}  // namespace kivra
