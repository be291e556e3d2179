// The reference 3-D convolution, with bias, a scale for each output channel, and strides, leading pads and dilations
// on all three spatial axes: on 5-D tensors with a batch, or on 4-D ones whose channels fall into groups. Every sum
// is float32 with fused multiply-adds, in the order of the three filter axes and then the input channel; taps outside
// the activations are left out, which pads with zeros. Beside it, the op that folds a 5-D filter's frames into its
// input channels.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Triple = std::array<int64_t, 3>;

// Fills `values` with the tensor's first values as reals.
std::span<const float> real_values(const Tensor& tensor, std::span<float> values) {
  for (size_t i = 0; i < values.size(); ++i) values[i] = tensor.get_float(i);
  return values;
}

// Room for the activations and the filter as reals.
struct RealsRoom {
  WorkArea<float> inputs, weights;
};

// A tensor without storage has no values to keep, however large its dimensions; the convolution then refuses it.
RealsRoom plan_reals(Tensor&, const Tensor& in, const Tensor& filter) {
  return {WorkArea<float>(stored_values(in)), WorkArea<float>(stored_values(filter))};
}

bool holds_reals(const RealsRoom& room, const Tensor& in, const Tensor& filter) {
  return room.inputs.items_per_part() == in.element_count() && room.weights.items_per_part() == filter.element_count();
}

int64_t integer_at(const Tensor& tensor, size_t index) { return truncate_to<int32_t>(tensor.get_float(index)); }

// What the small operands say: strides and dilations along [0, 0, 0, i], pads along [0, 0, i, 0].
struct Geometry3d {
  Triple stride, pad, dilation;

  static Geometry3d of(const Tensor& strides, const Tensor& pads, const Tensor& dilations) {
    Geometry3d g;
    for (size_t i = 0; i < 3; ++i) {
      g.stride[i] = integer_at(strides, i);
      g.pad[i] = integer_at(pads, i * pads.dim(3));
      g.dilation[i] = integer_at(dilations, i);
    }
    return g;
  }

  bool is_meaningful() const {
    for (size_t i = 0; i < 3; ++i) {
      if (stride[i] < 0 || dilation[i] < 0) return false;
    }
    return true;
  }

  static bool fits(const Tensor& strides, const Tensor& pads, const Tensor& dilations) {
    return strides.element_count() >= 3 && dilations.element_count() >= 3 &&
           pads.element_count() >= 2 * size_t{pads.dim(3)} + 1;
  }
};

// The activations and filter as real numbers, and the sum of one output position over the taps that lie inside.
class Convolution3d {
 public:
  // `extent` holds the activations' three spatial extents and `channels` their channel count; the filter is
  // [k0, k1, k2, inputs, outputs].
  Convolution3d(const RealsRoom& room, const Tensor& activations, const Tensor& filter, Triple extent, size_t channels)
      : inputs_(real_values(activations, room.inputs.part(OsS{}))),
        weights_(real_values(filter, room.weights.part(OsS{}))),
        extent_(extent),
        channels_(channels),
        taps_{filter.dim(0), filter.dim(1), filter.dim(2)},
        filter_inputs_(filter.dim(3)),
        filter_outputs_(filter.dim(4)) {}

  // Adds the products for output channel `oc` at output position `at` of image `image`, reading `count` input
  // channels from `first` on against filter inputs 0 to count - 1.
  float sum(float acc, size_t image, Triple at, const Geometry3d& g, size_t first, size_t count, size_t oc) const {
    for (int64_t f0 = 0; f0 < taps_[0]; ++f0) {
      const int64_t x0 = at[0] * g.stride[0] - g.pad[0] + f0 * g.dilation[0];
      if (x0 < 0 || x0 >= extent_[0]) continue;
      for (int64_t f1 = 0; f1 < taps_[1]; ++f1) {
        const int64_t x1 = at[1] * g.stride[1] - g.pad[1] + f1 * g.dilation[1];
        if (x1 < 0 || x1 >= extent_[1]) continue;
        for (int64_t f2 = 0; f2 < taps_[2]; ++f2) {
          const int64_t x2 = at[2] * g.stride[2] - g.pad[2] + f2 * g.dilation[2];
          if (x2 < 0 || x2 >= extent_[2]) continue;
          const size_t pixel = ((image * extent_[0] + x0) * extent_[1] + x1) * extent_[2] + x2;
          const size_t tap = (f0 * taps_[1] + f1) * taps_[2] + f2;
          for (size_t c = 0; c < count; ++c) {
            acc = std::fma(inputs_[pixel * channels_ + first + c],
                           weights_[(tap * filter_inputs_ + c) * filter_outputs_ + oc], acc);
          }
        }
      }
    }
    return acc;
  }

