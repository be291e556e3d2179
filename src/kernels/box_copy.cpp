#include "kernels/box_copy.h"

#include <algorithm>

#include "kernels/strided_copy.h"

namespace kivra {
namespace {

// Where the axes walked so far have led, on both sides.
struct Cursor {
  AddressMap::Place dst, src;
};

// Coordinates of one axis that are evenly spaced on both sides, and repeats of them that are evenly spaced too.
struct Run {
  StridedLoop repeats;
  StridedLoop elements;
};

// A run that is one whole group repeats to the end of the block.
StridedLoop whole_groups(const AxisMap& dst, const AxisMap& src, ptrdiff_t start, ptrdiff_t length, ptrdiff_t left) {
  const int bits = std::max(dst.group_bits, src.group_bits);
  if (bits == 0 || length != ptrdiff_t{1} << bits) return {};
  const auto stride = [&](const AxisMap& axis) { return (axis.step * length >> axis.group_bits) * axis.group_stride; };
  const ptrdiff_t in_block =
      std::min({left, dst.coordinates_within(dst.block_bits, start), src.coordinates_within(src.block_bits, start)});
  return {static_cast<size_t>(in_block >> bits), stride(dst), stride(src)};
}

// Cuts one axis into runs and calls visit(cursor, run) for each. Only runs along the width have repeats.
template <size_t kAxis, typename Visitor>
void for_each_run(const AddressMap& dst, const AddressMap& src, ptrdiff_t size, const Cursor& outer, Visitor visit) {
  const AxisMap& dst_axis = dst.axes[kAxis];
  const AxisMap& src_axis = src.axes[kAxis];
  for (ptrdiff_t start = 0; start < size;) {
    const ptrdiff_t length = std::min({size - start, dst_axis.run_length(start), src_axis.run_length(start)});
    const Run run{kAxis == 2 ? whole_groups(dst_axis, src_axis, start, length, size - start) : StridedLoop(),
                  {static_cast<size_t>(length), dst_axis.run_stride(), src_axis.run_stride()}};
    visit(Cursor{outer.dst + dst.place(kAxis, start), outer.src + src.place(kAxis, start)}, run);
    start += length * run.repeats.count;
  }
}

}  // namespace

void copy_box(const AddressMap& dst, const AddressMap& src, const Index4& sizes) {
  if (sizes.empty()) return;
  for (ptrdiff_t b = 0; b < sizes.batch; ++b) {
    const Cursor batch{dst.place(0, b), src.place(0, b)};
    for_each_run<1>(dst, src, sizes.height, batch, [&](const Cursor& band, const Run& rows) {
      for_each_run<2>(dst, src, sizes.width, band, [&](const Cursor& patch, const Run& columns) {
        for_each_run<3>(dst, src, sizes.depth, patch, [&](const Cursor& piece, const Run& channels) {
          copy_strided(dst.at(piece.dst), src.at(piece.src), dst.element_bytes,
                       {rows.elements, columns.repeats, columns.elements, channels.elements});
        });
      });
    });
  }
}

void fill_box(const AddressMap& dst, const Index4& sizes, uint64_t bits) {
  copy_box(dst, AddressMap::strided(&bits, dst.element_bytes, {}), sizes);
}

}  // namespace kivra
