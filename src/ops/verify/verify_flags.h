// What the host reads in the flag word of every verification op.
#pragma once

#include <cstdint>

#include "ops_framework/op_flags.h"

namespace kivra::verify {

// The vector unit, and bit 1, which the host finds on every op of this family.
inline constexpr uint32_t kFlags = op_flags::kVector | 0x2;

}  // namespace kivra::verify
