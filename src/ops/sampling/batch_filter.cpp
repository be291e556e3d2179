// A filter along the batch: output batch b is the sum over taps k of input batch b + k times the tap's weight for the
// channel, plus a bias for the channel, times a scale for the channel. By reference, and in fixed point with the
// weights and the bias-and-scale record that the preparation ops make.
#include <cmath>

#include "kernels/arithmetic.h"
#include "kernels/q15_factor.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// Whether each tensor has the pixel (0, 0) of its batches, where taps and records are read and written.
bool has_tap_rows(const std::derived_from<Tensor> auto&... tensors) {
  return ((tensors.dim(kHeight) > 0 && tensors.dim(kWidth) > 0) && ...);
}

// Whether a tensor of one value for each channel holds `depth` of them at pixel (0, 0) of batch 0.
bool holds_channels(const Tensor& tensor, uint32_t depth) {
  return tensor.dim(kBatch) > 0 && has_tap_rows(tensor) && tensor.dim(kDepth) >= depth;
}

// The output's batches and the filter's taps must fit the input's batches, and the channels agree.
bool fits_batches(const Tensor& out, const Tensor& in, const Tensor& filter) {
  const uint64_t taps = filter.dim(kBatch);
  return taps > 0 && out.dim(kBatch) + taps - 1 <= in.dim(kBatch) && out.dim(kHeight) == in.dim(kHeight) &&
         out.dim(kWidth) == in.dim(kWidth) && out.dim(kDepth) == in.dim(kDepth) && filter.dim(kDepth) >= in.dim(kDepth);
}

template <typename Out, typename Filter>
GraphStatus batch_filter_ref(Out& out, const Out& in, const Filter& filter, const Tensor& bias, const Tensor& scale) {
  KIVRA_WARNING("batchfilter", 302, "Batch Filter out=%zdx%zdx%zdx%zd filt=%zdx%zdx%zdx%zd  %s\n",
                static_cast<ptrdiff_t>(out.dim(0)), static_cast<ptrdiff_t>(out.dim(1)),
                static_cast<ptrdiff_t>(out.dim(2)), static_cast<ptrdiff_t>(out.dim(3)),
                static_cast<ptrdiff_t>(filter.dim(0)), static_cast<ptrdiff_t>(filter.dim(1)),
                static_cast<ptrdiff_t>(filter.dim(2)), static_cast<ptrdiff_t>(filter.dim(3)), "batch_filter_ref");
  if (!fits_batches(out, in, filter)) return GraphStatus::ShapeMismatch;
  const Index4 sizes = sizes_of(out);
  if (!holds_channels(bias, sizes.depth) || !holds_channels(scale, sizes.depth) || !has_tap_rows(filter)) {
    return GraphStatus::ShapeMismatch;
  }
  const Reals to(out), from(in), taps(filter), biases(bias), scales(scale);
  const auto taps_count = static_cast<Coord>(filter.dim(kBatch));
  const bool quantized = out.type().dtype != DType::Float32;
  for_each_index(sizes, [&](Coord b, Coord h, Coord w, Coord d) {
    float acc = 0;
    for (Coord k = 0; k < taps_count; ++k)
      acc = std::fma(from.read(Index4(b + k, h, w, d)), taps.read(Index4(k, 0, 0, d)), acc);
    const float result = scales.read(Index4(0, 0, 0, d)) * (biases.read(Index4(0, 0, 0, d)) + acc);
    if (!quantized) return to.write(Index4(b, h, w, d), result);
    // Codes of the output, rounded to even and clamped to its range.
    const float code =
        std::rint(std::fma(result, out.interface_scale_recip(), static_cast<float>(out.interface_offset())));
    const float highest = out.element_bytes() == 1 ? 255.0f : 65535.0f;
    const float clamped = code != code ? 0.0f : std::clamp(code, 0.0f, highest);
    to.write(Index4(b, h, w, d), (clamped - static_cast<float>(out.interface_offset())) * out.interface_scale());
  });
  return GraphStatus::Ok;
}

