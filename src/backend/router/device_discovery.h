// Turns what the SoC database knows of a chip into the list of hardware devices and cores that clients choose from.
#pragma once

#include <vrek/platform_info.h>

#include <optional>
#include <span>

#include "backend/status.h"
#include "formats/api/record_storage.h"

namespace soc {
class SocInfo;
}

namespace vrek::daxel {

// Each device's extension is a VrekDaxelDevice_InfoExtension_t.
struct PlatformInfo {
  VrekDevice_PlatformInfo_t record{};
  RecordStorage storage;
};

// How the DSPs of a SoC appear as devices.
enum class DeviceLayout {
  Single,     // one device of one core
  PerDsp,     // a device for each DSP
  PerZazDsp,  // a device for each compute DSP
  Twin,       // two devices of one core, both like the first DSP
  TwoDsp,     // a compute DSP and an auxiliary one, whose cores are allocated to domains
  Dynamic,    // a device for each core count of the first DSP
  Rejected,
};

DeviceLayout getDeviceLayout(int32_t socModel);

// `info` changes only on success.
Status discoverDevices(std::span<const int32_t> socModels, std::optional<PlatformInfo>& info);
Status discoverDevices(const soc::SocInfo& soc, DeviceLayout layout, std::optional<PlatformInfo>& info);

}  // namespace vrek::daxel
