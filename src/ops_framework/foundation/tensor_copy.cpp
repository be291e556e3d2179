/*
 * Moves elements between tensors either as stored bits or as floats. One comparison of the two
 * interfaces makes that choice for whole tensors and for single elements: equal encodings move
 * unchanged, the rest is read by the input's interface and written by the output's. Copying into
 * blocks skips that comparison, and the output's layout picks the converter.
 */
#include "ops_framework/foundation/tensor_copy.h"

#include <cstring>
#include <stdexcept>

#include "kernels/crouton_convert.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/foundation/view.h"

namespace kivra {
namespace {

// Not so for float16, whose signalling NaNs turn quiet on the way.
bool keeps_bits(const Interface& to, const Interface& from) {
  return to.dtype() == from.dtype() && to.compare_eq(from) && to.dtype() != DType::Float16;
}

template <typename Bits>
void convert_batches(Tensor& out, const Tensor& in, void (*convert)(const crouton_desc&, const Bits*)) {
  const BlockGrid blocks(out);
  const FlatView<const Bits> flat{View<const Bits>(in)};
  for (Coord b = 0; b < flat.sizes().batch; ++b) convert(blocks.batch(b), flat.batch(b).data());
}

}  // namespace

void copy_values(const Reals& out, const Reals& in) {
  // Both paths need this check: copy would broadcast a smaller input, and the loop would index
  // outside it.
  if (out.sizes() != in.sizes()) throw std::out_of_range("sizes do not match");
  if (keeps_bits(out.interface(), in.interface())) return copy(out, in);
  for_each_index(out.sizes(), [&](const IndexN& index) { out.write(index, in.read(index)); });
}

// The encodings are compared once here, not for each element. Both tensors are held by reference
// and must outlive the copier.
ElementCopy::ElementCopy(Tensor& out, const Tensor& in)
    : out_(out), in_(in), bits_(keeps_bits(out.interface(), in.interface())) {}

void ElementCopy::at(void* to, const void* from) const {
  if (bits_) {
    std::memcpy(to, from, out_.element_bytes());
  } else {
    out_.interface().write(to, in_.interface().read(from));
  }
}

void reshape_values(Tensor& out, const Tensor& in) {
  const size_t count = Region(in).sizes().volume();
  if (Region(out).sizes().volume() != count) throw std::out_of_range("tensors hold different amounts");
  if (keeps_bits(out.interface(), in.interface())) return copy_reshaped(out, in);
  // Index i counts in row-major order on both sides: from 2x6 to 3x4, element 7 goes from (1, 1)
  // to (1, 3).
  for (size_t i = 0; i < count; ++i) out.set_float(i, in.get_float(i));
}

void copy_to_blocks(Tensor& out, const Tensor& in) {
  if (!same_dims(out, in)) throw std::out_of_range("sizes do not match");
  if (out.element_count() == 0) return;
  // The converters are handed whole batches of blocks, so an output that begins inside a block
  // takes the region copy.
  if (!starts_at_block(out)) return copy(out, in);
  switch (out.layout().id) {
    case Ldefs::Crouton_8:
      return convert_batches(out, in, convert_to_crouton_b);
    case Ldefs::Crouton_16:
      return convert_batches(out, in, convert_to_crouton_h);
    case Ldefs::H1WideCrouton_16:
      return convert_batches(out, in, convert_to_h1wide_crouton_h);
    default:
      return copy(out, in);
  }
}

}  // namespace kivra
