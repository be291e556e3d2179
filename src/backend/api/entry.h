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
  SubjectLog (*findLog)(const Bundle& bundle, Vrek_Handle_t handle) = nullptr;
  Vrek_Handle_t handle = nullptr;
};

// Each answers the log of a live object, 0 for the default channel where it has none, and nothing where the handle
// names no live object.
SubjectLog logItself(const Bundle& bundle, Vrek_LogHandle_t log);
SubjectLog logOfBackend(const Bundle& bundle, Vrek_BackendHandle_t backend);
SubjectLog logOfDevice(const Bundle& bundle, Vrek_DeviceHandle_t device);
SubjectLog logOfContext(const Bundle& bundle, Vrek_ContextHandle_t context);
SubjectLog logOfGraph(const Bundle& bundle, Vrek_GraphHandle_t graph);
SubjectLog logOfSignal(const Bundle& bundle, Vrek_SignalHandle_t signal);
SubjectLog logOfProfile(const Bundle& bundle, Vrek_ProfileHandle_t profile);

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
