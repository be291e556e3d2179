// The options that a composed graph gets from what it consists of and from its hardware, on its way to being finalized.
#pragma once

#include "backend/router/graph_options.h"

namespace vrek::daxel {

Status setGraphOptionsPostGraphInit(const GraphSite& site);
// Names the data format of each input, if the graph takes compressed frames.
Status setPakroInputTypes(const GraphSite& site);
// Lets float32 ops compute in float16 where the hardware can.
Status setRelaxedPrecisionOption(const GraphSite& site, const FeatureTable& supported);
Status setConstTrackingOptions(const GraphSite& site, const std::string& nodeIds, bool quantizationUpdatable);

// The value for GraphDaxelSettings::kMemoryAllocLimit, in MB.
uint32_t getSocMemoryAllocLimit(const DaxelDevice& device, const FeatureTable& supported);

}  // namespace vrek::daxel
