// Depthwise convolution of quantized blocks with a square filter and no padding. It works on raw codes: the zero
// offsets are part of the prepared biases. The kernels and the reference give the same codes.
#include <limits>
#include <optional>

#include "kernels/depthwise/depthwise.h"
#include "ops/depthwise/tap_tensor.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/graph_handle.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr int kLargestKernelShift = 15;
constexpr size_t kSizeOfWeights = 0;  // for an op that takes filters of any size

// A set of the pixels of a block, at which an input may start.
constexpr uint64_t start_at(int row, int column) { return uint64_t{1} << (8 * row + column); }
constexpr uint64_t kAnyStart = ~uint64_t{0};

template <BlockFormat kInput>
struct KernelRow {
  size_t size;
  size_t stride;
  uint64_t starts;
  DepthwiseKernel<kInput>* kernel;
};

// What an op takes and which kernels it has.
template <BlockFormat kInputFormat, size_t kRows>
struct Family {
  static constexpr BlockFormat kInput = kInputFormat;
  using Code = typename CroutonImage<kInput>::Code;

  size_t size;
  KernelRow<kInput> rows[kRows];
};

template <BlockFormat kInput, size_t kSize, size_t kStride>
constexpr KernelRow<kInput> kernel_for(uint64_t starts) {
  return {kSize, kStride, starts, dwconv<kInput, kSize, kStride>};
}

constexpr Family<kCrouton8, 2> k3x3Of8Bits{
    3,
    {kernel_for<kCrouton8, 3, 1>(start_at(0, 0) | start_at(7, 7) | start_at(6, 6)),
     kernel_for<kCrouton8, 3, 2>(start_at(0, 0) | start_at(7, 7) | start_at(0, 7) | start_at(7, 0))}};

constexpr Family<kCrouton2x2, 3> kGeneralOf8Bits{
    kSizeOfWeights,
    {kernel_for<kCrouton2x2, 5, 1>(kAnyStart), kernel_for<kCrouton2x2, 5, 2>(kAnyStart),
     kernel_for<kCrouton2x2, 7, 2>(kAnyStart)}};

constexpr Family<kCrouton16, 2> k3x3Of16Bits{
    3,
    {kernel_for<kCrouton16, 3, 1>(start_at(0, 0) | start_at(7, 3) | start_at(6, 2)),
     kernel_for<kCrouton16, 3, 2>(start_at(0, 0) | start_at(7, 3))}};

constexpr Family<kCrouton16, 4> kGeneralOf16Bits{
    kSizeOfWeights,
    {kernel_for<kCrouton16, 2, 2>(start_at(0, 0)), kernel_for<kCrouton16, 5, 1>(start_at(6, 2)),
     kernel_for<kCrouton16, 5, 2>(start_at(6, 2) | start_at(7, 3)), kernel_for<kCrouton16, 7, 2>(start_at(5, 1))}};

struct Convolution {
  const TapTensor& taps;
  size_t size;
  size_t stride_down;
  size_t stride_across;
  std::span<const ChunkRecord> records;
  int final_shift;

  // A stride of 0 has as many outputs as one of 1.
  Index4 result_sizes(const Tensor& in) const {
    const auto count = [&](size_t axis, size_t stride) {
      return window_count(in.dim(axis), size, std::max<size_t>(stride, 1));
    };
    return {in.dim(kBatch), count(kHeight, stride_down), count(kWidth, stride_across), in.dim(kDepth)};
  }

  // Kernels find taps by the size of the filter alone.
  bool has_dense_taps() const {
    return taps.dim(0) == size && taps.dim(1) == tap_groups(size) * kTapGroupBytes && padding_of(taps) == Index4();
  }

  int32_t tap(Coord row, Coord column, Coord channel, TapOrder order) const {
    const TapPlace place = TapPlace::of(column, order);
    return place.unpack(read_tap_group(taps, row, place.group, channel));
  }

  // Whether each of the first `channels` sums stays within the 32 bits that the kernels add it in, from its bias
  // through its taps times any codes. A start near the end of them, as the output's zero over a small scale gives,
  // leaves the sums no room.
  template <typename Code>
  bool keeps_sums_in_words(size_t channels) const {
    constexpr int64_t kLargestCode = std::numeric_limits<Code>::max();
    for (size_t d = 0; d < channels; ++d) {
      int64_t lowest = records[d / kChunkChannels].biases[d % kChunkChannels], highest = lowest;
      for_each_index({1, size, size, 1}, [&](Coord, Coord i, Coord j, Coord) {
        const int32_t weight = tap(i, j, static_cast<Coord>(d), kTapOrderFor<Code>);
        (weight < 0 ? lowest : highest) += weight * kLargestCode;
      });
      if (lowest < INT32_MIN || highest > INT32_MAX) return false;
    }
    return true;
  }
};

template <typename Code>
void dwconv_layer_quant_refSORVIK(const View<Code>& out, const TensorOf<Code>& in, const Convolution& layer) {
  KIVRA_WARNING("dwconv_opt", 170,
                "DepthwiseConvLayer execute using reference code ... dims=%s weights=%zux%zux%ux%u "
                "(dwconv_layer_quant_refSORVIK<%s>)\n",
                dims_text(in).c_str(), layer.size, layer.size, layer.taps.dim(2), layer.taps.dim(3), in.type().name);
  const View codes(in);
  for_each_index(Index4(out.sizes()), [&](Coord b, Coord h, Coord w, Coord d) {
    const ChunkRecord& record = layer.records[d / kChunkChannels];
    int64_t sum = record.biases[d % kChunkChannels];
    for_each_index({1, layer.size, layer.size, 1}, [&](Coord, Coord i, Coord j, Coord) {
      sum += int64_t{layer.tap(i, j, d, kTapOrderFor<Code>)} *
             codes(b, h * layer.stride_down + i, w * layer.stride_across + j, d);
    });
    const ChannelScale scale = ChannelScale::unpack(record.scales[d % kChunkChannels]);
    out(b, h, w, d) = saturate_cast<Code>(scale.apply(sum, layer.final_shift));
  });
}

