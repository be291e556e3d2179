// The records of a serialized graph refer to each other, and to their classes, by number. These tables turn the numbers
// into objects for the length of one load. All readers of a concurrent load share one set.
#pragma once

#include <cstdint>
#include <span>
#include <typeinfo>
#include <vector>

namespace kivra {

class Tensor;
struct OpDeserializerEntry;
struct TensorType;

// What a shared object is: its class, and a number that tells apart objects of that class which cannot stand in for
// each other (the rank of a shape, for one).
struct SharedKind {
  const std::type_info* type = nullptr;
  uint32_t variant = 0;

  bool operator==(const SharedKind& other) const { return *type == *other.type && variant == other.variant; }
};

// An object that several tensors point to: a shape or a quantization interface.
struct SharedObject {
  void* object = nullptr;
  SharedKind kind;

  // Null if it is undefined or of another class.
  template <typename T>
  T* as() const {
    return object && *kind.type == typeid(T) ? static_cast<T*>(object) : nullptr;
  }
};

// A position in the three object tables, numbered as the stream numbers them.
struct ObjectNumbers {
  uint32_t tensor = 1;
  uint32_t blocktable = 0;
  uint32_t shared_object = 1;
};

struct LoadTables {
  std::vector<const OpDeserializerEntry*> op_classes;
  std::vector<const TensorType*> tensor_classes;
  // Set once the stream has listed its classes in advance. Its records then use the compact encoding.
  bool has_class_index = false;
  // Set once the graph's inputs and outputs have been read: no other tensor may be without memory.
  bool storage_is_required = false;

  std::vector<Tensor*> tensors;               // By tensor number - 1.
  std::vector<SharedObject> shared_objects;   // By object number - 1.
  std::vector<std::span<void*>> blocktables;  // By link.
};

}  // namespace kivra
