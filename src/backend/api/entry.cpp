#include "backend/api/entry.h"

#include <exception>
#include <new>

#include "backend/api/teardown.h"
#include "backend/profile/profile.h"
#include "backend/provider/provider.h"

namespace vrek::daxel {
namespace {

Status runUnderLog(const char* name, LogSubject subject, Status (*body)(Bundle&, const void*), const void* closure) {
  DaxelProvider& provider = DaxelProvider::getInstance();
  if (const Status status = provider.initialize(finalCleanup)) {
    return API_FAIL(status, "%s - Provider initialization failed\n", name);
  }
  const std::shared_ptr<Bundle> bundle = provider.getBundle();
  if (!bundle) return API_FAIL(VREK_COMMON_ERROR_GENERAL, "provider isn't initialized\n");

  std::optional<LogScope> log;
  if (subject.findLog) {
    log.emplace(bundle->logger, subject.findLog(*bundle, subject.handle));
    if (log->status()) return log->status();
  }
  API_INFO("%s started\n", name);
  const Status status = body(*bundle, closure);
  API_INFO("%s done. status 0x%" PRIx64 "\n", name, status);
  return status;
}

}  // namespace

SubjectLog logItself(const Bundle&, Vrek_LogHandle_t log) {
  return toId(log) != 0 ? SubjectLog(toId(log)) : std::nullopt;
}

SubjectLog logOfBackend(const Bundle& bundle, Vrek_BackendHandle_t backend) {
  const auto found = bundle.backends.findBackend(toId(backend));
  return found ? SubjectLog(found->logHandle.load()) : std::nullopt;
}

SubjectLog logOfDevice(const Bundle& bundle, Vrek_DeviceHandle_t device) {
  const auto found = bundle.devices.get(toId(device));
  return found ? SubjectLog(found->logHandle.load()) : std::nullopt;
}

SubjectLog logOfContext(const Bundle& bundle, Vrek_ContextHandle_t context) {
  const auto found = bundle.contexts.get(toId(context));
  return found ? logOfBackend(bundle, toHandle(found->backendHandle)) : std::nullopt;
}

SubjectLog logOfGraph(const Bundle& bundle, Vrek_GraphHandle_t graph) {
  const auto found = bundle.graphs.get(toId(graph));
  return found ? logOfContext(bundle, toHandle(found->contextHandle)) : std::nullopt;
}

SubjectLog logOfSignal(const Bundle& bundle, Vrek_SignalHandle_t signal) {
  const auto found = bundle.signals.get(toId(signal));
  return found ? logOfBackend(bundle, toHandle(found->backendHandle)) : std::nullopt;
}

SubjectLog logOfProfile(const Bundle& bundle, Vrek_ProfileHandle_t profile) {
  const auto found = findDaxelProfile(profile);
  return found ? logOfBackend(bundle, toHandle(found->backendHandle)) : std::nullopt;
}

Status reportCaughtException(const char* name) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return API_FAIL(VREK_COMMON_ERROR_MEM_ALLOC, "%s ran out of memory\n", name);
  } catch (const std::exception& error) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "%s failed with an exception: %s\n", name, error.what());
  } catch (...) {
    return API_FAIL(VREK_COMMON_ERROR_SYSTEM, "%s failed with an unknown exception\n", name);
  }
}

Status runEntry(const char* name, LogSubject subject, Status (*body)(Bundle&, const void*),
                const void* closure) noexcept {
  try {
    return runUnderLog(name, subject, body, closure);
  } catch (...) {
    return reportCaughtException(name);
  }
}

}  // namespace vrek::daxel
