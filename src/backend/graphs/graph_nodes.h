// Adds the operations of a graph that is being composed.
#pragma once

#include <vrek/op_config.h>

#include "backend/graphs/graph_call.h"

namespace vrek::daxel {

Status graphAddNode(Bundle& bundle, uint32_t graphHandle, const Vrek_OpConfig_t& config);

// An op's configuration in which each operand that the graph knows has the description that it was created with,
// whatever the client has made of its own copy since.
class SanitizedOpConfig {
 public:
  SanitizedOpConfig() = default;
  SanitizedOpConfig(const SanitizedOpConfig&) = delete;
  SanitizedOpConfig& operator=(const SanitizedOpConfig&) = delete;

  // A configuration of an unknown version stays as it is.
  Status sanitizeOpConfig(const DaxelGraph& graph, const Vrek_OpConfig_t& given);

  Vrek_OpConfig_t config{};
  std::vector<Vrek_Tensor_t> inputs;
  std::vector<Vrek_Tensor_t> outputs;
};

// Has the platform build the node, and notes its name.
Status buildNode(const GraphCall& call, const Vrek_OpConfig_t& config, uint32_t& nodeId);

}  // namespace vrek::daxel
