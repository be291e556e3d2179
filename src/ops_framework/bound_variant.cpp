/*
 * Matches a signature's operand types with the parameters of the function that will serve it,
 * first when the variant is built and again for an op's actual tensors. The constructor splits the
 * types into outputs and inputs, then tests the exact ones, so a row that cannot work throws at
 * once. Types that the signature leaves open wait for verify(). The deserializer carries the
 * variant's address as its context, from which construct() gets it back.
 */
#include "ops_framework/bound_variant.h"

#include <algorithm>
#include <stdexcept>

#include "ops_framework/typical_op.h"
#include "ops_framework/variadic_op.h"

namespace kivra {
namespace {

using Role = OpParameter::Role;

size_t count_of(std::span<const OpParameter> parameters, Role role) {
  return std::ranges::count(parameters, role, &OpParameter::role);
}

// True also if no parameter takes the operand.
bool parameter_accepts(std::span<const OpParameter> parameters, bool output, size_t index, const TensorType& type) {
  // `index` counts down over the single parameters of its own side. With parameters (input,
  // output, input), input 1 passes the first, skips the output and meets the last at 0. A list
  // takes whatever index gets as far as it.
  for (const OpParameter& parameter : parameters) {
    const bool is_list = parameter.role == (output ? Role::OutputList : Role::InputList);
    const bool is_single = parameter.role == (output ? Role::Output : Role::Input);
    if (is_list || (is_single && index-- == 0)) return parameter.accepts(type);
  }
  return true;
}

}  // namespace

BoundVariant::BoundVariant(const OpFunction& function, std::string_view signature, uint32_t flags)
    : function_(function), flags_(flags) {
  const OpSignature parsed = OpSignature::parse(signature);
  // Set before the checks, since reject() puts the key in its message.
  key_ = parsed.text();
  split_operands(parsed.operands);
  check_types(outputs_, true);
  check_types(inputs_, false);

  // Needs both sides split. Lists do not count: the planner's single operands must be ones that
  // every op of the variant has.
  if (const OpPlanner* planner = function.planner) {
    if (count_of(planner->parameters, Role::Output) > outputs_.fixed_count() ||
        count_of(planner->parameters, Role::Input) > inputs_.fixed_count()) {
      reject("the planner takes more operands than there are");
    }
  }
}

// A signature does not say where its outputs end unless it has a list of them; the function does.
void BoundVariant::split_operands(const std::vector<OperandType>& operands) {
  const std::span<const OpParameter> parameters = function_.parameters;
  const size_t single_outputs = count_of(parameters, Role::Output);
  const size_t single_inputs = count_of(parameters, Role::Input);
  const bool takes_output_list = count_of(parameters, Role::OutputList) != 0;
  const bool takes_input_list = count_of(parameters, Role::InputList) != 0;

  const auto list = std::ranges::find_if(operands, &OperandType::is_output_list);
  outputs_.open_ended = list != operands.end();
  if (outputs_.open_ended != takes_output_list) reject("only one of signature and function has a list of outputs");
  if (outputs_.open_ended && !function_.variadic) reject("a list of outputs needs a variadic op");

  // A list at position 1 gives 2 output types, itself included. Without a list the function
  // decides: 3 types for 1 output and 2 inputs part as 1 and 2.
  const size_t output_types = outputs_.open_ended ? list - operands.begin() + 1 : single_outputs;
  // If the function is not variadic, its input list takes exactly as many operands as the
  // signature spells out.
  inputs_.open_ended = function_.variadic && takes_input_list;
  // A list's own type does not count towards the single operands. Checked before the assigns
  // below, which rely on `output_types` lying within the signature.
  if (output_types - outputs_.open_ended < single_outputs ||
      output_types + single_inputs + inputs_.open_ended > operands.size()) {
    reject("the function takes more operands");
  }
  outputs_.types.assign(operands.begin(), operands.begin() + output_types);
  inputs_.types.assign(operands.begin() + output_types, operands.end());
  if (!takes_input_list && inputs_.types.size() > single_inputs) reject("the function takes fewer operands");
}

void BoundVariant::check_types(const Side& side, bool output) const {
  for (size_t i = 0; i < side.types.size(); ++i) {
    const TensorType* type = side.types[i].type;
    if (type && !parameters_accept(output, i, *type)) {
      reject((output ? "the function refuses output " : "the function refuses input ") + std::to_string(i));
    }
  }
}

bool BoundVariant::parameters_accept(bool output, size_t index, const TensorType& type) const {
  return parameter_accepts(function_.parameters, output, index, type) &&
         (!function_.planner || parameter_accepts(function_.planner->parameters, output, index, type));
}

void BoundVariant::reject(std::string_view reason) const {
  throw std::invalid_argument("op variant " + key_ + ": " + std::string(reason));
}

OperandCounts BoundVariant::fixed_counts() const {
  return {static_cast<uint32_t>(inputs_.fixed_count()), static_cast<uint32_t>(outputs_.fixed_count())};
}

bool BoundVariant::allows(OperandCounts counts) const {
  return inputs_.allows(counts.inputs) && outputs_.allows(counts.outputs);
}

void BoundVariant::verify(const Operands& operands) const {
  for (size_t i = 0; i < operands.outputs.size(); ++i) verify(outputs_, true, i, *operands.outputs[i]);
  for (size_t i = 0; i < operands.inputs.size(); ++i) verify(inputs_, false, i, *operands.inputs[i]);
}

void BoundVariant::verify(const Side& side, bool output, size_t index, const Tensor& tensor) const {
  // Indexes past the last type reuse it: with 2 types, operands 1, 2 and 3 are all held to type 1.
  // The counts must have passed allows() already, since a side without types has no last one.
  const OperandType& expected = side.types[std::min(index, side.types.size() - 1)];
  const TensorType& actual = tensor.type();
  // An exact type was checked against the function when the variant was registered.
  if (expected.matches(actual) && (expected.type || parameters_accept(output, index, actual))) return;
  throw deser_error("op " + key_ + " cannot take a tensor of type " + std::string(actual.code) +
                    (output ? " as output " : " as input ") + std::to_string(index));
}

Op* BoundVariant::construct(Deserz& reader, const OpDeserializerEntry& entry) {
  const BoundVariant& variant = *of(entry.deserializer);
  // Asked first, so a variadic function becomes a VariadicOp even if it has a planner.
  if (variant.function_.variadic) return reader.emplace<VariadicOp>(reader, variant);
  if (variant.function_.planner) return reader.emplace<TypicalOpWithCompiler>(reader, variant);
  return reader.emplace<TypicalOp>(reader, variant);
}

const BoundVariant* BoundVariant::of(const op_deserializer_fn& deserializer) {
  // The address of construct() marks the entries made here, and only their context is known to be
  // a BoundVariant.
  return deserializer.construct == construct ? static_cast<const BoundVariant*>(deserializer.context) : nullptr;
}

}  // namespace kivra
