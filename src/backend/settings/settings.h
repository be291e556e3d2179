// The settings that each kind of object has. Their defaults, and the options of the graph runtime that they become, are
// in the tables of settings.cpp.
#pragma once

#include "backend/settings/settings_store.h"

namespace vrek::daxel {

// Stands for a thread count or an environment id that was not given.
inline constexpr uint32_t kNotSpecified = 1001;
inline constexpr uint32_t kDefaultVtcmSize = 4 << 20;

struct GraphDaxelSettings {
  template <typename T>
  using Key = SettingKey<GraphDaxelSettings, T>;
  static constexpr uint32_t kCount = 67;
  static std::span<const SettingRow> rows();

  // The graph's state.
  static constexpr Key<bool> kFinalized{0};
  static constexpr Key<uint32_t> kGraphEnvId{2};
  static constexpr Key<bool> kExecutionStarted{3};
  static constexpr Key<bool> kAsyncExecutionStarted{4};
  static constexpr Key<bool> kLoaded{5};
  static constexpr Key<bool> kEnabled{6};
  static constexpr Key<bool> kLoadRequested{7};
  static constexpr Key<uint32_t> kTensorUpdateStage{9};
  static constexpr Key<bool> kDynamicInput{11};
  static constexpr Key<bool> kDynamicOutput{12};
  static constexpr Key<bool> kSingleCoreBarrel{13};
  static constexpr Key<bool> kIsSubgraph{14};
  static constexpr Key<uint32_t> kPakroMode{16};
  static constexpr Key<bool> kInConcurrentGroup{17};
  static constexpr Key<bool> kNonUniformQuantization{18};
  static constexpr Key<bool> kConfigFlag{19};
  static constexpr Key<bool> kRetentionMark{20};
  static constexpr Key<bool> kBf16Enabled{21};

  // What is asked of the graph runtime.
  static constexpr Key<bool> kCostBased{23};
  static constexpr Key<bool> kKebo{24};
  static constexpr Key<bool> kKeboWeights{25};
  static constexpr Key<uint32_t> kMinArch{26};
  static constexpr Key<bool> kGatherScatterDisabled{27};
  static constexpr Key<uint32_t> kPriority{28};
  static constexpr Key<uint32_t> kEstimatorSocModel{29};
  static constexpr Key<bool> kApiRecorder{30};
  static constexpr Key<uint32_t> kMemoryAllocLimit{31};
  static constexpr Key<bool> kScatterKv{32};
  static constexpr Key<bool> kOutputNativeKv{33};
  static constexpr Key<uint32_t> kSimBusVoltageCorner{34};
  static constexpr Key<uint32_t> kSimCoreVoltageCorner{35};
  static constexpr Key<bool> kSparseWeightsCompression{37};
  static constexpr Key<uint32_t> kVtcmSize{38};
  static constexpr Key<uint32_t> kVtcmOffset{39};
  static constexpr Key<uint32_t> kVtcmTotalSize{40};
  static constexpr Key<bool> kWeightSharing{41};
  static constexpr Key<uint32_t> kOptimizationLevel{42};
  static constexpr Key<bool> kPrecision{43};
  static constexpr Key<bool> kFoldRelu{44};
  static constexpr Key<bool> kShortDepthConv{45};
  static constexpr Key<uint64_t> kSorvikThreads{46};
  static constexpr Key<uint64_t> kDulmarThreads{47};
  static constexpr Key<uint32_t> kNumCores{48};
  static constexpr Key<bool> kAssumeSameQuant{49};
  static constexpr Key<bool> kShareIoBuffer{50};
  static constexpr Key<bool> kDisableConstReduce{51};
  static constexpr Key<bool> kCompressWeights{52};
  static constexpr Key<bool> kDulmarBounding{53};
  static constexpr Key<bool> kExtendedUdma{54};
  static constexpr Key<uint32_t> kSlcAllocate{55};
  static constexpr Key<uint32_t> kCachedWeights{56};
  static constexpr Key<bool> kAdvancedActivationFusion{57};
  static constexpr Key<bool> kHighPrecisionFp16Sigmoid{58};
  static constexpr Key<bool> kMonolithicLstm{59};
  static constexpr Key<bool> kPrecisionCompensation{60};
  static constexpr Key<bool> kWeightSharingMetadataOnly{61};
  static constexpr Key<bool> kPredication{63};
  static constexpr Key<bool> kFp16ClampOverflow{64};
  static constexpr Key<bool> kPerformanceEstimator{65};
};

struct ContextDaxelSettings {
  template <typename T>
  using Key = SettingKey<ContextDaxelSettings, T>;
  static constexpr uint32_t kCount = 36;
  static std::span<const SettingRow> rows();

  static constexpr Key<bool> kFromBinary{0};
  static constexpr Key<bool> kOwnsDefaultDevice{1};
  static constexpr Key<bool> kIoMemoryEstimation{3};
  static constexpr Key<bool> kPrepareOnly{4};
  static constexpr Key<bool> kConcurrentResourceSharing{6};
  static constexpr Key<uint64_t> kGroupSpillFillSize{7};
  static constexpr Key<uint64_t> kReusedIoLimitMb{8};
  static constexpr Key<bool> kHasReusedIoLimit{9};
  static constexpr Key<bool> kGpeEnabled{10};
  static constexpr Key<uint32_t> kPriority{17};
  static constexpr Key<bool> kWeightSharing{18};
  static constexpr Key<uint64_t> kSharedWeightsSizeMb{19};
  static constexpr Key<uint64_t> kMemoryLimitHint{20};
  static constexpr Key<bool> kPersistentBinary{21};
  static constexpr Key<bool> kBinaryConfigAllowed{22};
  static constexpr Key<bool> kContextProfiling{23};
  static constexpr Key<bool> kCreatedInList{24};
  static constexpr Key<uint32_t> kCoreType{25};
  static constexpr Key<bool> kSharedSpillFill{27};
  static constexpr Key<bool> kLoraWeightSharing{28};
  static constexpr Key<bool> kDetachableBuffers{30};
  static constexpr Key<bool> kLoraPreload{31};
  static constexpr Key<bool> kReferenceWeightSharing{32};
  static constexpr Key<bool> kApiVersionCurrent{33};
};

struct DeviceDaxelSettings {
  template <typename T>
  using Key = SettingKey<DeviceDaxelSettings, T>;
  static constexpr uint32_t kCount = 13;
  static std::span<const SettingRow> rows();

  static constexpr Key<bool> kPerformanceEstimates{4};
  static constexpr Key<uint32_t> kDspArch{6};
  static constexpr Key<uint32_t> kSocModel{9};
  static constexpr Key<uint32_t> kVtcmSize{10};
  static constexpr Key<bool> kExtensionUseCase{11};
  static constexpr Key<uint32_t> kProcessUid{12};
};

struct TensorDaxelSettings {
  template <typename T>
  using Key = SettingKey<TensorDaxelSettings, T>;
  static constexpr uint32_t kCount = 9;
  static std::span<const SettingRow> rows();

  // The constant nodes that hold the tensor's quantization.
  static constexpr Key<uint32_t> kScalesNode{0};
  static constexpr Key<uint32_t> kBlockScalesNode{1};
  static constexpr Key<uint32_t> kBlockOffsetsNode{2};
  static constexpr Key<uint32_t> kMicroscalingNode{3};
  static constexpr Key<uint32_t> kBlockSizesNode{4};

  static constexpr Key<bool> kDynamicDimensions{5};
  static constexpr Key<bool> kQuantizationFixed{6};
};

}  // namespace vrek::daxel
