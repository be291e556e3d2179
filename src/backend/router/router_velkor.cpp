#include "backend/router/router_velkor.h"

#include <algorithm>

#include "backend/router/config_options.h"
#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

// A line that comes with an answer.
struct Remark {
  VrekLog_Level_t level = VREK_LOG_LEVEL_ERROR;
  const char* text = nullptr;
};

constexpr Remark error(const char* text) { return {VREK_LOG_LEVEL_ERROR, text}; }
constexpr Remark verbose(const char* text) { return {VREK_LOG_LEVEL_VERBOSE, text}; }

template <typename Question, typename Result>
struct Answer {
  Question question;
  Result result;
  Remark remark = {};
};

constexpr Status kNotSupported = VREK_COMMON_ERROR_NOT_SUPPORTED;

constexpr Remark kNoDynamicPartitioning = error(
    "Dynamic Partitioning is not supported in this build (VREK_DAXEL_ENABLE_DYNAMIC_PARTITIONING was OFF at compile "
    "time)");
constexpr Remark kNoWeightSharing = error("Weight sharing is unavailable");
constexpr Remark kNoGraphSwitching = error("Graph switching not supported on this platform");
constexpr Remark kNoMulticoreAbort = error("Multicore Abort currently not supported");

// A capability that is not listed is absent.
constexpr Answer<Capability, bool> kCapabilities[] = {
    {Capability::PlatformOptions, true},
    {Capability::OpPackageManager, true},
    {Capability::OpPackageFromBinary, true},
    {Capability::DevicePlatformInfo, true},
    {Capability::DeviceInfrastructure, true},
    {Capability::PerfInfrastructure, true},
    {Capability::Signal, true},
    {Capability::MemRegistration, true},
    {Capability::ExternalBuffer, true},
    {Capability::ContextCreate, true},
    {Capability::SpillFillDecoupledGroupId, true},
    {Capability::PriorityConfig, true},
    {Capability::NonDefaultPriority, true},
    {Capability::GraphEnvironments, true},
    {Capability::ConstTracking, true},
    {Capability::PrepareLoaded, true, verbose("RouterVelkor isPrepareLoaded")},
    {Capability::DynamicPartitioning, false, kNoDynamicPartitioning},
    {Capability::Subgraphs, false, error("Velkor does not support subgraphs")},
    {Capability::UpdatableTensors, false, verbose("Updatable tensors not supported.")},
};

