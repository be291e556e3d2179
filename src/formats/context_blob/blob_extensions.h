// Encryption and adapters. Both rest on sections that our context blob does not have, so asking for them is refused;
// only the record of which tensors an adapter could replace is kept.
#pragma once

#include <vrek/error.h>
#include <vrek/tensor.h>

#include <set>

#include "formats/bytes.h"

namespace vrek::daxel::blob {

inline Vrek_ErrorHandle_t getContextBlobEncryptionFlag(Bytes) { return VREK_CONTEXT_ERROR_CREATE_FROM_BINARY; }
inline Vrek_ErrorHandle_t getContextBlobSegmentInfo(Bytes) { return VREK_CONTEXT_ERROR_CREATE_FROM_BINARY; }
inline Vrek_ErrorHandle_t getContextBlobSecurityMetadata(Bytes) { return VREK_CONTEXT_ERROR_CREATE_FROM_BINARY; }

inline Vrek_ErrorHandle_t preprocessAdapterInfo() { return VREK_COMMON_ERROR_NOT_SUPPORTED; }
inline Vrek_ErrorHandle_t applyBinarySectionToGraph() { return VREK_COMMON_ERROR_NOT_SUPPORTED; }
Vrek_ErrorHandle_t graphReFinalize(const char* graphName);

// Adds the id of an updatable static tensor to a graph's set, and passes over tensors of other types.
Vrek_ErrorHandle_t addUpdatableStaticTensor(std::set<uint32_t>& ids, const Vrek_Tensor_t& tensor);

}  // namespace vrek::daxel::blob
