// The points at which a tracing build would follow devices and executions. They have no effect in this one.
#pragma once

#include <vrek/error.h>

namespace vrek {

inline Vrek_ErrorHandle_t setupITraceLogger() { return VREK_SUCCESS; }
inline void traceDeviceFreeHook() {}
inline void graphExecuteBeginHook() {}
inline void graphExecuteDispatchHook() {}
inline void graphExecuteEndHook() {}

}  // namespace vrek
