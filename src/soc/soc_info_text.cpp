// The text dump of a SoC record.

#include <fmt/format.h>

#include <ranges>

#include "soc/soc_info.h"

namespace soc {
namespace {

int decodeEnpuVersion(uint32_t code) {
  switch (code) {
    case 0x5000:
    case 0x5001:
      return 5;
    case 0x6000:
      return 6;
    case 0x7000:
      return 7;
    default:
      return 0;
  }
}

std::string text(const EnpuInfo& npu) {
  return fmt::format(
      "{{ enpuVersion = {}, macCount = {}, inputTCMSizeKB = {}, wgtTCMSizeKB = {}, outputTCMSizeKB = {} }}",
      decodeEnpuVersion(npu.enpuVersion), npu.macCount, npu.inputTCMSizeKB, npu.wgtTCMSizeKB, npu.outputTCMSizeKB);
}

std::string text(std::integral auto number) { return fmt::format("{}", number); }
std::string text(float number) { return fmt::format("{:g}", number); }
std::string text(const std::string& string) { return '"' + string + '"'; }

template <typename First, typename Second>
std::string text(const std::pair<First, Second>& pair) {
  return fmt::format("({}, {})", text(pair.first), text(pair.second));
}

std::string text(const std::ranges::range auto& list) {
  std::vector<std::string> elements;
  for (const auto& element : list) elements.push_back(text(element));
  return fmt::format("{{{}}}", fmt::join(elements, ", "));
}

std::string line(std::string_view label, const auto& value) { return fmt::format("{} =\t{}\n", label, text(value)); }

#define FIELD(name) line("\t" #name, unit.name)

std::vector<std::string> fieldLines(const DspInfo& unit) {
  return {FIELD(DspLibType),
          FIELD(DspHwType),
          FIELD(DspArch),
          FIELD(DspArchVersion),
          FIELD(DspArchMask),
          FIELD(HasTimers),
          FIELD(VtcmSizeInMB),
          FIELD(NumOfSorvikThreads),
          FIELD(SupportsCostBased),
          FIELD(SupportsFP16),
          FIELD(SupportsKEBO),
          FIELD(SupportsKeboWeights),
          FIELD(SupportsForvel),
          FIELD(NumSupportedPds),
          FIELD(DeviceType),
          FIELD(NumNspCores),
          FIELD(GatherScatterFlag),
          FIELD(HeapSizeMB),
          FIELD(SimBusVoltage),
          FIELD(SimCoreVoltage),
          FIELD(McpHeapSizeMB),
          FIELD(MemoryAllocLimitMB),
          FIELD(NumSorvikContexts),
          FIELD(NumDulmarContexts),
          FIELD(NumHardwareThreads),
          FIELD(SupportsWeightSharing),
          FIELD(SupportsSignedPd),
          FIELD(SupportsNullContext),
          FIELD(SupportsSparseWeightsCompression),
          FIELD(SupportsPGE),
          FIELD(SupportsByteVtcm),
          FIELD(SupportsAsyncExec),
          FIELD(SupportsForcePreemp),
          FIELD(SupportsDeferredPreemp),
          FIELD(SupportsPakro),
          FIELD(SupportsSLCAlloc),
          FIELD(IoDmaBypass),
          FIELD(Supports64BitUDMA),
          FIELD(NumDulmarBgThreads),
          FIELD(CbsModel),
          FIELD(SupportsDulmarBounding),
          FIELD(DspCoreFreq),
          FIELD(DspDulmarFreq),
          FIELD(DspCoreType),
          FIELD(DspAllocation),
          FIELD(DomainNames),
          FIELD(DomainMap),
          FIELD(SupportsBF16),
          FIELD(NumOfFennorThreads),
          FIELD(MaxPdNumPerProcess)};
}

std::vector<std::string> fieldLines(const CpuInfo& unit) { return {FIELD(OstrelType), FIELD(NumThread)}; }

std::vector<std::string> fieldLines(const GpuInfo& unit) {
  return {FIELD(GpuType),
          FIELD(GpuDesc),
          FIELD(MaxWorkGroupSize),
          FIELD(Image2DMaxHeight),
          FIELD(Image2DMaxWidth),
          FIELD(MaxBufferAllocSize),
          FIELD(BaseAddrAlignment),
          FIELD(Image2DArrayMaxHeight),
          FIELD(Image2DArrayMaxWidth),
          FIELD(Image2DArrayMaxDepth),
          FIELD(Image1DMaxWidth)};
}

std::vector<std::string> fieldLines(const BrennicInfo& unit) { return {FIELD(BrennicArch), FIELD(WidthAlignment)}; }

std::vector<std::string> fieldLines(const PemloInfo& unit) {
  return {FIELD(VelkorArch), FIELD(SupportHWScheduler), FIELD(UbufSizeKB), FIELD(EnpuInfo)};
}

#undef FIELD

template <typename Unit>
std::string sections(std::string_view kind, const std::vector<Unit>& units) {
  std::string result;
  for (size_t i = 0; i < units.size(); ++i)
    result += fmt::format("{}[{}]:\n{}", kind, i, fmt::join(fieldLines(units[i]), ""));
  return result;
}

}  // namespace

std::string SocInfo::toString() const {
  std::string dump = line("m_socModel", m_socModel);
  dump += line("m_socIDs", m_socIDs);
  dump += line("m_productFlavors", m_productFlavors);
  dump += sections("DspInfo", m_dspInfos);
  dump += sections("CpuInfo", m_cpuInfos);
  dump += sections("GpuInfo", m_gpuInfos);
  dump += sections("BrennicInfo", m_brennicInfos);
  dump += sections("PemloInfo", m_pemloInfos);
  dump += line("m_socName", m_socName);
  dump += line("m_allSocNames", m_allSocNames);
  return dump;
}

}  // namespace soc
