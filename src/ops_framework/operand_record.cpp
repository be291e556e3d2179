#include "ops_framework/operand_record.h"

#include "tensors/serial/deserz.h"
#include "tensors/serial/tensor_record.h"

namespace kivra {

Operands read_operands(Deserz& reader, OperandCounts counts) {
  reader.require_words(uint64_t{counts.inputs} + counts.outputs);
  const Operands operands{reader.allocate_array<Tensor*>(counts.outputs),
                          reader.allocate_array<const Tensor*>(counts.inputs)};
  reader.deserialize_tensor_ptrs(operands.inputs);
  for (Tensor*& output : operands.outputs) output = deserialize_tensor(reader);
  return operands;
}

}  // namespace kivra
