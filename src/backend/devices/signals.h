// What clients do with signals, and how the calls that a signal can abort take it and give it back.
#pragma once

#include <span>

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// A signal whose configuration is refused exists all the same, without one.
Status signalCreate(Bundle& bundle, uint32_t backendHandle, const VrekSignal_Config_t* const* configs,
                    Vrek_SignalHandle_t* handle);
Status signalSetConfig(Bundle& bundle, uint32_t handle, const VrekSignal_Config_t* const* configs);
// Returns when the bound call has ended.
Status signalTrigger(Bundle& bundle, uint32_t handle);
// Refuses a signal that is in use.
Status signalFree(Bundle& bundle, uint32_t handle);
// Frees the signal that the caller found, whatever its handle names by now; refuses one that is in use, unless it is
// forced, and one that another free has taken first.
Status freeSignal(Bundle& bundle, DaxelSignal& signal, bool force);

// A creation stores its final `createState` before it releases the signal, and keeps its context until then.
Status bindSignalToContext(Bundle& bundle, uint32_t handle, DaxelContext& context);
Status bindSignalToContextList(Bundle& bundle, uint32_t handle, std::span<const uint32_t> contexts);
Status releaseSignalContextList(Bundle& bundle, uint32_t handle, std::span<const uint32_t> contexts);
Status releaseSignalByHandle(Bundle& bundle, uint32_t handle);

}  // namespace vrek::daxel
