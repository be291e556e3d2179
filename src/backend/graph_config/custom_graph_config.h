// Applies the custom configuration that a client gives for a graph: most options become a setting, which is then passed
// on to the graph runtime. A finalized graph takes only what can still change how it runs.
#pragma once

#include <vrek/daxel_config.h>

#include "backend/router/graph_options.h"

namespace vrek::daxel {

// `supported` is the feature table of the graph's core type.
Status applyGraphConfig(const GraphSite& site, const VrekDaxelGraph_CustomConfig_t* config,
                        const FeatureTable& supported);

// Enters the value in `target` if the hardware offers that much.
Status requestDaxelFeature(const FeatureTable& supported, FeatureTable& target, Feature feature, uint32_t value);

}  // namespace vrek::daxel
