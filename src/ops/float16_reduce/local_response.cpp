// Local response normalization of float16 tensors: out = x * (bias + alpha * S)^-beta, S the sum of squares over a
// window around each element. LrnAccChannelImp takes the window across channels; over space a graph chains
// SummationAlongHeight, which stores the sums over a window of rows, and SummationAlongWidth, which adds those over a
// window of columns and normalizes.
//
// The window is the centre and `radius` elements to each side, clipped to the tensor. Squares are float products of
// the float16 values, summed in float: across channels the centre first, then the neighbours below from the nearest
// out, then those above; over space in increasing order. The row sums are kept as the vector unit's extended float
// words in an int32 tensor of the input's sizes.
//
// The power is taken in float from the bits: the polynomial logarithm of u = alpha S + bias, t = -beta ln u, and the
// bit-pattern exponential of t. Nothing guards a u that is not positive.

#include <cmath>

#include "kernels/extended_float.h"
#include "kernels/float16.h"
#include "kernels/float_math.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

struct Response {
  float alpha, beta, bias;

  Response(const Tensor& alpha_tensor, const Tensor& beta_tensor, const Tensor& bias_tensor)
      : alpha(scalar<float>(alpha_tensor)), beta(scalar<float>(beta_tensor)), bias(scalar<float>(bias_tensor)) {}

  float factor(float sum) const {
    const float u = alpha * sum + bias;
    const float t = -beta * log_polynomial(u);
    return exp_from_bits<-6>(t);
  }
};

// The first int32, through a float, truncated; a negative radius is 0.
Coord radius_of(const Tensor& radius) {
  const float value = static_cast<float>(scalar<int32_t>(radius));
  return value > 0 ? static_cast<Coord>(value) : 0;
}

float square(Float16 x) { return float{x} * float{x}; }

template <typename T>
GraphStatus across_channels(T& out, const T& in, const Tensor& alpha, const Tensor& beta, const Tensor& bias,
                            const Tensor& radius_tensor) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const Response response(alpha, beta, bias);
  const Coord radius = radius_of(radius_tensor);
  const Coord depth = in.dim(3);
  for (Coord b = 0; b < in.dim(0); ++b) {
    for (Coord h = 0; h < in.dim(1); ++h) {
      for (Coord w = 0; w < in.dim(2); ++w) {
        for (Coord d = 0; d < depth; ++d) {
          float sum = square(in.at(b, h, w, d));
          for (Coord k = 1; k <= radius && d - k >= 0; ++k) sum += square(in.at(b, h, w, d - k));
          for (Coord k = 1; k <= radius && d + k < depth; ++k) sum += square(in.at(b, h, w, d + k));
          out.at(b, h, w, d) = Float16(float{in.at(b, h, w, d)} * response.factor(sum));
        }
      }
    }
  }
  return GraphStatus::Ok;
}

template <typename Sums, typename T>
GraphStatus sum_along_height(Sums& sums, const T& in, const Tensor& radius_tensor) {
  if (!same_dims(sums, in)) return GraphStatus::ShapeMismatch;
  const Coord radius = radius_of(radius_tensor);
  const Coord height = in.dim(1);
  for (Coord b = 0; b < in.dim(0); ++b) {
    for (Coord h = 0; h < height; ++h) {
      const Coord first = std::max<Coord>(0, h - radius), last = std::min<Coord>(height - 1, h + radius);
      for (Coord w = 0; w < in.dim(2); ++w) {
        for (Coord d = 0; d < in.dim(3); ++d) {
          float sum = 0.0f;
          for (Coord row = first; row <= last; ++row) sum += square(in.at(b, row, w, d));
          sums.at(b, h, w, d) = to_extended_float(sum);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

template <typename Sums, typename T>
GraphStatus sum_along_width(T& out, const T& in, const Sums& sums, const Tensor& alpha, const Tensor& beta,
                            const Tensor& bias, const Tensor& radius_tensor) {
  if (!same_dims(out, in) || !same_dims(sums, in)) return GraphStatus::ShapeMismatch;
  const Response response(alpha, beta, bias);
  const Coord radius = radius_of(radius_tensor);
  const Coord width = in.dim(2);
  for (Coord b = 0; b < in.dim(0); ++b) {
    for (Coord h = 0; h < in.dim(1); ++h) {
      for (Coord w = 0; w < width; ++w) {
        const Coord first = std::max<Coord>(0, w - radius), last = std::min<Coord>(width - 1, w + radius);
        for (Coord d = 0; d < in.dim(3); ++d) {
          float sum = 0.0f;
          for (Coord column = first; column <= last; ++column) sum += from_extended_float(sums.at(b, h, column, d));
          out.at(b, h, w, d) = Float16(float{in.at(b, h, w, d)} * response.factor(sum));
        }
      }
    }
  }
  return GraphStatus::Ok;
}

using Flat16 = FlatTensor<Float16>;
using Blocked16 = CroutonTensor<Float16>;
using FlatSums = FlatTensor<uint32_t>;
using BlockedSums = CroutonTensor<uint32_t>;
using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<across_channels<Flat16>>, {"LrnAccChannelImp.fp16.tcm@Fe*2.ff*3.fi"}, kVector},
    {op<across_channels<Blocked16>>, {"LrnAccChannelImp.fp16.tcm@Ce*2.ff*3.fi"}, kVector},
    {op<sum_along_width<FlatSums, Flat16>>, {"SummationAlongWidth.fp16.tcm@Fe*2.Fi.ff*3.fi"}, kVector},
    {op<sum_along_width<BlockedSums, Blocked16>>, {"SummationAlongWidth.fp16.tcm@Ce*2.Ci.ff*3.fi"}, kVector},
    {op<sum_along_height<FlatSums, Flat16>>,
     {"SummationAlongHeight.fp16.tcm@Fi.Fe.fi"},
     kVector,
     {"SummationAlongHeight.fp16.tcm@{f,F}i.{f,F}e.fi"}},
    {op<sum_along_height<BlockedSums, Blocked16>>,
     {"SummationAlongHeight.fp16.tcm@Ci.Ce.fi"},
     kVector,
     {"SummationAlongHeight.fp16.tcm@{c,C}i.{c,C}e.fi"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
