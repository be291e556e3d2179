// The stages of a fast Walsh-Hadamard transform whose partners lie in different channel blocks of a 16-bit blocked
// tensor, in radix-4 passes that each halve, so that a whole transform of 4^p points is orthonormal.
//
// The passes work in place on the output's blocks: where the output does not share the input's storage, the input's
// codes are copied there first, and unsigned codes are brought about their zero once. Partners of the first pass lie
// D0 blocks apart in the block table, which counts channel blocks fastest, and each pass multiplies the distance by
// four. A slice owns whole groups of the last pass, 4^passes * D0 blocks, so that no pass reads a block that another
// slice writes; slices beyond the number of groups have nothing to do.

#include <cstdint>
#include <cstring>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr size_t kBlockCodes = 1024;
constexpr size_t kVectorCodes = 64;

// The codes of a block that hold data: the first rows' vectors, two to a row of four columns.
size_t codes_per_block(uint32_t height, uint32_t width) {
  if (height == 1 && width == 1) return kVectorCodes;
  if (height == 1) return (std::min<uint32_t>(width, 4) + 1) / 2 * kVectorCodes;
  return 2 * std::min<uint32_t>(height, 8) * kVectorCodes;
}

bool same_storage_shape(const Tensor& a, const Tensor& b) {
  for (size_t i = 0; i < 4; ++i) {
    if (a.dim(i) != b.dim(i) || a.max_dim(i) != b.max_dim(i) || a.shape().pad[i] != b.shape().pad[i]) return false;
  }
  return a.blocks().size() == b.blocks().size();
}

// The halved 4-point transform of four codes in natural order; each average rounds half up before the sum.
void butterfly(int16_t& a, int16_t& b, int16_t& c, int16_t& d) {
  const int32_t p = (a + b + 1) >> 1, q = (a - b) >> 1, r = (c + d + 1) >> 1, s = (c - d) >> 1;
  a = saturate_cast<int16_t>(p + r);
  b = saturate_cast<int16_t>(q + s);
  c = saturate_cast<int16_t>(p - r);
  d = saturate_cast<int16_t>(q - s);
}

template <typename Code>
GraphStatus hadamard_across_blocks(TensorOf<int16_t>& out, const TensorOf<Code>& in, const Tensor&,
                                   const Tensor& parameters, OsS slice) {
  if (!same_dims(out, in) || !same_storage_shape(out, in)) return GraphStatus::ShapeMismatch;
  const auto words = try_parameter_span<int32_t>(parameters, 2);
  if (!words) return GraphStatus::BadParameter;
  const int32_t stages = (*words)[0], first_log = (*words)[1];
  const std::span<void* const> blocks = out.blocks();
  // No stage leaves the stored codes as they are, which an output apart from the input must then hold too.
  if (stages <= 0) {
    for (const size_t i : slice_range(blocks.size(), slice)) {
      if (blocks[i] != in.blocks()[i]) std::memcpy(blocks[i], in.blocks()[i], kBlockCodes * sizeof(int16_t));
    }
    return GraphStatus::Ok;
  }
  if (first_log < 5 || first_log > 30) return GraphStatus::BadParameter;
  const size_t passes = (static_cast<size_t>(stages) + 1) / 2;
  const size_t first_distance = size_t{1} << (first_log - 5);
  if (passes > 15 || first_distance << (2 * passes) > std::max<size_t>(blocks.size(), 1) ||
      blocks.size() % (first_distance << (2 * passes)) != 0) {
    return GraphStatus::ShapeMismatch;
  }
  const size_t group = first_distance << (2 * passes);
  const size_t codes = codes_per_block(in.dim(kHeight), in.dim(kWidth));
  const auto block = [&](size_t index) { return static_cast<int16_t*>(blocks[index]); };

  const IndexRange groups = slice_range(blocks.size() / group, slice);
  for (const size_t g : groups) {
    for (size_t i = g * group; i < (g + 1) * group; ++i) {
      if (blocks[i] != in.blocks()[i]) std::memcpy(blocks[i], in.blocks()[i], kBlockCodes * sizeof(int16_t));
      if constexpr (std::is_unsigned_v<Code>) {
        const auto zero = static_cast<uint16_t>(in.interface().offset());
        for (size_t k = 0; k < codes; ++k) block(i)[k] = static_cast<int16_t>(block(i)[k] - zero);
      }
    }
    for (size_t pass = 0, distance = first_distance; pass < passes; ++pass, distance *= 4) {
      for (size_t start = g * group; start < (g + 1) * group; start += 4 * distance) {
        for (size_t j = 0; j < distance; ++j) {
          int16_t *a = block(start + j), *b = block(start + j + distance), *c = block(start + j + 2 * distance),
                  *d = block(start + j + 3 * distance);
          for (size_t k = 0; k < codes; ++k) butterfly(a[k], b[k], c[k], d[k]);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr uint32_t kFlags = 0x400004;

constexpr OpVariant kVariants[] = {
    {op<hadamard_across_blocks<uint16_t>>, {"hadamard_inter_crt@Ch.CH.fi*2"}, kFlags},
    {op<hadamard_across_blocks<int16_t>>, {"hadamard_inter_crt@Ch*2.fi*2"}, kFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
