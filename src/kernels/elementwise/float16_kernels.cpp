/*
 * Computes on blocks of float16 in float lanes: in_float_lanes turns a function on float vectors
 * into a rule, and map_blocks runs it over the listed blocks. The simpler entries only choose the
 * function and its constants, which are widened to float before the walk. prelu_crouton_d walks
 * the positions itself, because its slopes change with the depth block and its tables may have
 * gaps between rows.
 */
#include "kernels/elementwise/float16_kernels.h"

#include "kernels/elementwise/block_walk.h"
#include "kernels/float16_math.h"
#include "kernels/simd.h"
#include "platform/align.h"

namespace kivra {
namespace {

using simd::splat;
using Floats = simd::Vector<float>;

template <typename Function>
auto in_float_lanes(Function function) {
  return [=](size_t count, Float16* out, const auto*... in) { simd::transform<float>(count, function, out, in...); };
}

template <typename Function, typename... Table>
void map_float16_blocks(Function function, size_t blocks, BlockTable out, Table... in) {
  map_blocks<Float16>(in_float_lanes(function), {blocks}, out, blocks_of<Float16>(in)...);
}

// A NaN fails the comparison and stays a NaN through the product.
HWY_INLINE Floats leak(Floats x, Floats slope) { return simd::IfThenElse(x > splat<float>(0), x, slope * x); }

BlockTable entry_of(const prelu_crouton_desc& tensor, size_t row, size_t column, size_t depth_block) {
  // With 3 blocks across the width, 2 depth blocks and a gap of 4, a row takes 3 * 2 + 4 = 10
  // entries, and row 1, column 2, depth block 1 is entry 10 + 4 + 1 = 15.
  const size_t row_entries = ceil_div(tensor.width, kCrouton16.columns) * tensor.depth_blocks + tensor.row_gap;
  return tensor.block_table + row * row_entries + column * tensor.depth_blocks + depth_block;
}

}  // namespace

void addsub_fp16_crouton(BlockTable out, BlockTable a, BlockTable b, size_t blocks, Float16 factor) {
  map_float16_blocks([factor = float{factor}](Floats x, Floats y) { return x - splat<float>(factor) * y; }, blocks, out,
                     a, b);
}

void addsub_relu_fp16_crouton(BlockTable out, BlockTable a, BlockTable b, size_t blocks, Float16 factor) {
  const auto add_and_rectify = [factor = float{factor}](Floats x, Floats y) {
    const Floats sum = x - splat<float>(factor) * y;
    // A NaN fails this comparison and is kept, while -0 becomes +0.
    return simd::IfThenZeroElse(sum <= splat<float>(0), sum);
  };
  map_float16_blocks(add_and_rectify, blocks, out, a, b);
}

void mul_fp16_crouton(BlockTable out, BlockTable a, BlockTable b, size_t blocks) {
  // The product of two 11-bit significands fits in a float, so only the return to float16 rounds.
  map_float16_blocks([](Floats x, Floats y) { return x * y; }, blocks, out, a, b);
}

void hard_swish_fp16_block(BlockTable out, BlockTable in, size_t blocks) {
  map_float16_blocks([](Floats x) { return simd::float16_hard_swish(x); }, blocks, out, in);
}

void relu_minmax_fp16_block(BlockTable out, BlockTable in, size_t blocks, Float16 low, Float16 high) {
  map_float16_blocks([low = float{low}, high = float{high}](Floats x) { return simd::clamp(x, low, high); }, blocks,
                     out, in);
}

void prelu_crouton_scalar_fp16_block(BlockTable out, BlockTable in, size_t blocks, Float16 slope) {
  map_float16_blocks([slope = float{slope}](Floats x) { return leak(x, splat<float>(slope)); }, blocks, out, in);
}

void prelu_crouton_d(const prelu_crouton_desc& out, const prelu_crouton_desc& in, const Float16* slopes) {
  const auto rule = in_float_lanes([](Floats x, Floats slope) { return leak(x, slope); });
  for (size_t depth_block = 0; depth_block < ceil_div(in.depth, kBlockChannels); ++depth_block) {
    // The slopes are spread over the lanes once for each depth block, then serve all its
    // positions. Channels past the depth get a slope of 0, so no more than in.depth slopes are
    // read.
    const auto spread = channels_of_depth_block<Float16>(slopes, in.depth, depth_block);
    for (size_t row = 0; row < ceil_div(in.height, kCrouton16.rows); ++row) {
      for (size_t column = 0; column < ceil_div(in.width, kCrouton16.columns); ++column) {
        // The loop counts come from the input, but each tensor finds its entry through its own
        // descriptor, so the two tables may have different gaps.
        map_blocks<Float16>(rule, {1}, entry_of(out, row, column, depth_block),
                            blocks_of<Float16>(entry_of(in, row, column, depth_block)), spread);
      }
    }
  }
}

}  // namespace kivra
