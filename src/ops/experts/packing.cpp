// Prepares an expert's weights for the matrix unit inside the graph: 8-bit weights in the packed order, 4-bit weights
// two to a byte in the shuffled order, and the table of biases and scale pairs that the expert's convolutions read.
#include <bit>
#include <cstring>

#include "kernels/matrix/output_stage.h"
#include "kernels/matrix/weight_layout.h"
#include "ops/experts/token_map.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra::experts {
namespace {

using namespace matrix;

constexpr const char* kSource = "quant_moe_pack_ops";

// Weights [B, H, W, D] are W inputs by D outputs; every (b, h) writes the same places, so the last one stays.
struct Filter {
  explicit Filter(const FlatTensor<uint8_t>& in)
      : outer(size_t{in.dim(0)} * in.dim(1)), inputs(in.dim(2)), outputs(in.dim(3)), codes(in.elements()) {}

  uint8_t code(size_t slab, size_t input, size_t output) const {
    return codes[(slab * inputs + input) * outputs + output];
  }

  size_t outer, inputs, outputs;
  std::span<const uint8_t> codes;
};

std::optional<std::span<uint8_t>> cleared_output(Tensor& out, size_t bytes) {
  const auto storage = try_writable_span<uint8_t>(out, bytes);
  if (!storage) return std::nullopt;
  std::ranges::fill(*storage, 0);
  return storage;
}

GraphStatus refuse_output(const char* op, size_t bytes) {
  return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, 40, "%s: output holds fewer than the %zu packed bytes\n", op,
                    bytes);
}

// A weight whose real value is the integer c in [0, 255] is stored as the signed byte c - 128.
uint8_t signed_weight(const FlatTensor<uint8_t>& in, uint8_t code) {
  const float value = in.interface_scale() * static_cast<float>(int64_t{code} - in.interface_offset());
  return static_cast<uint8_t>(truncate_to<uint32_t>(value) ^ 0x80);
}

GraphStatus pack_weights(Tensor& out, const FlatTensor<uint8_t>& in, const Tensor&) {
  const Filter filter(in);
  const WeightLayout layout(WeightOrder::Packed, 1, ceil_div(filter.inputs, kRowChannels),
                            ceil_div(filter.outputs, kGroupColumns));
  const auto packed = cleared_output(out, layout.bytes());
  if (!packed) return refuse_output("pack_quant_pkweights", layout.bytes());
  for (size_t slab = 0; slab < filter.outer; ++slab) {
    for (size_t w = 0; w < filter.inputs; ++w) {
      for (size_t d = 0; d < filter.outputs; ++d) {
        (*packed)[layout.offset(0, w, d)] = signed_weight(in, filter.code(slab, w, d));
      }
    }
  }
  return GraphStatus::Ok;
}

// Each byte holds input channels i (low nibble) and i + 4 (high) of a row of four, two rows of the chunk to a byte.
GraphStatus pack_weights_int4(Tensor& out, const FlatTensor<uint8_t>& in, const Tensor&) {
  const Filter filter(in);
  const size_t chunks = ceil_div(filter.inputs, kChunkChannels);
  const WeightLayout layout(WeightOrder::Shuffled, 1, chunks * kChunkRows / 2, ceil_div(filter.outputs, kGroupColumns),
                            kChunkRows / 2);
  const auto packed = cleared_output(out, layout.bytes());
  if (!packed) return refuse_output("pack_quant_pkweights_int4", layout.bytes());
  const auto nibble = [&](size_t slab, size_t input, size_t d) {
    return input < filter.inputs ? filter.code(slab, input, d) & 0xF : 0;
  };
  for (size_t slab = 0; slab < filter.outer; ++slab) {
    for (size_t byte_row = 0; byte_row < chunks * kChunkRows / 2; ++byte_row) {
      for (size_t j = 0; j < kRowChannels; ++j) {
        const size_t low = byte_row * 8 + j;
        for (size_t d = 0; d < filter.outputs; ++d) {
          const size_t place = layout.row_offset(d / kGroupColumns, 0, byte_row) + d % kGroupColumns * kRowChannels + j;
          (*packed)[place] = static_cast<uint8_t>(nibble(slab, low, d) | nibble(slab, low + 4, d) << 4);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// The pair of scale words of a float scale: a 22-bit mantissa with its leading one at bit 21, and an exponent code
// that stands for 2^(code - 24).
std::array<uint32_t, 2> scale_pair(uint32_t bits) {
  const uint32_t u = bits + 2;
  const uint32_t e = u >> 23 & 0xFF;
  uint32_t m = 0x200000 | (u >> 2 & 0x1FFFFF);
  uint32_t code = (e - 103) & 31;
  if (e > 134) {
    m >>= std::min<uint32_t>(e - 134, 22);
    code = 31;
  }
  const uint32_t low = (m >> 1 & 0x3FF) | code << 10 | 0x400000 | (m & 1) << 31;
  const uint32_t high = (m >> 11 & 0x3FF) | ((m & 0x200000) == 0 ? 0x10000 : 0);
  return {low, high};
}

GraphStatus shuffle_bias_scale(FlatTensor<int32_t>& out, const Tensor& scales, const Tensor& biases,
                               const Tensor& flag) {
  const size_t channels = scales.rank() >= 4 ? scales.dim(3) : 1;
  const size_t groups = ceil_div(channels, kGroupColumns);
  const bool has_pairs = scalar_count(flag) != 0;
  const auto scale_words = stored_words(scales, channels);
  const auto bias_words = stored_words(biases, channels);
  if (!scale_words || !bias_words) {
    return KIVRA_FAIL(GraphStatus::BadParameter, kSource, 120,
                      "quant_bias_scale_shuff: scales and biases must hold %zu words each\n", channels);
  }
  const size_t group_words = has_pairs ? 2 * kEntryWords : kEntryWords;
  const auto table = writable_words(out, groups * group_words);
  if (!table) return refuse_output("quant_bias_scale_shuff", groups * group_words * sizeof(int32_t));
  std::ranges::fill(*table, 0);
  const bool are_floats = scales.dtype() == DType::Float32;
  for (size_t i = 0; i < channels; ++i) {
    const size_t group = i / kGroupColumns * group_words, j = i % kGroupColumns;
    const auto scale = static_cast<uint32_t>((*scale_words)[i]);
    if (!has_pairs) {
      (*table)[group + j] = (*bias_words)[i];
      (*table)[group + kGroupColumns + j] = static_cast<int32_t>(scale);
      continue;
    }
    const size_t pair = group + j % 2 * kEntryWords + j / 2 * 2;
    const std::array<uint32_t, 2> words = are_floats ? scale_pair(scale) : std::array<uint32_t, 2>{scale, 0};
    (*table)[pair] = static_cast<int32_t>(words[0]);
    (*table)[pair + 1] = static_cast<int32_t>(words[1]);
    (*table)[pair + kGroupColumns] = (*bias_words)[i];
  }
  return GraphStatus::Ok;
}

constexpr uint32_t kFlags = op_flags::kVector | op_flags::kPreparesConstants;

constexpr OpVariant kVariants[] = {
    {op<pack_weights>, {"pack_quant_pkweights@xpb.fB.t"}, kFlags},
    {op<pack_weights_int4>, {"pack_quant_pkweights_int4@xsb.fB.t"}, kFlags},
    {op<shuffle_bias_scale>, {"quant_bias_scale_shuff@fi.t*3"}, kFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::experts
