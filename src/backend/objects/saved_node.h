// A copy of a node as the client added it, kept so that the node can be added to another graph later.
#pragma once

#include <vrek/op_config.h>

#include "formats/api/record_storage.h"

namespace vrek::daxel {

// Moving it keeps every pointer of its configuration valid.
class SavedNode {
 public:
  // Copies the names, the parameters with the data of static ones, and the given operands in place of the
  // configuration's own. The arrays inside tensor descriptions are not copied: they belong to the graph's tensors.
  void populate(uint32_t nodeId, const Vrek_OpConfig_t& config, std::span<const Vrek_Tensor_t> inputs,
                std::span<const Vrek_Tensor_t> outputs);

  // False when a static parameter came with a size and no data.
  bool valid() const { return valid_; }
  uint32_t nodeId() const { return nodeId_; }
  const Vrek_OpConfig_t& config() const { return config_; }

 private:
  const char* copyText(const char* text) { return storage_.copy(text ? text : ""); }
  bool copyParams(std::span<const Vrek_Param_t> params);

  RecordStorage storage_;
  Vrek_OpConfig_t config_{};
  uint32_t nodeId_ = 0;
  bool valid_ = false;
};

}  // namespace vrek::daxel
