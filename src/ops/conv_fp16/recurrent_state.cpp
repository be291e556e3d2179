// The state that a recurrent cell continues from, chosen by a quantized flag, and the peephole product of an LSTM
// cell: its state times a weight for each channel.

#include "kernels/float16.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The first candidate when the flag's first code is worth exactly zero; a NaN is not.
bool takes_first(const Tensor& flag) { return scalar<float>(flag) == 0.0f; }

GraphStatus gru_read(Tensor& out, const Tensor& first, const Tensor& second, const Tensor& flag) {
  if (!same_dims(out, first, second)) return GraphStatus::ShapeMismatch;
  copy(Region(out), Region(takes_first(flag) ? first : second));
  return GraphStatus::Ok;
}

GraphStatus lstm_read(Tensor& out_h, Tensor& out_c, const Tensor& first_h, const Tensor& first_c,
                      const Tensor& second_h, const Tensor& second_c, const Tensor& flag) {
  if (!same_dims(out_h, first_h, second_h) || !same_dims(out_c, first_c, second_c)) return GraphStatus::ShapeMismatch;
  const bool first = takes_first(flag);
  copy(Region(out_h), Region(first ? first_h : second_h));
  copy(Region(out_c), Region(first ? first_c : second_c));
  return GraphStatus::Ok;
}

// The weights hold each channel's weight twice, in the order of a block's interleaved pair of columns.
GraphStatus peephole_mul(TensorOf<Float16>& out, const TensorOf<Float16>& cell, const FlatTensor<Float16>& weights) {
  const size_t depth = cell.dim(kDepth);
  if (!same_dims(out, cell) || weights.element_count() < 2 * depth || !has_images(out, cell)) {
    return GraphStatus::ShapeMismatch;
  }
  if (cell.pad(kHeight) % 8 != 0 || cell.pad(kWidth) % 4 != 0) {
    KIVRA_WARNING("fp16_lstm", 120, "Peephole cell state mul pad execute reference code!\n");
  }
  const std::span<const Float16> w = weights.elements();
  for (Coord b = 0; b < cell.dim(kBatch); ++b) {
    const ImageOf<uint16_t> from = image_of(cell, b), to = image_of(out, b);
    for (size_t y = 0; y < cell.dim(kHeight); ++y) {
      for (size_t x = 0; x < cell.dim(kWidth); ++x) {
        const auto source = from.pixel(y, x), target = to.pixel(y, x);
        for (size_t d = 0; d < depth; ++d) {
          const float value = Float16::from_bits(source.chunk(d / 32)[d % 32 * 2]);
          target.chunk(d / 32)[d % 32 * 2] = Float16(value * float{w[2 * d]}).bits();
        }
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<gru_read>, {"Gru_Read@fe*3.fB"}},
    {op<lstm_read>, {"Lstm_Read@fe*6.fB"}},
    {op<peephole_mul>, {"lstm_fp16_peephole_mul@ce*2.fe", "lstm_fp16_peephole_mul.tcm@Ce*2.Fe"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
