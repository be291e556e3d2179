// The registry in which a load finds the class of each op record, by the text that the serialized graph calls it: the
// type signature of an op variant ("Add@cB*3"), or the name of any other class ("Const", "@DummyOp1").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ops_framework/op.h"
#include "tensors/serial/deserz.h"

namespace kivra {

struct OpDeserializerEntry;

// Reads the body of an op record and builds the op in the reader's crate.
struct op_deserializer_fn {
  Op* (*construct)(Deserz& reader, const OpDeserializerEntry& entry) = nullptr;
  const void* context = nullptr;

  bool operator==(const op_deserializer_fn&) const = default;
};

struct OpDeserializerEntry {
  std::string name;
  op_deserializer_fn deserializer;
  // Set for the ops of a package: whatever must stay loaded while one of them exists.
  std::shared_ptr<const void> package;
};

// Registering the same deserializer again is harmless. Another one under a taken name throws, naming `package_name`.
void deserialize_op_register(std::string_view name, const op_deserializer_fn& deserializer,
                             std::shared_ptr<const void> package = nullptr, std::string_view package_name = {});

// Null if there is none.
std::shared_ptr<const OpDeserializerEntry> find_op_deserializer(std::string_view name);

// Sorted.
std::vector<std::string> registered_op_deserializers();

// Removes the entries of one package, or of all. Graphs that are loaded keep the ones that they use.
void clear_pkg_op_deserializers(const void* package = nullptr);

// Registers a class that is constructed from a `Deserz&`. Answers true, to initialize a constant at load:
//
//   const bool kRegistered = register_op_class<SpillOp>("@Spill");
template <typename OpClass>
bool register_op_class(std::string_view name) {
  deserialize_op_register(
      name, {[](Deserz& reader, const OpDeserializerEntry&) -> Op* { return reader.emplace<OpClass>(reader); }});
  return true;
}

}  // namespace kivra