// Each weight less the filter's zero, twice; zero past the filter's channels.
GraphStatus batch_filter_weight_prepare(FlatTensor<int16_t>& out, const FlatTensor<uint8_t>& filter) {
  const uint32_t taps = out.dim(kBatch), pairs = std::max(out.dim(kDepth) / 2, 1u);
  if (taps == 0) return GraphStatus::Ok;
  if (filter.dim(kBatch) < taps || out.dim(kDepth) < 2 * pairs || !has_tap_rows(out, filter)) {
    return GraphStatus::ShapeMismatch;
  }
  const FlatView<int16_t> to(out);
  const FlatView<const uint8_t> from(filter);
  const int32_t zero = filter.interface_offset();
  for (uint32_t k = 0; k < taps; ++k) {
    for (uint32_t j = 0; j < pairs; ++j) {
      const auto v = static_cast<int16_t>(j < filter.dim(kDepth) ? wrapping_sub(int32_t{from(k, 0, 0, j)}, zero) : 0);
      to(k, 0, 0, 2 * j) = v;
      to(k, 0, 0, 2 * j + 1) = v;
    }
  }
  return GraphStatus::Ok;
}

// The scale word: bit 30 and the mantissa's fraction in 16-29, and in the low half the shift as a signed 16-bit value,
// so that a negative shift cannot reach the mantissa.
uint32_t scale_word(float multiplier, int32_t extra_shift) {
  const Q15Factor factor = Q15Factor::of(multiplier);
  const auto shift = static_cast<uint16_t>(saturate_cast<int16_t>(int64_t{factor.exponent} + extra_shift));
  return static_cast<uint32_t>(factor.multiplier) << 16 | shift;
}

// The accumulators of a channel, from its bias and its taps over the codes that enter the kernel: 8-bit codes, or
// 16-bit ones less 32768 where the bias gives that back.
struct AccumulatorRange {
  int64_t lowest, highest;

  bool fits_32_bits() const { return lowest >= INT32_MIN && highest <= INT32_MAX; }
};

// Row 0 of the record holds each channel's bias word, row 1 its scale word. A scale word holds a magnitude, and the
// kernel adds in 32 bits: a channel of a negative scale, or one whose bias carries its accumulators past 32 bits, as
// the output's zero over a small scale does, has no record that gives its codes, and the preparation refuses.
GraphStatus batch_filter_bias_scale_shift(FlatTensor<int32_t>& out, const FlatTensor<uint8_t>& filter, const Tensor& t1,
                                          const Tensor& t2, const Tensor& t3, const Tensor& t4, const Tensor& t5,
                                          const Tensor& t6, const Tensor& t7) {
  const int32_t extra_shift = truncate_to<int32_t>(scalar<float>(t6)), a = truncate_to<int32_t>(scalar<float>(t4));
  const float t3_value = scalar<float>(t3);
  const int64_t offset = round_half_away_to<int64_t>(scalar<float>(t5) / t3_value);
  const bool flag = truncate_to<int32_t>(scalar<float>(t7)) != 0;
  const uint32_t depth = out.dim(kDepth), taps = filter.dim(kBatch);
  if (out.dim(kBatch) < 2 || filter.dim(kDepth) < depth || !holds_channels(t1, depth) || !holds_channels(t2, depth) ||
      !has_tap_rows(out, filter)) {
    return GraphStatus::ShapeMismatch;
  }
  const FlatView<int32_t> to(out);
  const FlatView<const uint8_t> from(filter);
  const Reals biases(t1), scales(t2);
  const float recip = out.interface_scale_recip(), zero = static_cast<float>(out.interface_offset());
  const auto multiplier = [&](uint32_t d) { return t3_value * scales.read(Index4(0, 0, 0, d)); };
  const auto base = [&](uint32_t d) { return round_to<int64_t>(zero + biases.read(Index4(0, 0, 0, d)) * recip); };
  // The sum of the taps as the DSP subtracts, in 32 bits, and each tap as the weights hold it.
  const auto tap = [&](uint32_t k, uint32_t d) {
    return wrapping_sub(int32_t{from(k, 0, 0, d)}, filter.interface_offset());
  };
  const auto accumulators = [&](uint32_t d) {
    const int64_t lowest_code = flag ? -32768 : 0, highest_code = flag ? 32767 : 255;
    int64_t sum = 0;
    for (uint32_t k = 0; k < taps; ++k) sum += static_cast<int16_t>(tap(k, d));
    const int64_t start = base(d) - sum * a + (flag ? sum << 15 : 0) + offset;
    AccumulatorRange range{start, start};
    for (uint32_t k = 0; k < taps; ++k) {
      const int64_t w = static_cast<int16_t>(tap(k, d));
      range.lowest += std::min(w * lowest_code, w * highest_code);
      range.highest += std::max(w * lowest_code, w * highest_code);
    }
    return range;
  };
  for (uint32_t d = 0; d < depth; ++d) {
    if (multiplier(d) < 0) {
      return KIVRA_FAIL(GraphStatus::Unsupported, "batchfilter", 0,
                        "scale of channel %u is negative (%g), and its word holds a magnitude\n", d,
                        double{multiplier(d)});
    }
    if (const AccumulatorRange range = accumulators(d); !range.fits_32_bits()) {
      return KIVRA_FAIL(GraphStatus::Unsupported, "batchfilter", 0,
                        "accumulators of channel %u reach %lld to %lld, beyond 32 bits (scale %g)\n", d,
                        static_cast<long long>(range.lowest), static_cast<long long>(range.highest),
                        double{multiplier(d)});
    }
  }
  for (uint32_t d = 0; d < depth; ++d) {
    int32_t sum = 0;
    for (uint32_t k = 0; k < taps; ++k) sum = wrapping_add(sum, tap(k, d));
    const int32_t folded = flag ? wrapping_mul(sum, int32_t{1} << 15) : 0;
    // In 32 bits, where a word that wraps still gives every accumulator, which fits.
    const auto low_word = [](int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); };
    to(0, 0, 0, d) =
        wrapping_add(wrapping_add(wrapping_sub(low_word(base(d)), wrapping_mul(sum, a)), folded), low_word(offset));
    to(1, 0, 0, d) = static_cast<int32_t>(scale_word(multiplier(d), extra_shift));
  }
  return GraphStatus::Ok;
}

