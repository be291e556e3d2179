// The flag words of ops that move a tensor unchanged. Beside the unit, their bits mean something to the host only.
#pragma once

#include <cstdint>

#include "ops_framework/op_flags.h"

namespace kivra {

inline constexpr uint32_t kVectorMove = 0x10000 | op_flags::kVector;
inline constexpr uint32_t kDmaMove = 0x10002 | op_flags::kDma;

}  // namespace kivra
