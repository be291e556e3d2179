// What this platform makes of the options with which clients configure graphs, contexts and devices. The ids of those
// that exist here are in <vrek/daxel_config.h>. A refused option changes nothing.
#pragma once

#include <vrek/context.h>

#include "backend/objects/context.h"
#include "backend/objects/device.h"
#include "backend/power/power_configs.h"

namespace vrek::daxel {

// ---- Graphs ----

// The option of the graph runtime that a type of optimization sets, or null.
const char* getOptimizationOptionName(uint32_t type);
// Stores the optimizations that are settings of the graph, and tells whether this was one.
bool applyOptimizationSetting(DaxelGraph& graph, const VrekDaxelGraph_Optimization_t& optimization);

void setMonolithicLstm(DaxelGraph& graph, const VrekDaxelGraph_CustomConfig_t& config);
void setPrecisionCompensation(DaxelGraph& graph, const VrekDaxelGraph_CustomConfig_t& config);

// All of the SoC's vector threads, unless fewer were asked for.
uint64_t resolveNumSorvikThreads(uint64_t requested);

// ---- Contexts ----

Status validatePreContextConfig(const VrekContext_Config_t& config);
Status applyContextCustomConfig(DaxelContext& context, const VrekDaxelContext_CustomConfig_t* config);

// ---- Devices ----

Status validateDeviceConfig(const VrekDaxelDevice_CustomConfig_t& config);
// A device that has no choice of process domain yet gets the unsigned one.
Status validateSignedPdConfig(const VrekDevice_PlatformInfo_t& platformInfo, DaxelDevice& device);

// The oldest architecture needs power configuration 0 to exist.
bool needsDefaultPowerConfig(const DaxelDevice& device);
void registerDefaultPowerConfig(PerfInfraState& state, const DaxelDevice& device, DaxelDeviceKey key);

}  // namespace vrek::daxel
