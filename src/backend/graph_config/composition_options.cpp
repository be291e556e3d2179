#include "backend/graph_config/composition_options.h"

#include <algorithm>

#include "backend/router/supported_features.h"
#include "soc/soc_info_provider.h"

namespace vrek::daxel {
namespace {

// The runtime numbers the formats of compressed frames from 1, in this order. 0 stands for any other format.
constexpr Vrek_TensorDataFormat_t kPakroFormats[] = {4,  5,  6,  7,  9,  10, 11, 18, 19, 20, 12, 13, 14, 15, 16, 17,
                                                     21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};

void appendTypeCodeSignature(Vrek_TensorDataFormat_t format, std::string& signature) {
  const auto found = std::ranges::find(kPakroFormats, format);
  signature += std::to_string(found == std::end(kPakroFormats) ? 0 : found - kPakroFormats + 1) + ',';
}

}  // namespace

Status setGraphOptionsPostGraphInit(const GraphSite& site) {
  return applyAllGraphSettings(site, GraphDaxelSettings::kNumCores.id);
}

Status setPakroInputTypes(const GraphSite& site) {
  if (site.graph.settings.get(GraphDaxelSettings::kPakroMode) == 0) return VREK_SUCCESS;
  std::string signature;
  for (const DaxelTensor* input : site.graph.inputs) appendTypeCodeSignature(input->clientTensor.dataFormat, signature);
  return setOrQueueGraphOption(site, "pakrod_buffer_input_types", signature);
}

Status setRelaxedPrecisionOption(const GraphSite& site, const FeatureTable& supported) {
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
  if (socs.getCurrentSocModel() == soc::kUnknownSocModel) {
    const auto& dsps = socs.getSocInfo(static_cast<int32_t>(supported.socModel)).getDspInfos();
    if (!dsps.empty()) return dsps[0].MemoryAllocLimitMB;
  }

  constexpr uint32_t kLastSmallArch = 72;
  constexpr uint32_t kSmallModels[] = {45, 46, 50, 58, 64};
  const bool small = device.settings.get(DeviceDaxelSettings::kDspArch) <= kLastSmallArch ||
                     std::ranges::count(kSmallModels, supported.socModel) != 0;
  return small ? 2048 : 3584;
}

}  // namespace vrek::daxel
