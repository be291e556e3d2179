#include "backend/router/graph_options.h"

#include <algorithm>

#include "backend/router/config_options.h"
#include "backend/router/router.h"
#include "soc/soc_info_provider.h"

namespace vrek::daxel {
namespace {

using Settings = GraphDaxelSettings;
using Options = std::vector<GraphOption>;

// The graph settings that a context or a device can have a say in.
struct Inheritance {
  uint32_t graphId;
  std::optional<uint32_t> contextId;
  std::optional<uint32_t> deviceId;
};

constexpr Inheritance kInheritance[] = {
    {Settings::kPriority.id, ContextDaxelSettings::kPriority.id, {}},
    {Settings::kWeightSharing.id, ContextDaxelSettings::kWeightSharing.id, {}},
    {Settings::kWeightSharingMetadataOnly.id, ContextDaxelSettings::kReferenceWeightSharing.id, {}},
    {Settings::kMinArch.id, {}, DeviceDaxelSettings::kDspArch.id},
    {Settings::kEstimatorSocModel.id, {}, DeviceDaxelSettings::kSocModel.id},
    {Settings::kPerformanceEstimator.id, {}, DeviceDaxelSettings::kPerformanceEstimates.id},
};

// Most settings become one option with their value as it stands.
Options optionsFor(const SettingRow& row, uint64_t value) {
  const std::string text = std::to_string(value);
  switch (row.id) {
    case Settings::kPriority.id:
      return {{row.option, std::to_string(toRuntimePriority(static_cast<uint32_t>(value)))}};
    case Settings::kSorvikThreads.id:
      return {{row.option, std::to_string(resolveNumSorvikThreads(value))}};
    case Settings::kDulmarThreads.id:
      if (value == kNotSpecified) return {};
      return value == 0 ? Options{{"dulmar_type", "fg"}} : Options{{"dulmar_type", "bg"}, {row.option, text}};
    case Settings::kPrecisionCompensation.id:
      return {{row.option, text}, {"dulmar_bias_comp", text}};
    case Settings::kMinArch.id:
      return value == 0 ? Options{} : Options{{row.option, text}};
    case Settings::kEstimatorSocModel.id:
      if (value == 0) return {};
      return {{row.option, soc::SocInfoProvider::getInstance().getSocName(static_cast<int32_t>(value))}};
    case Settings::kVtcmOffset.id:
    case Settings::kVtcmTotalSize.id:
      if (value != 0) API_WARNING("VTCM offset and total size are not supported on this platform, ignoring\n");
      return {};
    case Settings::kPrecision.id:
      API_INFO("Precision is chosen when the graph is prepared, ignoring\n");
      return {};
    default:
      return row.option ? Options{{row.option, text}} : Options{};
  }
}

Status applySetting(const GraphSite& site, const SettingRow& row) {
  if (site.graph.isFinalized() && !row.reapply) return VREK_SUCCESS;
  const std::optional<SettingValue> setting = consolidateGraphSetting(site, row.id);
  if (!setting) return VREK_SUCCESS;

  const uint64_t value = std::visit([](auto number) { return static_cast<uint64_t>(number); }, *setting);
  for (const GraphOption& option : optionsFor(row, value)) {
    if (const Status status = setOrQueueGraphOption(site, option.name, option.value)) return status;
  }
  return VREK_SUCCESS;
}

}  // namespace

uint32_t toRuntimePriority(Vrek_Priority_t priority) {
  constexpr std::pair<Vrek_Priority_t, uint32_t> kThreadPriorities[] = {
      {VREK_PRIORITY_LOW, 197},          {VREK_PRIORITY_NORMAL_LOW, 195}, {VREK_PRIORITY_NORMAL_HIGH, 189},
      {VREK_PRIORITY_HIGH, 187},         {VREK_PRIORITY_HIGH_PLUS, 182},  {VREK_PRIORITY_CRITICAL, 177},
      {VREK_PRIORITY_CRITICAL_PLUS, 172}};
  constexpr uint32_t kNormalThreadPriority = 192;
  for (const auto& [api, thread] : kThreadPriorities) {
    if (api == priority) return thread;
  }
  return kNormalThreadPriority;
}

std::optional<SettingValue> consolidateGraphSetting(const GraphSite& site, uint32_t id) {
  Setting levels[3] = {site.graph.settings.getById(id)};
  if (const auto from = std::ranges::find(kInheritance, id, &Inheritance::graphId); from != std::end(kInheritance)) {
    if (site.context && from->contextId) levels[1] = site.context->settings.getById(*from->contextId);
    if (site.device && from->deviceId) levels[2] = site.device->settings.getById(*from->deviceId);
  }
  for (const SettingStatus status : {SettingStatus::Override, SettingStatus::Default}) {
    const auto found = std::ranges::find(levels, status, &Setting::status);
    if (found != std::end(levels)) return found->value;
  }
  return std::nullopt;
}

Status applyAllGraphSettings(const GraphSite& site, std::optional<uint32_t> onlyId) {
  if (onlyId >= Settings::kCount) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT,
                    "Unexpected GraphDaxelSettings option when consolidate graph setting %u\n", *onlyId);
  }
  for (const SettingRow& row : Settings::rows()) {
    if (onlyId && row.id != *onlyId) continue;
    if (const Status status = applySetting(site, row)) return status;
  }
  return VREK_SUCCESS;
}

Status setOrQueueGraphOption(const GraphSite& site, const std::string& name, const std::string& value) {
  if (!site.graph.coreGraph) {
    addGraphOption(site.graph.initOptions, name, value);
  } else if (site.router.setGraphOption(Router::core(site.graph), name.c_str(), value.c_str(), site.remoteHandle) !=
             0) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "Failed to set graph option %s with value %s\n", name.c_str(),
                    value.c_str());
  }
  return VREK_SUCCESS;
}

void addGraphOption(std::vector<GraphOption>& options, std::string_view name, std::string_view value) {
  GraphOption added = {std::string(name), std::string(value)};
  std::erase_if(options, [&](const GraphOption& option) { return option.name == added.name; });
  options.push_back(std::move(added));
}

std::vector<optionpair> makeInitOptionPairs(const std::vector<GraphOption>& options) {
  std::vector<optionpair> pairs;
  for (const GraphOption& option : options) pairs.push_back({option.name.c_str(), option.value.c_str()});
  return pairs;
}

}  // namespace vrek::daxel
