// What the API layer asks of a platform before it takes a road, and the steps of a road that it leaves to the platform.
// This platform's answers are in the tables of router_velkor.cpp.
#pragma once

#include <cstdint>

namespace vrek::daxel {

enum class Capability : uint32_t {
  // Backends and devices.
  PlatformOptions,
  OpPackageManager,
  OpPackageFromBinary,
  DevicePlatformInfo,
  DeviceInfrastructure,
  DeviceSetConfig,
  PerfInfrastructure,
  MulticoreDevice,
  MulticoreDisabled,  // a device of several cores is set up as so many single ones
  DynamicPartitioning,
  DeferredPreemption,
  Signal,
  MemRegistration,
  ExternalBuffer,

  // Contexts.
  ContextCreate,
  CreateFromBinaryWithSignal,
  CreateFromBinaryWithCallback,
  CreateFromBinaryListAsync,
  CreateFromBinaryListWithSignal,
  SharedResources,
  SpillFillDecoupledGroupId,
  ValidateBinary,
  PriorityConfig,
  NonDefaultPriority,
  GraphEnvironments,
  Gpe,

  // Graphs.
  GraphComposition,
  Subgraphs,
  PrepareLoaded,
  GraphSwitching,
  Fp16ClampOverflow,
  UpdatableTensors,
  UpdatableComponents,
  UpdateBinaryGeneration,
  ConstTracking,
};

enum class Hook : uint32_t {
  // The provider, backends and profiles.
  OnProviderInit,
  SetSsrHandler,
  CleanupAsyncThreads,
  CleanupScheduler,
  OnBackendCreate,
  CleanupContexts,
  TryLoadPrepare,
  TryUnloadPrepare,
  SetOpValidatorSocModel,
  ValidateOpConfig,
  NativeOpValidatorLogInitialize,
  NativeOpValidatorLogSetLevel,
  NativeOpValidatorLogTerminate,
  AfterSupportedOperations,
  OnProfileCreate,
  OnProfileConfig,
  OnProfileFree,

  // Setting a device up.
  InitDefaultDeviceSettings,
  RegisterProcessUid,
  ParseDynamicPartitioningPlatformInfo,
  CheckMulticoreSupport,
  SetupMulticoreTransport,
  UpdateSingleCoreFlag,
  ManageExtensionUsecase,
  PrepareAsyncDevice,
  AddAsyncDeviceKey,
  CheckAsyncExecutionSetup,
  CheckAsyncExecutionSupport,
  CheckPdCandidate,
  EstimatePdCapacity,

  // Tearing a device down.
  UnloadExtensionSkel,
  EndAsyncExecution,
  DestroyGraphEnvironments,
  DeregisterOpPackages,
  CleanupMemHandles,
  RemoveDeviceCacheFromExtension,
  CleanupDeviceTransport,
  CleanupSingleCoreTransport,
  PostTransportCleanup,

  // Power.
  SetDulmarTimeout,
  SetAdaptivePollingTime,
  SetOptimizedIpcPolling,

  // Creating, finalizing and freeing a context.
  AddTransportWrapper,
  RegisterOpPackages,
  StartContextProfiling,
  EndContextProfiling,
  InitAsyncPath,
  ReleaseAsyncExecution,
  ReserveIoVa,
  ReserveSharedWeightsVa,
  SetAdapterBufferSize,
  AfterSharedWeightsEnvironment,
  CreateSharedSpillFillBuffer,
  CreateSharedVtcmBackupBuffer,
  SetSharedVtcmContext,
  SetPerCoreSpillFillSharing,
  ReserveBufferVa,
  ChangeBufferDetachState,
  GetDetachableFds,
  GetDetachableBuffers,

  // Serializing a context.
  PopulateHwInfoBlob,
  LoadSystemLibrary,
  GetSystemInterface,
  UnloadSystemLibrary,
  ShareWeights,
  SerializeSharedWeights,
  SerializeGraphWithSharedWeights,
  ReferenceWeightSharing,

  // Composing and finalizing a graph.
  MapSubgraph,
  UnmapSubgraph,
  SetDynamicPartitioning,
  FinalizeDynamicPartitioning,
  SetRsmAcquireCmdBlob,
  ReleaseCoreGraph,
  ConstructNonRpcGraph,
  ApplyGraphVtcmSize,
  SetUpConstTracking,
  SetFileIoStream,
  PrepareOnDevice,
  GetPerformanceEstimates,

  // Binary sections and adapters.
  ApplyBinarySection,
  EncodeBindiff,
  GetQuantParamsHash,
  WriteAuxPickle,
  WriteLoraSection,
  WriteConsolidatedSection,
  GetUpdatableTensorSize,
  GetPartialAdapterSize,
  CheckRefinalize,
  Reprepare,

  // Executing a graph.
  PushExtensionSkelObjects,
  PrepareExecutionEnvironment,
  ReleaseExecutionEnvironment,
  SwitchGraph,
  SetGraphRetentionOrder,
  ReloadGraph,
  PrepareContextReload,
  ReloadContextOnPd,
  BeforeSyncExecute,
  AfterExecute,
  EnqueueAsyncExecute,
  ExecuteGraphAsync,

  // Signals and subsystem restarts.
  SignalAbort,
  AbortAsyncInference,
  AbortMulticoreSignal,
  AbortMulticoreGraphForSsr,
  CheckDspConnection,
  PlatformTerminateForSsr,
  PlatformReinitForSsr,
  ReportSsrStatus,
};

}  // namespace vrek::daxel
