// Brings a graph's settings to the graph runtime, as named options.
//
// A graph without a core graph collects its options in `initOptions`, to be handed over when the core graph is made.
// One that has a core graph gets them at once.
#pragma once

#include <velkor/velkor_nn.h>

#include <optional>
#include <string_view>

#include "backend/objects/context.h"
#include "backend/objects/device.h"
#include "backend/objects/graph.h"

namespace vrek::daxel {

class Router;

// A graph, with all that its settings are looked up in and applied through.
struct GraphSite {
  Router& router;
  DaxelGraph& graph;
  const DaxelContext* context = nullptr;
  const DaxelDevice* device = nullptr;
  uint64_t remoteHandle = 0;  // of the graph's environment
};

// The priority of the runtime's threads for a priority of the API. Lower is more urgent.
uint32_t toRuntimePriority(Vrek_Priority_t priority);

// What was asked for comes before any default; among equals the graph's value counts, then the context's, then the
// device's.
std::optional<SettingValue> consolidateGraphSetting(const GraphSite& site, uint32_t id);

// Applies one setting, or all. A finalized graph gets only those that can still change it.
Status applyAllGraphSettings(const GraphSite& site, std::optional<uint32_t> onlyId = std::nullopt);

Status setOrQueueGraphOption(const GraphSite& site, const std::string& name, const std::string& value);
// Replaces an option of the same name.
void addGraphOption(std::vector<GraphOption>& options, std::string_view name, std::string_view value);
// The pairs point into the options.
std::vector<optionpair> makeInitOptionPairs(const std::vector<GraphOption>& options);

}  // namespace vrek::daxel
