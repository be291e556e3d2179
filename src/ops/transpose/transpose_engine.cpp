#include "ops/transpose/transpose_engine.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include "kernels/strided_copy.h"
#include "kernels/transpose.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "gentranspose";

struct Row {
  uint32_t count;
  int32_t in_stride, out_stride;
};

// Row r of the record, 1 to 5.
Row row(const TransposeWords& w, size_t r) { return {static_cast<uint32_t>(w[3 * r + 3]), w[3 * r + 4], w[3 * r + 5]}; }

StridedLoop loop(uint32_t count, ptrdiff_t out_stride, ptrdiff_t in_stride) { return {count, out_stride, in_stride}; }
StridedLoop loop(const Row& r) { return loop(r.count, r.out_stride, r.in_stride); }
StridedLoop unit() { return {}; }

// Elements that StridedCopy moves whole: the largest of 8, 4, 2 and 1 bytes that divides `bytes`.
size_t piece_of(size_t bytes) { return bytes == 0 ? 1 : std::min<size_t>(8, size_t{1} << std::countr_zero(bytes)); }

// One nest of strided moves, outermost loop first, its innermost loop the pieces of one element.
struct Nest {
  size_t piece = 1;
  StridedLoops loops;
};

Nest nest(size_t element_bytes, std::initializer_list<StridedLoop> outer) {
  Nest n;
  n.piece = piece_of(element_bytes);
  n.loops.fill(unit());
  size_t k = 0;
  for (const StridedLoop& each : outer) n.loops[k++] = each;
  n.loops[k] = loop(uint32_t(element_bytes / n.piece), ptrdiff_t(n.piece), ptrdiff_t(n.piece));
  return n;
}

// The bytes that one side of a nest touches, from its first byte, without overflow: false if there are none.
template <ptrdiff_t StridedLoop::*stride>
bool reach(const Nest& n, __int128& first, __int128& end) {
  first = 0;
  end = static_cast<__int128>(n.piece);
  for (const StridedLoop& each : n.loops) {
    if (each.count == 0) return false;
    const __int128 span = static_cast<__int128>(each.count - 1) * (each.*stride);
    (span < 0 ? first : end) += span;
  }
  return true;
}

template <ptrdiff_t StridedLoop::*stride>
bool fits(const Nest& n, const TransposeSide& side) {
  __int128 first = 0, end = 0;
  if (!reach<stride>(n, first, end)) return true;
  return side.start + first >= 0 && side.start + end <= static_cast<__int128>(side.memory.size());
}

// The whole record as nests of strided moves, or nothing for a record that cannot be carried out.
struct Plan {
  Nest nest;
  bool planes = false;  // a blocked transpose of planes, which transpose_planes does faster
};

void print_shape_error(int line, int strategy, const TransposeWords& w) {
  KIVRA_ERROR(kSource, line,
              "Attempted transpose operation with strategy code %d and output shape [%d .. %d %d %d] is "
              "unsupported.\n",
              strategy, w[2], w[12], w[9], w[6]);
}

// Runs of `planes` interleaved elements and the planes of `plane_bytes` that hold them apart, once for each outer
// iteration: element i of plane k is element i planes + k of the run. Interleaving reads the planes, else the run.
std::optional<Plan> woven(const TransposeWords& w, uint32_t planes, ptrdiff_t plane_bytes, size_t element,
                          bool interleave) {
  if (planes < 2 || planes > 4) {
    print_shape_error(interleave ? 376 : 356, interleave ? 6 : 5, w);
    return std::nullopt;
  }
  const ptrdiff_t run = planes * plane_bytes, step = ptrdiff_t(element);
  const uint32_t elements = element == 0 || plane_bytes < 0 ? 0 : uint32_t(plane_bytes / step);
  StridedLoop across = loop(planes, plane_bytes, step), along = loop(elements, step, ptrdiff_t(planes) * step);
  if (interleave) {
    std::swap(across.dst_stride, across.src_stride);
    std::swap(along.dst_stride, along.src_stride);
  }
  return Plan{nest(element, {loop(static_cast<uint32_t>(w[2]), run, run), across, along})};
}

