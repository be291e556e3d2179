// Generators make a tensor, still without storage, for code that has only an output definition.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "tensors/tensor.h"

namespace kivra {

// The tensor's shape, interface and block table go into the crate. A generator that cannot serve the definition logs
// that and answers null.
using TensorGenerator = std::unique_ptr<Tensor> (*)(const OutputDef& def, Crate& crate);
using TensorDeserializer = Tensor* (*)(Deserz& reader);

// Chooses the flat main-memory type for the definition's rank and element type.
std::unique_ptr<Tensor> tensor_generator(const OutputDef& def, Crate& crate);

struct TensorInfo {
  const TensorType* type;           // null if the generator chooses one
  TensorDeserializer deserializer;  // null for most types
  TensorGenerator generator;
};

// The generators that the library offers to its users, by keys that never change.
const std::map<uint8_t, TensorInfo>& get_tensor_info_map();

}  // namespace kivra
