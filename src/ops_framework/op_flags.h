// An op's flag word. The host reads it from the op info; families of ops define further bits for it.
#pragma once

#include <cstdint>

namespace kivra::op_flags {

// The unit that the op is meant for.
inline constexpr uint32_t kVector = 0x4;
inline constexpr uint32_t kMatrix = 0x8;
inline constexpr uint32_t kFennor = 0x10;

inline constexpr uint32_t kDma = 0x20;
// Left out of op info and traces.
inline constexpr uint32_t kHidden = 0x1000;

}  // namespace kivra::op_flags
