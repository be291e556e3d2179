#include "kernels/box_copy.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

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

// Cuts one axis into runs and calls visit(cursor, run) for each. Runs along the rows and columns have repeats.
template <typename Visitor>
void for_each_run(const AddressMap& dst, const AddressMap& src, size_t axis, bool repeats, ptrdiff_t size,
                  const Cursor& outer, Visitor visit) {
  const AxisMap& dst_axis = dst.axes[axis];
  const AxisMap& src_axis = src.axes[axis];
  for (ptrdiff_t start = 0; start < size;) {
    const ptrdiff_t length = std::min({size - start, dst_axis.run_length(start), src_axis.run_length(start)});
    const Run run{repeats ? whole_groups(dst_axis, src_axis, start, length, size - start) : StridedLoop(),
                  {static_cast<size_t>(length), dst_axis.run_stride(), src_axis.run_stride()}};
    visit(Cursor{outer.dst + dst.place(axis, start), outer.src + src.place(axis, start)}, run);
    start += length * run.repeats.count;
  }
}

// The strides never change, so pieces of equal counts can share a plan. Boxes that lie askew to the blocks alternate
// between a few kinds of piece.
class PlanCache {
 public:
  explicit PlanCache(size_t element_bytes) : element_bytes_(element_bytes) {}

  const StridedCopy& find(const Run& rows, const Run& columns, const StridedLoop& channels) {
    const Counts counts{rows.repeats.count, rows.elements.count, columns.repeats.count, columns.elements.count,
                        channels.count};
    for (size_t i = 0; i < std::min(made_, kCapacity); ++i) {
      if (counts_[i] == counts) return *plans_[i];
    }
    const size_t slot = made_++ % kCapacity;
    counts_[slot] = counts;
    return plans_[slot].emplace(element_bytes_,
                                StridedLoops{rows.repeats, rows.elements, columns.repeats, columns.elements, channels});
  }

 private:
  static constexpr size_t kCapacity = 8;

  size_t element_bytes_;
  size_t made_ = 0;
  using Counts = std::array<size_t, 5>;

  std::array<Counts, kCapacity> counts_;
  std::array<std::optional<StridedCopy>, kCapacity> plans_;
};

// A box of at least three axes: the last three are rows, columns and depth, and any before them are walked one
// coordinate at a time.
struct Box {
  const AddressMap& dst;
  const AddressMap& src;
  const IndexN& sizes;

  size_t rows() const { return sizes.rank() - 3; }
  size_t columns() const { return sizes.rank() - 2; }
  size_t depth() const { return sizes.rank() - 1; }
};

// Calls visit(cursor) for every coordinate of the axes before the rows.
template <typename Visitor>
void for_each_outer(const Box& box, size_t axis, const Cursor& outer, Visitor& visit) {
  if (axis == box.rows()) return visit(outer);
  for (ptrdiff_t i = 0; i < box.sizes[axis]; ++i) {
    for_each_outer(box, axis + 1, {outer.dst + box.dst.place(axis, i), outer.src + box.src.place(axis, i)}, visit);
  }
}

// Every pixel is cut along the depth in the same places.
struct DepthRun {
  Cursor start;
  StridedLoop channels;
};

void copy_pixels(const Box& box, std::span<const DepthRun> runs, PlanCache& plans) {
  const AddressMap& dst = box.dst;
  const AddressMap& src = box.src;
  auto visit = [&](const Cursor& image) {
    for_each_run(dst, src, box.rows(), true, box.sizes[box.rows()], image, [&](const Cursor& band, const Run& rows) {
      for_each_run(dst, src, box.columns(), true, box.sizes[box.columns()], band,
                   [&](const Cursor& patch, const Run& columns) {
                     const StridedCopy* plan = nullptr;
                     size_t planned_channels = 0;
                     for (const auto& [start, channels] : runs) {
                       if (channels.count != planned_channels) plan = &plans.find(rows, columns, channels);
                       planned_channels = channels.count;
                       (*plan)(dst.at(patch.dst + start.dst), src.at(patch.src + start.src));
                     }
                   });
    });
  };
  for_each_outer(box, 0, {}, visit);
}

