// Each area of the API fills in its own slots of the interface table. A slot that none fills stays null.
#pragma once

#include <vrek/interface.h>

namespace vrek::daxel {

void addBackendEntries(VrekInterface_Functions_t& table);
void addGraphEntries(VrekInterface_Functions_t& table);
void addDeviceEntries(VrekInterface_Functions_t& table);
void addContextEntries(VrekInterface_Functions_t& table);
void addLogEntries(VrekInterface_Functions_t& table);
void addMemoryEntries(VrekInterface_Functions_t& table);
void addProfileEntries(VrekInterface_Functions_t& table);
void addQueryEntries(VrekInterface_Functions_t& table);
void addSerializationEntries(VrekInterface_Functions_t& table);
void addSignalEntries(VrekInterface_Functions_t& table);

}  // namespace vrek::daxel
