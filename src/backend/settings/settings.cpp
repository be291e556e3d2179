#include "backend/settings/settings.h"

#include <vrek/priority.h>

namespace vrek::daxel {
namespace {

constexpr auto kNoDefault = std::nullopt;
constexpr bool kReapply = true;

}  // namespace

std::span<const SettingRow> GraphDaxelSettings::rows() {
  static constexpr SettingRow kRows[] = {
      {kFinalized, false},
      {kGraphEnvId, 0},
      {kExecutionStarted, false},
      {kAsyncExecutionStarted, false},
      {kLoaded, false},
      {kEnabled, true},
      {kLoadRequested, false},
      {kTensorUpdateStage, 0},
      {kDynamicInput, false},
      {kDynamicOutput, false},
      {kSingleCoreBarrel, true},
      {kIsSubgraph, false},
      {kPakroMode, 0},
      {kInConcurrentGroup, false},
      {kNonUniformQuantization, false},
      {kConfigFlag, false},
      {kRetentionMark, false},
      {kBf16Enabled, false},
      {kCostBased, kNoDefault, "enable_cost_based"},
      {kKebo, false, "enable_grenso", kReapply},
      {kKeboWeights, false, "grenso_weight_compression", kReapply},
      {kMinArch, kNoDefault, "min_arch"},
      {kGatherScatterDisabled, kNoDefault, "is_gather_scatter_disabled"},
      {kPriority, VREK_PRIORITY_DEFAULT, "execution_priority", kReapply},
      {kEstimatorSocModel, kNoDefault, "soc_type"},
      {kApiRecorder, kNoDefault},
      {kMemoryAllocLimit, kNoDefault, "memory_alloc_limit"},
      {kScatterKv, false, "scatter_kv_enable"},
      {kOutputNativeKv, false, "output_native_kv"},
      {kSimBusVoltageCorner, kNoDefault, "sim_bus_voltage_corner"},
      {kSimCoreVoltageCorner, kNoDefault, "sim_core_voltage_corner"},
      {kSparseWeightsCompression, false, "sparsity_weight_compression", kReapply},
      {kVtcmSize, kDefaultVtcmSize, "vtcm_size"},
      {kVtcmOffset, 0},
      {kVtcmTotalSize, 0},
      {kWeightSharing, kNoDefault, "weight_sharing_enabled"},
      {kOptimizationLevel, kNoDefault, "O"},
      {kPrecision, kNoDefault},
      {kFoldRelu, kNoDefault, "fold_relu_flag"},
      {kShortDepthConv, kNoDefault, "dulmar_short_conv_flag"},
      {kSorvikThreads, 0, "sorvik_threads", kReapply},
      {kDulmarThreads, kNotSpecified, "dulmar_bg_threads"},
      {kNumCores, 1, "num_nsps"},
      {kAssumeSameQuant, false, "assume_same_quant"},
      {kShareIoBuffer, false, "share_io_buffer"},
      {kDisableConstReduce, kNoDefault, "disable_const_reduce"},
      {kCompressWeights, kNoDefault, "compress_weights"},
      {kDulmarBounding, kNoDefault, "dulmar_bounding_enable"},
      {kExtendedUdma, kNoDefault, "extended_udma"},
      {kSlcAllocate, 0, "slc_allocate", kReapply},
      {kCachedWeights, 0, "cached_weights", kReapply},
      {kAdvancedActivationFusion, kNoDefault, "enable_advanced_activation_fusion"},
      {kHighPrecisionFp16Sigmoid, kNoDefault, "use_high_precision_fp16_sigmoid"},
      {kMonolithicLstm, kNoDefault, "monolithic_lstm_flag"},
      {kPrecisionCompensation, kNoDefault, "dulmar_extra_8b_acc"},
      {kWeightSharingMetadataOnly, kNoDefault, "weight_sharing_metadata_only"},
      {kPredication, kNoDefault, "enable_predication"},
      {kFp16ClampOverflow, kNoDefault, "fp16_clamp_overflow"},
      {kPerformanceEstimator, kNoDefault, "forvel"},
  };
  return kRows;
}

std::span<const SettingRow> ContextDaxelSettings::rows() {
  static constexpr SettingRow kRows[] = {
      {kFromBinary, false},
      {kOwnsDefaultDevice, false},
      {kIoMemoryEstimation, false},
      {kPrepareOnly, false},
      {kConcurrentResourceSharing, false},
      {kGroupSpillFillSize, kNoDefault},
      {kReusedIoLimitMb, 0},
      {kHasReusedIoLimit, false},
      {kGpeEnabled, false},
      {kPriority, VREK_PRIORITY_DEFAULT},
      {kWeightSharing, false},
      {kSharedWeightsSizeMb, 0},
      {kMemoryLimitHint, 0},
      {kPersistentBinary, false},
      {kBinaryConfigAllowed, false},
      {kContextProfiling, false},
      {kCreatedInList, false},
      {kCoreType, 0},
      {kSharedSpillFill, false},
      {kLoraWeightSharing, false},
      {kDetachableBuffers, kNoDefault},
      {kLoraPreload, false},
      {kReferenceWeightSharing, false},
      {kApiVersionCurrent, false},
  };
  return kRows;
}

std::span<const SettingRow> DeviceDaxelSettings::rows() {
  static constexpr SettingRow kRows[] = {
      {kPerformanceEstimates, kNoDefault}, {kDspArch, 0},    {kSocModel, 0}, {kVtcmSize, kNoDefault},
      {kExtensionUseCase, kNoDefault},     {kProcessUid, 0},
  };
  return kRows;
}

std::span<const SettingRow> TensorDaxelSettings::rows() {
  static constexpr SettingRow kRows[] = {
      {kScalesNode, 0},     {kBlockScalesNode, 0},       {kBlockOffsetsNode, kNoDefault}, {kMicroscalingNode, 0},
      {kBlockSizesNode, 0}, {kDynamicDimensions, false}, {kQuantizationFixed, false},
  };
  return kRows;
}

}  // namespace vrek::daxel