// In fixed point: acc = bias + the taps' 16-bit products, shifted by the word's signed shift, times its mantissa
// over 2^15, then shifted right by r with rounding. 16-bit codes enter as code - 32768.
template <typename Code>
GraphStatus batch_filter_opt(CroutonTensor<Code>& out, const CroutonTensor<Code>& in,
                             const FlatTensor<int16_t>& weights, const FlatTensor<int32_t>& record,
                             const Tensor& shift) {
  constexpr bool kWords = sizeof(Code) == 2;
  KIVRA_DEBUG("batchfilter", kWords ? 121 : 201,
              "Hello from Batch Filter Opt out=%zdx%zdx%zdx%zd filt=%zdx%zdx%zdx%zd\n",
              static_cast<ptrdiff_t>(out.dim(0)), static_cast<ptrdiff_t>(out.dim(1)),
              static_cast<ptrdiff_t>(out.dim(2)), static_cast<ptrdiff_t>(out.dim(3)),
              static_cast<ptrdiff_t>(weights.dim(0)), static_cast<ptrdiff_t>(weights.dim(1)),
              static_cast<ptrdiff_t>(weights.dim(2)), static_cast<ptrdiff_t>(weights.dim(3)));
  const uint32_t depth = in.dim(kDepth);
  if (weights.dim(kBatch) == 0 || out.dim(kBatch) + weights.dim(kBatch) - 1 > in.dim(kBatch) ||
      out.dim(kHeight) != in.dim(kHeight) || out.dim(kWidth) != in.dim(kWidth) || out.dim(kDepth) != depth ||
      weights.dim(kDepth) < 2 * depth || record.dim(kBatch) < 2 || record.dim(kDepth) < depth ||
      !has_tap_rows(weights, record)) {
    return GraphStatus::ShapeMismatch;
  }
  const int32_t right = clamp_to(truncate_to<int32_t>(scalar<float>(shift)), 0, 31);
  const View<Code> to(out);
  const View<const Code> from(in);
  const FlatView<const int16_t> w(weights);
  const FlatView<const int32_t> words(record);
  const auto taps = static_cast<Coord>(weights.dim(kBatch));
  for_each_index(sizes_of(out), [&](Coord b, Coord h, Coord x, Coord d) {
    int64_t acc = words(0, 0, 0, d);
    for (Coord k = 0; k < taps; ++k) {
      const int32_t code = kWords ? int32_t{from(b + k, h, x, d)} - 32768 : from(b + k, h, x, d);
      acc += int64_t{w(k, 0, 0, 2 * d)} * code;
    }
    const auto word = static_cast<uint32_t>(words(1, 0, 0, d));
    const auto left = static_cast<int16_t>(word & 0xFFFF);
    const int32_t sum = static_cast<int32_t>(acc);
    const int64_t shifted = left >= 0 ? int64_t{sum} << std::min<int>(left, 31) : int64_t{sum} >> std::min(-left, 63);
    const int64_t mantissa = word >> 16 & 0x7FFF;
    const int64_t u = saturate_cast<int32_t>((saturate_cast<int32_t>(shifted) * mantissa) >> 15);
    const int64_t rounded = right == 0 ? u : (u + (int64_t{1} << (right - 1))) >> right;
    to(b, h, x, d) = static_cast<Code>(clamp_to<int64_t>(rounded, 0, kWords ? 65535 : 255));
  });
  return GraphStatus::Ok;
}

