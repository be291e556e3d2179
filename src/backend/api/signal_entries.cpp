// The entries that create, configure, trigger and free signals.
#include "backend/api/entries.h"
#include "backend/api/entry.h"
#include "backend/devices/signals.h"

namespace vrek::daxel {
namespace {

// The signal does not exist yet, so the log is that of the backend it is made for. The calls below
// use the signal's own.
Status VrekSignal_create(Vrek_BackendHandle_t backend, const VrekSignal_Config_t** configs,
                         Vrek_SignalHandle_t* signal) {
  return runEntry(__func__, {logOfBackend, backend},
                  [&](Bundle& bundle) { return signalCreate(bundle, toId(backend), configs, signal); });
}

// The handle is used twice: as it is to find the log, and as an id for the work.
Status VrekSignal_setConfig(Vrek_SignalHandle_t signal, const VrekSignal_Config_t** configs) {
  return runEntry(__func__, {logOfSignal, signal},
                  [&](Bundle& bundle) { return signalSetConfig(bundle, toId(signal), configs); });
}

Status VrekSignal_trigger(Vrek_SignalHandle_t signal) {
  return runEntry(__func__, {logOfSignal, signal}, [&](Bundle& bundle) { return signalTrigger(bundle, toId(signal)); });
}

// The signal is named as the subject even though the body frees it, so the log is that of the
// signal being freed.
Status VrekSignal_free(Vrek_SignalHandle_t signal) {
  return runEntry(__func__, {logOfSignal, signal}, [&](Bundle& bundle) { return signalFree(bundle, toId(signal)); });
}

}  // namespace

// Sets the four signal slots and leaves the rest of the table as it is.
void addSignalEntries(VrekInterface_Functions_t& table) {
  table.signalCreate = VrekSignal_create;
  table.signalSetConfig = VrekSignal_setConfig;
  table.signalTrigger = VrekSignal_trigger;
  table.signalFree = VrekSignal_free;
}

}  // namespace vrek::daxel
