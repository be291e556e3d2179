// The registry in which a load finds the class of each op record, by the text that the serialized graph calls it: the
// type signature of an op variant ("Add@cB*3"), or the name of any other class ("Const", "@DummyOp1").
#pragma once

#include <functional>
#include <memory>
#include <source_location>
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

// Who asks for a name, and how firmly.
struct OpClaim {
  // Named in messages: a source file and line, an op or a package.
  std::string_view source;
  // A fallback takes the name only while nothing else claims it, and gives it up to the next claim that is not one.
  bool fallback = false;
};

struct OpDeserializerEntry {
  std::string name;
  op_deserializer_fn deserializer;
  // Set for the ops of a package: whatever must stay loaded while one of them exists.
  std::shared_ptr<const void> package;
  std::string source;
  bool fallback = false;
};

// Registering the same deserializer again is harmless. Another one under a taken name throws, and the message names
// both claims' sources, unless one of the two is a fallback: that one gives way, except to a package's op. Answers
// whether the claim holds the name now: false if it was there already, or if it is a fallback that found it taken.
bool deserialize_op_register(std::string_view name, const op_deserializer_fn& deserializer,
                             std::shared_ptr<const void> package = nullptr, OpClaim claim = {});

// "src/ops/a/b.cpp:12": the file from the root of the source tree, and the line.
std::string source_text(const std::source_location& where);

// Null if there is none.
std::shared_ptr<const OpDeserializerEntry> find_op_deserializer(std::string_view name);

// Sorted.
std::vector<std::string> registered_op_deserializers();

// Removes the entries of one package, or of all. Graphs that are loaded keep the ones that they use.
void clear_pkg_op_deserializers(const void* package = nullptr);
// Removes the entries of the packages that `removes` answers true for, given what an entry keeps loaded.
void clear_pkg_op_deserializers_if(const std::function<bool(const void* package)>& removes);

// Registers a class that is constructed from a `Deserz&`. Answers true, to initialize a constant at load:
//
//   const bool kRegistered = register_op_class<SpillOp>("@Spill");
template <typename OpClass>
bool register_op_class(std::string_view name, std::source_location where = std::source_location::current()) {
  const std::string source = source_text(where);
  deserialize_op_register(
      name, {[](Deserz& reader, const OpDeserializerEntry&) -> Op* { return reader.emplace<OpClass>(reader); }},
      nullptr, {.source = source});
  return true;
}

}  // namespace kivra
