// Batch normalization: a scale and a bias for each channel, by reference, in quantized floats, and through the
// fixed-point kernels with the weights and biases that the preparation ops make.
#include <algorithm>
#include <cmath>

#include "kernels/batchnorm/batchnorm_kernels.h"
#include "kernels/matrix/weight_expansion.h"
#include "kernels/pooling/pool_scale.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The element of a parameter that an output element uses: along each axis the same coordinate where the extents
// agree, else 0, whatever the parameter's extent.
Index4 broadcast_index(const Index4& at, const Index4& sizes, const Index4& parameter) {
  Index4 index;
  // A scale of 1x1x1x32 against an input of 1x8x8x32 turns (0, 3, 5, 7) into (0, 0, 0, 7). An
  // extent that differs without being 1 is not refused: 16 channels against 32 read element 0
  // throughout. Index 0 must exist, so callers turn away parameters of zero volume before they
  // come here.
  for (size_t axis = 0; axis < 4; ++axis) index[axis] = parameter[axis] == sizes[axis] ? at[axis] : 0;
  return index;
}

// Both per-element forms call this before their checks, so a call that is then refused has been
// logged too.
void warn_reference(const Tensor& scale) {
  KIVRA_WARNING("batchnorm", 41, "Batchnorm pad execute reference code! w=%zdx%zdx%zdx%zd\n",
                static_cast<ptrdiff_t>(scale.dim(0)), static_cast<ptrdiff_t>(scale.dim(1)),
                static_cast<ptrdiff_t>(scale.dim(2)), static_cast<ptrdiff_t>(scale.dim(3)));
}

// Works in real values: the Reals accessors read and write whatever element type the tensors hold,
// so the arithmetic needs no scale or offset of its own. That makes it the form for any mix of
// tensors, at the price of a generic read for the input, the scale and the bias at every element.
GraphStatus batchnorm_impl(Tensor& out, const Tensor& in, const Tensor& scale, const Tensor& bias) {
  warn_reference(scale);
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const Reals to(out), from(in), scales(scale), biases(bias);
  const Index4 sizes = sizes_of(in), scale_sizes = sizes_of(scale), bias_sizes = sizes_of(bias);
  // Broadcasting falls back to index 0, which an empty scale or bias does not have.
  if (scales.sizes().volume() == 0 || biases.sizes().volume() == 0) return GraphStatus::ShapeMismatch;
  for_each_index(sizes, [&](Coord b, Coord h, Coord w, Coord d) {
    const Index4 at(b, h, w, d);
    to.write(at, biases.read(broadcast_index(at, sizes, bias_sizes)) +
                     from.read(at) * scales.read(broadcast_index(at, sizes, scale_sizes)));
  });
  return GraphStatus::Ok;
}

GraphStatus batchnorm_opt_impl(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, const Tensor& scale,
                               const Tensor& bias) {
  warn_reference(scale);
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const View<uint8_t> to(out);
  const View<const uint8_t> from(in);
  const Reals scales(scale), biases(bias);
  if (scales.sizes().volume() == 0 || biases.sizes().volume() == 0) return GraphStatus::ShapeMismatch;
  const Index4 sizes = sizes_of(in), scale_sizes = sizes_of(scale), bias_sizes = sizes_of(bias);
  const float in_scale = in.interface_scale(), out_recip = out.interface_scale_recip();
  const auto in_zero = static_cast<float>(in.interface_offset()), out_zero = static_cast<float>(out.interface_offset());
  for_each_index(sizes, [&](Coord b, Coord h, Coord w, Coord d) {
    const Index4 at(b, h, w, d);
    const float x = in_scale * (static_cast<float>(from(b, h, w, d)) - in_zero);
    const float y = std::fma(x, scales.read(broadcast_index(at, sizes, scale_sizes)),
                             biases.read(broadcast_index(at, sizes, bias_sizes)));
    // The fused multiply-add rounds once before rint, which takes ties to even in the default
    // rounding mode. Splitting it into a product and a sum can move a value across a tie and
    // change the code.
    const float v = std::rint(std::fma(y, out_recip, out_zero));
    // The comparison holds for NaN alone. Clamp would let NaN through, and converting it to an
    // integer is undefined, so it becomes 0. Infinities and large values are handled by the clamp:
    // 300 gives 255. The clamp must stay ahead of the cast.
    to(b, h, w, d) = v != v ? 0 : static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
  });
  return GraphStatus::Ok;
}

// The rows of a weight tensor of pairs and of a bias tensor for each batch; nothing unless they hold them.
struct ChannelRows {
  // Borrowed storage: the spans own nothing and must not outlive the tensors they were made from.
  // Weights hold two values per channel, biases and words one.
  std::span<const int16_t> weights;
  std::span<const int32_t> biases;
  std::span<const int32_t> words;
  uint32_t depth;

