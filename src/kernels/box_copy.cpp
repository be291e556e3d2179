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

// The strides never change, so pieces of equal counts can share a plan. Boxes that lie askew to the blocks alternate
// between a few kinds of piece.
class PlanCache {
 public:
  explicit PlanCache(size_t element_bytes) : element_bytes_(element_bytes) {}

  const StridedCopy& find(const Run& rows, const Run& columns, const StridedLoop& channels) {
    const Index4 counts{rows.elements.count, columns.repeats.count, columns.elements.count, channels.count};
    for (size_t i = 0; i < std::min(made_, kCapacity); ++i) {
      if (counts_[i] == counts) return *plans_[i];
    }
    const size_t slot = made_++ % kCapacity;
    counts_[slot] = counts;
    return plans_[slot].emplace(element_bytes_,
                                StridedLoops{rows.elements, columns.repeats, columns.elements, channels});
  }

 private:
  static constexpr size_t kCapacity = 8;

  size_t element_bytes_;
  size_t made_ = 0;
  std::array<Index4, kCapacity> counts_;
  std::array<std::optional<StridedCopy>, kCapacity> plans_;
};

// Every pixel is cut along the depth in the same places.
struct DepthRun {
  Cursor start;
  StridedLoop channels;
};

void copy_pixels(const AddressMap& dst, const AddressMap& src, const Index4& sizes, std::span<const DepthRun> runs,
                 PlanCache& plans) {
  for (ptrdiff_t b = 0; b < sizes.batch; ++b) {
    const Cursor batch{dst.place(0, b), src.place(0, b)};
    for_each_run<1>(dst, src, sizes.height, batch, [&](const Cursor& band, const Run& rows) {
      for_each_run<2>(dst, src, sizes.width, band, [&](const Cursor& patch, const Run& columns) {
        const StridedCopy* plan = nullptr;
        size_t planned_channels = 0;
        for (const auto& [start, channels] : runs) {
          if (channels.count != planned_channels) plan = &plans.find(rows, columns, channels);
          planned_channels = channels.count;
          (*plan)(dst.at(patch.dst + start.dst), src.at(patch.src + start.src));
        }
      });
    });
  }
}

void copy_by_runs(const AddressMap& dst, const AddressMap& src, const Index4& sizes) {
  constexpr size_t kRunsPerPass = 16;
  PlanCache plans(dst.element_bytes);
  std::array<DepthRun, kRunsPerPass> runs;
  size_t count = 0;
  const auto flush = [&] { copy_pixels(dst, src, sizes, {runs.data(), std::exchange(count, 0)}, plans); };
  for_each_run<3>(dst, src, sizes.depth, {}, [&](const Cursor& start, const Run& run) {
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
