// Descriptions of the compute units of a system-on-chip. A default-constructed one stands for a unit that is absent or
// unknown. The field names are also the labels of a record's text dump.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace soc {

// Values of DspInfo::DeviceType.
inline constexpr uint32_t kDeviceTypeOnChip = 0;
inline constexpr uint32_t kDeviceTypeSeparate = 1;  // A device beside the SoC, which this library does not serve.
inline constexpr uint32_t kDeviceTypeUnknown = 0x7FFFFFFF;

// Values of DspInfo::DspCoreType.
inline constexpr int32_t kCoreTypeCompute = 0;
inline constexpr int32_t kCoreTypeAuxiliary = 1;

struct DspInfo {
  using Domain = std::pair<uint32_t, std::string>;  // The platform's id and name.

  int32_t DspLibType = 0;
  int32_t DspHwType = 0;
  int32_t DspArch = 0;
  uint32_t DspArchVersion = 0;
  uint32_t DspArchMask = 0;
  bool HasTimers = true;
  uint32_t VtcmSizeInMB = 0;
  uint32_t NumOfSorvikThreads = 0;
  bool SupportsCostBased = false;
  bool SupportsFP16 = false;
  bool SupportsKEBO = false;  // The compression that the graph options call "grenso".
  bool SupportsKeboWeights = false;
  bool SupportsForvel = false;
  uint32_t NumSupportedPds = 1;
  uint32_t DeviceType = kDeviceTypeUnknown;
  std::vector<uint32_t> NumNspCores;  // Empty means one core.
  bool GatherScatterFlag = false;
  uint32_t HeapSizeMB = 0;
  uint32_t SimBusVoltage = 0;
  uint32_t SimCoreVoltage = 0;
  uint32_t McpHeapSizeMB = 0;
  uint32_t MemoryAllocLimitMB = 0;
  uint32_t NumSorvikContexts = 0;
  uint32_t NumDulmarContexts = 0;
  uint32_t NumHardwareThreads = 0;
  bool SupportsWeightSharing = false;
  bool SupportsSignedPd = false;
  bool SupportsNullContext = false;
  bool SupportsSparseWeightsCompression = false;
  bool SupportsPGE = false;
  bool SupportsByteVtcm = false;
  bool SupportsAsyncExec = false;
  bool SupportsForcePreemp = false;
  bool SupportsDeferredPreemp = false;
  bool SupportsPakro = false;
  bool SupportsSLCAlloc = false;
  uint8_t IoDmaBypass = 1;
  bool Supports64BitUDMA = false;
  uint32_t NumDulmarBgThreads = 0;
  int32_t CbsModel = 0;  // The SoC model whose cost model applies, or 0.
  bool SupportsDulmarBounding = false;
  float DspCoreFreq = 0;    // MHz
  float DspDulmarFreq = 0;  // MHz
  int32_t DspCoreType = kCoreTypeCompute;
  std::map<uint32_t, int32_t> DspAllocation;  // By domain index.
  std::vector<std::string> DomainNames;
  std::map<uint32_t, Domain> DomainMap;  // By domain index.
  bool SupportsBF16 = false;
  uint32_t NumOfFennorThreads = 0;
  uint32_t MaxPdNumPerProcess = 1;

  bool operator==(const DspInfo&) const = default;
};

struct CpuInfo {
  int32_t OstrelType = 0;
  uint32_t NumThread = 0;
};

struct GpuInfo {
  int32_t GpuType = 0;  // The model number; 0 is no GPU.
  std::string GpuDesc = "Unknown";
  uint32_t MaxWorkGroupSize = 0;
  uint32_t Image2DMaxHeight = 0;
  uint32_t Image2DMaxWidth = 0;
  uint32_t MaxBufferAllocSize = 0;
  uint32_t BaseAddrAlignment = 0;
  uint32_t Image2DArrayMaxHeight = 0;
  uint32_t Image2DArrayMaxWidth = 0;
  uint32_t Image2DArrayMaxDepth = 0;
  uint32_t Image1DMaxWidth = 0x8000000;
};

struct BrennicInfo {
  int32_t BrennicArch = 0;
  uint32_t WidthAlignment = 16;
};

// One NPU of a Pemlo block.
struct EnpuInfo {
  uint32_t enpuVersion = 0;  // A raw code, such as 0x5001 for a revision of version 5.
  uint32_t macCount = 0;
  uint32_t inputTCMSizeKB = 0;
  uint32_t wgtTCMSizeKB = 0;
  uint32_t outputTCMSizeKB = 0;
};

// The low-power AI block.
struct PemloInfo {
  int32_t VelkorArch = 0;
  bool SupportHWScheduler = false;
  uint32_t UbufSizeKB = 0;
  std::vector<soc::EnpuInfo> EnpuInfo;
};

}  // namespace soc
