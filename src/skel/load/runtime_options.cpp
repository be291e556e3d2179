#include "backend/router/graph_options.h"
#include "skel/load/runtime_load.h"

namespace vrek::daxel::skel {
namespace {

constexpr uint32_t kSlcAllocate = 1;
constexpr uint32_t kSlcForceOff = 2;

// A graph that is given its own part of VTCM runs beside others, in parallel graph execution, and can share nothing
// with them.
const char* findConflictWithPge(const GraphLoad& load) {
  if (load.buffers.spillFill.va != 0) return "shared spill/fill buffers";
  if (load.buffers.vtcmBackup.size != 0) return "VTCM backup sharing";
  return load.vtcmContextGroup >= 0 ? "VTCM context sharing" : nullptr;
}

}  // namespace

Status collectOptions(const GraphLoad& load, RuntimeLoad& runtime) {
  using std::to_string;
  const GraphRecord& record = load.record;
  const bool pge = record.vtcmTotalSize != 0;
  if (const char* conflict = pge ? findConflictWithPge(load) : nullptr) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "PGE is not compatible with %s\n", conflict);
  }

  const struct {
    bool applies;
    GraphOption option;
  } candidates[] = {
      {true, {"vtcm_total_size", to_string(record.vtcmTotalSize)}},
      {true, {"vtcm_offset", to_string(record.vtcmOffset)}},
      {true, {"sorvik_threads", pge ? "-1" : to_string(record.sorvikThreads)}},
      {pge, {"dulmar_type", "bg"}},
      {pge, {"dulmar_bg_threads", "-1"}},
      {true, {"execution_priority", to_string(toRuntimePriority(record.executionPriority))}},
      {record.enablePravu != 0, {"enable_grenso", "1.0"}},
      {record.pravuWeightCompression != 0, {"grenso_weight_compression", "1.0"}},
      {load.buffers.spillFill.va != 0, {"deser_share_spill_fill", "1"}},
      {record.ioDmaBypass != 1, {"io_dma_bypass", to_string(record.ioDmaBypass)}},
      {record.slcMode == kSlcAllocate, {"slc_disable_spillfill_caching", "0"}},
      {record.slcMode == kSlcAllocate, {"slc_allocate", "1.0"}},
      {record.slcMode == kSlcForceOff, {"slc_disable_spillfill_caching", "1"}},
      {record.enablePakrod != 0, {"enable_pakrod", to_string(record.enablePakrod)}},
      {record.deferredCompiles != 0, {"deferred_compiles", "1"}},
      {record.fp16ClampOverflow != 0, {"fp16_clamp_overflow", "1"}},
      {load.multiCore.numCores > 1 && load.multiCore.useNearMem, {"mc_use_near_mem", "1"}},
      {load.useContextSignalMap, {"vtcm_request_timeout", to_string(record.vtcmRequestTimeout)}},
      {load.vtcmContextGroup >= 0, {"vtcm_ctx_grp", to_string(load.vtcmContextGroup)}},
  };
  for (const auto& [applies, option] : candidates) {
    if (applies) runtime.options.push_back(option);
  }
  if (record.deferredCompiles) {
    API_VERBOSE("Setting deferred_compiles=1 for graph %" PRIu64 " via initOptions\n", record.graphId);
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel::skel
