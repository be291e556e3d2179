// The version that a serialized graph's own is compared with. A difference is only worth a warning.
#pragma once

namespace kivra {

inline constexpr char kRuntimeVersion[] = "velkor-runtime-2.51.0";

}  // namespace kivra
