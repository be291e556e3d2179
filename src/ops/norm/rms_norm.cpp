// RMS normalization of 16- and 8-bit blocks, in stages: the sum over the channels of (x - z_in)^2 at every position,
// gamma / s and beta / s + z for the output's quantization, and y = (x - z_in) * (gamma'[d] * f) + beta'[d], where the
// factor f of each position comes from the norm-value op.
//
// Where each position's sum and factor lie:
//   16-bit blocks, G = ceil(W / 4) column groups: vector (b * ceil(H / 8) + h / 8) * G + w / 4, word 4 (h mod 8) +
//   (w mod 4); the bands of eight rows extend to any height what one vector of 8 x 4 positions holds.
//   16-bit one-row blocks, G = ceil(W / 32): vector (b * G + w / 32) * H + h, word w mod 32.
//   8-bit blocks, G = ceil(W / 8), R = ceil(H / 4): vector (b * G + w / 8) * R + h / 4, word 8 (h mod 4) + (w mod 8).
// A vector is 32 words. The 16-bit sums are 64 bits wide: their low words from element 0, their high words from
// element N on, N being the sums tensor's depth. Words of no position are 0.

#include <algorithm>
#include <bit>
#include <cmath>

#include "kernels/arithmetic.h"
#include "kernels/fixed_point.h"
#include "kernels/float16.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr size_t kVectorWords = 32;

enum class Arrangement { kBlocks16, kWide16, kBlocks8 };

struct PositionWords {
  Arrangement arrangement;
  size_t batches, height, width;

  size_t vectors() const {
    switch (arrangement) {
      case Arrangement::kBlocks16:
        return batches * ((height + 7) / 8) * ((width + 3) / 4);
      case Arrangement::kWide16:
        return batches * ((width + 31) / 32) * height;
      case Arrangement::kBlocks8:
        return batches * ((width + 7) / 8) * ((height + 3) / 4);
    }
    return 0;
  }
  size_t words() const { return vectors() * kVectorWords; }

  size_t at(size_t b, size_t h, size_t w) const {
    switch (arrangement) {
      case Arrangement::kBlocks16: {
        const size_t groups = (width + 3) / 4, bands = (height + 7) / 8;
        return ((b * bands + h / 8) * groups + w / 4) * kVectorWords + 4 * (h % 8) + w % 4;
      }
      case Arrangement::kWide16:
        return ((b * ((width + 31) / 32) + w / 32) * height + h) * kVectorWords + w % 32;
      case Arrangement::kBlocks8: {
        const size_t groups = (width + 7) / 8, row_groups = (height + 3) / 4;
        return ((b * groups + w / 8) * row_groups + h / 4) * kVectorWords + 8 * (h % 4) + w % 8;
      }
    }
    return 0;
  }
};

template <typename Code>
PositionWords positions_of(const Tensor& in, Arrangement arrangement) {
  return {arrangement, in.dim(0), in.dim(1), in.dim(2)};
}

template <typename Code>
uint64_t position_squares(const View<const Code>& codes, Coord b, Coord h, Coord w, Coord depth, int32_t zero) {
  uint64_t total = 0;
  for (Coord d = 0; d < depth; ++d) {
    const auto centred = static_cast<uint64_t>(std::abs(int64_t{codes(b, h, w, d)} - zero));
    total += centred * centred;
  }
  return total;
}

void log_dims(int line, const char* function, const Tensor& in) {
  KIVRA_DEBUG("rms_norm", line, "%s, dims=%zdx%zdx%zdx%zd\n", function, ptrdiff_t{in.dim(0)}, ptrdiff_t{in.dim(1)},
              ptrdiff_t{in.dim(2)}, ptrdiff_t{in.dim(3)});
}

