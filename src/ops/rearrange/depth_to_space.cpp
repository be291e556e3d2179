// Depth to space in either channel order, for any tensor, element by element through the values: each position
// (r, c) of a block is one copy from a slab of the input's depth to the output pixels (r + bh i, c + bw j).

#include <algorithm>
#include <optional>

#include "ops/rearrange/phase.h"
#include "ops/rearrange/space_depth.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "depth_to_space";

// Which part of the input channel is the block position: the slow part (depth, column, row), or the fast one
// (column, row, depth).
enum class Order { kDcr, kCrd };

struct Lines {
  int warning, block, divisible;
};

template <Order order>
constexpr Lines kLines = order == Order::kDcr ? Lines{29, 33, 38} : Lines{67, 71, 76};

using Block = BlockSize;

std::optional<Block> read_block(const Tensor& block) { return read_block_size(block); }

// The fast forms take the block of 2 x 2 on blocked inputs whose first element starts a row and a column of a block.
bool block_aligned(const Tensor& in) {
  const uint32_t columns = in.element_bytes() == 1 ? 8 : 4;
  return in.pad(1) % 8 == 0 && in.pad(2) % columns == 0;
}

bool two_by_two(const Block& block) { return block.height == 2 && block.width == 2; }

// With `announce`, the warning that the reference runs.
template <Order order>
GraphStatus depth_to_space_body(Tensor& out, const Tensor& in, Block block, bool announce, InputRows band = {}) {
  const Region from = four_axes(in), to = four_axes(out);
  const Index4 is(from.sizes()), os(to.sizes());
  const int32_t bh = block.height, bw = block.width;
  if (announce) {
    KIVRA_WARNING(kSource, kLines<order>.warning,
                  "Depth to space using reference code! in(b x h x w x d)=%zdx%zdx%zdx%zd, out(b x h x w x "
                  "d)=%zdx%zdx%zdx%zd\n",
                  is.batch, is.height, is.width, is.depth, os.batch, os.height, os.width, os.depth);
  }
  if (bh < 1 || bw < 1) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, kLines<order>.block,
                      "Block size must be greater than or equal to 1.\n");
  }
  const int64_t blocks = int64_t{bh} * bw;
  if (is.depth % blocks != 0) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, kLines<order>.divisible,
                      "The depth size of the input tensor %zu must be divisible by block_size %d * block_size %d\n",
                      size_t(is.depth), bh, bw);
  }
  if (is.batch == 0) return GraphStatus::Ok;
  // The output may crop the image, but every pixel and channel it has must come from the input.
  if (os.batch != is.batch || os.height > is.height * int64_t{bh} || os.width > is.width * int64_t{bw} ||
      os.depth > is.depth / blocks) {
    return GraphStatus::ShapeMismatch;
  }
  // The output rows that the band of input rows feeds.
  const ptrdiff_t first_input = std::clamp<ptrdiff_t>(band.first, 0, is.height);
  const ptrdiff_t first_row = first_input * bh;
  const ptrdiff_t end_row = std::min<ptrdiff_t>(os.height, std::min(band.end, is.height) * int64_t{bh});
  if (os.depth == 0 || end_row <= first_row) return GraphStatus::Ok;
  for (ptrdiff_t r = 0; r < std::min<ptrdiff_t>(bh, end_row - first_row); ++r) {
    for (ptrdiff_t c = 0; c < std::min<ptrdiff_t>(bw, os.width); ++c) {
      const ptrdiff_t position = r * bw + c;
      const Index4 sizes(is.batch, phase_count(end_row - first_row, r, bh), phase_count(os.width, c, bw), os.depth);
      const Region pixels = to.window(Index4(0, first_row + r, c, 0), sizes, Index4(1, bh, bw, 1));
      if constexpr (order == Order::kDcr) {
        copy_phase(out, pixels, in, from.window(Index4(0, first_input, 0, position * os.depth), sizes));
      } else {
        copy_phase(out, pixels, in, from.window(Index4(0, first_input, 0, position), sizes, Index4(1, 1, 1, blocks)));
      }
    }
  }
  return GraphStatus::Ok;
}

template <Order order>
GraphStatus depth_to_space(Tensor& out, const Tensor& in, const Tensor& block) {
  const std::optional<Block> sizes = read_block(block);
  if (!sizes) return GraphStatus::BadParameter;
  return depth_to_space_body<order>(out, in, *sizes, true);
}

