// One signature of a table row, checked against the row's function: what an op of that variant must be given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ops_framework/op.h"
#include "ops_framework/op_function.h"
#include "ops_framework/op_registry.h"
#include "ops_framework/op_signature.h"

namespace kivra {

class BoundVariant {
 public:
  // Throws std::invalid_argument if the function cannot serve the signature.
  BoundVariant(const OpFunction& function, std::string_view signature, uint32_t flags);

  const std::string& key() const { return key_; }
  const OpFunction& function() const { return function_; }
  uint32_t flags() const { return flags_; }

  // The operands that every op of the variant has. A variadic one may have more.
  OperandCounts fixed_counts() const;
  bool allows(OperandCounts counts) const;

  // Throws `deser_error` unless each operand has a type that both the signature and the function allow.
  void verify(const Operands& operands) const;

  op_deserializer_fn deserializer() const { return {construct, this}; }
  // The variant behind a registry entry, or null if the entry is of another kind.
  static const BoundVariant* of(const op_deserializer_fn& deserializer);

 private:
  // The outputs or the inputs.
  struct Side {
    std::vector<OperandType> types;
    bool open_ended = false;  // The last type stands for any number of operands.

    size_t fixed_count() const { return types.size() - open_ended; }
    bool allows(size_t count) const { return open_ended ? count >= fixed_count() : count == fixed_count(); }
  };

  static Op* construct(Deserz& reader, const OpDeserializerEntry& entry);

  void split_operands(const std::vector<OperandType>& operands);
  // Whether the function, and its planner, can see operand `index` of a side as the class that they take it as.
  bool parameters_accept(bool output, size_t index, const TensorType& type) const;
  void check_types(const Side& side, bool output) const;
  void verify(const Side& side, bool output, size_t index, const Tensor& tensor) const;
  [[noreturn]] void reject(std::string_view reason) const;

  const OpFunction& function_;
  uint32_t flags_;
  std::string key_;
  Side outputs_;
  Side inputs_;
};

}  // namespace kivra