// A hook that is not listed has nothing to do here, and succeeds.
constexpr Answer<Hook, Status> kHooks[] = {
    {Hook::TryLoadPrepare, VREK_SUCCESS, verbose("RouterVelkor tryLoadPrepare Disabled")},
    {Hook::TryUnloadPrepare, VREK_SUCCESS, verbose("RouterVelkor tryUnLoadPrepare Disabled")},
    {Hook::SetOpValidatorSocModel, VREK_SUCCESS, verbose("RouterVelkor set opvalidator socModel disabled")},
    {Hook::ValidateOpConfig, VREK_BACKEND_ERROR_NOT_SUPPORTED, verbose("RouterVelkor validateOpConfig disabled")},

    {Hook::ParseDynamicPartitioningPlatformInfo, kNotSupported},
    {Hook::CheckMulticoreSupport, kNotSupported, verbose("Multicore support is unavailable")},
    {Hook::SetupMulticoreTransport, kNotSupported},
    {Hook::ManageExtensionUsecase, kNotSupported},
    {Hook::CheckAsyncExecutionSetup, kNotSupported},
    {Hook::CheckAsyncExecutionSupport, kNotSupported},
    {Hook::EstimatePdCapacity, kNotSupported},
    {Hook::UnloadExtensionSkel, kNotSupported},

    {Hook::StartContextProfiling, kNotSupported},
    {Hook::EndContextProfiling, kNotSupported},
    {Hook::ReserveIoVa, kNotSupported},
    {Hook::ReserveSharedWeightsVa, kNotSupported},
    {Hook::SetAdapterBufferSize, kNotSupported},
    {Hook::CreateSharedSpillFillBuffer, kNotSupported, error("Spill fill shared buffer not supported")},
    {Hook::CreateSharedVtcmBackupBuffer, kNotSupported, error("Shared VTCM backup buffer not supported")},
    {Hook::SetSharedVtcmContext, kNotSupported, error("Shared VTCM context not supported")},
    {Hook::SetPerCoreSpillFillSharing, kNotSupported, error("per-core spill-fill buffer sharing is not supported")},
    {Hook::ReserveBufferVa, kNotSupported, error("VA Reservation of a buffer not supported")},
    {Hook::ChangeBufferDetachState, kNotSupported},
    {Hook::GetDetachableFds, kNotSupported},
    {Hook::GetDetachableBuffers, kNotSupported},

    {Hook::LoadSystemLibrary, kNotSupported},
    {Hook::GetSystemInterface, kNotSupported},
    {Hook::ShareWeights, kNotSupported, kNoWeightSharing},
    {Hook::SerializeSharedWeights, kNotSupported, kNoWeightSharing},
    {Hook::SerializeGraphWithSharedWeights, kNotSupported, kNoWeightSharing},
    {Hook::ReferenceWeightSharing, kNotSupported, error("Reference Weight sharing is unavailable")},

    {Hook::MapSubgraph, kNotSupported, error("Velkor does not support subgraphs. Cannot map Vrek and Velkor Graphs")},
    {Hook::UnmapSubgraph, VREK_SUCCESS,
     error("Velkor does not support subgraphs. Cannot unmap Vrek and Velkor Graphs")},
    {Hook::SetDynamicPartitioning, kNotSupported, kNoDynamicPartitioning},
    {Hook::FinalizeDynamicPartitioning, kNotSupported},
    {Hook::SetRsmAcquireCmdBlob, VREK_SUCCESS, error("Not supported: router::setConfigOptionRsmDpAcquireCmdBlob")},
    {Hook::ReleaseCoreGraph, kNotSupported},
    {Hook::ConstructNonRpcGraph, kNotSupported,
     error("NonRPC cannot construct graph as it does not support graph prepare")},
    {Hook::SetUpConstTracking, VREK_BACKEND_ERROR_NOT_SUPPORTED},
    {Hook::SetFileIoStream, kNotSupported, error("Setting file I/O stream is not supported on this platform.")},
    {Hook::PrepareOnDevice, kNotSupported, error("On device prepare for non-rpc usecase is not supported.")},
    {Hook::GetPerformanceEstimates, VREK_SUCCESS, error("Performance Estimates not supported.")},

    {Hook::ApplyBinarySection, kNotSupported},
    {Hook::EncodeBindiff, kNotSupported},
    {Hook::GetQuantParamsHash, kNotSupported},
    {Hook::WriteAuxPickle, kNotSupported},
    {Hook::WriteLoraSection, kNotSupported},
    {Hook::WriteConsolidatedSection, kNotSupported},
    {Hook::GetUpdatableTensorSize, kNotSupported},
    {Hook::GetPartialAdapterSize, kNotSupported},
    {Hook::CheckRefinalize, kNotSupported},
    {Hook::Reprepare, kNotSupported},

    {Hook::PushExtensionSkelObjects, kNotSupported},
    {Hook::PrepareExecutionEnvironment, kNotSupported,
     error("VrekGraph Prepare Execution Environment is not supported")},
    {Hook::ReleaseExecutionEnvironment, kNotSupported,
     error("VrekGraph Release Execution Environment is not supported")},
    {Hook::SwitchGraph, kNotSupported, kNoGraphSwitching},
    {Hook::SetGraphRetentionOrder, kNotSupported, kNoGraphSwitching},
    {Hook::ReloadGraph, kNotSupported, kNoGraphSwitching},
    {Hook::PrepareContextReload, kNotSupported},
    {Hook::ReloadContextOnPd, kNotSupported},

    {Hook::AbortMulticoreSignal, kNotSupported, kNoMulticoreAbort},
    {Hook::AbortMulticoreGraphForSsr, kNotSupported, kNoMulticoreAbort},
    {Hook::CheckDspConnection, kNotSupported, error("CDSP state / connection check not supported")},
    {Hook::PlatformTerminateForSsr, kNotSupported, error("platform termination for SSR not supported")},
    {Hook::PlatformReinitForSsr, kNotSupported, error("platform reinit for SSR not supported")},
};

template <typename Question, typename Result, size_t kRows>
Result answer(const Answer<Question, Result> (&table)[kRows], Question question, Result otherwise) {
  const auto row = std::ranges::find(table, question, &Answer<Question, Result>::question);
  if (row == std::end(table)) return otherwise;
  if (const auto [level, text] = row->remark; text) {
    API_LOG_RAW(static_cast<int>(level), " <%c> %s\n", level == VREK_LOG_LEVEL_ERROR ? 'E' : 'V', text);
  }
  return row->result;
}

}  // namespace

bool RouterVelkor::supports(Capability capability) const { return answer(kCapabilities, capability, false); }

Status RouterVelkor::runHook(Hook hook, const HookTarget&) { return answer(kHooks, hook, Status{VREK_SUCCESS}); }

Status RouterVelkor::applyDeviceConfig(DaxelDevice&, const VrekDaxelDevice_CustomConfig_t& config, bool) {
  return validateDeviceConfig(config);
}

Status RouterVelkor::setSharedWeightsBuffers(DaxelContext& context, DaxelDeviceKey) {
  const bool inBinary = !context.lora.lock()->preloadBuffers.empty();
  const auto info = context.callbackInfo.lock();
  const bool fromClient = info->callbacks && !info->getExtSharedWeights().empty();
  if (!inBinary && !fromClient) return VREK_SUCCESS;
  return API_FAIL(kNotSupported, "Shared weights buffer isn't supported on this platform\n");
}

std::unique_ptr<Router> createDefaultRouter() { return std::make_unique<RouterVelkor>(); }

}  // namespace vrek::daxel
