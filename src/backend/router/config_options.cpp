/*
 * Decides what becomes of the options that are set on graphs, contexts and devices. Some are
 * stored in the object's settings, some are accepted with a log line and no effect, and others are
 * refused with an error status. The functions are separate entry points that share the tables at
 * the top. The power functions at the end depend on the DSP architecture in the device's settings,
 * which has to be there before they are called.
 */
#include "backend/router/config_options.h"

#include <algorithm>

#include "kernels/arithmetic.h"
#include "platform/api_log.h"
#include "soc/platform_settings.h"

namespace vrek::daxel {
namespace {

using Named = std::pair<uint32_t, const char*>;

// Serves for names only: a row here does not mean that the option can be applied. Ids 1 and 71
// share a name.
constexpr Named kOptimizationOptions[] = {
    {1, "sched_threshold_ratio"},
    {VREK_DAXEL_GRAPH_OPTIMIZATION_LEVEL, "O"},
    {VREK_DAXEL_GRAPH_OPTIMIZATION_KEBO, "enable_kebo"},
    {VREK_DAXEL_GRAPH_OPTIMIZATION_SLC_ALLOCATE, "slc_allocate"},
    {VREK_DAXEL_GRAPH_OPTIMIZATION_VTCM_RETENTION, "vtcm_retention"},
    {VREK_DAXEL_GRAPH_OPTIMIZATION_CACHED_WEIGHTS, "cached_weights"},
    {64, "collect_timing"},
    {65, "skip_optimize"},
    {66, "sched_timeout"},
    {67, "sched_full_retries"},
    {68, "sched_afterburner"},
    {69, "sched_outer_timeout"},
    {70, "sched_abort_on_mistake"},
    {71, "sched_threshold_ratio"},
    {72, "sched_early_out"},
    {73, "sched_hint_depthwise"},
    {74, "sched_delay_dma"},
    {75, "sched_lower_threshold_ratio"},
    {76, "relaxed_precision_flag"},
};

constexpr Named kRefusedContextOptions[] = {
    {VREK_CONTEXT_CONFIG_ENABLE_GRAPHS, "Enable Graphs"},
    {VREK_CONTEXT_CONFIG_MEMORY_LIMIT_HINT, "Memory Limit Hint"},
    {VREK_CONTEXT_CONFIG_PERSISTENT_BINARY, "Persistent Binary"},
    {VREK_CONTEXT_CONFIG_BINARY_COMPATIBILITY, "VREK_CONTEXT_CONFIG_BINARY_COMPATIBILITY"},
    {VREK_CONTEXT_CONFIG_GRAPH_RETENTION_ORDER, "Graph Retention Order"},
};

// Custom context options that are accepted, with a warning, and have no effect at this point.
constexpr uint32_t kFromBinaryOptions[] = {VREK_DAXEL_CONTEXT_CONFIG_CONCURRENT_RESOURCE_SHARING, 23};
constexpr uint32_t kGraphSplittingOptions[] = {20, 22, 26};

constexpr uint32_t kArchWithDefaultPowerConfig = 68;

// Gives null for an id without a row, so the result must be tested before it is printed.
const char* findName(std::span<const Named> table, uint32_t id) {
  const auto row = std::ranges::find(table, id, &Named::first);
  return row != table.end() ? row->second : nullptr;
}

}  // namespace

// ---- Graphs ----

const char* getOptimizationOptionName(uint32_t type) { return findName(kOptimizationOptions, type); }

bool applyOptimizationSetting(DaxelGraph& graph, const VrekDaxelGraph_Optimization_t& optimization) {
  // Converted before the option is looked at. A value that becomes 0 turns KEBO off, while the
  // other two options store the number itself.
  const auto value = kivra::truncate_to<uint32_t>(optimization.value);
  switch (optimization.type) {
    case VREK_DAXEL_GRAPH_OPTIMIZATION_KEBO:
      graph.settings.set(GraphDaxelSettings::kKebo, value != 0);
      return true;
    case VREK_DAXEL_GRAPH_OPTIMIZATION_SLC_ALLOCATE:
      graph.settings.set(GraphDaxelSettings::kSlcAllocate, value);
      return true;
    case VREK_DAXEL_GRAPH_OPTIMIZATION_CACHED_WEIGHTS:
      graph.settings.set(GraphDaxelSettings::kCachedWeights, value);
      return true;
    default:
      // Tells the caller that nothing was stored. Options that have a name, such as
      // `vtcm_retention`, end here too.
      return false;
  }
}

void setMonolithicLstm(DaxelGraph& graph, const VrekDaxelGraph_CustomConfig_t& config) {
  // Any non-zero flag is stored as true, though the log line shows the flag as given.
  graph.settings.set(GraphDaxelSettings::kMonolithicLstm, config.flag != 0);
  API_VERBOSE("Set monolithic lstm to %d\n", config.flag);
}

void setPrecisionCompensation(DaxelGraph& graph, const VrekDaxelGraph_CustomConfig_t& config) {
  graph.settings.set(GraphDaxelSettings::kPrecisionCompensation, config.flag != 0);
  API_VERBOSE("Set precision compensation to %d\n", config.flag);
}

// Gives a thread count that is never above the available one. With 6 available, a request of 0 or
// `kNotSpecified` gives 6, 4 gives 4, and 8 gives 6 with a warning.
uint64_t resolveNumSorvikThreads(uint64_t requested) {
  const uint32_t available = getNumSorvikThreads(VREK_DAXEL_CORE_TYPE_NSP);
  // Tested first because 0 would pass the range check below and come back as no threads at all.
  if (requested == 0 || requested == kNotSpecified) {
    API_VERBOSE("Number of Sorvik threads to be used not explicitly specified. Max available (%u) will be used.\n",
                available);
    return available;
  }
  if (requested <= available) return requested;
  API_WARNING("Invalid number of Sorvik thread configuration (%" PRIu64
              ") for this SoC. It should be less than or equal to %u, will clip it to the maximum supported number.\n",
              requested, available);
  return available;
}

// ---- Contexts ----

Status validatePreContextConfig(const VrekContext_Config_t& config) {
  if (const char* name = findName(kRefusedContextOptions, config.option)) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "%s is not supported\n", name);
  }
  // An option outside the table is let through with a debug line, so success does not mean that it
  // took effect.
  API_DEBUG("Config option: %u not supported in pre context creation\n", config.option);
  return VREK_SUCCESS;
}

