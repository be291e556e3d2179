// Depth to space in either channel order, for any tensor, element by element through the values: each position
// (r, c) of a block is one copy from a slab of the input's depth to the output pixels (r + bh i, c + bw j).

#include "ops/rearrange/phase.h"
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

template <Order order>
GraphStatus depth_to_space(Tensor& out, const Tensor& in, const Tensor& block) {
  const Region from = four_axes(in), to = four_axes(out);
  const Index4 is(from.sizes()), os(to.sizes());
  const Reals block_sizes(block);
  if (Index4(block_sizes.sizes()).volume() < 2 || block_sizes.sizes()[kDepth] < 2) return GraphStatus::BadParameter;
  const int32_t bh = truncated_int32(block_sizes.read(Index4(0, 0, 0, 0)));
  const int32_t bw = truncated_int32(block_sizes.read(Index4(0, 0, 0, 1)));
  KIVRA_WARNING(kSource, kLines<order>.warning,
                "Depth to space using reference code! in(b x h x w x d)=%zdx%zdx%zdx%zd, out(b x h x w x "
                "d)=%zdx%zdx%zdx%zd\n",
                is.batch, is.height, is.width, is.depth, os.batch, os.height, os.width, os.depth);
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
      os.depth * blocks > is.depth) {
    return GraphStatus::ShapeMismatch;
  }
  if (os.depth == 0) return GraphStatus::Ok;
  for (ptrdiff_t r = 0; r < std::min<ptrdiff_t>(bh, os.height); ++r) {
    for (ptrdiff_t c = 0; c < std::min<ptrdiff_t>(bw, os.width); ++c) {
      const ptrdiff_t position = r * bw + c;
      const Index4 sizes(is.batch, phase_count(os.height, r, bh), phase_count(os.width, c, bw), os.depth);
      const Region pixels = to.window(Index4(0, r, c, 0), sizes, Index4(1, bh, bw, 1));
      if constexpr (order == Order::kDcr) {
        copy_phase(out, pixels, in, from.window(Index4(0, 0, 0, position * os.depth), sizes));
      } else {
        copy_phase(out, pixels, in, from.window(Index4(0, 0, 0, position), sizes, Index4(1, 1, 1, blocks)));
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<depth_to_space<Order::kDcr>>,
     {"DepthToSpace@t*3", "DepthToSpace@{f,F}{f,B,H,e,g}*2.t", "DepthToSpace@{c,C}{f,B,H,e,g}*2.t"},
     op_flags::kVector},
    {op<depth_to_space<Order::kCrd>>,
     {"DepthToSpace_crd@t*3", "DepthToSpace_crd@{f,F}{f,B,H,e}*2.t", "DepthToSpace_crd@{c,C}{B,H,e}*2.t"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
