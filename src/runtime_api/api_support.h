// What all the exported velkor_nn_ functions have in common.
#pragma once

#include <cstdint>
#include <exception>

#include "platform/log.h"

namespace kivra {

inline constexpr char kApiSource[] = "c_interface";
inline constexpr int32_t kApiFailure = -1;

// Each function has a line of its own for this message.
inline int32_t no_graph_specified(int line) {
  return KIVRA_FAIL(kApiFailure, kApiSource, line, "No graph specified.\n");
}

// Runs the body of an exported function, from which no exception may escape. `line` is that of its message.
template <typename Body>
int32_t guarded(Body body, int line = __builtin_LINE()) noexcept {
  try {
    return body();
  } catch (const std::exception& failure) {
    return KIVRA_FAIL(kApiFailure, kApiSource, line, "%s\n", failure.what());
  } catch (...) {
    return KIVRA_FAIL(kApiFailure, kApiSource, line, "unknown exception\n");
  }
}

}  // namespace kivra