 private:
  std::span<const float> inputs_, weights_;
  Triple extent_;
  size_t channels_;
  Triple taps_;
  size_t filter_inputs_, filter_outputs_;
};

// Calls visit(y0, y1, y2) over the first three of the given extents.
template <typename Visit>
void for_each_position(Triple extent, Visit visit) {
  for (int64_t y0 = 0; y0 < extent[0]; ++y0) {
    for (int64_t y1 = 0; y1 < extent[1]; ++y1) {
      for (int64_t y2 = 0; y2 < extent[2]; ++y2) visit(Triple{y0, y1, y2});
    }
  }
}

// The channel's scale is used as it is, 0 and below included.
GraphStatus conv3d_5d_impl(const RealsRoom& room, Tensor& out, const Tensor& in, const Tensor& filter,
                           const Tensor& bias, const Tensor& strides, const Tensor& pads, const Tensor&,
                           const Tensor& dilations, const Tensor& scales) {
  if (out.rank() != 5 || in.rank() != 5 || filter.rank() != 5) return GraphStatus::Failed;
  const size_t outputs = filter.dim(4), channels = in.dim(4);
  if (in.dim(0) < out.dim(0) || filter.dim(3) < channels || out.dim(4) < outputs || bias.element_count() < outputs ||
      scales.element_count() < outputs) {
    return GraphStatus::Failed;
  }
  if (!Geometry3d::fits(strides, pads, dilations) || !holds_reals(room, in, filter)) return GraphStatus::Failed;
  const Geometry3d g = Geometry3d::of(strides, pads, dilations);
  if (!g.is_meaningful()) return GraphStatus::BadParameter;
  const Convolution3d convolution(room, in, filter, {in.dim(1), in.dim(2), in.dim(3)}, channels);
  const Triple extent{out.dim(1), out.dim(2), out.dim(3)};
  for (size_t b = 0; b < out.dim(0); ++b) {
    for_each_position(extent, [&](Triple at) {
      for (size_t oc = 0; oc < outputs; ++oc) {
        const float acc = convolution.sum(bias.get_float(oc), b, at, g, 0, channels, oc);
        const size_t position = (((b * extent[0] + at[0]) * extent[1] + at[1]) * extent[2] + at[2]) * out.dim(4) + oc;
        out.set_float(position, scales.get_float(oc) * acc);
      }
    });
  }
  return GraphStatus::Ok;
}

// Group t reads its own slice of the activation's channels for its own slice of the output channels. With more groups
// than output channels nothing is written; with more than input channels the sums keep their bias.
GraphStatus conv3d_impl(const RealsRoom& room, Tensor& out, const Tensor& in, const Tensor& filter, const Tensor& bias,
                        const Tensor& strides, const Tensor& pads, const Tensor& group_count, const Tensor& dilations,
                        const Tensor& scales) {
  if (group_count.element_count() == 0) return GraphStatus::Failed;
  const int64_t groups = integer_at(group_count, 0);
  if (groups <= 0) return GraphStatus::Ok;
  const size_t outputs = filter.dim(4), channels = in.dim(3);
  if (static_cast<size_t>(groups) > outputs) return GraphStatus::Ok;
  const size_t group_channels = channels / groups, group_outputs = outputs / groups;
  const bool reads_channels = static_cast<size_t>(groups) <= channels;
  if (out.rank() != 4 || in.rank() != 4 || filter.rank() != 5) return GraphStatus::Failed;
  const size_t written = groups * group_outputs;
  if ((reads_channels && filter.dim(3) < group_channels) || out.dim(3) < written || bias.element_count() < written ||
      scales.element_count() < written) {
    return GraphStatus::Failed;
  }
  if (!Geometry3d::fits(strides, pads, dilations) || !holds_reals(room, in, filter)) return GraphStatus::Failed;
  const Geometry3d g = Geometry3d::of(strides, pads, dilations);
  if (!g.is_meaningful()) return GraphStatus::BadParameter;
  const Convolution3d convolution(room, in, filter, {in.dim(0), in.dim(1), in.dim(2)}, channels);
  const Triple extent{out.dim(0), out.dim(1), out.dim(2)};
  for (size_t t = 0; t < static_cast<size_t>(groups); ++t) {
    for_each_position(extent, [&](Triple at) {
      for (size_t o = 0; o < group_outputs; ++o) {
        const size_t oc = t * group_outputs + o;
        const float acc =
            convolution.sum(bias.get_float(oc), 0, at, g, t * group_channels, reads_channels ? group_channels : 0, oc);
        const size_t position = ((at[0] * extent[1] + at[1]) * extent[2] + at[2]) * out.dim(3) + oc;
        out.set_float(position, scales.get_float(oc) * acc);
      }
    });
  }
  return GraphStatus::Ok;
}

