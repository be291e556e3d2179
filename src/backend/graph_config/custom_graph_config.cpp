/*
 * Validates one custom option of a graph and carries it out, either as a stored setting that is
 * then applied or as a named option in text form. Options that depend on the hardware first pass
 * the feature check, so a refusal leaves the setting as it was. The finalized state is tested per
 * option, since some are still accepted afterwards.
 */
#include "backend/graph_config/custom_graph_config.h"

#include "backend/router/config_options.h"
#include "backend/router/router.h"
#include "backend/router/supported_features.h"
#include "kernels/arithmetic.h"

namespace vrek::daxel {
namespace {

using Settings = GraphDaxelSettings;

constexpr Status kInvalidArgument = VREK_GRAPH_ERROR_INVALID_ARGUMENT;

// Fixed-point values are written as their raw integers, without scale or offset. The small integer
// types widen to int first, so an 8-bit 65 becomes "65" and not a letter.
std::optional<std::string> scalarText(const Vrek_Scalar_t& scalar) {
  switch (scalar.dataType) {
    case VREK_DATATYPE_INT_8:
    case VREK_DATATYPE_SFIXED_POINT_8:
      return std::to_string(scalar.int8Value);
    case VREK_DATATYPE_INT_16:
    case VREK_DATATYPE_SFIXED_POINT_16:
      return std::to_string(scalar.int16Value);
    case VREK_DATATYPE_INT_32:
    case VREK_DATATYPE_SFIXED_POINT_32:
      return std::to_string(scalar.int32Value);
    case VREK_DATATYPE_INT_64:
      return std::to_string(scalar.int64Value);
    case VREK_DATATYPE_UINT_8:
    case VREK_DATATYPE_UFIXED_POINT_8:
      return std::to_string(scalar.uint8Value);
    case VREK_DATATYPE_UINT_16:
    case VREK_DATATYPE_UFIXED_POINT_16:
      return std::to_string(scalar.uint16Value);
    case VREK_DATATYPE_UINT_32:
    case VREK_DATATYPE_UFIXED_POINT_32:
      return std::to_string(scalar.uint32Value);
    case VREK_DATATYPE_UINT_64:
      return std::to_string(scalar.uint64Value);
    case VREK_DATATYPE_FLOAT_16:
    case VREK_DATATYPE_FLOAT_32:
      // Both float types are read from the same field and printed with six decimals, so 0.5
      // becomes "0.500000".
      return std::to_string(scalar.floatValue);
    case VREK_DATATYPE_BOOL_8:
      // A bool is written in decimal form, so it differs from the "1" and "0" that integers give.
      return scalar.boolValue ? "1.0" : "0.0";
    case VREK_DATATYPE_STRING:
      // A null string leaves the switch and ends in the same failure as a data type that is not
      // listed.
      if (scalar.stringValue) return scalar.stringValue;
  }
  return API_FAIL(std::nullopt, "Invalid scalar data type passed: %u\n", scalar.dataType);
}

Status applyGraphFinalizeConfig(const GraphSite& site, const VrekDaxelGraph_FinalizeOption_t& option) {
  if (!option.name) return API_FAIL(kInvalidArgument, "Invalid arguments passed for finalize config\n");
  if (site.graph.isFinalized()) {
    return API_FAIL(VREK_GRAPH_ERROR_GRAPH_FINALIZED, "Cannot set finalize config option on a finalized graph\n");
  }
  const std::optional<std::string> text = scalarText(option.value);
  if (!text) return kInvalidArgument;

  // This name is kept on the graph and not passed on as an option. The string view makes the
  // comparison go by content and not by pointer.
  if (option.name == std::string_view("optrace_output_dir")) {
    site.graph.optraceOutputDir = *text;
  } else if (setOrQueueGraphOption(site, option.name, *text) != VREK_SUCCESS) {
    // The original status is replaced: whatever made the option fail, the client sees an invalid
    // argument.
    return API_FAIL(kInvalidArgument, "Failed to set finalize config graph option %s with value %s\n", option.name,
                    text->c_str());
  }
  return VREK_SUCCESS;
}

Status refuseFinalized() {
  return API_FAIL(VREK_GRAPH_ERROR_GRAPH_FINALIZED, "Cannot set this graph config on a finalized graph\n");
}

// T is deduced from the key alone, because the identity type keeps the value out of the deduction;
// the value then converts to the type of the setting. The setting has to be stored first, since
// the apply step is given only its id.
template <typename T>
Status setAndApply(const GraphSite& site, Settings::Key<T> key, std::type_identity_t<T> value) {
  site.graph.settings.set(key, value);
  return applyAllGraphSettings(site, key.id);
}

// A granted value ends up in two tables: the check enters it as requested, and this function as
// configured. A refused one changes neither.
Status request(const GraphSite& site, const FeatureTable& supported, Feature feature, uint32_t value) {
  const Status status = requestDaxelFeature(supported, site.graph.requestedFeatures, feature, value);
  if (status == VREK_SUCCESS) site.graph.configuredFeatures[feature] = value;
  return status;
}

Status applyOptimization(const GraphSite& site, const VrekDaxelGraph_Optimization_t& optimization,
                         const FeatureTable& supported) {
  // A type without a name is refused here, before the switch, so the code below can rely on the
  // name.
  const char* option = getOptimizationOptionName(optimization.type);
  if (!option) return API_FAIL(kInvalidArgument, "Cannot apply unknown graph config\n");
  // The narrowed value serves the feature check and the optimization level. Options sent as text
  // use the value as the client gave it.
  const uint32_t value = kivra::truncate_to<uint32_t>(optimization.value);

  const auto storeAndApply = [&](uint32_t settingId, std::optional<Feature> feature) {
    // The feature is requested as 1 or 0, whatever the size of the value. Without a feature there
    // is nothing to ask, and the setting is stored directly.
    if (const Status status = feature ? request(site, supported, *feature, value != 0) : VREK_SUCCESS) return status;
    applyOptimizationSetting(site.graph, optimization);
    return applyAllGraphSettings(site, settingId);
  };
  // The four cases here return before the finalized check, so they can still be changed on a
  // finalized graph.
  switch (optimization.type) {
    case VREK_DAXEL_GRAPH_OPTIMIZATION_KEBO:
      return storeAndApply(Settings::kKebo.id, Feature::Kebo);
    case VREK_DAXEL_GRAPH_OPTIMIZATION_SLC_ALLOCATE:
      return storeAndApply(Settings::kSlcAllocate.id, Feature::SlcAllocator);
    case VREK_DAXEL_GRAPH_OPTIMIZATION_CACHED_WEIGHTS:
      return storeAndApply(Settings::kCachedWeights.id, std::nullopt);
    case VREK_DAXEL_GRAPH_OPTIMIZATION_VTCM_RETENTION:
      return setOrQueueGraphOption(site, option, std::to_string(optimization.value));
  }

  // The others steer the graph's preparation.
  if (site.graph.isFinalized()) return refuseFinalized();
  // The level is kept as a setting; what remains goes straight to the graph as a named option.
  if (optimization.type == VREK_DAXEL_GRAPH_OPTIMIZATION_LEVEL) {
    return setAndApply(site, Settings::kOptimizationLevel, value);
  }
  return setOrQueueGraphOption(site, option, std::to_string(optimization.value));
}

Status applyVtcmSize(const GraphSite& site, const VrekDaxelGraph_CustomConfig_t& config,
                     const FeatureTable& supported) {
  uint32_t bytes = config.vtcmSize;
  if (config.option == VREK_DAXEL_GRAPH_CONFIG_VTCM_SIZE_MB) {
    // The bound is 4095: 4095 MB is 4293918720 bytes and still fits in 32 bits, while 4096 MB
    // would wrap to 0.
    if (config.vtcmSize > UINT32_MAX >> 20) {
      return API_FAIL(kInvalidArgument, "vtcmSizeInMB: %u; Value would cause overflow once converted to bytes\n",
                      config.vtcmSize);
    }
    // Both forms continue in bytes, so 8 MB is checked and stored as 8388608.
    bytes <<= 20;
  } else if (!site.device || !isByteVtcmSupported(*site.device)) {
    // A size in bytes needs a known device that supports it. Otherwise the option is answered as
    // if it were unknown.
    return API_FAIL(kInvalidArgument, "Cannot apply unknown graph config\n");
  }
  if (const Status status = request(site, supported, Feature::VtcmSize, bytes)) return status;
  return setAndApply(site, Settings::kVtcmSize, bytes);
}

uint32_t getCustomConfigNumCores(const VrekDaxelGraph_CustomConfig_t&) {
  API_ERROR("Number of cores custom graph config is not supported. Defaulting to 1 core.\n");
  return 1;
}

Status applyNumCores(const GraphSite& site, const VrekDaxelGraph_CustomConfig_t& config,
                     const FeatureTable& supported) {
  const uint32_t cores = getCustomConfigNumCores(config);
  if (const Status status = request(site, supported, Feature::NumCores, cores)) return status;
  return setAndApply(site, Settings::kNumCores, cores);
}

Status applyDulmarOpBoundingConfig(const GraphSite& site, uint64_t maxTimeUs) {
  if (!site.router.supports(Capability::DeferredPreemption)) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED,
                    "Dulmar Op bounding configs are not supported. Dulmar Op Bounding requires deferred preemption.\n");
  }
  // A time of 0 switches the bounding off and is still sent as "0"; a time of 500 switches it on
  // and sends "500". If the switch cannot be applied, the time is not sent.
  if (const Status status = setAndApply(site, Settings::kDulmarBounding, maxTimeUs != 0)) return status;
  return setOrQueueGraphOption(site, "dulmar_bounding_maxtime_us", std::to_string(maxTimeUs));
}

}  // namespace

