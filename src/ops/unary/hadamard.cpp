// The stages of a fast Walsh-Hadamard transform whose partners lie in different channel blocks of a 16-bit blocked
// tensor, in radix-4 passes that each halve, so that a whole transform of 4^p points is orthonormal.
//
// The output keeps the input's step, about a zero of 0; an output of another encoding is refused. The passes work in
// place on the output's blocks: where the output does not share the input's storage, the input's codes are copied
// there first, and the first pass reads the input's values, unsigned codes about their zero in 32 bits, so that a code
// more than 32767 from its zero keeps its value until the pass's sums saturate. Partners of the first pass lie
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
#include "platform/log.h"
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

// The halved 4-point transform of four values in natural order, saturated to codes; each average rounds half up
// before the sum.
void butterfly(int32_t a, int32_t b, int32_t c, int32_t d, int16_t& ta, int16_t& tb, int16_t& tc, int16_t& td) {
  const int32_t p = (a + b + 1) >> 1, q = (a - b) >> 1, r = (c + d + 1) >> 1, s = (c - d) >> 1;
  ta = saturate_cast<int16_t>(p + r);
  tb = saturate_cast<int16_t>(q + s);
  tc = saturate_cast<int16_t>(p - r);
  td = saturate_cast<int16_t>(q - s);
}

// The transform keeps the input's step, about a zero of 0.
bool keeps_the_step(const Tensor& out, const Tensor& in) {
  return out.interface().scale() == in.interface().scale() && out.interface().offset() == 0;
}

template <typename Code>
GraphStatus hadamard_across_blocks(TensorOf<int16_t>& out, const TensorOf<Code>& in, const Tensor&,
                                   const Tensor& parameters, OsS slice) {
  if (!same_dims(out, in) || !same_storage_shape(out, in)) return GraphStatus::ShapeMismatch;
  if (!keeps_the_step(out, in)) {
    return KIVRA_FAIL(GraphStatus::Unsupported, "hadamard", 0,
                      "output step %g about %d is not the input's step %g about 0\n", out.interface().scale(),
                      int{out.interface().offset()}, in.interface().scale());
  }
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

  // The first pass reads the input's values, which unsigned codes hold in 17 bits about their zero.
  const int32_t zero = in.interface().offset();
  const auto value = [&](size_t index, size_t k) {
    return int32_t{static_cast<const Code*>(in.blocks()[index])[k]} - zero;
  };

  const IndexRange groups = slice_range(blocks.size() / group, slice);
  for (const size_t g : groups) {
    for (size_t i = g * group; i < (g + 1) * group; ++i) {
      if (blocks[i] != in.blocks()[i]) std::memcpy(blocks[i], in.blocks()[i], kBlockCodes * sizeof(int16_t));
    }
    for (size_t pass = 0, distance = first_distance; pass < passes; ++pass, distance *= 4) {
      for (size_t start = g * group; start < (g + 1) * group; start += 4 * distance) {
        for (size_t j = 0; j < distance; ++j) {
          const size_t at[4] = {start + j, start + j + distance, start + j + 2 * distance, start + j + 3 * distance};
          int16_t *a = block(at[0]), *b = block(at[1]), *c = block(at[2]), *d = block(at[3]);
          for (size_t k = 0; k < codes; ++k) {
            if (pass == 0) {
              butterfly(value(at[0], k), value(at[1], k), value(at[2], k), value(at[3], k), a[k], b[k], c[k], d[k]);
            } else {
              butterfly(a[k], b[k], c[k], d[k], a[k], b[k], c[k], d[k]);
            }
          }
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
