// Space to depth in either channel order: each position (r, c) of a block is one copy from the input pixels
// (r + bh i, c + bw j) to a slab of the output's depth. The short-depth form with blocked output takes the same body,
// shared among slices by output rows.

#include <optional>

#include "kernels/arithmetic.h"
#include "ops/rearrange/phase.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "space_to_depth";

enum class Order { kDcr, kCrd };

struct Block {
  int32_t height, width;
};

// The block height, and the width after it; a block tensor whose last size is 1 may give a square block.
std::optional<Block> read_block(const Tensor& block, bool square_from_one) {
  const std::optional<int32_t> height = try_scalar<int32_t>(block, 0);
  if (!height) return std::nullopt;
  if (square_from_one && block.dim(block.rank() - 1) == 1) return Block{*height, *height};
  const std::optional<int32_t> width = try_scalar<int32_t>(block, 1);
  if (!width) return std::nullopt;
  return Block{*height, *width};
}

// Output rows [first, end) of every batch; the block sizes are at least 1 and the output holds every input pixel.
void fold(const Tensor& out, const Tensor& in, Block block, Order order, IndexRange rows) {
  const Region from = four_axes(in), to = four_axes(out);
  const Index4 is(from.sizes());
  const ptrdiff_t bh = block.height, bw = block.width, positions = bh * bw;
  if (is.batch == 0 || is.depth == 0 || rows.empty()) return;
  for (ptrdiff_t r = 0; r < std::min(bh, is.height); ++r) {
    const ptrdiff_t first = ptrdiff_t(rows.first);
    const ptrdiff_t count = std::clamp<ptrdiff_t>(phase_count(is.height, r, bh) - first, 0, ptrdiff_t(rows.size()));
    if (count == 0) continue;
    for (ptrdiff_t c = 0; c < std::min(bw, is.width); ++c) {
      const Index4 sizes(is.batch, count, phase_count(is.width, c, bw), is.depth);
      const Region pixels = from.window(Index4(0, first * bh + r, c, 0), sizes, Index4(1, bh, bw, 1));
      const ptrdiff_t position = r * bw + c;
      if (order == Order::kDcr) {
        copy_phase(out, to.window(Index4(0, first, 0, position * is.depth), sizes), in, pixels);
      } else {
        copy_phase(out, to.window(Index4(0, first, 0, position), sizes, Index4(1, 1, 1, positions)), in, pixels);
      }
    }
  }
}

struct ReferenceLines {
  int block_height, block_width, batch, height, width, depth;
};

template <Order order>
GraphStatus space_to_depth(Tensor& out, const Tensor& in, const Tensor& block_sizes) {
  constexpr ReferenceLines lines =
      order == Order::kDcr ? ReferenceLines{79, 83, 87, 90, 93, 96} : ReferenceLines{135, 139, 143, 146, 149, 152};
  const Index4 is(four_axes(in).sizes()), os(four_axes(out).sizes());
  if constexpr (order == Order::kCrd) {
    KIVRA_WARNING(kSource, 131,
                  "Space to depth using reference code! in(b x h x w x d)=%zdx%zdx%zdx%zd, out(b x h x w x "
                  "d)=%zdx%zdx%zdx%zd\n",
                  is.batch, is.height, is.width, is.depth, os.batch, os.height, os.width, os.depth);
  }
  const std::optional<Block> block = read_block(block_sizes, true);
  if (!block) return GraphStatus::BadParameter;
  const int64_t bh = block->height, bw = block->width;
  if (bh < 1)
    return KIVRA_FAIL(GraphStatus::Failed, kSource, lines.block_height, "Expected block size height to be >= 1\n");
  if (bw < 1)
    return KIVRA_FAIL(GraphStatus::Failed, kSource, lines.block_width, "Expected block size width to be >= 1\n");
  if (is.batch != os.batch)
    return KIVRA_FAIL(GraphStatus::Failed, kSource, lines.batch, "Expected matching in and out batch\n");
  if (os.height * bh != is.height) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, lines.height, "Expected out height to be %d got %d\n",
                      int(is.height / bh), int(os.height));
  }
  if (os.width * bw != is.width) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, lines.width, "Expected out width to be %d got %d\n",
                      int(is.width / bw), int(os.width));
  }
  const int64_t blocks = bh * bw;
  if (os.depth % blocks != 0 || os.depth / blocks != is.depth) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, lines.depth, "Expected out depth to be %d got %d\n",
                      int(wrapping_mul(blocks, is.depth)), int(os.depth));
  }
  fold(out, in, *block, order, {0, size_t(os.height)});
  return GraphStatus::Ok;
}

// Every input pixel has its place in the output, whose last row and column may be partly filled.
bool holds_fold(const Index4& os, const Index4& is, Block block) {
  const int64_t bh = block.height, bw = block.width;
  return os.batch == is.batch && os.height == (is.height + bh - 1) / bh && os.width == (is.width + bw - 1) / bw &&
         os.depth % (bh * bw) == 0 && os.depth / (bh * bw) == is.depth;
}

// The short-depth form's share of the output rows: (height + 1) / n rows for each slice, the rest to the last.
IndexRange slice_rows(size_t height, OsS slice) {
  const size_t slices = slice.slice_count(), index = slice.slice_index();
  if (slices <= 1) return {0, height};
  const size_t rows = (height + 1) / slices;
  const size_t first = std::min(height, rows * index);
  return {first, index + 1 == slices ? height : std::min(height, rows * (index + 1))};
}

// Blocks of 4 x 4 run quietly on the typed forms, of 8 and 16 bits alike; the form over any tensor always announces
// the slower code.
GraphStatus space_to_depth_short(Tensor& out, const Tensor& in, const Tensor& block_sizes, OsS slice, bool generic) {
  const std::optional<Block> block = read_block(block_sizes, false);
  if (!block) return GraphStatus::BadParameter;
  const bool fast = !generic && block->height == 4 && block->width == 4;
  if (!fast) KIVRA_WARNING(kSource, 234, "s2d.shortD.crtout using reference codes\n");
  if (block->height < 1 || block->width < 1) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 238, "Expected block sizes to be >= 1, got %d and %d\n",
                      block->height, block->width);
  }
  const Index4 os(four_axes(out).sizes());
  if (!holds_fold(os, Index4(four_axes(in).sizes()), *block)) return GraphStatus::ShapeMismatch;
  fold(out, in, *block, Order::kDcr, slice_rows(size_t(os.height), slice));
  return GraphStatus::Ok;
}

GraphStatus space_to_depth_short_typed(Tensor& out, const Tensor& in, const Tensor& block_sizes, OsS slice) {
  return space_to_depth_short(out, in, block_sizes, slice, false);
}

GraphStatus space_to_depth_short_generic(Tensor& out, const Tensor& in, const Tensor& block_sizes, OsS slice) {
  return space_to_depth_short(out, in, block_sizes, slice, true);
}

constexpr OpVariant kVariants[] = {
    {op<space_to_depth<Order::kDcr>>, {"SpaceToDepth@t*2.fi"}, op_flags::kVector},
    {op<space_to_depth<Order::kCrd>>, {"SpaceToDepth_crd@t*2.fi"}, op_flags::kVector},
    {op<space_to_depth_short_generic>, {"s2d.shortd.crtout@t*2.fi"}, op_flags::kVector},
    {op<space_to_depth_short_typed>,
     {"s2d.shortd.crtout@c{B,H,e,g}.f$1.fi", "s2d.shortd.crtout@C{B,H,e,g}.F$1.fi"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