// Two weight tensors side by side along the channels, then a tap that passes the input through at the centre.
GraphStatus ss_53_weights(Tensor& out, const Tensor& a, const Tensor& b) {
  if (!have_four_axes({&out, &a, &b})) return GraphStatus::ShapeMismatch;
  const Index4 sizes = sizes_of(out);
  const Coord first = a.dim(kDepth), second = b.dim(kDepth);
  for (const Tensor* part : {&a, &b}) {
    if (part->dim(kBatch) < sizes.batch || part->dim(kHeight) < sizes.height || part->dim(kWidth) < sizes.width) {
      return GraphStatus::ShapeMismatch;
    }
  }
  const Reals to(out), from_a(a), from_b(b);
  const Coord centre = sizes.batch / 2;
  for_each_index(sizes, [&](Coord n, Coord h, Coord w, Coord c) {
    const float value = c < first            ? from_a.read(Index4(n, h, w, c))
                        : c < first + second ? from_b.read(Index4(n, h, w, c - first))
                        : n == centre        ? 1.0f
                                             : 0.0f;
    to.write(Index4(n, h, w, c), value);
  });
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<batch_filter_weight_prepare>, {"BatchFilter.weight_prepare@fh.fB"}, op_flags::kPreparesConstants},
    {op<batch_filter_bias_scale_shift>, {"BatchFilter.bias_scale_prepare@fi.fB.t*7"}, op_flags::kPreparesConstants},
    {op<batch_filter_ref<FlatTensor<float>, FlatTensor<float>>>, {"BatchFilterLayer@ff*3.t*2"}},
    {op<batch_filter_ref<CroutonTensor<uint8_t>, FlatTensor<uint8_t>>>,
     {"BatchFilterLayer@cB*2.fB.t*2", "BatchFilterLayer.tcm@CB*2.fB.t*2"}},
    {op<batch_filter_ref<CroutonTensor<uint16_t>, FlatTensor<uint8_t>>>,
     {"BatchFilterLayer@cH*2.fB.t*2", "BatchFilterLayer.tcm@CH*2.fB.t*2"}},
    {op<batch_filter_opt<uint16_t>>,
     {"BatchFilterLayer.tcm.opt@CH*2.fh.fs.t", "BatchFilterLayer.opt@cH*2.fh.fs.t"},
     op_flags::kVector},
    {op<batch_filter_opt<uint8_t>>,
     {"BatchFilterLayer.tcm.opt@CB*2.fh.fs.t", "BatchFilterLayer.opt@cB*2.fh.fs.t"},
     op_flags::kVector},
    {op<ss_53_weights>, {"SS_53_weights@t*3"}, op_flags::kPreparesConstants},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
