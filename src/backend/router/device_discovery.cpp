#include "backend/router/device_discovery.h"

#include <vrek/daxel_config.h>

#include <vector>

#include "platform/api_log.h"
#include "soc/soc_info_provider.h"

namespace vrek::daxel {
namespace {

constexpr int32_t kLastSocModel = soc::kHostSocModel;

// The SoC models that are not a single device of one core.
constexpr std::pair<int32_t, DeviceLayout> kLayouts[] = {
    {52, DeviceLayout::Twin},
    {72, DeviceLayout::PerDsp},
    {108, DeviceLayout::PerZazDsp},
    {soc::kFourDomainSocModel, DeviceLayout::TwoDsp},
    {soc::kTwoDomainSocModel, DeviceLayout::TwoDsp},
    {soc::kHostSocModel, DeviceLayout::PerDsp},
    {soc::kDynamicSocModel, DeviceLayout::Dynamic},
};

struct FoundDevice {
  const soc::DspInfo* dsp;
  uint32_t coreCount;
  int32_t socModel;
};
using FoundDevices = std::vector<FoundDevice>;

uint32_t countCores(const soc::DspInfo& dsp) { return dsp.NumNspCores.empty() ? 1 : dsp.NumNspCores.front(); }

Status findDynamicDevices(const soc::SocInfo& soc, FoundDevices& devices) {
  const soc::DspInfo& dsp = soc.getDspInfo(0);
  if (dsp.NumNspCores.empty()) {
    API_ERROR("No ZAZ cores detected in DSP Info\n");
    return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Dynamic CVM is not supported\n");
  }
  for (const uint32_t cores : dsp.NumNspCores) devices.push_back({&dsp, cores, soc.getSocModel()});
  return VREK_SUCCESS;
}

Status findTwoDspDevices(const soc::SocInfo& soc, FoundDevices& devices) {
  if (soc.getNumDspInfos() != 2) {
    return API_FAIL(VREK_DEVICE_ERROR_INVALID_CONFIG, "SoC model %d has %zu DSP records, expected 2\n",
                    soc.getSocModel(), soc.getNumDspInfos());
  }
  for (const soc::DspInfo& dsp : soc.getDspInfos()) {
    if (dsp.DspCoreType == soc::kCoreTypeCompute) {
      devices.push_back({&dsp, countCores(dsp), soc.getSocModel()});
    } else if (dsp.DspCoreType == soc::kCoreTypeAuxiliary) {
      devices.push_back({&dsp, static_cast<uint32_t>(dsp.DspAllocation.size()), soc.getSocModel()});
    } else {
      return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Unsupported DSP type\n");
    }
  }
  return VREK_SUCCESS;
}

Status findDevices(const soc::SocInfo& soc, DeviceLayout layout, FoundDevices& devices) {
  switch (layout) {
    case DeviceLayout::Single:
    case DeviceLayout::Twin:
      devices.insert(devices.end(), layout == DeviceLayout::Twin ? 2 : 1, {&soc.getDspInfo(0), 1, soc.getSocModel()});
      return VREK_SUCCESS;
    case DeviceLayout::PerDsp:
    case DeviceLayout::PerZazDsp:
      for (const soc::DspInfo& dsp : soc.getDspInfos()) {
        if (layout == DeviceLayout::PerZazDsp && dsp.DspCoreType != soc::kCoreTypeCompute) continue;
        devices.push_back({&dsp, countCores(dsp), soc.getSocModel()});
      }
      return VREK_SUCCESS;
    case DeviceLayout::TwoDsp:
      return findTwoDspDevices(soc, devices);
    case DeviceLayout::Dynamic:
      return findDynamicDevices(soc, devices);
    case DeviceLayout::Rejected:
      break;
  }
  return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Unsupported CarvelModel by Daxel backend\n");
}

VrekDevice_HardwareDeviceInfo_t describeDevice(const FoundDevice& device, uint32_t deviceId, RecordStorage& storage) {
  const soc::DspInfo& dsp = *device.dsp;
  auto* cores = storage.allocate<VrekDevice_CoreInfo_t>(device.coreCount);
  for (uint32_t coreId = 0; coreId < device.coreCount; ++coreId) {
    cores[coreId] = {VREK_DEVICE_CORE_INFO_VERSION_1, coreId, static_cast<uint32_t>(dsp.DspCoreType), nullptr};
  }
  auto* extension = storage.allocate<VrekDaxelDevice_InfoExtension_t>(1);
  extension->deviceType = dsp.DeviceType;
  extension->vtcmSizeInMb = dsp.VtcmSizeInMB;
  extension->socModel = device.socModel;
  extension->supportsSignedPd = dsp.SupportsSignedPd;
  extension->supportsKebo = dsp.SupportsKEBO;
  extension->dspArch = dsp.DspArch;
  return {VREK_DEVICE_HARDWARE_DEVICE_INFO_VERSION_1, deviceId, dsp.DeviceType, device.coreCount, cores, extension};
}

Status describeDevices(FoundDevices devices, std::optional<PlatformInfo>& info) {
  std::erase_if(devices, [](const FoundDevice& device) { return device.dsp->DeviceType == soc::kDeviceTypeSeparate; });
  if (devices.empty()) {
    return API_FAIL(VREK_DEVICE_ERROR_INVALID_CONFIG, "No devices for this Daxel library variant after filtering\n");
  }

  size_t size = sizeof(VrekDevice_PlatformInfo_t);
  for (const FoundDevice& device : devices) {
    if (const uint32_t coreType = device.dsp->DspCoreType; coreType > VREK_DAXEL_CORE_TYPE_MAX) {
      return API_FAIL(VREK_DEVICE_ERROR_INVALID_CONFIG, "Unsupported core type %u\n", coreType);
    }
    size += sizeof(VrekDevice_HardwareDeviceInfo_t) + sizeof(VrekDaxelDevice_InfoExtension_t) +
            device.coreCount * sizeof(VrekDevice_CoreInfo_t);
  }
  API_VERBOSE("Allocating PlatformInfo struct size %zu\n", size);

  PlatformInfo described;
  const auto count = static_cast<uint32_t>(devices.size());
  auto* hardware = described.storage.allocate<VrekDevice_HardwareDeviceInfo_t>(count);
  for (uint32_t id = 0; id < count; ++id) hardware[id] = describeDevice(devices[id], id, described.storage);
  described.record = {VREK_DEVICE_PLATFORM_INFO_VERSION_1, count, hardware};
  info = std::move(described);
  return VREK_SUCCESS;
}

}  // namespace

DeviceLayout getDeviceLayout(int32_t socModel) {
  for (const auto& [model, layout] : kLayouts) {
    if (model == socModel) return layout;
  }
  return socModel > soc::kUnknownSocModel && socModel <= kLastSocModel ? DeviceLayout::Single : DeviceLayout::Rejected;
}

Status discoverDevices(std::span<const int32_t> socModels, std::optional<PlatformInfo>& info) {
  if (socModels.empty()) {
    return API_FAIL(VREK_DEVICE_ERROR_INVALID_CONFIG, "No soc provided, unable to load PlatformInfo\n");
  }
  FoundDevices devices;
  for (const int32_t model : socModels) {
    const soc::SocInfo& soc = soc::SocInfoProvider::getInstance().getSocInfo(model);
    if (const Status status = findDevices(soc, getDeviceLayout(model), devices)) return status;
  }
  return describeDevices(std::move(devices), info);
}

Status discoverDevices(const soc::SocInfo& soc, DeviceLayout layout, std::optional<PlatformInfo>& info) {
  FoundDevices devices;
  if (const Status status = findDevices(soc, layout, devices)) return status;
  return describeDevices(std::move(devices), info);
}

}  // namespace vrek::daxel
