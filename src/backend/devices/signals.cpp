#include "backend/devices/signals.h"

#include "backend/devices/signal_abort.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

constexpr Status kInvalidHandle = VREK_SIGNAL_ERROR_INVALID_HANDLE;

Status checkSupported(const Bundle& bundle, const char* api) {
  if (bundle.router->supports(Capability::Signal)) return VREK_SUCCESS;
  return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "%s API not supported\n", api);
}

// `attempt` opens the line about a null handle.
std::shared_ptr<DaxelSignal> findForClient(const Bundle& bundle, uint32_t handle, const char* attempt) {
  if (handle == 0) return API_FAIL(nullptr, "Failed to %s, invalid signal handle\n", attempt);
  auto signal = bundle.signals.get(handle);
  if (!signal) API_ERROR("Signal doesn't exist\n");
  return signal;
}

std::shared_ptr<DaxelSignal> findForCall(const Bundle& bundle, uint32_t handle, const char* attempt) {
  if (handle == 0) return API_FAIL(nullptr, "%s: invalid signal handle\n", attempt);
  auto signal = bundle.signals.get(handle);
  if (!signal) API_ERROR("signal[%u] doesn't exist\n", handle);
  return signal;
}

void shareTimeout(const DaxelSignal& signal, DaxelContext& context) {
  if (signal.getConfigType() == VREK_SIGNAL_CONFIG_OPTION_TIMEOUT) context.createTimeoutUs = signal.getTimeout();
}

}  // namespace

Status signalCreate(Bundle& bundle, uint32_t backendHandle, const VrekSignal_Config_t* const* configs,
                    Vrek_SignalHandle_t* handle) {
  if (const Status status = checkSupported(bundle, "VrekSignal_signalCreate")) return status;
  if (backendHandle == 0) return API_FAIL(kInvalidHandle, "Backend handle is NULL during signal create\n");
  const BackendCall call(bundle.backends, backendHandle);
  if (call.status()) return API_FAIL(kInvalidHandle, "Invalid backend handle, Handle = 0x%x\n", backendHandle);
  if (!handle) {
    constexpr Status kNoResult = VREK_SIGNAL_ERROR_INVALID_ARGUMENT;
    return API_FAIL(kNoResult, "exits with error code %" PRIu64 ", Signal is NULL\n", kNoResult);
  }

  // The bundle ends its signals' workers before anything else of it goes.
  const auto [id, signal] = bundle.signals.add(backendHandle, std::bind_front(abortOnTimeout, std::ref(bundle)),
                                               std::bind_front(hasBoundCallEnded, std::cref(bundle)));
  *handle = toHandle(id);
  if (!signal) return VREK_COMMON_ERROR_MEM_ALLOC;
  API_VERBOSE("signal[%u], signal handle %p\n", id, *handle);

  const Status status = configs ? signal->setConfig(configs) : VREK_SUCCESS;
  if (status == VREK_SUCCESS) return status;
  // A refused configuration leaves no signal, as a worker that does not start leaves none. The client has the handle
  // already, and may have freed it meanwhile.
  if (bundle.signals.remove(*signal)) *handle = nullptr;
  if (status != VREK_COMMON_ERROR_MEM_ALLOC) return status;
  return API_FAIL(kUndefinedStatus, "signal[%u]: Unable to create worker thread.\n", id);
}

Status signalSetConfig(Bundle& bundle, uint32_t handle, const VrekSignal_Config_t* const* configs) {
  if (const Status status = checkSupported(bundle, "VrekSignal_signalSetConfig")) return status;
  const auto signal = findForClient(bundle, handle, "set config");
  if (!signal) return kInvalidHandle;
  API_VERBOSE("signal[%u]: setting config\n", handle);
  return configs ? signal->setConfig(configs) : VREK_SUCCESS;
}

Status signalTrigger(Bundle& bundle, uint32_t handle) {
  if (const Status status = checkSupported(bundle, "VrekSignal_signalTrigger")) return status;
  const auto signal = findForClient(bundle, handle, "trigger");
  if (!signal) return kInvalidHandle;
  API_VERBOSE("signal[%u]: triggering abort\n", handle);
  return signal->fire(std::bind_front(abortBoundCall, std::ref(bundle)));
}

Status signalFree(Bundle& bundle, uint32_t handle) {
  if (const Status status = checkSupported(bundle, "VrekSignal_signal")) return status;
  if (handle == 0) return API_FAIL(kInvalidHandle, "Failed to free, invalid signal handle\n");
  const auto signal = bundle.signals.get(handle);
  if (!signal) return API_FAIL(kInvalidHandle, "signal[%u]  doesn't exist\n", handle);
  return freeSignal(bundle, *signal, /*force=*/false);
}

Status freeSignal(Bundle& bundle, DaxelSignal& signal, bool force) {
  const uint32_t handle = signal.handle;
  if (force) {
    API_WARNING("signal[%u]: forcing free\n", handle);
  } else if (const Status status = signal.tryGetControl()) {
    return API_FAIL(status, "Failed to free, signal[%u] in use\n", handle);
  }
  // The removal settles which of two frees ends the worker; the loser's signal is gone, as a freed one is.
  if (!bundle.signals.remove(signal)) return API_FAIL(kInvalidHandle, "signal[%u]  doesn't exist\n", handle);
  signal.release();
  API_VERBOSE("signal[%u]: free done\n", handle);
  return VREK_SUCCESS;
}

Status bindSignalToContext(Bundle& bundle, uint32_t handle, DaxelContext& context) {
  const auto signal = findForCall(bundle, handle, "binding signal to context");
  if (!signal) return kInvalidHandle;
  if (const Status status = signal->bindContext(context.handle)) return status;
  API_VERBOSE("signal[%u]: Signal type: %u signal Handle: %p\n", handle, signal->getConfigType(), toHandle(handle));
  shareTimeout(*signal, context);
  return VREK_SUCCESS;
}

Status bindSignalToContextList(Bundle& bundle, uint32_t handle, std::span<const uint32_t> contexts) {
  const auto signal = findForCall(bundle, handle, "binding signal to context list");
  if (!signal) return kInvalidHandle;
  if (const Status status = signal->bindContextList(contexts)) return status;
  API_VERBOSE("signal[%u]: Signal type: %u bound to %zu contexts\n", handle, signal->getConfigType(), contexts.size());
  for (const uint32_t contextHandle : contexts) {
    const auto context = bundle.contexts.get(contextHandle);
    if (!context) continue;
    context->boundToSignal = true;
    shareTimeout(*signal, *context);
  }
  return VREK_SUCCESS;
}

Status releaseSignalContextList(Bundle& bundle, uint32_t handle, std::span<const uint32_t> contexts) {
  const auto signal = findForCall(bundle, handle, "release context from list");
  return signal ? signal->releaseList(contexts) : kInvalidHandle;
}

Status releaseSignalByHandle(Bundle& bundle, uint32_t handle) {
  if (handle == 0) return API_FAIL(kInvalidHandle, "invalid signal handle\n");
  const auto signal = bundle.signals.get(handle);
  return signal ? signal->releaseControl() : API_FAIL(kInvalidHandle, "signal[%u]: Signal doesn't exist\n", handle);
}

}  // namespace vrek::daxel
