#include "container/cache_selection.h"

#include "formats/context_binary/context_binary_serializer.h"
#include "formats/context_binary/daxel_info.h"
#include "soc/soc_info_provider.h"

namespace vrek {
namespace {

// These two give 0 where the binary does not say.

uint32_t dspArchOf(const VrekSystemContext_BinaryInfo_t& info) {
  const Bytes stored = asBytes(info.contextMetadata, info.contextMetadataSize);
  return loadAt<uint32_t>(stored, offsetof(daxel::ContextBinaryInfo, dspArch)).value_or(0);
}

uint32_t vtcmSizeOf(const VrekSystemContext_GraphInfo_t& graph) {
  const Bytes stored = asBytes(graph.graphBlobInfo, graph.graphBlobInfoSize);
  return loadAt<uint32_t>(stored, offsetof(daxel::GraphBlobInfo, vtcmSize)).value_or(0);
}

}  // namespace

CacheTarget runningCacheTarget() {
  const soc::SocInfo& running = soc::SocInfoProvider::getInstance().getCurrentSocInfo();
  const soc::DspInfo& dsp = running.getDspInfo(0);
  return {static_cast<uint32_t>(running.getSocModel()), static_cast<uint32_t>(dsp.DspArch),
          uint64_t{dsp.VtcmSizeInMB} << 20};
}

CacheFit rateCache(Bytes binary, const CacheTarget& target) {
  ContextBinarySerializer reader;
  if (reader.parseContextBinary(binary) != VREK_SUCCESS) return CacheFit::None;
  const VrekSystemContext_BinaryInfo_t& info = *reader.getContextBinaryInfo();

  if (info.backendId != daxel::kBackendId) return CacheFit::None;
  if (dspArchOf(info) != 0 && dspArchOf(info) != target.dspArch) return CacheFit::None;
  for (const VrekSystemContext_GraphInfo_t& graph : arrayOf(info.graphs, info.numGraphs)) {
    if (vtcmSizeOf(graph) > target.vtcmBytes) return CacheFit::None;
  }
  if (info.socModel == 0) return CacheFit::AnySoc;
  return info.socModel == target.socModel ? CacheFit::ThisSoc : CacheFit::None;
}

}  // namespace vrek
