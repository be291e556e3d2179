#include "ops_framework/operand_record.h"

#include "tensors/serial/deserz.h"
#include "tensors/serial/tensor_record.h"

namespace kivra {
namespace {

struct CountsWord {
  uint16_t inputs;
  uint16_t outputs;
};

Operands read_operands(Deserz& reader, OperandCounts counts) {
  reader.require_words(uint64_t{counts.inputs} + counts.outputs);
  const Operands operands{reader.allocate_array<Tensor*>(counts.outputs),
                          reader.allocate_array<const Tensor*>(counts.inputs)};
  reader.deserialize_tensor_ptrs(operands.inputs);
  for (Tensor*& output : operands.outputs) output = deserialize_tensor(reader);
  return operands;
}

}  // namespace

Operands read_fixed_operands(Deserz& reader, OperandCounts counts) {
  if (!reader.has_class_index()) reader.deserialize_skip_words(1);
  return read_operands(reader, counts);
}

Operands read_counted_operands(Deserz& reader) {
  const auto counts = reader.read<CountsWord>();
  return read_operands(reader, {counts.inputs, counts.outputs});
}

}  // namespace kivra
