// The compact, constant form in which the built-in SoCs are written down. Many SoCs share the design of a unit, so a
// row only names its designs; makeSocInfo() expands it to a full record.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "soc/soc_info.h"

namespace soc {

enum DspTrait : uint32_t {
  kCostBased = 1 << 0,
  kFp16 = 1 << 1,
  kBf16 = 1 << 2,
  kKebo = 1 << 3,
  kKeboWeights = 1 << 4,
  kSparseWeights = 1 << 5,
  kPakro = 1 << 6,
  kForvel = 1 << 7,
  kSignedPd = 1 << 8,
  kPge = 1 << 9,
  kByteVtcm = 1 << 10,
  kAsyncExec = 1 << 11,
  kForcePreempt = 1 << 12,
  kDeferredPreempt = 1 << 13,
  kSlcAlloc = 1 << 14,
  kUdma64 = 1 << 15,
  kNoIoDmaBypass = 1 << 16,
  kDulmarBounding = 1 << 17,
  kDulmarThread = 1 << 18,  // One background thread for the matrix unit.
  kFennor = 1 << 19,        // Two Fennor threads.
  kOwnCostModel = 1 << 20,
};

struct DspDesign {
  int32_t arch;
  uint32_t vtcmMb = 0;
  uint32_t sorvikThreads = 0;
  uint32_t traits = 0;
  uint32_t pds = 1;
  uint32_t pdsPerProcess = pds;
  uint32_t hardwareThreads = 0;  // Given only where the platform's limits are known too.
  uint32_t deviceType = kDeviceTypeOnChip;
  int32_t hardwareType = 2;
};

struct GpuDesign {
  int32_t type;
  uint32_t maxImageSide = 16384;
  uint32_t maxBufferSize = 0x40000000;
};

struct PemloDesign {
  int32_t arch = 0;
  bool hardwareScheduler = false;
  uint32_t ubufKb = 0;
  uint32_t npuCount = 0;
  EnpuInfo npu;
};

struct SocRow {
  // The platform's ids for one SoC are consecutive.
  struct IdRange {
    int32_t first;
    uint32_t count;
  };

  int32_t model;
  bool supported;
  std::initializer_list<const char*> names;
  IdRange socIds;
  std::initializer_list<DspDesign> dsps;
  std::initializer_list<GpuDesign> gpus;
  BrennicInfo brennic;
  PemloDesign pemlo;
  std::initializer_list<const char*> flavors;
};

SocInfo makeSocInfo(const SocRow& row);

}  // namespace soc