void copy_by_runs(const Box& box) {
  constexpr size_t kRunsPerPass = 16;
  PlanCache plans(box.dst.element_bytes);
  std::array<DepthRun, kRunsPerPass> runs;
  size_t count = 0;
  const auto flush = [&] { copy_pixels(box, {runs.data(), std::exchange(count, 0)}, plans); };
  for_each_run(box.dst, box.src, box.depth(), false, box.sizes[box.depth()], {},
               [&](const Cursor& start, const Run& run) {
                 if (count == kRunsPerPass) flush();
                 runs[count++] = {start, run.elements};
               });
  flush();
}

// Whether both sides interleave columns, but not the same ones.
bool groups_disagree(const AxisMap& dst, const AxisMap& src) {
  if (dst.group_bits == 0 || src.group_bits == 0 || dst.step != 1 || src.step != 1) return false;
  return dst.group_bits != src.group_bits || (dst.origin - src.origin) % dst.group_size() != 0;
}

// Taking such columns apart and weaving them anew moves vectors, where the direct way would move single elements.
void copy_through_flat(const Box& box) {
  constexpr size_t kStagingBytes = 32768;
  constexpr ptrdiff_t kRows = 8;
  constexpr ptrdiff_t kChannels = 32;
  alignas(64) std::byte staging[kStagingBytes];
  const ptrdiff_t columns = kStagingBytes / (kRows * kChannels * box.dst.element_bytes);
  const IndexN piece = IndexN::filled(box.sizes.rank(), 1)
                           .with(box.rows(), kRows)
                           .with(box.columns(), columns)
                           .with(box.depth(), kChannels);
  const AddressMap flat = AddressMap::dense(staging, box.dst.element_bytes, piece);

  IndexN counts = box.sizes;
  for (size_t axis = box.rows(); axis < counts.rank(); ++axis) counts[axis] = ceil_div(counts[axis], piece[axis]);
  for_each_index(counts, [&](const IndexN& number) {
    IndexN corner = number;
    IndexN part = number;
    for (size_t axis = 0; axis < counts.rank(); ++axis) {
      corner[axis] = number[axis] * piece[axis];
      part[axis] = std::min(box.sizes[axis] - corner[axis], piece[axis]);
    }
    const AddressMap from_src = box.src.from(corner);
    const AddressMap to_dst = box.dst.from(corner);
    copy_by_runs({flat, from_src, part});
    copy_by_runs({to_dst, flat, part});
  });
}

// The same box with `shift` more axes of size 1 in front.
struct ShiftedBox {
  ShiftedBox(const AddressMap& dst, const AddressMap& src, const IndexN& sizes, size_t shift)
      : dst(dst.shifted(shift)), src(src.shifted(shift)), sizes(IndexN::filled(sizes.rank() + shift, 1)) {
    for (size_t axis = 0; axis < sizes.rank(); ++axis) this->sizes[axis + shift] = sizes[axis];
  }

  AddressMap dst, src;
  IndexN sizes;
};

void copy_any_box(const Box& box) {
  const AxisMap& columns = box.dst.axes[box.columns()];
  if (box.sizes[box.columns()] > 2 * columns.group_size() && groups_disagree(columns, box.src.axes[box.columns()])) {
    copy_through_flat(box);
  } else {
    copy_by_runs(box);
  }
}

}  // namespace

void copy_box(const AddressMap& dst, const AddressMap& src, const IndexN& sizes) {
  if (sizes.empty()) return;
  if (sizes.rank() >= 3) return copy_any_box({dst, src, sizes});
  const ShiftedBox shifted(dst, src, sizes, 3 - sizes.rank());
  copy_any_box({shifted.dst, shifted.src, shifted.sizes});
}

void fill_box(const AddressMap& dst, const IndexN& sizes, uint64_t bits) {
  copy_box(dst, AddressMap::strided(&bits, dst.element_bytes, {}), sizes);
}

}  // namespace kivra
