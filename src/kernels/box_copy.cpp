#include "kernels/box_copy.h"

#include <algorithm>
#include <optional>

#include "kernels/strided_copy.h"
#include "platform/align.h"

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

void copy_by_runs(const AddressMap& dst, const AddressMap& src, const Index4& sizes) {
  // The strides never change, so a plan holds until a piece has other counts.
  std::optional<StridedCopy> plan;
  Index4 planned_counts;
  for (ptrdiff_t b = 0; b < sizes.batch; ++b) {
    const Cursor batch{dst.place(0, b), src.place(0, b)};
    for_each_run<1>(dst, src, sizes.height, batch, [&](const Cursor& band, const Run& rows) {
      for_each_run<2>(dst, src, sizes.width, band, [&](const Cursor& patch, const Run& columns) {
        for_each_run<3>(dst, src, sizes.depth, patch, [&](const Cursor& piece, const Run& channels) {
          const Index4 counts{rows.elements.count, columns.repeats.count, columns.elements.count,
                              channels.elements.count};
          if (counts != planned_counts) {
            plan.emplace(dst.element_bytes,
                         StridedLoops{rows.elements, columns.repeats, columns.elements, channels.elements});
            planned_counts = counts;
          }
          (*plan)(dst.at(piece.dst), src.at(piece.src));
        });
      });
    });
  }
}

// Whether both sides interleave columns, but not the same ones.
bool groups_disagree(const AxisMap& dst, const AxisMap& src) {
  if (dst.group_bits == 0 || src.group_bits == 0 || dst.step != 1 || src.step != 1) return false;
  return dst.group_bits != src.group_bits || (dst.origin - src.origin) % dst.group_size() != 0;
}

// Taking such columns apart and weaving them anew moves vectors, where the direct way would move single elements.
void copy_through_flat(const AddressMap& dst, const AddressMap& src, const Index4& sizes) {
  constexpr size_t kStagingBytes = 32768;
  constexpr size_t kRows = 8;
  constexpr size_t kChannels = 32;
  alignas(64) std::byte staging[kStagingBytes];
  const Index4 piece{1, kRows, kStagingBytes / (kRows * kChannels * dst.element_bytes), kChannels};
  const AddressMap flat = AddressMap::dense(staging, dst.element_bytes, piece);

  const Index4 counts{sizes.batch, ceil_div(sizes.height, piece.height), ceil_div(sizes.width, piece.width),
                      ceil_div(sizes.depth, piece.depth)};
  for_each_index(counts, [&](ptrdiff_t b, ptrdiff_t h, ptrdiff_t w, ptrdiff_t d) {
    const Index4 corner{b, h * piece.height, w * piece.width, d * piece.depth};
    Index4 part = sizes - corner;
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) part[axis] = std::min(part[axis], piece[axis]);
    copy_by_runs(flat, src.from(corner), part);
    copy_by_runs(dst.from(corner), flat, part);
  });
}

}  // namespace

void copy_box(const AddressMap& dst, const AddressMap& src, const Index4& sizes) {
  if (sizes.empty()) return;
  const AxisMap& columns = dst.axes[2];
  if (sizes.width > 2 * columns.group_size() && groups_disagree(columns, src.axes[2])) {
    copy_through_flat(dst, src, sizes);
  } else {
    copy_by_runs(dst, src, sizes);
  }
}

void fill_box(const AddressMap& dst, const Index4& sizes, uint64_t bits) {
  copy_box(dst, AddressMap::strided(&bits, dst.element_bytes, {}), sizes);
}

}  // namespace kivra
