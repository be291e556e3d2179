// Cumulative sums of 16-bit blocked tensors that hold one line of values: 128 channels (cumsum_1x1x1x128_crouton),
// any number of channels (cumsum_1x1x1xd_crouton) or 128 columns of one channel (cumsum_1x1x128x1_crouton). They
// sum forwards and inclusively along that line, whatever the axis and flags say.
//
// The codes are summed exactly, less the input's zero offset once for each, and the sum scales by the input's step
// over the output's in the fixed point of `SumScale`: shifted left and saturated, then multiplied, in every form
// ("^010" or not), so that a ratio above 1 scales by itself. Results have the output's zero offset added and are
// limited to 0-65535.
//
// The channels of column 0 are the even halfwords of the first 128 bytes of each block. Those 128 bytes are written
// as 32 words, the result in the low half of each, so column 1 of the same channels reads 0; the last block of the
// form for any depth has only its channels' words written. The form along the width rewrites its four blocks whole.
// Each form takes only its own shape, starting a block, and answers ShapeMismatch for anything else.

#include <array>

#include "ops/cumulative/scan.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra::cumulative {
namespace {

constexpr size_t kBlockChannels = 32;
constexpr size_t kLineBlocks = 4;

struct LineRequantizer {
  SumScale scale;
  int32_t in_offset;
  int32_t out_offset;

  LineRequantizer(const Tensor& out, const Tensor& in)
      : scale(SumScale::of(in.interface().scale() * out.interface().scale_recip())),
        in_offset(in.interface().offset()),
        out_offset(out.interface().offset()) {}

  // The code for the sum of the raw codes up to and including position k.
  uint16_t operator()(int32_t raw_sum, size_t k) const {
    const int32_t sum = wrapping_sub(raw_sum, wrapping_mul(static_cast<int32_t>(k + 1), in_offset));
    return static_cast<uint16_t>(clamp_to(saturating_add(scale.shift_and_multiply(sum), out_offset), 0, 0xffff));
  }
};

bool is_line(const Tensor& out, const Tensor& in, const Index4& sizes) {
  return same_dims(out, in) && has_dims(in, sizes) && BlockGrid(in).is_aligned() && BlockGrid(out).is_aligned();
}

// The channels of one block's first 128 bytes, column 0 of each pair, and the words that hold the results.
void sum_block_channels(std::span<uint16_t> out, std::span<const uint16_t> in, size_t channels, size_t first,
                        int32_t& running, const LineRequantizer& requantize) {
  auto* words = reinterpret_cast<uint32_t*>(out.data());
  for (size_t d = 0; d < channels; ++d) {
    running = wrapping_add(running, int32_t{in[2 * d]});
    words[d] = requantize(running, first + d);
  }
}

GraphStatus sum_128_channels(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor&, const Tensor&,
                             const Tensor&) {
  if (!is_line(out, in, {1, 1, 1, kBlockChannels * kLineBlocks})) return GraphStatus::ShapeMismatch;
  const LineRequantizer requantize(out, in);
  const BlockedView<uint16_t> to(out);
  const BlockedView<const uint16_t> from(in);
  int32_t running = 0;
  for (size_t k = 0; k < kLineBlocks; ++k) {
    sum_block_channels(to.block(0, 0, 0, k), from.block(0, 0, 0, k), kBlockChannels, k * kBlockChannels, running,
                       requantize);
  }
  return GraphStatus::Ok;
}

GraphStatus sum_channels(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor&, const Tensor&,
                         const Tensor&) {
  const size_t depth = in.dim(kDepth);
  if (!is_line(out, in, {1, 1, 1, static_cast<ptrdiff_t>(depth)})) return GraphStatus::ShapeMismatch;
  const LineRequantizer requantize(out, in);
  const BlockedView<uint16_t> to(out);
  const BlockedView<const uint16_t> from(in);
  int32_t running = 0;
  for (size_t first = 0; first < depth; first += kBlockChannels) {
    const size_t k = first / kBlockChannels;
    sum_block_channels(to.block(0, 0, 0, k), from.block(0, 0, 0, k), std::min(kBlockChannels, depth - first), first,
                       running, requantize);
  }
  return GraphStatus::Ok;
}

// Blocks of one row, 32 columns and 32 channels: the 128 bytes of column pair v hold 2 halfwords for each channel.
GraphStatus sum_128_columns(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor&, const Tensor&,
                            const Tensor&) {
  constexpr size_t kPairHalfwords = 2 * kBlockChannels;
  constexpr size_t kBlockColumns = 32;
  if (!is_line(out, in, {1, 1, kBlockColumns * kLineBlocks, 1})) return GraphStatus::ShapeMismatch;
  const LineRequantizer requantize(out, in);
  const BlockedView<uint16_t> to(out);
  const BlockedView<const uint16_t> from(in);
  int32_t running = 0;
  for (size_t k = 0; k < kLineBlocks; ++k) {
    const std::span<const uint16_t> source = from.block(0, 0, k, 0);
    std::array<uint16_t, kBlockColumns> sums;
    for (size_t w = 0; w < kBlockColumns; ++w) {
      running = wrapping_add(running, int32_t{source[kPairHalfwords * (w / 2) + w % 2]});
      sums[w] = requantize(running, k * kBlockColumns + w);
    }
    const std::span<uint16_t> target = to.block(0, 0, k, 0);
    std::ranges::fill(target, uint16_t{0});
    for (size_t w = 0; w < kBlockColumns; ++w) target[kPairHalfwords * (w / 2) + w % 2] = sums[w];
  }
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<sum_128_channels>,
     {"cumsum_1x1x1x128_crouton@CH*2.fi.fB*2", "cumsum_1x1x1x128_crouton^010@CH*2.fi.fB*2",
      "cumsum_1x1x1x128_crouton^010@W1H*2.fi.fB*2"},
     kVector},
    {op<sum_128_columns>, {"cumsum_1x1x128x1_crouton@W1H*2.t.fB*2"}, kVector},
    {op<sum_channels>, {"cumsum_1x1x1xd_crouton@CH*2.fi.fB*2", "cumsum_1x1x1xd_crouton^010@CH*2.fi.fB*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::cumulative
