// Copies that know more about their tensors than a region does: what the elements stand for, or whose the padding is.
// Operands that do not fit each other throw before anything is written.
#pragma once

#include "ops_framework/foundation/reals.h"

namespace kivra {

// Every element of `out` receives the value of its counterpart, in the output's own type and quantization. Between
// equal encodings that is a copy of bits, so integers too long for a float come through whole.
void copy_values(const Reals& out, const Reals& in);

// The same in row-major order, between tensors that have as many elements.
void reshape_values(Tensor& out, const Tensor& in);

// Copies a flat tensor to a blocked one of its sizes. Where the data starts with a block and has 8 or 16 bits, the
// padding beside it is cleared as crouton_convert.h tells.
void copy_to_blocks(Tensor& out, const Tensor& in);

}  // namespace kivra