  static std::optional<ChannelRows> of(const Tensor& weights, const Tensor& biases, const Tensor* words,
                                       uint32_t batches, uint32_t depth) {
    // Row b starts at b times the tensor's depth.
    const size_t rows = batches;
    // The length asked for uses the tensor's own depth, which may exceed what the image needs. For
    // 2 batches of 32 channels, weights of depth 64 must supply 128 values and weights of depth 80
    // must supply 160.
    const auto w = try_parameter_span<int16_t>(weights, rows * weights.dim(kDepth));
    const auto b = try_parameter_span<int32_t>(biases, rows * biases.dim(kDepth));
    // Without a words tensor this is an engaged optional around an empty span, so the test below
    // fails on c just when a tensor was given and could not supply its rows.
    const auto c = words ? try_parameter_span<int32_t>(*words, rows * words->dim(kDepth))
                         : std::optional(std::span<const int32_t>());
    if (!w || !b || !c || weights.dim(kDepth) < 2 * depth || biases.dim(kDepth) < depth ||
        (words && words->dim(kDepth) < depth)) {
      return std::nullopt;
    }
    return ChannelRows{*w, *b, *c, depth};
  }

  // Pass the same tensor that the span came from, since its depth is the stride: with depth 64,
  // batch 1 starts at value 64. The batch must be below the count given to `of`, as nothing is
  // checked here.
  const int16_t* weights_of(Coord b, const Tensor& tensor) const { return weights.data() + b * tensor.dim(kDepth); }
  const int32_t* biases_of(Coord b, const Tensor& tensor) const { return biases.data() + b * tensor.dim(kDepth); }
};

// What both kernel forms require before they build block grids. They report a failure as
// Unsupported, and keep ShapeMismatch for parameters that are too small.
bool fits_kernels(const Tensor& out, const Tensor& in) {
  return same_dims(out, in) && has_images(out, in) && starts_at_block(out) && starts_at_block(in);
}

template <typename Code>
GraphStatus batchnorm_w1x1x1xd_impl(CroutonTensor<Code>& out, const CroutonTensor<Code>& in, const Tensor& weights,
                                    const Tensor& biases) {
  if (!fits_kernels(out, in)) return GraphStatus::Unsupported;
  const uint32_t batches = in.dim(kBatch), depth = in.dim(kDepth);
  const std::optional<ChannelRows> rows = ChannelRows::of(weights, biases, nullptr, batches, depth);
  if (!rows) return GraphStatus::ShapeMismatch;
  // Takes a product of input code and weight to output codes: input scale 0.5, weight scale 0.25
  // and output reciprocal 8 give a factor of 1. One factor serves the whole tensor.
  const float factor = in.interface_scale() * weights.interface_scale() * out.interface_scale_recip();
  // The three parts are packed below: multiplier in bits 0 to 15, right shift from bit 16, left
  // shift from bit 24. Multiplier 0x4000 with right shift 2 and left shift 1 makes 0x01024000. The
  // masks keep a negative or wide part from spilling into its neighbour.
  const PoolScale scale = PoolScale::of(factor, {.right = 31, .left = sizeof(Code) == 1 ? 5 : 3}, 0, 0);
  // The word holds a left shift of 5 bits. From 31 on, every sum but 0 lies beyond the codes, so it stays there.
  const uint32_t word = static_cast<uint32_t>(scale.multiplier & 0xFFFF) |
                        static_cast<uint32_t>(scale.right_shift & 0xFF) << 16 |
                        static_cast<uint32_t>(std::min(scale.left_shift, 31)) << 24;
  const BlockGrid outputs(out), inputs(in);
  // Weights and biases advance with the batch. Unlike the per-element forms, nothing is broadcast,
  // so a parameter needs a row for each batch.
  for (Coord b = 0; b < batches; ++b) {
    const int16_t* mult = rows->weights_of(b, weights);
    const int32_t* bias = rows->biases_of(b, biases);
    if constexpr (sizeof(Code) == 1) {
      batchnorm_b_w1x1x1xd(outputs.batch(b), inputs.batch(b), 8, word, mult, bias);
    } else {
      batchnorm_h_w1x1x1xd(outputs.batch(b), inputs.batch(b), word, mult, bias);
    }
  }
  return GraphStatus::Ok;
}

