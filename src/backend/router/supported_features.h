// What the SoC and its DSP architecture offer.
#pragma once

#include <map>

#include "backend/objects/device.h"
#include "backend/objects/features.h"
#include "backend/status.h"

namespace vrek::daxel {

using FeatureMap = std::map<uint32_t, FeatureTable>;  // by core type

// Identifies the process's SoC if nobody has yet, and fills the map for it.
Status startupOnLoad(FeatureMap& features);
Status initPlatformSocModel();
Status initSupportedFeatures(FeatureMap& features, int32_t socModel);

bool isFeatureSupported(const FeatureTable& supported, Feature feature, uint32_t value);
// Whether the feature is the VTCM size, and the value leaves some of it unused.
bool isVtcmBelowFeatureSize(const FeatureTable& supported, Feature feature, uint64_t value);
// All that was requested, or without a request the basic features that are supported.
void copyConfiguredFeatures(FeatureTable& configured, const FeatureTable* requested, const FeatureTable& supported);

// Gives a new device its DSP architecture, VTCM size and SoC model.
void applyDeviceHardwareConfig(DaxelDevice& device, const FeatureTable& supported);

bool isByteVtcmSupported(const DaxelDevice& device);
bool isPakroSupported(const DaxelDevice& device);
bool getExtendedUdmaSupport();

constexpr bool isWeightSharingSupported(uint32_t arch) { return arch != 68 && arch != 69; }
constexpr bool isWeightSharingWithKeboSupported(uint32_t arch) { return arch == 85; }
constexpr bool isDulmarV2PowerSupported(uint32_t arch) { return arch != 68 && arch != 69 && arch != 73 && arch != 89; }
constexpr bool isCengSupported(uint32_t arch) { return isDulmarV2PowerSupported(arch); }
constexpr bool isExpandedVoltageCornerSupported(uint32_t arch) { return arch > 84; }
constexpr bool isDdrPerfModeSupported(uint32_t arch) { return arch == 81; }

}  // namespace vrek::daxel
