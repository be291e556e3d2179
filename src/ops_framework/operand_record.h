// The operands in an op record: a tensor number for each input, then a tensor record for each output.
#pragma once

#include "ops_framework/op.h"
#include "ops_framework/operands.h"

namespace kivra {

class Deserz;

// The inputs that these answer may be empty until the reader's fix-ups are applied.
Operands read_fixed_operands(Deserz& reader, OperandCounts counts);
// The record opens with the numbers of operands.
Operands read_counted_operands(Deserz& reader);

}  // namespace kivra