template <typename Code, Arrangement kArrangement>
GraphStatus mean_squared(FlatTensor<int32_t>& out, const TensorOf<Code>& in) {
  log_dims(kArrangement == Arrangement::kWide16    ? 141
           : kArrangement == Arrangement::kBlocks8 ? 37
                                                   : 49,
           "GraphStatus rmsnorm_compute_mean_squared(FlatTensor<int32_t>&, const TensorOf<Code>&)", in);
  if (in.rank() > 4) return GraphStatus::ShapeMismatch;
  const PositionWords positions = positions_of<Code>(in, kArrangement);
  constexpr bool kWide = kArrangement != Arrangement::kBlocks8;
  const size_t stride = out.rank() <= 4 ? out.dim(3) : 0;
  const size_t words = positions.words();
  if (kWide ? (stride < words || out.element_count() < stride + words) : out.element_count() < words) {
    return GraphStatus::ShapeMismatch;
  }
  auto* low = reinterpret_cast<uint32_t*>(out.data());
  uint32_t* high = low + stride;
  std::fill_n(low, words, 0);
  if (kWide) std::fill_n(high, words, 0);
  const View<const Code> codes(in);
  const int32_t zero = in.interface_offset();
  for_each_index(Index4(in.dim(0), in.dim(1), in.dim(2), 1), [&](Coord b, Coord h, Coord w, Coord) {
    const uint64_t sum = position_squares(codes, b, h, w, in.dim(3), zero);
    const size_t at = positions.at(b, h, w);
    if constexpr (kWide) {
      low[at] = static_cast<uint32_t>(sum);
      high[at] = static_cast<uint32_t>(sum >> 32);
    } else {
      low[at] = saturate_cast<uint32_t>(sum);
    }
  });
  return GraphStatus::Ok;
}

// y = (x - z_in) * (gamma[d] * f) + beta[d], no less than 0, to the nearest integer and saturated; the 8-bit rule goes
// through half precision.
template <typename Out, typename In, Arrangement kArrangement, typename Factors>
GraphStatus normalize_rms(TensorOf<Out>& out, const TensorOf<In>& in, const FlatTensor<float>& gamma,
                          const Factors& factors, const FlatTensor<float>& beta) {
  log_dims(145, "GraphStatus rmsnorm_normalize(TensorOf<Out>&, const TensorOf<In>&, ...)", in);
  if (in.rank() > 4) return GraphStatus::ShapeMismatch;
  for (size_t axis = 0; axis < 4; ++axis) {
    if (out.dim(axis) != in.dim(axis)) return GraphStatus::ShapeMismatch;
  }
  const PositionWords positions = positions_of<In>(in, kArrangement);
  const size_t depth = in.dim(3);
  if (factors.element_count() < positions.words() || gamma.element_count() < depth || beta.element_count() < depth) {
    return GraphStatus::ShapeMismatch;
  }
  const View<const In> codes(in);
  const View<Out> results(out);
  const int32_t zero = in.interface_offset();
  const float* g = gamma.data();
  const float* bias = beta.data();
  for_each_index(Index4(in.dim(0), in.dim(1), in.dim(2), 1), [&](Coord b, Coord h, Coord w, Coord) {
    const auto word = factors.data()[positions.at(b, h, w)];
    const float f = std::bit_cast<float>(word);
    for (size_t d = 0; d < depth; ++d) {
      const float t = g[d] * f;
      const float y = static_cast<float>(int64_t{codes(b, h, w, d)} - zero) * t + bias[d];
      Out code;
      if constexpr (kArrangement == Arrangement::kBlocks8) {
        code = saturate_cast<uint8_t>(truncate_to<int16_t>(static_cast<float>(Float16(y))));
      } else if constexpr (sizeof(Out) == 1) {
        code = saturate_cast<uint8_t>(saturate_cast<int16_t>(round_to<int32_t>(std::max(y, 0.0f))));
      } else {
        code = saturate_cast<uint16_t>(round_to<int32_t>(std::max(y, 0.0f)));
      }
      results(b, h, w, d) = code;
    }
  });
  return GraphStatus::Ok;
}

template <typename Out, Arrangement kArrangement>
GraphStatus normalize16(TensorOf<Out>& out, const TensorOf<uint16_t>& in, const FlatTensor<float>& gamma,
                        const FlatTensor<int32_t>& factors, const FlatTensor<float>& beta) {
  return normalize_rms<Out, uint16_t, kArrangement>(out, in, gamma, factors, beta);
}