std::optional<Plan> plan_of(const TransposeWords& w) {
  const int32_t strategy = w[0], rows = w[1];
  const Row r1 = row(w, 1), r2 = row(w, 2), r3 = row(w, 3), r4 = row(w, 4), r5 = row(w, 5);
  const StridedLoop outer = loop(static_cast<uint32_t>(w[2]), w[5], w[4]);
  const size_t element = r1.count;
  switch (strategy) {
    case 1:
      return Plan{nest(1, {loop(static_cast<uint32_t>(w[3]), 1, 1)})};
    case 2:
    case 3:
      return Plan{
          nest(element, {outer, rows == 5 ? loop(r5) : unit(), rows > 3 ? loop(r4) : unit(), loop(r3), loop(r2)})};
    case 4: {
      // Input element (p, r, c) at p S4 + r S2 + c W becomes output element (p, c, r) at p D4 + c D3 + r W.
      const ptrdiff_t w_bytes = ptrdiff_t(element);
      const Plan plan{nest(element, {outer, rows == 5 ? loop(r5) : unit(), loop(r4),
                                     loop(r2.count, w_bytes, r2.in_stride), loop(r3.count, r3.out_stride, w_bytes)}),
                      element == 1 || element == 2 || element == 4 || element == 8 || element == 16};
      return plan;
    }
    case 5:
      return woven(w, r3.count, r3.out_stride, element, false);
    case 6:
      return woven(w, r2.count, r2.in_stride, element, true);
    default:
      KIVRA_ERROR(kSource, 324, "Bad strategy code %d for execute_transpose\n", strategy);
      return std::nullopt;
  }
}

// The planes of a blocked transpose, one call for each iteration of the two loops outside them.
void transpose_each_plane_set(const Nest& n, std::byte* out, const std::byte* in) {
  const StridedLoop &outer = n.loops[0], &fifth = n.loops[1], &planes = n.loops[2], &rows = n.loops[3],
                    &columns = n.loops[4];
  const sorvik_transpose_2d_args args{
      .planes = uint32_t(planes.count),
      .rows = uint32_t(rows.count),
      .cols = uint32_t(columns.count),
      .elem_bytes = uint32_t(rows.dst_stride),
      .src_row_stride = uint32_t(rows.src_stride),
      .src_plane_stride = uint32_t(planes.src_stride),
      .dst_row_stride = uint32_t(columns.dst_stride),
      .dst_plane_stride = uint32_t(planes.dst_stride),
  };
  for (size_t e = 0; e < outer.count; ++e) {
    for (size_t d = 0; d < fifth.count; ++d) {
      const ptrdiff_t to = ptrdiff_t(e) * outer.dst_stride + ptrdiff_t(d) * fifth.dst_stride;
      const ptrdiff_t from = ptrdiff_t(e) * outer.src_stride + ptrdiff_t(d) * fifth.src_stride;
      transpose_planes(out + to, in + from, args);
    }
  }
}

// transpose_planes takes its strides unsigned: a blocked record with a negative one goes element by element.
bool unsigned_strides(const Nest& n) {
  return std::all_of(n.loops.begin() + 2, n.loops.begin() + 5,
                     [](const StridedLoop& each) { return each.dst_stride >= 0 && each.src_stride >= 0; });
}

}  // namespace

GraphStatus execute_transpose(const TransposeWords& w, const TransposeSide& out, const TransposeSide& in) {
  KIVRA_DEBUG(kSource, 320, "execute transpose: strat = %d; rows = %d; out_shape = [%d .. %d %d %d]\n", w[0], w[1],
              w[2], w[12], w[9], w[6]);
  const std::optional<Plan> plan = plan_of(w);
  if (!plan) return GraphStatus::Failed;
  const Nest& n = plan->nest;
  if (!fits<&StridedLoop::dst_stride>(n, out) || !fits<&StridedLoop::src_stride>(n, in)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 330, "Transpose record reaches outside its tensors\n");
  }
  __int128 first = 0, end = 0;
  if (!reach<&StridedLoop::dst_stride>(n, first, end)) return GraphStatus::Ok;
  std::byte* const to = out.memory.data() + out.start;
  const std::byte* const from = in.memory.data() + in.start;
  if (plan->planes && unsigned_strides(n)) {
    transpose_each_plane_set(n, to, from);
  } else {
    copy_strided(to, from, n.piece, n.loops);
  }
  return GraphStatus::Ok;
}

TransposeShare share_of(const TransposeWords& w, uint32_t index, uint32_t count) {
  TransposeShare share{w};
  const int32_t strategy = w[0], rows = w[1];
  const bool splittable = strategy >= 2 && strategy <= 4 && rows >= 3;
  size_t chosen = 0;
  uint64_t largest = 0;
  for (size_t r = 2; splittable && r <= size_t(std::min(rows, 5)); ++r) {
    const uint64_t c = row(w, r).count;
    if (c > largest) largest = c, chosen = r;
  }
  if (chosen == 0 || largest < count) {
    share.empty = index != 0;
    return share;
  }
  const uint64_t k = std::min<uint32_t>(count, 10);
  const uint64_t start = largest * index / k, end = std::min(largest, largest * (uint64_t{index} + 1) / k);
  if (end <= start) {
    share.empty = true;
    return share;
  }
  const Row split = row(w, chosen);
  share.record[3 * chosen + 3] = static_cast<int32_t>(end - start);
  share.in_offset = ptrdiff_t(start) * split.in_stride;
  share.out_offset = ptrdiff_t(start) * split.out_stride;
  return share;
}

}  // namespace kivra