// Element moves of the folding op: 8-bit codes into the output's quantization, float16 bits as they are.
uint8_t moved(const TensorOf<uint8_t>& in, const TensorOf<uint8_t>& out, uint8_t code) {
  return out.quantize(in.dequantize(code));
}
uint16_t moved(const TensorOf<uint16_t>&, const TensorOf<uint16_t>&, uint16_t bits) { return bits; }

// Frames r, r + M, r + 2M ... of a filter of T frames become the input-channel blocks 0, 1, 2 ... of frame r, for
// an output of M = T / F frames.
template <typename T>
GraphStatus frame_to_depth_weights_impl(TensorOf<T>& out, const TensorOf<T>& in, const FlatTensor<int32_t>& factor) {
  if (factor.element_count() == 0) return GraphStatus::BadParameter;
  const int64_t f = factor.data()[0];
  const int64_t frames = in.dim(0), height = in.dim(1), width = in.dim(2), depth = in.dim(3), outputs = in.dim(4);
  if (out.dim(1) != height)
    return KIVRA_FAIL(GraphStatus::Failed, "conv3d", 182, "Expected matching in and out height\n");
  if (out.dim(2) != width)
    return KIVRA_FAIL(GraphStatus::Failed, "conv3d", 185, "Expected matching in and out width\n");
  // The message divides by the factor, which must first be known to be positive.
  if (f <= 0) return GraphStatus::BadParameter;
  if (int64_t{out.dim(0)} * f != frames) {
    return KIVRA_FAIL(GraphStatus::Failed, "conv3d", 188, "Expected spatial depth to be %d got %d\n",
                      static_cast<int>(frames / f), static_cast<int>(out.dim(0)));
  }
  if (depth * f != out.dim(3)) {
    return KIVRA_FAIL(GraphStatus::Failed, "conv3d", 191, "Expected out depth to be %d got %d\n",
                      static_cast<int>(depth * f), static_cast<int>(out.dim(3)));
  }
  if (frames == 0) return GraphStatus::Ok;
  if (out.dim(4) != outputs) return GraphStatus::Failed;
  const int64_t kept = out.dim(0);
  const size_t plane = height * width;
  for (int64_t frame = 0; frame < frames; ++frame) {
    const int64_t block = frame / kept, target = frame - block * kept;
    for (size_t pixel = 0; pixel < plane; ++pixel) {
      for (int64_t c = 0; c < depth; ++c) {
        const T* from = in.data() + ((frame * plane + pixel) * depth + c) * outputs;
        T* to = out.data() + ((target * plane + pixel) * out.dim(3) + block * depth + c) * outputs;
        for (int64_t o = 0; o < outputs; ++o) to[o] = moved(in, out, from[o]);
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<frame_to_depth_weights_impl<uint8_t>>, {"Conv3D.weightsF2D@f5B*2.fi"}, 0x52},
    {op<frame_to_depth_weights_impl<uint16_t>>, {"Conv3D.weightsF2D@f5e*2.fi"}, 0x52},
    {compiled_op<conv3d_5d_impl, plan_reals>, {"VREK_Conv3d_w_scale_batch@t*9"}, 0xb2},
    {compiled_op<conv3d_impl, plan_reals>, {"VREK_Conv3d_w_scale@t*9"}, 0xb2},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