GraphStatus normalize8(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, const FlatTensor<float>& gamma,
                       const FlatTensor<float>& factors, const FlatTensor<float>& beta) {
  return normalize_rms<uint8_t, uint8_t, Arrangement::kBlocks8>(out, in, gamma, factors, beta);
}

// gamma / s, or beta / s + z, element by element in each tensor's own sizes.
GraphStatus adjust(FlatTensor<float>& out, const FlatTensor<float>& in, float scale, float zero) {
  if (!have_four_axes({&in, &out})) return GraphStatus::ShapeMismatch;
  for (size_t axis = 0; axis < 4; ++axis) {
    if (out.dim(axis) < in.dim(axis)) return GraphStatus::ShapeMismatch;
  }
  const FlatView<const float> source(in.data(), Index4(in.dim(0), in.dim(1), in.dim(2), in.dim(3)));
  const FlatView<float> target(out.data(), Index4(out.dim(0), out.dim(1), out.dim(2), out.dim(3)));
  for_each_index(source.sizes(),
                 [&](Coord b, Coord h, Coord w, Coord d) { target(b, h, w, d) = source(b, h, w, d) / scale + zero; });
  return GraphStatus::Ok;
}

GraphStatus gamma_adjust(FlatTensor<float>& out, const FlatTensor<float>& gamma, const Tensor& scale) {
  return adjust(out, gamma, scalar<float>(scale), 0.0f);
}

GraphStatus beta_adjust(FlatTensor<float>& out, const FlatTensor<float>& beta, const Tensor& scale,
                        const Tensor& zero) {
  return adjust(out, beta, scalar<float>(scale), static_cast<float>(scalar<int32_t>(zero)));
}

constexpr OpVariant kVariants[] = {
    {op<mean_squared<uint16_t, Arrangement::kBlocks16>>,
     {"rmsnorm_16_compute_mean_squared@fi.cH", "rmsnorm_16_compute_mean_squared.tcm@Fi.CH"},
     op_flags::kVector},
    {op<mean_squared<uint16_t, Arrangement::kWide16>>,
     {"rmsnorm_16_compute_mean_squared@fi.w1H", "rmsnorm_16_compute_mean_squared.tcm@Fi.W1H"},
     op_flags::kVector},
    {op<mean_squared<uint8_t, Arrangement::kBlocks8>>,
     {"rmsnorm_8_compute_mean_squared@fi.cB", "rmsnorm_8_compute_mean_squared.tcm@Fi.CB"},
     op_flags::kVector},
    {op<normalize16<uint16_t, Arrangement::kBlocks16>>,
     {"rmsnorm_16_normalize@cH*2.ff.fi.ff", "rmsnorm_16_normalize.tcm@CH*2.Ff.Fi.Ff"},
     op_flags::kVector},
    {op<normalize16<uint16_t, Arrangement::kWide16>>,
     {"rmsnorm_16_normalize@w1H*2.ff.fi.ff", "rmsnorm_16_normalize.tcm@W1H*2.Ff.Fi.Ff"},
     op_flags::kVector},
    {op<normalize16<uint8_t, Arrangement::kBlocks16>>,
     {"rmsnorm_16_normalize@cB.cH.ff.fi.ff", "rmsnorm_16_normalize.tcm@CB.CH.Ff.Fi.Ff"},
     op_flags::kVector},
    {op<normalize8>, {"rmsnorm_8_normalize@cB*2.ff*3", "rmsnorm_8_normalize.tcm@CB*2.Ff*3"}, op_flags::kVector},
    {op<gamma_adjust>,
     {"rmsnorm_16_gamma_adjust@ff*3", "rmsnorm_16_gamma_adjust@ff*2.nf"},
     op_flags::kPreparesConstants},
    {op<beta_adjust>,
     {"rmsnorm_16_beta_adjust@ff*3.fi", "rmsnorm_16_beta_adjust@ff*2.nf.ni"},
     op_flags::kPreparesConstants},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
