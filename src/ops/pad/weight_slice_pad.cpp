// Slice-pads of convolution weights in the blocked layouts of the matrix unit. The fill is the stored byte of the
// first element of an 8-bit blocked operand. Windows that move whole groups of 32 channels and those that do not take
// the same copy, which moves runs of bytes wherever the layouts allow.

#include "ops/pad/slice_pad.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Shape4 = TensorShape<4>;

void slicepad_weights_impl(Tensor& out, const Tensor& in, const Shape4& before, const Shape4& start, const Shape4&,
                           const Tensor& pad) {
  const uint8_t fill = static_cast<uint8_t>(ElementBits::first_of(pad).bits);
  slice_pad(out, in, window_shift(before.dims(), start.dims()), ElementBits(fill));
}

constexpr OpVariant kVariants[] = {
    {op<slicepad_weights_impl>, {"SlicePad_shape_inplace@{x,X}{s,d}b*2.s4*3.{c,C}{B,b}"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
