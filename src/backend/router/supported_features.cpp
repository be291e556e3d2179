#include "backend/router/supported_features.h"

#include <algorithm>

#include "platform/api_log.h"
#include "soc/platform_settings.h"
#include "soc/soc_info_provider.h"

namespace vrek::daxel {
namespace {

constexpr uint32_t kSocModelsWithFp16[] = {72, soc::kHostSocModel};

const soc::SocInfo& socOf(int32_t model) { return soc::SocInfoProvider::getInstance().getSocInfo(model); }

int32_t socModelOf(const DaxelDevice& device) {
  return static_cast<int32_t>(device.settings.get(DeviceDaxelSettings::kSocModel));
}

void reportUnknownModel() { API_ERROR("Unsupported CarvelModel = %d by Daxel backend\n", soc::kUnknownSocModel); }

FeatureTable featuresOf(const soc::DspInfo& dsp, int32_t socModel) {
  FeatureTable table;
  table[Feature::Arch] = dsp.DspArch;
  table[Feature::VtcmSize] = dsp.VtcmSizeInMB << 20;
  table[Feature::Fp16] = dsp.SupportsFP16;
  table[Feature::Kebo] = dsp.SupportsKEBO;
  table[Feature::KeboWeights] = dsp.SupportsKeboWeights;
  table[Feature::SparseWeightsCompression] = dsp.SupportsSparseWeightsCompression;
  table[Feature::NumCores] = dsp.NumNspCores.empty() ? 1 : dsp.NumNspCores.front();
  table[Feature::SlcAllocator] = dsp.SupportsSLCAlloc;
  table[Feature::Bf16] = dsp.SupportsBF16;
  table.socModel = socModel;
  return table;
}

}  // namespace

Status initPlatformSocModel() {
  constexpr Status kUnusableSoc = 3;
  constexpr Status kModelNotSet = 4;
  const soc::SocInfoProvider& provider = soc::SocInfoProvider::getInstance();
  const int32_t model = provider.getCurrentSocModel();
  if (model == soc::kUnknownSocModel) {
    return API_FAIL(kUnusableSoc, "Chip family id translated to unknown CarvelModel %d\n", model);
  }
  if (!provider.isCurrentSocSupported()) {
    return API_FAIL(kUnusableSoc, "Chip family id translated to unsupported CarvelModel %d\n", model);
  }
  return setSocModel(model) == 0 ? VREK_SUCCESS : API_FAIL(kModelNotSet, "Fail to set platform socModel\n");
}

Status startupOnLoad(FeatureMap& features) {
  if (getSocModel() == soc::kUnknownSocModel) {
    if (const Status status = initPlatformSocModel()) return API_FAIL(status, "Daxel startup on load failed\n");
  }
  const Status status = initSupportedFeatures(features, getSocModel());
  if (status) API_ERROR("Fail to initialize supported Daxel features with err %d\n", static_cast<int>(status));
  return status;
}

Status initSupportedFeatures(FeatureMap& features, int32_t socModel) {
  const soc::SocInfo& soc = socOf(socModel);
  if (soc.getSocModel() == soc::kUnknownSocModel) {
    reportUnknownModel();
    return VREK_BACKEND_ERROR_INVALID_ARGUMENT;
  }
  for (uint32_t index = 0; index < soc.getNumDspInfos(); ++index) {
    features[index] = featuresOf(soc.getDspInfo(index), socModel);
  }
  return VREK_SUCCESS;
}

bool isFeatureSupported(const FeatureTable& supported, Feature feature, uint32_t value) {
  if (feature == Feature::Fp16 && std::ranges::count(kSocModelsWithFp16, supported.socModel)) return true;
  return supported[feature] >= value;
}

bool isVtcmBelowFeatureSize(const FeatureTable& supported, Feature feature, uint64_t value) {
  return feature == Feature::VtcmSize && value < supported[Feature::VtcmSize];
}

void copyConfiguredFeatures(FeatureTable& configured, const FeatureTable* requested, const FeatureTable& supported) {
  if (requested) {
    configured.values = requested->values;
    return;
  }
  for (const Feature feature : {Feature::Arch, Feature::VtcmSize, Feature::Fp16, Feature::NumCores}) {
    configured[feature] = supported[feature];
  }
}

void applyDeviceHardwareConfig(DaxelDevice& device, const FeatureTable& supported) {
  device.settings.set(DeviceDaxelSettings::kDspArch, supported[Feature::Arch]);
  device.settings.set(DeviceDaxelSettings::kVtcmSize, supported[Feature::VtcmSize]);
  device.settings.set(DeviceDaxelSettings::kSocModel, supported.socModel, SettingStatus::Default);
}

bool isByteVtcmSupported(const DaxelDevice& device) { return socOf(socModelOf(device)).getDspInfo(0).SupportsByteVtcm; }

bool isPakroSupported(const DaxelDevice& device) {
  if (socModelOf(device) == soc::kUnknownSocModel) {
    reportUnknownModel();
    return false;
  }
  const soc::SocInfo& soc = socOf(socModelOf(device));
  const uint32_t coreType = device.getCoreType();
  if (coreType < soc.getNumDspInfos() && soc.getDspInfo(coreType).SupportsPakro) return true;
  return API_FAIL(false, "Pakro Feature unsupported on soc %s\n", soc.getSocName().c_str());
}

bool getExtendedUdmaSupport() {
  const std::vector<soc::DspInfo>& dsps = soc::SocInfoProvider::getInstance().getCurrentSocInfo().getDspInfos();
  for (const soc::DspInfo& dsp : dsps) {
    if (dsp.DeviceType != soc::kDeviceTypeSeparate) return dsp.Supports64BitUDMA;
  }
  return dsps.front().Supports64BitUDMA;
}

}  // namespace vrek::daxel
