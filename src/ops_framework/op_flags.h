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
// Means something to the host only. A plug-in kernel asks for it with its extra flag.
inline constexpr uint32_t kExtra = 0x400000;
// Computes its outputs from its inputs alone. Where those are constants, the graph runs it when it is compiled and
// after a patch, and not on every execution.
inline constexpr uint32_t kPreparesConstants = 0x40000000;
// Every thread of the execution enters the op together.
inline constexpr uint32_t kExclusive = 0x8000000;

}  // namespace kivra::op_flags
