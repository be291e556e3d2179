// Where a graph's two tables of features start from: the upper limits of its hardware, and what it is configured to
// use. `requestDaxelFeature` changes them afterwards.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// For a core type that the SoC does not have, a table that offers nothing.
const FeatureTable& supportedFeaturesOf(const Bundle& bundle, uint32_t coreType);
inline const FeatureTable& supportedFeaturesOf(const Bundle& bundle, const DaxelDevice& device) {
  return supportedFeaturesOf(bundle, device.getCoreType());
}

// A table without a source takes the basic features of the device's core type.
void initGraphDaxelFeatures(const Bundle& bundle, const DaxelDevice& device, DaxelGraph& graph,
                            const FeatureTable* requested = nullptr, const FeatureTable* configured = nullptr);

}  // namespace vrek::daxel
