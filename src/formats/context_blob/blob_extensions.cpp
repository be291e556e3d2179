/*
 * Refuses to finalize a graph again, and gathers the ids of updatable static tensors into a set
 * that the caller owns.
 */
#include "formats/context_blob/blob_extensions.h"

#include "platform/api_log.h"

namespace vrek::daxel::blob {

Vrek_ErrorHandle_t graphReFinalize(const char* graphName) {
  API_VERBOSE("About to ReFinalize graph %s", graphName);
  return VREK_COMMON_ERROR_NOT_SUPPORTED;
}

Vrek_ErrorHandle_t addUpdatableStaticTensor(std::set<uint32_t>& ids, const Vrek_Tensor_t& tensor) {
  // Comes before the encoding is looked at, so a block-quantized tensor of another type still
  // succeeds.
  if (tensor.type != VREK_TENSOR_TYPE_UPDATEABLE_STATIC) return VREK_SUCCESS;
  switch (tensor.quantizeParams.encoding) {
    case VREK_QUANTIZATION_ENCODING_BLOCK:
    case VREK_QUANTIZATION_ENCODING_VECTOR:
    case VREK_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION:
      return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Updateable static tensor with BQ, VQ, LPBQ is not supported");
    default:
      // Adding the same id twice leaves one entry.
      ids.insert(tensor.id);
      return VREK_SUCCESS;
  }
}

}  // namespace vrek::daxel::blob
