/*
 * Reduces padding and window start to one signed shift per axis, from which `Overlap` derives the
 * matching boxes of output and input. The slice-pads then copy box to box and fill the output
 * around it.
 */
#include "ops/pad/slice_pad.h"

#include <algorithm>

#include "kernels/memory_moves.h"
#include "ops_framework/foundation/tensor_copy.h"

namespace kivra {

Index4 window_shift(std::span<const uint32_t> before, std::span<const uint32_t> start, size_t first_axis) {
  // Both spans need at least first_axis + 4 entries; the rank 5 caller passes 1 to skip its
  // outermost axis.
  Index4 shift;
  for (size_t i = 0; i < Index4::kAxes; ++i) shift[i] = window_shift(before[first_axis + i], start[first_axis + i]);
  return shift;
}

Overlap::Overlap(const Index4& out_sizes, const Index4& in_sizes, const Index4& shift) {
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    // At most one corner is nonzero: 3 before and start 1 give shift -2, so input element 0 lands
    // on output element 2.
    out_corner[axis] = std::max<ptrdiff_t>(-shift[axis], 0);
    in_corner[axis] = std::max<ptrdiff_t>(shift[axis], 0);
    const ptrdiff_t common = std::min(out_sizes[axis] - out_corner[axis], in_sizes[axis] - in_corner[axis]);
    // Output 5, input 4 and shift -2 share min(3, 4) = 3 elements; a window wholly beyond the
    // input gives a negative count, hence the clamp.
    sizes[axis] = std::max<ptrdiff_t>(common, 0);
  }
}

void slice_pad_values(Tensor& out, const Tensor& in, const Index4& shift, float fill) {
  const Overlap overlap(sizes_of(out), sizes_of(in), shift);
  copy_values({out, overlap.in_output(out)}, {in, overlap.in_input(in)});
  fill_around(out, overlap.out_corner, overlap.sizes, ElementBits::of(out, fill));
}

void slicepad_flat_bytes(const slicepad_flat_parms& parms, const Dims4& before, const Dims4& start,
                         const Dims4& out_dims) {
  const Region out = Region::dense(parms.destination, parms.element_bytes, out_dims);
  const Region in = Region::dense(parms.source, parms.element_bytes, parms.in_dims);
  const Index4 shift = window_shift(before, start);

  // Images gain or lose a fourth channel often enough to have kernels for it.
  const Index4 image = Index4(in.sizes()).with(kDepth, 4);
  if (parms.element_bytes == 1 && shift == Index4()) {
    if (in.sizes() == image && out.sizes() == image.with(kDepth, 3)) {
      // The volume counts four channels on either path: a 2 by 5 image passes 40, though its
      // three-channel side has 30 bytes.
      return slice4to3(parms.destination, parms.source, image.volume());
    }
    if (out.sizes() == image && in.sizes() == image.with(kDepth, 3)) {
      return copy3to4(parms.destination, parms.source, image.volume(), parms.fill);
    }
  }
  slice_pad(out, in, shift, ElementBits(parms.fill));
}

}  // namespace kivra