template <BlockFormat kInput, size_t kRows>
DepthwiseKernel<kInput>* find_kernel(const Family<kInput, kRows>& family, const Tensor& out, const Tensor& in,
                                     const Convolution& layer) {
  if (layer.stride_down != layer.stride_across || layer.final_shift > kLargestKernelShift || !layer.has_dense_taps() ||
      !starts_at_block(out) || !has_images(in)) {
    return nullptr;
  }
  const uint64_t start = start_at(in.pad(kHeight) % kInput.rows, in.pad(kWidth) % kInput.columns);
  for (const KernelRow<kInput>& row : family.rows) {
    if (row.size == layer.size && row.stride == layer.stride_across && (row.starts & start) != 0) return row.kernel;
  }
  return nullptr;
}

template <const auto& kFamily>
Convolution convolution_of(const Tensor& in, const TapTensor& taps, const Tensor& stride,
                           const FlatTensor<int32_t>& record, const FlatTensor<int32_t>& shift) {
  return {.taps = taps,
          .size = kFamily.size != kSizeOfWeights ? kFamily.size : taps.dim(0),
          .stride_down = stride.dim(kHeight),
          .stride_across = stride.dim(kWidth),
          .records = parameter_span<ChunkRecord>(record, ceil_div(in.dim(kDepth), kChunkChannels)),
          .final_shift = scalar<int32_t>(shift) & 31};
}

bool holds_filter(const Tensor& in, const TapTensor& taps, const Convolution& layer) {
  return in.dim(kHeight) >= layer.size && in.dim(kWidth) >= layer.size &&
         holds_taps(taps, layer.size, tap_groups(layer.size), in.dim(kDepth));
}

// Whether the kernels may add the sums in words follows from the taps and the biases alone. Where the graph holds both
// constant, it is worked out when the op is compiled, and again after a patch; where either may change, as an input
// of the graph does, at each execution. A verdict on the channels of the load serves for any fewer.
struct SumsInWords {
  std::optional<bool> fit;
  size_t channels = 0;
};

template <const auto& kFamily, typename Code = typename std::remove_cvref_t<decltype(kFamily)>::Code>
SumsInWords plan_sums(CroutonTensor<Code>&, const TensorOf<Code>& in, const TapTensor& taps, const Tensor& stride,
                      const FlatTensor<int32_t>& record, const FlatTensor<int32_t>& shift, GraphHandle& graph) {
  if (!graph.holds_constant(taps) || !graph.holds_constant(record)) return {};
  const Convolution layer = convolution_of<kFamily>(in, taps, stride, record, shift);
  if (!holds_filter(in, taps, layer)) return {};
  return {layer.keeps_sums_in_words<Code>(in.dim(kDepth)), in.dim(kDepth)};
}

template <const auto& kFamily, typename Code = typename std::remove_cvref_t<decltype(kFamily)>::Code>
GraphStatus dwconv_layer_quant(const SumsInWords& sums, CroutonTensor<Code>& out, const TensorOf<Code>& in,
                               const TapTensor& taps, const Tensor& stride, const FlatTensor<int32_t>& record,
                               const FlatTensor<int32_t>& shift) {
  const Convolution layer = convolution_of<kFamily>(in, taps, stride, record, shift);
  if (!holds_filter(in, taps, layer)) return GraphStatus::ShapeMismatch;
  Index4 sizes = layer.result_sizes(in);
  // With a 2 x 2 filter, the output may ask for less than there is.
  if (layer.size == 2) {
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) sizes[axis] = std::min<ptrdiff_t>(sizes[axis], out.dim(axis));
  }
  if (sizes.empty()) return GraphStatus::Ok;
  if (!Region(out).contains({}, sizes)) return GraphStatus::ShapeMismatch;

  const size_t channels = in.dim(kDepth);
  const bool fit =
      sums.fit.has_value() && channels <= sums.channels ? *sums.fit : layer.keeps_sums_in_words<Code>(channels);
  auto* const kernel = fit ? find_kernel(kFamily, out, in, layer) : nullptr;
  if (kernel) {
    for (Coord b = 0; b < sizes.batch; ++b) {
      kernel(image_of(out, b).cropped(sizes), image_of<kFamily.kInput>(in, b),
             {taps.data(), layer.records.data(), layer.final_shift});
    }
  } else {
    dwconv_layer_quant_refSORVIK<Code>(Region(out).window({}, sizes), in, layer);
  }
  return GraphStatus::Ok;
}

template <const auto& kFamily>
constexpr const OpFunction& kConvolution = compiled_op<dwconv_layer_quant<kFamily>, plan_sums<kFamily>>;

constexpr OpVariant kVariants[] = {
    {kConvolution<k3x3Of8Bits>, {"DepthwiseConv3x3Layer_valid.opt@CB*2.xdB.t.fi*2"}, op_flags::kVector},
    {kConvolution<k3x3Of16Bits>, {"DepthwiseConv3x3Layer_valid.opt@CH*2.xdB.t.fi*2"}, op_flags::kVector},
    {kConvolution<kGeneralOf8Bits>, {"DepthwiseConvLayer_valid.opt@CB.C#B.xdB.t.fi*2"}, op_flags::kVector},
    {kConvolution<kGeneralOf16Bits>, {"DepthwiseConvLayer_valid.opt@CH*2.xdB.t.fi*2"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