// Differs from the form above in where the scaling comes from: a row of words, one per channel,
// and a shared right shift are supplied as tensors, and the interface scales are not consulted.
GraphStatus batchnorm_pcq_w1x1x1xd_impl(CroutonTensor<uint16_t>& out, const CroutonTensor<uint16_t>& in,
                                        const Tensor& weights, const Tensor& biases, const Tensor& words,
                                        const Tensor& shift) {
  if (!fits_kernels(out, in)) return GraphStatus::Unsupported;
  const uint32_t batches = in.dim(kBatch), depth = in.dim(kDepth);
  const std::optional<ChannelRows> rows = ChannelRows::of(weights, biases, &words, batches, depth);
  if (!rows) return GraphStatus::ShapeMismatch;
  // The shift arrives as a float and loses its fraction before the cap: 5.9 acts as 5, and 40 as
  // 31, the largest shift defined for a 32-bit value.
  const uint32_t right = std::min(truncate_to<uint32_t>(scalar<float>(shift)), 31u);
  const BlockGrid outputs(out), inputs(in);
  for (Coord b = 0; b < batches; ++b) {
    batchnorm_pcq_h_w1x1x1xd(outputs.batch(b), inputs.batch(b), right, rows->weights_of(b, weights),
                             rows->biases_of(b, biases), rows->words.data() + b * words.dim(kDepth));
  }
  return GraphStatus::Ok;
}

// Each scale code less its zero, twice, for the pairs of 16-bit lanes.
GraphStatus preprocess_batchnorm_weight(FlatTensor<int16_t>& out, const FlatTensor<uint8_t>& scale) {
  // The scale's extents drive the loop. The output may be larger, and its elements beyond them are
  // left as they were.
  const Index4 sizes = sizes_of(scale);
  if (out.dim(kBatch) < sizes.batch || out.dim(kHeight) < sizes.height || out.dim(kWidth) < sizes.width ||
      out.dim(kDepth) < 2 * sizes.depth) {
    return GraphStatus::ShapeMismatch;
  }
  const FlatView<int16_t> to(out);
  const FlatView<const uint8_t> from(scale);
  const int32_t zero = scale.interface_offset();
  for_each_index(sizes, [&](Coord b, Coord h, Coord w, Coord d) {
    // With a zero in 0 to 255 the difference lies within -255 to 255 and fits 16 bits. Code 200
    // with zero 128 gives 72, which channel 3 stores at depths 6 and 7.
    const auto v = static_cast<int16_t>(from(b, h, w, d) - zero);
    to(b, h, w, 2 * d) = v;
    to(b, h, w, 2 * d + 1) = v;
  });
  return GraphStatus::Ok;
}

// The bias in the output's codes, with the scale's zero folded in: base + (scale zero - scale code) a + round(c / t3).
//
// The kernels take it as a 32-bit word. Where a channel needs more, as the output's zero carried over a small factor
// does, no word gives the channel its codes: the preparation refuses rather than wrap.
GraphStatus preprocess_batchnorm_bias(FlatTensor<int32_t>& out, const Tensor& bias, const FlatTensor<uint8_t>& scale,
                                      const Tensor& t1, const Tensor& t2, const Tensor& t3) {
  // Held in 64 bits so that its product with the scale difference below cannot wrap before the
  // range check sees it.
  const int64_t a = truncate_to<int32_t>(scalar<float>(t1));
  const float c = static_cast<float>(truncate_to<int32_t>(scalar<float>(t2)));
  const int64_t k = round_half_away_to<int64_t>(c / scalar<float>(t3));
  const Index4 sizes = sizes_of(out), bias_sizes = sizes_of(bias), scale_sizes = sizes_of(scale);
  if (bias_sizes.volume() == 0 || scale_sizes.volume() == 0) return GraphStatus::ShapeMismatch;
  const Reals biases(bias);
  const FlatView<int32_t> to(out);
  const FlatView<const uint8_t> scales(scale);
  const float recip = out.interface_scale_recip(), zero = static_cast<float>(out.interface_offset());
  const int32_t scale_zero = scale.interface_offset();
  // Computes one element without storing it, so the checking pass, the error message and the
  // writing pass share one formula. Bias 2 with reciprocal 4 and zero 10 gives base 18; scale zero
  // 128, scale code 130, a = 5 and k = 7 then give 18 - 10 + 7 = 15.
  const auto word = [&](const Index4& at) {
    // Channels at or past the bias's depth start from the value already in the output, so the
    // output is an input as well and must not be written before its element is computed.
    int64_t base = to(at.batch, at.height, at.width, at.depth);
    if (at.depth < bias_sizes.depth) {
      base = round_to<int64_t>(zero + biases.read(broadcast_index(at, sizes, bias_sizes)) * recip);
    }
    const Index4 s = broadcast_index(at, sizes, scale_sizes);
    return base + (scale_zero - scales(s.batch, s.height, s.width, s.depth)) * a + k;
  };
  // The first pass only looks, so a refusal leaves the output untouched. It keeps the first
  // element that does not fit.
  std::optional<Index4> beyond;
  for_each_index(sizes, [&](Coord b, Coord h, Coord w, Coord d) {
    const Index4 at(b, h, w, d);
    // A value fits if it survives the trip through 32 bits: 3000000000 comes back as -1294967296
    // and is caught.
    if (const int64_t sums = word(at); !beyond && sums != static_cast<int32_t>(sums)) beyond = at;
  });
  if (beyond) {
    return KIVRA_FAIL(GraphStatus::Unsupported, "batchnorm", 0,
                      "bias of channel %zu needs %lld sums, beyond the 32 bits of its word (factor %g)\n",
                      static_cast<size_t>(beyond->depth), static_cast<long long>(word(*beyond)),
                      double{scalar<float>(t3)});
  }
  // Every value passed the check, so the cast is exact. Writing in place works because `word`
  // reads the output at its own element alone, before that element is replaced.
  for_each_index(sizes, [&](Coord b, Coord h, Coord w, Coord d) {
    to(b, h, w, d) = static_cast<int32_t>(word(Index4(b, h, w, d)));
  });
  return GraphStatus::Ok;
}

