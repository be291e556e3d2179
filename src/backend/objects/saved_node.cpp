#include "backend/objects/saved_node.h"

#include "backend/objects/tensor.h"
#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

bool holdsStaticData(const Vrek_Param_t& param) {
  return param.paramType == VREK_PARAMTYPE_TENSOR && isStatic(param.tensor) && param.tensor.clientBuf.dataSize != 0;
}

}  // namespace

void SavedNode::populate(uint32_t nodeId, const Vrek_OpConfig_t& config, std::span<const Vrek_Tensor_t> inputs,
                         std::span<const Vrek_Tensor_t> outputs) {
  *this = {};
  nodeId_ = nodeId;
  const Vrek_OpConfig_t known = config.version == VREK_OPCONFIG_VERSION_1 ? config : Vrek_OpConfig_t{};
  config_.version = config.version;
  config_.name = copyText(known.name);
  config_.packageName = copyText(known.packageName);
  config_.typeName = copyText(known.typeName);
  config_.numInputs = static_cast<uint32_t>(inputs.size());
  config_.inputs = storage_.copy(inputs);
  config_.numOutputs = static_cast<uint32_t>(outputs.size());
  config_.outputs = storage_.copy(outputs);

  if (known.numParams != 0 && !known.params) {
    API_ERROR("SavedNode::populate: numParams=%u but params pointer is null for op '%s'\n", known.numParams,
              known.name ? known.name : "<null>");
  }
  valid_ = copyParams(arrayOf(known.params, known.numParams));
}

bool SavedNode::copyParams(std::span<const Vrek_Param_t> params) {
  config_.numParams = static_cast<uint32_t>(params.size());
  config_.params = storage_.copy(params);

  size_t buffers = 0;
  for (size_t index = 0; index < params.size(); ++index) {
    Vrek_Param_t& param = config_.params[index];
    param.name = copyText(param.name);
    if (param.paramType == VREK_PARAMTYPE_TENSOR) {
      // Unlike an operand, a parameter's tensor need not be known to the graph.
      param.tensor.name = storage_.copy(param.tensor.name);
      param.tensor.dimensions = storage_.copy(arrayOf(param.tensor.dimensions, param.tensor.rank));
    }
    if (!holdsStaticData(param)) continue;

    Vrek_ClientBuffer_t& buffer = param.tensor.clientBuf;
    if (!buffer.data) {
      return API_FAIL(false,
                      "SavedNode: bufIdx=%zu out of bounds (paramDataBuffers.size()=%zu) for STATIC/UPDATEABLE_STATIC "
                      "tensor param at params[%zu]; invariant violated — node marked invalid to prevent dangling "
                      "pointer\n",
                      buffers, buffers, index);
    }
    buffer.data = storage_.copy(std::span(static_cast<const uint8_t*>(buffer.data), buffer.dataSize));
    ++buffers;
  }
  return true;
}

}  // namespace vrek::daxel
