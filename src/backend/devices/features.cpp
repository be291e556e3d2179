#include "backend/devices/features.h"

#include "backend/router/supported_features.h"

namespace vrek::daxel {

const FeatureTable& supportedFeaturesOf(const Bundle& bundle, uint32_t coreType) {
  static const FeatureTable kNothing;
  const auto found = bundle.supportedFeatures.find(coreType);
  return found != bundle.supportedFeatures.end() ? found->second : kNothing;
}

void initGraphDaxelFeatures(const Bundle& bundle, const DaxelDevice& device, DaxelGraph& graph,
                            const FeatureTable* requested, const FeatureTable* configured) {
  const auto tableFrom = [&](const FeatureTable* source) {
    FeatureTable table;
    copyConfiguredFeatures(table, source, supportedFeaturesOf(bundle, device));
    return table;
  };
  graph.requestedFeatures = tableFrom(requested);
  graph.hasRequestedFeatures = true;
  graph.configuredFeatures = tableFrom(configured);
}

}  // namespace vrek::daxel
