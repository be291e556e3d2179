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

// Copies single elements from one tensor to another as copy_values does: bits between equal encodings, else values.
class ElementCopy {
 public:
  ElementCopy(Tensor& out, const Tensor& in);

  // Element `to` of the output, in row-major order, receives element `from` of the input.
  void operator()(size_t to, size_t from) const { at(out_.element_addr(to), in_.element_addr(from)); }
  // The same between elements that the caller has found.
  void at(void* to, const void* from) const;

 private:
  Tensor& out_;
  const Tensor& in_;
  bool bits_;
};

// Copies a flat tensor to a blocked one of its sizes. Where the data starts with a block and has 8 or 16 bits, the
// padding beside it is cleared as crouton_convert.h tells.
void copy_to_blocks(Tensor& out, const Tensor& in);

}  // namespace kivra
