// The entries that create, finalize, configure and free contexts.
#include "backend/api/entries.h"
#include "backend/api/entry.h"
#include "backend/contexts/contexts.h"
#include "backend/contexts/create_from_binary.h"
#include "backend/contexts/list_creation.h"

namespace vrek::daxel {
namespace {

using Configs = const VrekContext_Config_t**;

// A creation that fails leaves the client's variable null (or naming an empty context that it must free), whatever it
// held before: it is cleared before anything can fail, so a variable that still names a live context of the client's
// is never mistaken for what a failed call left.
void clear(Vrek_ContextHandle_t* handle) {
  if (handle) *handle = nullptr;
}

Status VrekContext_create(Vrek_BackendHandle_t backend, Vrek_DeviceHandle_t device, Configs configs,
                          Vrek_ContextHandle_t* context) {
  clear(context);
  return runEntry(__func__, {logOfBackend, backend},
                  [&](Bundle& bundle) { return contextCreate(bundle, toId(backend), toId(device), configs, context); });
}

Status VrekContext_createFromBinary(Vrek_BackendHandle_t backend, Vrek_DeviceHandle_t device, Configs configs,
                                    const void* binary, uint64_t size, Vrek_ContextHandle_t* context,
                                    Vrek_ProfileHandle_t profile) {
  const BinaryCreation request = {toId(backend), toId(device), configs, binary, size, profile};
  clear(context);
  return runEntry(__func__, {logOfBackend, backend},
                  [&](Bundle& bundle) { return contextCreateFromBinary(bundle, request, context); });
}

Status VrekContext_createFromBinaryWithSignal(Vrek_BackendHandle_t backend, Vrek_DeviceHandle_t device, Configs configs,
                                              const void* binary, uint64_t size, Vrek_ContextHandle_t* context,
                                              Vrek_ProfileHandle_t profile, Vrek_SignalHandle_t signal) {
  const BinaryCreation request = {toId(backend), toId(device), configs, binary, size, profile, toId(signal)};
  clear(context);
  return runEntry(__func__, {logOfBackend, backend},
                  [&](Bundle& bundle) { return contextCreateFromBinaryWithSignal(bundle, request, context); });
}

Status VrekContext_createFromBinaryWithCallback(Vrek_BackendHandle_t backend, Vrek_DeviceHandle_t device,
                                                Configs configs, const Vrek_ContextBinaryCallback_t* callbacks,
                                                const void* binary, uint64_t size, Vrek_ContextHandle_t* context,
                                                Vrek_ProfileHandle_t profile, Vrek_SignalHandle_t signal) {
  const BinaryCreation request = {toId(backend), toId(device), configs, binary, size, profile, toId(signal), callbacks};
  clear(context);
  return runEntry(__func__, {logOfBackend, backend},
                  [&](Bundle& bundle) { return contextCreateFromBinaryWithCallback(bundle, request, context); });
}

Status VrekContext_createFromBinaryListAsync(Vrek_BackendHandle_t backend, Vrek_DeviceHandle_t device,
                                             const VrekContext_Params_t** contexts, Configs listConfigs,
                                             Vrek_SignalHandle_t signal) {
  const ListCreation request = {toId(backend), toId(device), contexts, listConfigs, toId(signal)};
  return runEntry(__func__, {logOfBackend, backend},
                  [&](Bundle& bundle) { return contextCreateFromBinaryListAsync(bundle, request); });
}

Status VrekContext_validateBinary(Vrek_BackendHandle_t backend, Vrek_DeviceHandle_t device, Configs configs,
                                  const void* binary, uint64_t size) {
  const BinaryCreation request = {toId(backend), toId(device), configs, binary, size};
  return runEntry(__func__, {logOfBackend, backend}, [&](Bundle& bundle) { return contextTryBinary(bundle, request); });
}

Status VrekContext_setConfig(Vrek_ContextHandle_t context, Configs configs) {
  return runEntry(__func__, {logOfContext, context},
                  [&](Bundle& bundle) { return contextSetConfig(bundle, toId(context), configs); });
}

Status VrekContext_getProperty(Vrek_ContextHandle_t context, VrekContext_Property_t** properties) {
  return runEntry(__func__, {logOfContext, context},
                  [&](Bundle& bundle) { return contextGetProperty(bundle, toId(context), properties); });
}

Status VrekContext_finalize(Vrek_ContextHandle_t context, Vrek_ProfileHandle_t profile) {
  return runEntry(__func__, {logOfContext, context},
                  [&](Bundle& bundle) { return contextFinalize(bundle, toId(context), profile); });
}

Status VrekContext_free(Vrek_ContextHandle_t context, Vrek_ProfileHandle_t profile) {
  return runEntry(__func__, {logOfContext, context},
                  [&](Bundle& bundle) { return contextFree(bundle, toId(context), profile); });
}

}  // namespace

void addContextEntries(VrekInterface_Functions_t& table) {
  table.contextCreate = VrekContext_create;
  table.contextCreateFromBinary = VrekContext_createFromBinary;
  table.contextCreateFromBinaryWithSignal = VrekContext_createFromBinaryWithSignal;
  table.contextCreateFromBinaryWithCallback = VrekContext_createFromBinaryWithCallback;
  table.contextCreateFromBinaryListAsync = VrekContext_createFromBinaryListAsync;
  table.contextValidateBinary = VrekContext_validateBinary;
  table.contextSetConfig = VrekContext_setConfig;
  table.contextGetProperty = VrekContext_getProperty;
  table.contextFinalize = VrekContext_finalize;
  table.contextFree = VrekContext_free;
}

}  // namespace vrek::daxel