// Blocks of 2 x 2 on aligned blocked inputs run without the reference's warning.
GraphStatus depth_to_space_crd_fast(Tensor& out, const Tensor& in, const Tensor& block) {
  const std::optional<Block> sizes = read_block(block);
  if (!sizes) return GraphStatus::BadParameter;
  const bool fast = two_by_two(*sizes) && block_aligned(in);
  return depth_to_space_body<Order::kCrd>(out, in, *sizes, !fast);
}

// Only blocks of 2 x 2 on aligned 16-bit blocks, with no reference to fall back on.
GraphStatus depth_to_space_dcr_fast(Tensor& out, const Tensor& in, const Tensor& block) {
  const std::optional<Block> sizes = read_block(block);
  if (!sizes) return GraphStatus::BadParameter;
  if (sizes->width != 2)
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 237, "Fatal error in %s function\n", "d2s_dcr_opt_impl");
  if (sizes->height != 2 || !block_aligned(in)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 190, "Fatal error in %s function\n", "d2s_dcr_bsw2");
  }
  return depth_to_space_body<Order::kDcr>(out, in, *sizes, false);
}

// Short depths into flat outputs: blocks other than 2 x 2, and every generic tensor, announce the slower code.
GraphStatus depth_to_space_short(Tensor& out, const Tensor& in, const Tensor& block, bool generic) {
  const std::optional<Block> sizes = read_block(block);
  if (!sizes) return GraphStatus::BadParameter;
  if (generic || !two_by_two(*sizes)) KIVRA_WARNING(kSource, 284, "d2s_crd.shortD.flatout using reference codes\n");
  return depth_to_space_body<Order::kCrd>(out, in, *sizes, false);
}

GraphStatus depth_to_space_short_typed(Tensor& out, const Tensor& in, const Tensor& block) {
  return depth_to_space_short(out, in, block, false);
}

GraphStatus depth_to_space_short_generic(Tensor& out, const Tensor& in, const Tensor& block) {
  return depth_to_space_short(out, in, block, true);
}

}  // namespace

std::optional<BlockSize> read_block_size(const Tensor& block) {
  const Reals sizes(block);
  if (Index4(sizes.sizes()).volume() < 2 || sizes.sizes()[kDepth] < 2) return std::nullopt;
  return BlockSize{truncated_int32(sizes.read(Index4(0, 0, 0, 0))), truncated_int32(sizes.read(Index4(0, 0, 0, 1)))};
}

InputRows slice_rows(ptrdiff_t height, OsS slice) {
  const uint32_t count = slice.slice_count(), index = slice.slice_index();
  if (count <= 1) return {};
  if (index >= count) return {0, 0};
  const ptrdiff_t rows = height / count;
  return {index * rows, index + 1 == count ? height : (index + 1) * rows};
}

GraphStatus depth_to_space_dcr(Tensor& out, const Tensor& in, BlockSize block, bool announce, InputRows rows) {
  return depth_to_space_body<Order::kDcr>(out, in, block, announce, rows);
}

namespace {

constexpr OpVariant kVariants[] = {
    {op<depth_to_space<Order::kDcr>>,
     {"DepthToSpace@t*3", "DepthToSpace@{f,F}{f,B,H,e,g}*2.t", "DepthToSpace@{c,C}{f,B,H,e,g}*2.t"},
     op_flags::kVector},
    {op<depth_to_space<Order::kCrd>>,
     {"DepthToSpace_crd@t*3", "DepthToSpace_crd@{f,F}{f,B,H,e}*2.t", "DepthToSpace_crd@{c,C}{B,H,e}*2.t"},
     op_flags::kVector},
    {op<depth_to_space<Order::kCrd>>, {"d2s_crd_opt@t*2.fi", "d2s_crd_opt@{f,F}{f,B,H,e}*2.fi"}, op_flags::kVector},
    {op<depth_to_space_crd_fast>, {"d2s_crd_opt@{c,C}{B,H,e}*2.fi"}, op_flags::kVector},
    {op<depth_to_space<Order::kDcr>>, {"d2s_dcr_opt@t*2.fi"}, op_flags::kVector},
    {op<depth_to_space_dcr_fast>, {"d2s_dcr_opt@{c,C}H*2.fi"}, op_flags::kVector},
    {op<depth_to_space_short_generic>, {"d2s_crd.shortD.flatout@t*2.fi"}, op_flags::kVector},
    {op<depth_to_space_short_typed>,
     {"d2s_crd.shortD.flatout@f{B,H,e}.c$1.fi", "d2s_crd.shortD.flatout@F{B,H,e}.C$1.fi"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