Status applyGraphConfig(const GraphSite& site, const VrekDaxelGraph_CustomConfig_t* config,
                        const FeatureTable& supported) {
  if (!config) return API_FAIL(kInvalidArgument, "Cannot apply unknown graph config\n");
  const bool finalized = site.graph.isFinalized();
  switch (config->option) {
    case VREK_DAXEL_GRAPH_CONFIG_OPTIMIZATION:
      // The finalized state is left to the callee, because it depends on the type of optimization.
      return applyOptimization(site, config->optimization, supported);
    case VREK_DAXEL_GRAPH_CONFIG_NUM_SORVIK_THREADS:
      // The limit here is the first execution and not finalization, so a finalized graph that has
      // not yet run can still get another thread count.
      if (site.graph.settings.get(Settings::kExecutionStarted)) {
        return API_FAIL(kInvalidArgument,
                        "The number of Sorvik threads cannot be changed after the graph has executed\n");
      }
      return setAndApply(site, Settings::kSorvikThreads, config->numSorvikThreads);
    case VREK_DAXEL_GRAPH_CONFIG_FINALIZE_OPTION:
      return applyGraphFinalizeConfig(site, config->finalizeOption);
    case VREK_DAXEL_GRAPH_CONFIG_VTCM_SIZE_MB:
    case VREK_DAXEL_GRAPH_CONFIG_VTCM_SIZE_BYTES:
      return finalized ? refuseFinalized() : applyVtcmSize(site, *config, supported);
    case VREK_DAXEL_GRAPH_CONFIG_NUM_CORES:
      return finalized ? refuseFinalized() : applyNumCores(site, *config, supported);
    case VREK_DAXEL_GRAPH_CONFIG_FOLD_RELU_OFF:
      // The option says "off" while the setting says "on", so the flag is inverted: a true flag
      // stores false.
      return finalized ? refuseFinalized() : setAndApply(site, Settings::kFoldRelu, !config->flag);
    case VREK_DAXEL_GRAPH_CONFIG_SHORT_DEPTH_CONV_OFF:
      return finalized ? refuseFinalized() : setAndApply(site, Settings::kShortDepthConv, !config->flag);
    case VREK_DAXEL_GRAPH_CONFIG_DULMAR_OP_BOUNDING:
      return finalized ? refuseFinalized() : applyDulmarOpBoundingConfig(site, config->dulmarOpBounding);
    case VREK_DAXEL_GRAPH_CONFIG_MONOLITHIC_LSTM:
      if (finalized) return refuseFinalized();
      // The helper stores the setting from the config, and the apply step then picks it up by its
      // id.
      setMonolithicLstm(site.graph, *config);
      return applyAllGraphSettings(site, Settings::kMonolithicLstm.id);
    case VREK_DAXEL_GRAPH_CONFIG_PRECISION_COMPENSATION:
      if (finalized) return refuseFinalized();
      setPrecisionCompensation(site.graph, *config);
      return applyAllGraphSettings(site, Settings::kPrecisionCompensation.id);
    default:
      return API_FAIL(kInvalidArgument, "Cannot apply unknown graph config\n");
  }
}

Status requestDaxelFeature(const FeatureTable& supported, FeatureTable& target, Feature feature, uint32_t value) {
  // The check precedes the write, so a refused value leaves an earlier entry in the table intact.
  if (!isFeatureSupported(supported, feature, value)) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Request feature %s with value %u not supported\n",
                    getDaxelFeatureName(feature), value);
  }
  target[feature] = value;
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
