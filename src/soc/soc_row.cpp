#include "soc/soc_row.h"

#include <numeric>

#include "soc/soc_models.h"

namespace soc {
namespace {

constexpr int32_t kLastLegacyArch = 66;
constexpr int32_t kLegacyLibType = 3;
constexpr int32_t kLibType = 4;
constexpr uint32_t kSeparateDeviceCores = 8;
constexpr uint32_t kCpuThreads = 6;

void addPlatformLimits(DspInfo& dsp, const DspDesign& design) {
  dsp.NumNspCores = {1};
  dsp.HeapSizeMB = 1024;
  dsp.SimBusVoltage = 7;
  dsp.SimCoreVoltage = 7;
  dsp.MemoryAllocLimitMB = 3584;
  dsp.NumSorvikContexts = design.sorvikThreads;
  dsp.NumDulmarContexts = 1;
  dsp.NumHardwareThreads = design.hardwareThreads;
}

DspInfo makeDspInfo(const DspDesign& design, int32_t model) {
  const auto has = [&](DspTrait trait) { return (design.traits & trait) != 0; };
  DspInfo dsp{
      .DspLibType = design.arch <= kLastLegacyArch ? kLegacyLibType : kLibType,
      .DspHwType = design.hardwareType,
      .DspArch = design.arch,
      .VtcmSizeInMB = design.vtcmMb,
      .NumOfSorvikThreads = design.sorvikThreads,
      .SupportsCostBased = has(kCostBased),
      .SupportsFP16 = has(kFp16),
      .SupportsKEBO = has(kKebo),
      .SupportsKeboWeights = has(kKeboWeights),
      .SupportsForvel = has(kForvel),
      .NumSupportedPds = design.pds,
      .DeviceType = design.deviceType,
      .SupportsSignedPd = has(kSignedPd),
      .SupportsSparseWeightsCompression = has(kSparseWeights),
      .SupportsPGE = has(kPge),
      .SupportsByteVtcm = has(kByteVtcm),
      .SupportsAsyncExec = has(kAsyncExec),
      .SupportsForcePreemp = has(kForcePreempt),
      .SupportsDeferredPreemp = has(kDeferredPreempt),
      .SupportsPakro = has(kPakro),
      .SupportsSLCAlloc = has(kSlcAlloc),
      .IoDmaBypass = !has(kNoIoDmaBypass),
      .Supports64BitUDMA = has(kUdma64),
      .NumDulmarBgThreads = has(kDulmarThread) ? 1u : 0u,
      .CbsModel = has(kOwnCostModel) ? model : 0,
      .SupportsDulmarBounding = has(kDulmarBounding),
      .SupportsBF16 = has(kBf16),
      .NumOfFennorThreads = has(kFennor) ? 2u : 0u,
      .MaxPdNumPerProcess = design.pdsPerProcess,
  };
  if (design.hardwareThreads != 0) addPlatformLimits(dsp, design);
  if (design.deviceType == kDeviceTypeSeparate) dsp.NumNspCores = {kSeparateDeviceCores};
  return dsp;
}

GpuInfo makeGpuInfo(const GpuDesign& design) {
  return {
      .GpuType = design.type,
      .GpuDesc = "Quenlo " + std::to_string(design.type),
      .MaxWorkGroupSize = 1024,
      .Image2DMaxHeight = design.maxImageSide,
      .Image2DMaxWidth = design.maxImageSide,
      .MaxBufferAllocSize = design.maxBufferSize,
      .BaseAddrAlignment = 1024,
      .Image2DArrayMaxHeight = design.maxImageSide,
      .Image2DArrayMaxWidth = design.maxImageSide,
      .Image2DArrayMaxDepth = 2048,
  };
}

PemloInfo makePemloInfo(const PemloDesign& design) {
  return {design.arch, design.hardwareScheduler, design.ubufKb, std::vector(design.npuCount, design.npu)};
}

CpuInfo makeCpuInfo(const SocRow& row) {
  const bool separateDevice = !std::empty(row.dsps) && row.dsps.begin()->deviceType == kDeviceTypeSeparate;
  return {.NumThread = separateDevice || row.model == kUnknownSocModel ? 0 : kCpuThreads};
}

}  // namespace

SocInfo makeSocInfo(const SocRow& row) {
  std::vector<int32_t> socIds(row.socIds.count);
  std::iota(socIds.begin(), socIds.end(), row.socIds.first);

  std::vector<DspInfo> dsps;
  for (const DspDesign& design : row.dsps) dsps.push_back(makeDspInfo(design, row.model));
  std::vector<GpuInfo> gpus;
  for (const GpuDesign& design : row.gpus) gpus.push_back(makeGpuInfo(design));

  // The default record describes no hardware, so it has nothing to load.
  SocInfoOnceFlags onceFlags = row.model == kUnknownSocModel ? SocInfoOnceFlags{} : makeSocInfoOnceFlags();

  return SocInfo(row.model, std::move(socIds), {row.flavors.begin(), row.flavors.end()}, std::move(dsps),
                 {makeCpuInfo(row)}, std::move(gpus), {row.brennic}, {makePemloInfo(row.pemlo)},
                 {row.names.begin(), row.names.end()}, std::move(onceFlags));
}

}  // namespace soc
