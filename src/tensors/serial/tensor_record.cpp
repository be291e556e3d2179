/*
 * Reads tensor records and the list of their classes. A class index in a record is a position in
 * `tensor_classes`, which is either filled in advance by `read_tensor_class_index` or grows as
 * records introduce new classes.
 */
#include "tensors/serial/tensor_record.h"

#include <stdexcept>
#include <string>

#include "platform/log.h"
#include "tensors/serial/deserializer.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

// This bit shares its word with the class index and must be masked off before the lookup.
constexpr uint32_t kAnonymous = 1u << 31;

const TensorType& read_tensor_class(Deserz& reader, uint32_t index) {
  std::vector<const TensorType*>& classes = reader.tables().tensor_classes;
  if (index < classes.size()) return *classes[index];

  // An index outside the table introduces a class, which takes the next free position: with 3
  // classes known, index 3 reads a code. In a segment `deserialize_str` throws, so the shared
  // table is not changed there.
  const std::string_view code = reader.deserialize_str();
  const TensorType* type = find_tensor_type(code);
  if (!type) {
    KIVRA_WARNING("deserialize_tensors", 212, "tensor deserialization failed: tensor [[%s] not found\n",
                  std::string(code).c_str());
    throw std::runtime_error("tensor deserialization failed");
  }
  return *classes.emplace_back(type);
}

}  // namespace

Tensor* deserialize_tensor(Deserz& reader) {
  const uint32_t word = reader.read_u32();
  const TensorType& type = read_tensor_class(reader, word & ~kAnonymous);
  if (!reader.has_class_index()) reader.deserialize_skip_words(1);
  Tensor* tensor = reader.emplace<Tensor>(type, reader);
  // The number is given out after the constructor has run. An anonymous tensor uses none up, so
  // the numbers of later tensors do not shift.
  if (!(word & kAnonymous)) reader.add_tensor(tensor);
  return tensor;
}

void read_tensor_class_index(Deserializer& reader, uint32_t length) {
  std::vector<const TensorType*>& classes = reader.tables().tensor_classes;
  // The table must start empty, because a name's place in the list becomes its class index.
  for (const std::string_view code : reader.read_class_names(length, classes.empty(), "bad Ct Aux Data")) {
    const TensorType* type = find_tensor_type(code);
    if (!type) {
      KIVRA_ERROR("deserializer", 901, "Ct deserialization failed: tensor [%s] not found\n", std::string(code).c_str());
      throw std::runtime_error("tensor class name not found");
    }
    classes.push_back(type);
  }
}

}  // namespace kivra
