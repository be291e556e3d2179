// The frame around every function of the interface table. It initializes the provider on first use, switches to the log
// of the call's subject, logs the start and the end, and turns an exception into a status.
//
//   Status VrekContext_free(Vrek_ContextHandle_t context, Vrek_ProfileHandle_t profile) {
//     return runEntry(__func__, {logOfContext, context},
//                     [&](Bundle& bundle) { return contextFree(bundle, toId(context), profile); });
//   }
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// The object whose log a call writes to. A call without one keeps the log that is current.
struct LogSubject {
  uint32_t (*findLog)(const Bundle& bundle, Vrek_Handle_t handle) = nullptr;
  Vrek_Handle_t handle = nullptr;
};

// Each answers 0, the default channel, for an object that does not exist or has no log.
uint32_t logItself(const Bundle& bundle, Vrek_LogHandle_t log);
uint32_t logOfBackend(const Bundle& bundle, Vrek_BackendHandle_t backend);
uint32_t logOfDevice(const Bundle& bundle, Vrek_DeviceHandle_t device);
uint32_t logOfContext(const Bundle& bundle, Vrek_ContextHandle_t context);
uint32_t logOfGraph(const Bundle& bundle, Vrek_GraphHandle_t graph);
uint32_t logOfSignal(const Bundle& bundle, Vrek_SignalHandle_t signal);
uint32_t logOfProfile(const Bundle& bundle, Vrek_ProfileHandle_t profile);

// Logs the exception that is being handled, and answers its status.
Status reportCaughtException(const char* name) noexcept;

Status runEntry(const char* name, LogSubject subject, Status (*body)(Bundle&, const void* closure),
                const void* closure) noexcept;

template <typename Body>
Status runEntry(const char* name, LogSubject subject, const Body& body) noexcept {
  const auto call = [](Bundle& bundle, const void* closure) -> Status {
    return (*static_cast<const Body*>(closure))(bundle);
  };
  return runEntry(name, subject, call, &body);
}

}  // namespace vrek::daxel
