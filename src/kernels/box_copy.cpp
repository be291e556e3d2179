#include "kernels/box_copy.h"

#include <algorithm>

#include "kernels/strided_copy.h"

namespace kivra {
namespace {

// Where the axes walked so far have led, on both sides.
struct Cursor {
  AddressMap::Place dst, src;
};

// Cuts one axis into the runs that are evenly spaced on both sides, and calls visit(cursor, loop) for each.
template <size_t kAxis, typename Visitor>
void for_each_run(const AddressMap& dst, const AddressMap& src, ptrdiff_t size, const Cursor& outer, Visitor visit) {
  const AxisMap& dst_axis = dst.axes[kAxis];
  const AxisMap& src_axis = src.axes[kAxis];
  for (ptrdiff_t start = 0; start < size;) {
    const ptrdiff_t length = std::min({size - start, dst_axis.run_length(start), src_axis.run_length(start)});
    visit(Cursor{outer.dst + dst.place(kAxis, start), outer.src + src.place(kAxis, start)},
          StridedLoop{static_cast<size_t>(length), dst_axis.run_stride(), src_axis.run_stride()});
    start += length;
  }
}

}  // namespace

void copy_box(const AddressMap& dst, const AddressMap& src, const Index4& sizes) {
  if (sizes.empty()) return;
  for (ptrdiff_t b = 0; b < sizes.batch; ++b) {
    const Cursor batch{dst.place(0, b), src.place(0, b)};
    for_each_run<1>(dst, src, sizes.height, batch, [&](const Cursor& band, const StridedLoop& rows) {
      for_each_run<2>(dst, src, sizes.width, band, [&](const Cursor& patch, const StridedLoop& columns) {
        for_each_run<3>(dst, src, sizes.depth, patch, [&](const Cursor& piece, const StridedLoop& channels) {
          copy_strided(dst.at(piece.dst), src.at(piece.src), dst.element_bytes, rows, columns, channels);
        });
      });
    });
  }
}

void fill_box(const AddressMap& dst, const Index4& sizes, uint64_t bits) {
  copy_box(dst, AddressMap::strided(&bits, dst.element_bytes, {}), sizes);
}

}  // namespace kivra
