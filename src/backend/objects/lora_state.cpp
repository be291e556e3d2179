#include "backend/objects/lora_state.h"

#include <algorithm>
#include <cstring>

#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

constexpr size_t kMaxGraphNameLength = 4096;

bool readGroup(const VrekDaxelContext_LoraPreloadGroup_t& group, uint32_t index, std::set<std::string>& seen,
               std::vector<std::string>& names) {
  if (group.numGraphs > 0 && !group.graphNames) {
    return API_FAIL(false, "Lora preload buffer group %u is malformed: graphNames pointer is null\n", index);
  }
  for (uint32_t graph = 0; graph < group.numGraphs; ++graph) {
    const char* name = group.graphNames[graph];
    if (!name) {
      return API_FAIL(false, "Lora preload buffer group %u graph %u is malformed: graph name pointer is null\n", index,
                      graph);
    }
    const size_t length = strnlen(name, kMaxGraphNameLength + 1);
    if (length == 0 || length > kMaxGraphNameLength) {
      return API_FAIL(false,
                      "Lora preload buffer group %u graph %u is malformed: graph name is empty or unterminated\n",
                      index, graph);
    }
    if (!seen.insert(name).second) {
      return API_FAIL(false, "Lora preload buffer groups is invalid: duplicate graph name %s\n", name);
    }
    names.push_back(name);
  }
  return true;
}

// "[a, b]; [c]"
std::string describe(const LoraState::Groups& groups) {
  std::string text;
  for (const auto& group : groups) {
    text += text.empty() ? "[" : "; [";
    for (const std::string& name : group) {
      if (&name != &group.front()) text += ", ";
      text += name;
    }
    text += ']';
  }
  return text.empty() ? "[]" : text;
}

}  // namespace

Status LoraState::setLoraPreloadBufferGroups(const VrekDaxelContext_LoraPreloadGroups_t& groups) {
  groups_.clear();
  if (groups.numGroups == 0 && groups.groups) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_CONFIG,
                    "Lora preload buffer groups is malformed: groups pointer must be null when numGroups is 0\n");
  }
  if (groups.numGroups > 0 && !groups.groups) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_CONFIG,
                    "Lora preload buffer groups is malformed: groups pointer is null\n");
  }

  Groups read;
  std::set<std::string> seen;
  for (uint32_t index = 0; index < groups.numGroups; ++index) {
    if (!readGroup(groups.groups[index], index, seen, read.emplace_back())) return VREK_CONTEXT_ERROR_INVALID_CONFIG;
  }
  groups_ = std::move(read);
  API_VERBOSE("Loaded lora preload buffer groups: %s\n", describe(groups_).c_str());
  return VREK_SUCCESS;
}

bool LoraState::shareBuffer(uint32_t graphId, uint32_t otherId) const {
  const auto buffer = bufferOfGraph_.find(graphId);
  const auto other = bufferOfGraph_.find(otherId);
  return buffer != bufferOfGraph_.end() && other != bufferOfGraph_.end() && buffer->second == other->second;
}

void LoraState::trackAppliedAdapter(uint32_t graphId, const std::string& graphName, bool preloadInUse) {
  std::erase_if(applied_, [&](const auto& other) { return !preloadInUse || shareBuffer(graphId, other.first); });
  applied_[graphId] = graphName;

  const auto named = std::ranges::count_if(applied_, [](const auto& graph) { return !graph.second.empty(); });
  API_VERBOSE("LoRA adapter applied graph tracked. graphId=%u graphName=%s preload=%s idSetSize=%zu nameSetSize=%td\n",
              graphId, graphName.empty() ? "<empty>" : graphName.c_str(), preloadInUse ? "true" : "false",
              applied_.size(), named);
}

bool LoraState::isAdapterApplied(uint32_t graphId, const std::string& graphName) const {
  return std::ranges::any_of(applied_, [&](const auto& graph) {
    return graph.first == graphId || (!graphName.empty() && graph.second == graphName);
  });
}

std::set<uint32_t> LoraState::getAppliedGraphIds() const {
  std::set<uint32_t> ids;
  for (const auto& [id, name] : applied_) ids.insert(id);
  return ids;
}

}  // namespace vrek::daxel
