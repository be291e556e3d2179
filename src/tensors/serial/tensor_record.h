// A tensor record: a word with the index of the tensor's class, the class's type code if this is its first use, and the
// body that the class reads. Unless the record is marked anonymous, the tensor gets the next tensor number.
#pragma once

#include <cstdint>

namespace kivra {

class Deserializer;
class Deserz;
class Tensor;

// The tensor lives in the reader's crate.
Tensor* deserialize_tensor(Deserz& reader);

// Reads the payload, `length` words, of the record that lists the tensor classes in advance.
void read_tensor_class_index(Deserializer& reader, uint32_t length);

}  // namespace kivra
