// Slices and pads a graph input or persistent state in one step. The output is a window on the source whose rows and
// columns may reach beyond it: what lies inside comes by DMA, and the margins are filled meanwhile.
#include <algorithm>
#include <array>

#include "ops/io/boundary.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/dma.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The ways in which the pad operand gives the element for the margins.
using PadRule = ElementBits(const Tensor& out, const Tensor& pad);

// Its value is the element's bit pattern, also for a float.
ElementBits pad_as_integer(const Tensor&, const Tensor& pad) {
  return int64_t{truncate_to<int32_t>(scalar<float>(pad))};
}
ElementBits pad_as_real(const Tensor& out, const Tensor& pad) { return ElementBits::of(out, scalar<float>(pad)); }
ElementBits pad_as_stored(const Tensor&, const Tensor& pad) { return read_record<uint32_t>(pad); }

// Images of rows, columns and channels, in two further dimensions. Rank 4 has only the second of those.
using ImageStack = std::array<uint32_t, 5>;
enum StackAxis : size_t { kOuter, kInner, kRows, kColumns, kChannels };

ImageStack as_stack(const Tensor& tensor, uint32_t missing_outer) {
  ImageStack stack = {missing_outer};
  std::ranges::copy(tensor.dims(), stack.end() - tensor.rank());
  return stack;
}

// The part of the window that lies inside the source.
struct Overlap {
  ImageStack source_corner;
  ImageStack sizes;
  ImageStack margin_before = {};

  void clip(size_t axis, uint32_t pad_before, uint32_t source_size) {
    const int64_t start = static_cast<int32_t>(source_corner[axis] - pad_before);
    const int64_t first = std::max<int64_t>(start, 0);
    const int64_t end = std::min<int64_t>(start + sizes[axis], source_size);
    source_corner[axis] = first;
    sizes[axis] = std::max<int64_t>(end - first, 0);
    margin_before[axis] = first - start;
  }
};

Overlap find_overlap(const Tensor& out, const Tensor& pad_before, const Tensor& start, const ImageStack& full) {
  Overlap overlap{as_stack(start, 0), as_stack(out, 1)};
  overlap.source_corner[kChannels] = 0;
  // The padding of the rows has its place by the output's rank, but that of the columns by the source's.
  overlap.clip(kRows, pad_before.dim(out.rank() - 3), full[kRows]);
  overlap.clip(kColumns, pad_before.dim(start.rank() - 2), full[kColumns]);
  return overlap;
}

void issue_images(OverlappedDMA& dma, const Region& to, const BoundaryWindow& from, const ImageStack& sizes) {
  const size_t row_bytes = to.element_bytes() * sizes[kColumns] * sizes[kChannels];
  const size_t to_stride = to.map().axes[kHeight].run_stride();
  for (Coord image = 0; image < to.sizes()[kBatch]; ++image) {
    const std::byte* first_row =
        from.start + image / sizes[kInner] * from.strides[kOuter] + image % sizes[kInner] * from.strides[kInner];
    dma.issue_memcpy2d(to.map().at(Index4(image, 0, 0, 0)), first_row, row_bytes, sizes[kRows], to_stride,
                       from.strides[kRows]);
  }
}

template <PadRule kPadRule>
GraphStatus input_slice_pad(Tensor& out, const Tensor& pad_before, const Tensor& start, const Tensor&,
                            const Tensor& pad, const TensorShape<4>& selector, const Tensor&,
                            const Tensor& source_shape, GraphHandle& graph) {
  const auto source = BoundaryBuffer::source(graph, selector);
  if (!source) return GraphStatus::Failed;
  const ElementBits margin = kPadRule(out, pad);
  if (out.element_count() == 0) return GraphStatus::Ok;

  const ImageStack full = as_stack(source_shape, 1);
  const Overlap overlap = find_overlap(out, pad_before, start, full);
  const auto from = source->window(full, overlap.source_corner, overlap.sizes, out.element_bytes());
  if (!from || overlap.sizes[kChannels] != full[kChannels]) {
    return KIVRA_FAIL(GraphStatus::Failed, "input", 160, "padded slice does not fit its source\n");
  }

  const Index4 corner{0, overlap.margin_before[kRows], overlap.margin_before[kColumns], 0};
  const Index4 inside = sizes_of(out).with(kHeight, overlap.sizes[kRows]).with(kWidth, overlap.sizes[kColumns]);
  OverlappedDMA dma(source->dma_flags());
  if (!inside.empty()) issue_images(dma, Region(out).window(corner, inside), *from, overlap.sizes);
  fill_around(out, corner, inside, margin);
  dma.finish();
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<input_slice_pad<pad_as_integer>>,
     {"*InputSlicePad@F{B,b,H,h,i,l,e,g}.s4*3.t.s4*3.", "*InputSlicePad@F{B,b,H,e,g,i}.s4.s5.s4.t.s4.s5*2.",
      "*InputSlicePad@F5{B,H,e,g}.s5*3.t.s4.s5*2."},
     op_flags::kVector},
    {op<input_slice_pad<pad_as_real>>,
     {"*InputSlicePad@Ff.s4*3.t.s4*3.", "*InputSlicePad@Ff.s4.s5.s4.t.s4.s5*2.",
      "*InputSlicePad@F{e,g}.s4*3.{nf,ff}.s4*3."},
     op_flags::kVector},
    {op<input_slice_pad<pad_as_stored>>, {"*InputSlicePad@Ff.s4*3.fi.s4*3."}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
