/*
 * Derives options for a composed graph from its inputs, its constants and the hardware, and sets
 * them as name and text through the graph option queue. The memory limit is the exception: it is
 * returned to the caller as a number.
 */
#include "backend/graph_config/composition_options.h"

#include <algorithm>

#include "backend/router/supported_features.h"
#include "soc/soc_info_provider.h"

namespace vrek::daxel {

Status setGraphOptionsPostGraphInit(const GraphSite& site) {
  return applyAllGraphSettings(site, GraphDaxelSettings::kNumCores.id);
}

Status setPakroInputTypes(const GraphSite& site) {
  if (site.graph.settings.get(GraphDaxelSettings::kPakroMode) == 0) return VREK_SUCCESS;
  return setOrQueueGraphOption(site, "pakrod_buffer_input_types", site.graph.inputSignature.text);
}

Status setRelaxedPrecisionOption(const GraphSite& site, const FeatureTable& supported) {
  // The flag is sent in both cases, as "1" with the feature and "0" without it.
  const bool hasFp16 = isFeatureSupported(supported, Feature::Fp16, 1);
  return setOrQueueGraphOption(site, "relaxed_precision_flag", std::to_string(hasFp16));
}

Status setConstTrackingOptions(const GraphSite& site, const std::string& nodeIds, bool quantizationUpdatable) {
  if (const Status status = setOrQueueGraphOption(site, "const_tracking_config", nodeIds)) return status;
  if (const Status status = setOrQueueGraphOption(site, "const_tracking_enable", "1")) return status;
  return setOrQueueGraphOption(site, "quant_is_updateable", std::to_string(quantizationUpdatable));
}

uint32_t getSocMemoryAllocLimit(const DaxelDevice& device, const FeatureTable& supported) {
  const soc::SocInfoProvider& socs = soc::SocInfoProvider::getInstance();
  // The SoC table is consulted only if the current model is unknown, using the model from the
  // feature table and its first DSP. Without a DSP entry the rule below decides.
  if (socs.getCurrentSocModel() == soc::kUnknownSocModel) {
    const auto& dsps = socs.getSocInfo(static_cast<int32_t>(supported.socModel)).getDspInfos();
    if (!dsps.empty()) return dsps[0].MemoryAllocLimitMB;
  }

  constexpr uint32_t kLastSmallArch = 72;
  constexpr uint32_t kSmallModels[] = {45, 46, 50, 58, 64};
  // Either condition suffices: arch 73 on model 45 gives 2048, arch 73 on a model not listed gives
  // 3584.
  const bool small = device.settings.get(DeviceDaxelSettings::kDspArch) <= kLastSmallArch ||
                     std::ranges::count(kSmallModels, supported.socModel) != 0;
  return small ? 2048 : 3584;
}

}  // namespace vrek::daxel
