// The life of a device. Several devices may use the same hardware: the first on a core sets it up, and the last to
// leave tears it down. Every operation runs under the device lock.
#pragma once

#include <vrek/device.h>

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// Without a platform info among the configurations, the device takes the platform's first hardware device.
Status deviceCreate(Bundle& bundle, uint32_t logHandle, const VrekDevice_Config_t* const* configs, uint32_t& handle);
Status deviceSetConfig(Bundle& bundle, uint32_t handle, const VrekDevice_Config_t* const* configs);
// The record is the device's own.
Status deviceGetInfo(Bundle& bundle, uint32_t handle, const VrekDevice_PlatformInfo_t** info);

// Frees a context whose device has gone. Contexts lie above devices, so the caller names the way.
using ContextDiscard = void (*)(Bundle& bundle, DaxelContext& context);

// Refuses while a context on the device is being created, or was loaded under a signal; other contexts go with it,
// through `discard`. The final cleanup is never refused, and leaves the contexts without a device.
Status deviceFree(Bundle& bundle, uint32_t handle, ContextDiscard discard, bool finalCleanup = false);
// The same for the device that the caller found, whatever its handle names by now: one that has gone meanwhile is
// refused as an unknown handle is.
Status freeDevice(Bundle& bundle, DaxelDevice& device, ContextDiscard discard, bool finalCleanup = false);

// A bare device on one key, for work that needs the key set up but has no context.
Status deviceSetupTransport(Bundle& bundle, DaxelDeviceKey key, uint32_t& handle);
Status deviceFreeTransport(Bundle& bundle, uint32_t& handle);

// ---- The devices that are prepared for asynchronous execution ----

Status addDeviceToAsyncContextMap(Bundle& bundle, DaxelDevice& device);
void removeDeviceFromAsyncContextMap(Bundle& bundle, uint32_t handle);
bool isDeviceInAsyncContextMap(const Bundle& bundle, uint32_t handle);

}  // namespace vrek::daxel