Status applyContextCustomConfig(DaxelContext& context, const VrekDaxelContext_CustomConfig_t* config) {
  if (!config) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "NULL ptr to Daxel custom config option\n");
  const uint32_t option = config->option;
  // The only option here that changes the context; the two groups after it just warn and succeed.
  if (option == VREK_DAXEL_CONTEXT_CONFIG_PREPARE_ONLY) {
    context.settings.set(ContextDaxelSettings::kPrepareOnly, config->flag != 0);
    API_VERBOSE("Setting Prepare-Execution decoupling to: %d\n", config->flag != 0);
  } else if (std::ranges::count(kFromBinaryOptions, option)) {
    API_WARNING("This option (%u) is only for create context from binary use case.\n", option);
  } else if (std::ranges::count(kGraphSplittingOptions, option)) {
    API_WARNING(
        "Ignoring graph splitting context config option (%u). This platform does not support graph splitting at "
        "prepare time and this flag has no runtime effect.\n",
        option);
  } else {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Daxel Config option: %u not supported for this target\n", option);
  }
  return VREK_SUCCESS;
}

// ---- Devices ----

Status validateDeviceConfig(const VrekDaxelDevice_CustomConfig_t& config) {
  constexpr Status kInvalidConfig = VREK_DEVICE_ERROR_INVALID_CONFIG;
  // SoC and architecture are accepted but ignored. Every other option, known or not, ends in the
  // same error status and differs only in the message.
  switch (config.option) {
    case VREK_DAXEL_DEVICE_CONFIG_SOC:
      API_WARNING("Specified config SOC, ignoring on real target\n");
      return VREK_SUCCESS;
    case VREK_DAXEL_DEVICE_CONFIG_ARCH:
      API_WARNING("Specified config ARCH, ignoring on real target\n");
      return VREK_SUCCESS;
    case VREK_DAXEL_DEVICE_CONFIG_SIGNED_PD:
      return API_FAIL(
          kInvalidConfig,
          "Setting PD type for non rpc use case is not possible as PD creation cannot be controlled in this "
          "mode.\n");
    case VREK_DAXEL_DEVICE_CONFIG_UID:
      return API_FAIL(kInvalidConfig, "UID is not supported in non rpc use case.\n");
    default:
      return API_FAIL(kInvalidConfig, "Unsupported config option %u\n", config.option);
  }
}

// Checks the device id of the signed PD setting against the platform's hardware list, or stores a
// default setting if there is none. The default is stored without that check, so only a later call
// compares its id.
Status validateSignedPdConfig(const VrekDevice_PlatformInfo_t& platformInfo, DaxelDevice& device) {
  // Held to the end, so that the setting cannot change between the test and its use.
  const auto signedPd = device.signedPd.lock();
  if (!*signedPd) {
    signedPd->emplace();
    API_VERBOSE("Setting default value for unsigned PD usage\n");
    return VREK_SUCCESS;
  }
  const uint32_t deviceId = signedPd->value().deviceId;
  const auto hardware = arrayOf(platformInfo.hwDevices, platformInfo.numHwDevices);
  if (std::ranges::count(hardware, deviceId, &VrekDevice_HardwareDeviceInfo_t::deviceId)) return VREK_SUCCESS;
  return API_FAIL(VREK_DEVICE_ERROR_INVALID_CONFIG,
                  "Device Id (%u) is not valid, please check the device ID in custom config for signed PD \n",
                  deviceId);
}

bool needsDefaultPowerConfig(const DaxelDevice& device) {
  return device.settings.get(DeviceDaxelSettings::kDspArch) == kArchWithDefaultPowerConfig;
}

// Does nothing unless the device's architecture calls for it. The id is one fixed value, so the
// first such device registers its key and later ones leave that registration in place. `state` is
// not locked here, so the caller must hold its lock.
void registerDefaultPowerConfig(PerfInfraState& state, const DaxelDevice& device, DaxelDeviceKey key) {
  if (!needsDefaultPowerConfig(device)) return;
  if (state.registrations.contains(kDefaultPowerConfigId)) {
    API_VERBOSE("Power Config %u already registered\n", kDefaultPowerConfigId);
  } else {
    state.setDaxelPowerDeviceInstance(kDefaultPowerConfigId, key, device.getCoreType());
  }
}

}  // namespace vrek::daxel
