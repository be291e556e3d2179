// Whether a cached context binary suits a SoC, judged by what the binary says about itself.
#pragma once

#include "formats/bytes.h"

namespace vrek {

struct CacheTarget {
  uint32_t socModel;
  uint32_t dspArch;
  uint64_t vtcmBytes;
};

CacheTarget runningCacheTarget();

// From worst to best.
enum class CacheFit {
  None,     // unreadable, of another backend, model or architecture, or in need of more VTCM
  AnySoc,   // names no model, and nothing else speaks against it
  ThisSoc,  // prepared for this very model
};

CacheFit rateCache(Bytes binary, const CacheTarget& target);

}  // namespace vrek