GraphStatus batchnorm_weights_to_convweights(FlatTensor<uint16_t>& out, const FlatTensor<uint16_t>& in) {
  // Each tap of the output reads the diagonal's scales from its own run of `outputs` values.
  const uint64_t taps = uint64_t{out.dim(0)} * out.dim(1), inputs = out.dim(2), outputs = out.dim(3);
  // The last tap needs just its diagonal, not a full run: 3 taps with 16 inputs and 32 outputs
  // need 2 * 32 + 16 = 80 elements. Zero taps are split off because taps - 1 would wrap around in
  // unsigned arithmetic.
  const uint64_t needed = taps == 0 ? 0 : (taps - 1) * outputs + std::min(inputs, outputs);
  if (in.element_count() < needed) return GraphStatus::ShapeMismatch;
  weights_bn2conv_16(out.data(), in.data(), out.dim(0), out.dim(1), inputs, outputs,
                     static_cast<uint16_t>(in.interface_offset()));
  return GraphStatus::Ok;
}

// A signature lists the operands in the order of the function's parameters, output first, with *n
// repeating an entry: in "@cH*2.fh.fi*2.t" the output and input are cH, the weights fh, the biases
// and words fi, the shift t. Reordering parameters means changing these strings too.
constexpr OpVariant kVariants[] = {
    {op<batchnorm_weights_to_convweights>, {"BatchNorm.opt.conv_weights@fH*2"}, op_flags::kPreparesConstants},
    {op<batchnorm_impl>, {"Batchnorm@t*4"}},
    {op<batchnorm_w1x1x1xd_impl<uint16_t>>,
     {"Batchnorm.w1x1x1xd.opt@cH*2.fh.fs", "Batchnorm.w1x1x1xd.opt@CH*2.fh.fs"},
     op_flags::kVector},
    {op<batchnorm_w1x1x1xd_impl<uint8_t>>,
     {"Batchnorm.w1x1x1xd.opt@cB*2.fh.fs", "Batchnorm.w1x1x1xd.opt@CB*2.fh.fs"},
     op_flags::kVector},
    {op<batchnorm_opt_impl>,
     {"Batchnorm.opt@fB*3.fs", "Batchnorm.opt@FB*2.fB.fs", "Batchnorm.opt@fB*2.FB.fs", "Batchnorm.opt@FB*3.fs",
      "Batchnorm.opt@cB*2.fB.fs", "Batchnorm.opt@CB*2.fB.fs", "Batchnorm.opt@cB*2.FB.fs", "Batchnorm.opt@CB*2.FB.fs"}},
    // The bias in main memory or in VTCM, and the output and the scale in VTCM: both ways of placing the twins.
    {op<preprocess_batchnorm_bias>,
     {"bn.preprocess_batchnorm_bias@fs*2.fB.t*3", "bn.preprocess_batchnorm_bias@fs.{Fs,fB,FB,fb,Fb}.fB.t*3",
      "bn.preprocess_batchnorm_bias@Fs.{fs,fB,fb}.FB.t*3"},
     op_flags::kPreparesConstants},
    {op<preprocess_batchnorm_weight>, {"bn.preprocess_batchnorm_weight@fh.fB"}, op_flags::kPreparesConstants},
    {op<batchnorm_pcq_w1x1x1xd_impl>,
     {"Batchnorm.pcq.w1x1x1xd.opt@cH*2.fh.fi*2.t", "Batchnorm.pcq.w1x1x1xd.opt@CH*2.fh.fi*2.t"},
     op_flags::kVector},
};
// Constructing this object during static initialization hands over the table. The functions have
// internal linkage, so the table is how code outside reaches them.
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
