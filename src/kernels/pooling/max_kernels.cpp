/*
 * Translates the fixed signatures of the named kernels into one call of max_pool. Each entry
 * settles a window, a scale and an input edge, from constants or from its arguments, and passes
 * them on to pool, which wraps the descriptors as images of 8-bit or 16-bit codes. The special and
 * stride-1 entries get there through the general ones. Entries that pool a single chunk shrink the
 * output's descriptor first.
 */
#include "kernels/pooling/max_kernels.h"

#include "kernels/pooling/max_pool.h"

namespace kivra {
namespace {

constexpr WindowAxis kSingle{.size = 1, .stride = 1};
// Output i covers inputs 2i and 2i + 1, so this axis is halved, while kSingle keeps its axis as it
// is.
constexpr WindowAxis kPair{.size = 2, .stride = 2};

// The edge applies to the input alone. With the default scale max_pool skips its second step, so
// the codes come out unchanged.
template <typename Code>
void pool(const crouton_desc& out, const crouton_desc& in, const PoolWindow& window,
          const PoolScale& scale = PoolScale::identity(), uint32_t edge = 0) {
  max_pool<Code>(ImageOf<Code>(out), ImageOf<Code>::at_edge(in, edge), window, scale);
}

// Works on a copy, so the caller's descriptor keeps its depth. Cutting the output is enough,
// because the pooling loops count the output's chunks and never reach the input's later ones.
crouton_desc first_chunk(crouton_desc batch) {
  batch.depth = std::min<uint32_t>(batch.depth, kChunkChannels);
  return batch;
}

}  // namespace

// The parameter list has to stay that of PoolKernel: with another one the expansion would define
// an overload and leave the declared function undefined. One size, one stride and one edge digit
// serve both axes, so a kernel with unequal axes needs a function of its own.
#define MAX_KERNEL(name, Code, size, stride, edge_digits)                                           \
  void name(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale) {   \
    pool<Code>(first_chunk(out), in, PoolWindow::square(size, stride), PoolScale::of(scale, zeros), \
               ImageOf<Code>::edge_code(edge_digits, edge_digits));                                 \
  }

MAX_KERNEL(maxpoolb2x2t_slice_stride2x2_00, uint8_t, 2, 2, 0)
MAX_KERNEL(maxpoolb3x3t_slice_stride1x1_11, uint8_t, 3, 1, 1)
MAX_KERNEL(maxpoolb3x3t_slice_stride2x2_00, uint8_t, 3, 2, 0)
MAX_KERNEL(maxpoolb3x3t_slice_stride2x2_11, uint8_t, 3, 2, 1)
MAX_KERNEL(maxpoolb5x5t_slice_stride1x1_22, uint8_t, 5, 1, 2)
MAX_KERNEL(maxpoolb7x7t_slice_stride4x4_00, uint8_t, 7, 4, 0)
MAX_KERNEL(maxpoolb7x7t_slice_stride4x4_22, uint8_t, 7, 4, 2)
MAX_KERNEL(maxpoolh2x2t_slice_stride2x2_00, uint16_t, 2, 2, 0)
MAX_KERNEL(maxpoolh3x3t_slice_stride2x2_00, uint16_t, 3, 2, 0)
MAX_KERNEL(maxpoolh3x3t_slice_stride2x2_11, uint16_t, 3, 2, 1)
MAX_KERNEL(maxpoolh7x7t_slice_stride3x3_00, uint16_t, 7, 3, 0)

void maxpoolb5x5t_slice_stride2x2(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                                  uint32_t edge) {
  // The cut to one chunk must happen here, since maxpool_b_special pools whatever depth it is
  // given.
  maxpool_b_special(first_chunk(out), in, 5, 2, zeros, scale, edge);
}

void maxpoolb3x3t_stride1x2_11(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale) {
  maxpool_b_general(out, in, {{.size = 3, .stride = 1}, {.size = 3, .stride = 2}}, zeros, scale,
                    ImageOf<uint8_t>::edge_code(1, 1));
}

void maxpool_b_special(const crouton_desc& out, const crouton_desc& in, uint32_t size, uint32_t stride, ZeroPair zeros,
                       PackedScale scale, uint32_t edge) {
  maxpool_b_general(out, in, PoolWindow::square(size, stride), zeros, scale, edge);
}

void maxpool_h_special(const crouton_desc& out, const crouton_desc& in, uint32_t size, uint32_t stride, ZeroPair zeros,
                       PackedScale scale, uint32_t edge) {
  maxpool_h_general(out, in, PoolWindow::square(size, stride), zeros, scale, edge);
}

void maxpoolNxM_b_stride1(const crouton_desc& out, const crouton_desc& in, uint32_t rows, uint32_t columns,
                          ZeroPair zeros, PackedScale scale, uint32_t edge) {
  // The strides and origins keep their defaults of 1 and 0, so output row y covers input rows y to
  // y + rows - 1, less those past the end.
  maxpool_b_general(out, in, {{.size = rows}, {.size = columns}}, zeros, scale, edge);
}

void maxpoolNxM_h_stride1(const crouton_desc& out, const crouton_desc& in, uint32_t rows, uint32_t columns,
                          ZeroPair zeros, PackedScale scale, uint32_t edge) {
  maxpool_h_general(out, in, {{.size = rows}, {.size = columns}}, zeros, scale, edge);
}

void maxpool_b_general(const crouton_desc& out, const crouton_desc& in, const PoolWindow& window, ZeroPair zeros,
                       PackedScale scale, uint32_t edge) {
  pool<uint8_t>(out, in, window, PoolScale::of(scale, zeros), edge);
}

void maxpool_h_general(const crouton_desc& out, const crouton_desc& in, const PoolWindow& window, ZeroPair zeros,
                       PackedScale scale, uint32_t edge) {
  pool<uint16_t>(out, in, window, PoolScale::of(scale, zeros), edge);
}

void maxpoolb1x2t_slice_stride1x2_00(const crouton_desc& out, const crouton_desc& in) {
  // Rows come first in a PoolWindow: here the height stays and the width is halved. Without a
  // scale, input and output must share their quantization.
  pool<uint8_t>(out, in, {kSingle, kPair});
}

void maxpoolb2x1t_slice_stride2x1_00(const crouton_desc& out, const crouton_desc& in) {
  pool<uint8_t>(out, in, {kPair, kSingle});
}

void maxpoolh2x1t_slice_stride2x1_00(const crouton_desc& out, const crouton_desc& in) {
  pool<uint16_t>(out, in, {kPair, kSingle});
}

void maxpoolb2x2t_slice_stride4n_00(const crouton_desc& out, const crouton_desc& in, uint32_t stride_down,
                                    uint32_t stride_across) {
  // Strides above 2 skip pixels: with stride_down = 4, output row 1 reads input rows 4 and 5, and
  // rows 2 and 3 are never read.
  pool<uint8_t>(out, in, {{.size = 2, .stride = stride_down}, {.size = 2, .stride = stride_across}});
}

}  // namespace kivra
