#include "kernels/strided_copy.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "kernels/simd.h"
#include "kernels/transpose.h"
#include "platform/unaligned.h"

namespace kivra {
namespace {

using Routine = StridedCopy::Routine;

constexpr size_t kInner = std::tuple_size_v<StridedLoops> - 1;
constexpr size_t kMiddle = kInner - 1;

// Runs the loops outside number kEnd around `body`, which does the work of the others.
template <size_t kEnd, size_t kLevel = 0, typename Body>
HWY_INLINE void run_loops(const StridedLoops& loops, std::byte* dst, const std::byte* src, Body body) {
  if constexpr (kLevel == kEnd) {
    body(dst, src);
  } else {
    const auto [count, dst_stride, src_stride] = loops[kLevel];
    for (ptrdiff_t i = 0; i != static_cast<ptrdiff_t>(count); ++i) {
      run_loops<kEnd, kLevel + 1>(loops, dst + i * dst_stride, src + i * src_stride, body);
    }
  }
}

// ---- The routines. In those that copy contiguous rows, the inner loop counts bytes.

void copy_nothing(const StridedLoops&, std::byte*, const std::byte*) {}

template <size_t kBytes>
void copy_rows_of(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  run_loops<kMiddle>(loops, dst, src, [rows = loops[kMiddle]](std::byte* to, const std::byte* from) {
#pragma GCC unroll 4
    for (ptrdiff_t i = 0; i != static_cast<ptrdiff_t>(rows.count); ++i) {
      std::memcpy(to + i * rows.dst_stride, from + i * rows.src_stride, kBytes);
    }
  });
}

// Rows of kPiece to 2 * kPiece bytes are two moves that overlap.
template <size_t kPiece>
void copy_rows_from(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  run_loops<kInner>(loops, dst, src, [last = loops[kInner].count - kPiece](std::byte* to, const std::byte* from) {
    std::memcpy(to, from, kPiece);
    std::memcpy(to + last, from + last, kPiece);
  });
}

void copy_long_rows(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  run_loops<kInner>(loops, dst, src, [bytes = loops[kInner].count](std::byte* to, const std::byte* from) {
    std::memcpy(to, from, bytes);
  });
}

// The commonest copy of all: between flat bytes and the 8 pixels of 32 channels that make a row of a block.
constexpr size_t kChannels = 32;
constexpr ptrdiff_t kBlockColumns = 8;

void copy_block_rows(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  run_loops<kMiddle>(loops, dst, src, [columns = loops[kMiddle]](std::byte* to, const std::byte* from) {
    for (ptrdiff_t i = 0; i < kBlockColumns; ++i)
      std::memcpy(to + i * columns.dst_stride, from + i * columns.src_stride, kChannels);
  });
}

template <typename T>
void fill_rows(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  run_loops<kInner>(loops, dst, src, [count = loops[kInner].count](std::byte* to, const std::byte* from) {
    const T value = load_unaligned<T>(from);
    for (size_t i = 0; i < count; ++i) store_unaligned(to + i * sizeof(T), value);
  });
}

template <typename T>
void copy_elements(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  run_loops<kInner + 1>(loops, dst, src,
                        [](std::byte* to, const std::byte* from) { std::memcpy(to, from, sizeof(T)); });
}

// Longer vectors than a block's channels would never fill.
template <typename T>
using ChannelTag = simd::CappedTag<T, kChannels>;

// The middle loop's kWays contiguous source rows become one row in which their elements alternate.
template <typename T, size_t kWays>
void weave_rows(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  const ptrdiff_t apart = loops[kMiddle].src_stride;
  run_loops<kMiddle>(loops, dst, src, [apart, count = loops[kInner].count](std::byte* to, const std::byte* from) {
    const ChannelTag<T> tag;
    size_t i = 0;
    const auto row = [&](ptrdiff_t way) { return from + way * apart + i * sizeof(T); };
    const auto load = [&](ptrdiff_t way) { return simd::LoadU(tag, reinterpret_cast<const T*>(row(way))); };
    for (; i + simd::Lanes(tag) <= count; i += simd::Lanes(tag)) {
      T* woven = reinterpret_cast<T*>(to) + i * kWays;
      if constexpr (kWays == 2) simd::StoreInterleaved2(load(0), load(1), tag, woven);
      if constexpr (kWays == 4) simd::StoreInterleaved4(load(0), load(1), load(2), load(3), tag, woven);
    }
    for (; i < count; ++i) {
      for (size_t way = 0; way < kWays; ++way) std::memcpy(to + (i * kWays + way) * sizeof(T), row(way), sizeof(T));
    }
  });
}

// The reverse: one source row is dealt out to kWays contiguous rows.
template <typename T, size_t kWays>
void unweave_rows(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  const ptrdiff_t apart = loops[kMiddle].dst_stride;
  run_loops<kMiddle>(loops, dst, src, [apart, count = loops[kInner].count](std::byte* to, const std::byte* from) {
    const ChannelTag<T> tag;
    size_t i = 0;
    const auto row = [&](ptrdiff_t way) { return to + way * apart + i * sizeof(T); };
    for (; i + simd::Lanes(tag) <= count; i += simd::Lanes(tag)) {
      const T* woven = reinterpret_cast<const T*>(from) + i * kWays;
      simd::Vec<ChannelTag<T>> rows[kWays];
      if constexpr (kWays == 2) simd::LoadInterleaved2(tag, woven, rows[0], rows[1]);
      if constexpr (kWays == 4) simd::LoadInterleaved4(tag, woven, rows[0], rows[1], rows[2], rows[3]);
      for (size_t way = 0; way < kWays; ++way) simd::StoreU(rows[way], tag, reinterpret_cast<T*>(row(way)));
    }
    for (; i < count; ++i) {
      for (size_t way = 0; way < kWays; ++way) std::memcpy(row(way), from + (i * kWays + way) * sizeof(T), sizeof(T));
    }
  });
}

// The inner two loops walk one side along its rows and the other down its columns: a transposition of planes.
// `kSourceRowsInside` tells which side's rows the inner loop takes.
template <size_t kBytes, bool kSourceRowsInside>
void transpose_rows(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  const StridedLoop& middle = loops[kMiddle];
  const StridedLoop& inner = loops[kInner];
  sorvik_transpose_2d_args plane{.planes = 1, .elem_bytes = kBytes};
  if constexpr (kSourceRowsInside) {
    plane.rows = inner.count, plane.cols = middle.count;
    plane.src_row_stride = inner.src_stride, plane.dst_row_stride = middle.dst_stride;
  } else {
    plane.rows = middle.count, plane.cols = inner.count;
    plane.src_row_stride = middle.src_stride, plane.dst_row_stride = inner.dst_stride;
  }
  run_loops<kMiddle>(loops, dst, src,
                     [&plane](std::byte* to, const std::byte* from) { transpose_planes(to, from, plane); });
}

// Every kStride-th source element to contiguous ones. Loads never reach past the last element taken.
template <typename T, int kStride>
void gather_rows(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  run_loops<kInner>(loops, dst, src, [count = loops[kInner].count](std::byte* to, const std::byte* from) {
    const simd::Tag<T> tag;
    const size_t lanes = simd::Lanes(tag);
    T* out = reinterpret_cast<T*>(to);
    const T* in = reinterpret_cast<const T*>(from);
    size_t i = 0;
    for (; i + lanes < count; i += lanes) {
      simd::Vec<decltype(tag)> taken, rest[3];
      if constexpr (kStride == 2) simd::LoadInterleaved2(tag, in + i * kStride, taken, rest[0]);
      if constexpr (kStride == 3) simd::LoadInterleaved3(tag, in + i * kStride, taken, rest[0], rest[1]);
      if constexpr (kStride == 4) simd::LoadInterleaved4(tag, in + i * kStride, taken, rest[0], rest[1], rest[2]);
      simd::StoreU(taken, tag, out + i);
    }
    for (; i < count; ++i) std::memcpy(out + i, in + i * kStride, sizeof(T));
  });
}

// Source elements in reverse order to contiguous ones.
template <typename T>
requires(sizeof(T) > 1) void reverse_rows(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  run_loops<kInner>(loops, dst, src, [count = loops[kInner].count](std::byte* to, const std::byte* from) {
    const simd::Tag<T> tag;
    const size_t lanes = simd::Lanes(tag);
    T* out = reinterpret_cast<T*>(to);
    const T* last = reinterpret_cast<const T*>(from);
    size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
      simd::StoreU(simd::Reverse(tag, simd::LoadU(tag, last - (i + lanes - 1))), tag, out + i);
    }
    for (; i < count; ++i) std::memcpy(out + i, last - i, sizeof(T));
  });
}

#ifdef KIVRA_SIMD_PERMUTE_BYTES

// Bytes of four rows woven together, 32 of each: woven byte 4c + r is byte c of row r. Two rows make one vector, and
// each half of the woven bytes is one permutation of the two vectors.
constexpr size_t kSquareRun = 32;

struct SquarePermutes {
  alignas(64) uint8_t weave[2 * 64];    // for each woven byte, its place among the rows
  alignas(64) uint8_t unweave[2 * 64];  // for each byte of the rows, its place among the woven ones
};

constexpr SquarePermutes kSquarePermutes = [] {
  SquarePermutes permutes{};
  for (size_t i = 0; i < 2 * 64; ++i) {
    permutes.weave[i] = static_cast<uint8_t>(i % 4 * kSquareRun + i / 4);
    permutes.unweave[i] = static_cast<uint8_t>(i % kSquareRun * 4 + i / kSquareRun);
  }
  return permutes;
}();

HWY_INLINE void weave_square_run(const uint8_t* first, const uint8_t* second, const uint8_t* third,
                                 const uint8_t* fourth, uint8_t* woven) {
  const simd::Full256<uint8_t> half;
  const simd::Full512<uint8_t> bytes;
  const auto upper = simd::Combine(bytes, simd::LoadU(half, fourth), simd::LoadU(half, third));
  const auto lower = simd::Combine(bytes, simd::LoadU(half, second), simd::LoadU(half, first));
  for (size_t part = 0; part < 2; ++part) {
    const auto indices = simd::Load(bytes, kSquarePermutes.weave + 64 * part);
    simd::StoreU(simd::permute_bytes(lower, upper, indices), bytes, woven + 64 * part);
  }
}

HWY_INLINE void unweave_square_run(const uint8_t* woven, uint8_t* first, uint8_t* second, uint8_t* third,
                                   uint8_t* fourth) {
  const simd::Full256<uint8_t> half;
  const simd::Full512<uint8_t> bytes;
  const auto lower = simd::LoadU(bytes, woven), upper = simd::LoadU(bytes, woven + 64);
  const auto pair = [&](size_t part) {
    return simd::permute_bytes(lower, upper, simd::Load(bytes, kSquarePermutes.unweave + 64 * part));
  };
  const auto first_pair = pair(0), second_pair = pair(1);
  simd::StoreU(simd::LowerHalf(half, first_pair), half, first);
  simd::StoreU(simd::UpperHalf(half, first_pair), half, second);
  simd::StoreU(simd::LowerHalf(half, second_pair), half, third);
  simd::StoreU(simd::UpperHalf(half, second_pair), half, fourth);
}

#endif

// Runs `body(to, from, count)` for every square of 2 x 2 rows. Where the rows are one vector long, as a block's
// channels are, the count is a constant, so that the body is straight code and its loops keep to registers.
template <typename T, typename Body>
HWY_INLINE void for_each_square(const StridedLoops& loops, std::byte* dst, const std::byte* src, Body body) {
  constexpr size_t kVector = simd::MaxLanes(ChannelTag<T>());
  const size_t count = loops[kInner].count;
  if (count == kVector) {
    run_loops<kMiddle - 1>(loops, dst, src, [body](std::byte* to, const std::byte* from) { body(to, from, kVector); });
  } else {
    run_loops<kMiddle - 1>(loops, dst, src,
                           [body, count](std::byte* to, const std::byte* from) { body(to, from, count); });
  }
}

// Squares of 2 x 2 rows, the loop of whose rows lies just outside that of its columns, are woven into one row in which
// their elements alternate, as blocks that interleave 2 x 2 pixels hold them; and back.
template <typename T>
void weave_squares(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  const ptrdiff_t rows_apart = loops[kMiddle - 1].src_stride;
  const ptrdiff_t columns_apart = loops[kMiddle].src_stride;
  for_each_square<T>(loops, dst, src, [=](std::byte* to, const std::byte* from, size_t count) {
    const ChannelTag<T> tag;
    const auto row = [&](ptrdiff_t way) {
      return reinterpret_cast<const T*>(from + way / 2 * rows_apart + way % 2 * columns_apart);
    };
    T* woven = reinterpret_cast<T*>(to);
    size_t i = 0;
#ifdef KIVRA_SIMD_PERMUTE_BYTES
    if constexpr (sizeof(T) == 1) {
      for (; i + kSquareRun <= count; i += kSquareRun) {
        weave_square_run(row(0) + i, row(1) + i, row(2) + i, row(3) + i, woven + 4 * i);
      }
    }
#endif
    for (; i + simd::Lanes(tag) <= count; i += simd::Lanes(tag)) {
      const auto load = [&](ptrdiff_t way) { return simd::LoadU(tag, row(way) + i); };
      simd::StoreInterleaved4(load(0), load(1), load(2), load(3), tag, woven + 4 * i);
    }
    for (; i < count; ++i) {
      for (ptrdiff_t way = 0; way < 4; ++way) std::memcpy(woven + 4 * i + way, row(way) + i, sizeof(T));
    }
  });
}

template <typename T>
void unweave_squares(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  const ptrdiff_t rows_apart = loops[kMiddle - 1].dst_stride;
  const ptrdiff_t columns_apart = loops[kMiddle].dst_stride;
  for_each_square<T>(loops, dst, src, [=](std::byte* to, const std::byte* from, size_t count) {
    const ChannelTag<T> tag;
    const auto row = [&](ptrdiff_t way) {
      return reinterpret_cast<T*>(to + way / 2 * rows_apart + way % 2 * columns_apart);
    };
    const T* woven = reinterpret_cast<const T*>(from);
    size_t i = 0;
#ifdef KIVRA_SIMD_PERMUTE_BYTES
    if constexpr (sizeof(T) == 1) {
      for (; i + kSquareRun <= count; i += kSquareRun) {
        unweave_square_run(woven + 4 * i, row(0) + i, row(1) + i, row(2) + i, row(3) + i);
      }
    }
#endif
    for (; i + simd::Lanes(tag) <= count; i += simd::Lanes(tag)) {
      simd::Vec<ChannelTag<T>> rows[4];
      simd::LoadInterleaved4(tag, woven + 4 * i, rows[0], rows[1], rows[2], rows[3]);
      for (ptrdiff_t way = 0; way < 4; ++way) simd::StoreU(rows[way], tag, row(way) + i);
    }
    for (; i < count; ++i) {
      for (ptrdiff_t way = 0; way < 4; ++way) std::memcpy(row(way) + i, woven + 4 * i + way, sizeof(T));
    }
  });
}

// ---- For sides that share bytes: one memmove for each row, or for each element

void move_rows(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  run_loops<kInner>(loops, dst, src, [bytes = loops[kInner].count](std::byte* to, const std::byte* from) {
    std::memmove(to, from, bytes);
  });
}

template <size_t kBytes>
void move_elements(const StridedLoops& loops, std::byte* dst, const std::byte* src) {
  run_loops<kInner + 1>(loops, dst, src, [](std::byte* to, const std::byte* from) { std::memmove(to, from, kBytes); });
}

// ---- Planning

template <ptrdiff_t StridedLoop::*kStride>
StridedExtent extent_of(const StridedLoops& loops, size_t element_bytes) {
  StridedExtent extent{0, static_cast<ptrdiff_t>(element_bytes)};
  for (const StridedLoop& loop : loops) {
    const ptrdiff_t reach = static_cast<ptrdiff_t>(loop.count - 1) * loop.*kStride;
    (reach < 0 ? extent.first : extent.end) += reach;
  }
  return extent;
}

// Whether one loop carries on, on both sides, exactly where a pass of the loop inside it ends.
bool continues(const StridedLoop& outside, const StridedLoop& inside) {
  const auto count = static_cast<ptrdiff_t>(inside.count);
  return outside.dst_stride == inside.dst_stride * count && outside.src_stride == inside.src_stride * count;
}

// Drops the loops that run once and joins those that amount to one, so that the inner loops are as long as can be.
StridedLoops simplified(const StridedLoops& given) {
  StridedLoops loops;
  auto last = loops.rbegin();
  for (auto loop = given.rbegin(); loop != given.rend(); ++loop) {
    if (loop->count != 1) *last++ = *loop;
  }
  if (continues(loops[kInner], loops[kMiddle])) std::swap(loops[kInner], loops[kMiddle]);
  StridedLoops kept;
  auto last_kept = kept.rbegin();
  for (auto loop = loops.rbegin(); loop != loops.rend(); ++loop) {
    if (loop->count == 1) continue;
    if (last_kept->count == 1) {
      *last_kept = *loop;
    } else if (continues(*loop, *last_kept)) {
      last_kept->count *= loop->count;
    } else {
      *++last_kept = *loop;
    }
  }
  return kept;
}

template <size_t kPiece = 128>
Routine routine_for_rows(size_t bytes) {
  if constexpr (kPiece > 1) {
    if (bytes < kPiece) return routine_for_rows<kPiece / 2>(bytes);
  }
  if (bytes > 2 * kPiece) return copy_long_rows;
  return bytes == kPiece ? copy_rows_of<kPiece> : copy_rows_from<kPiece>;
}

// Whether strides can be a transposition's rows: forwards, and within what its arguments hold.
bool is_row_stride(ptrdiff_t stride) { return stride > 0 && stride <= std::numeric_limits<uint32_t>::max(); }

// Recognises squares of 2 x 2 rows and moves the loop of their rows next to that of their columns.
template <typename T>
Routine routine_for_squares(StridedLoops& loops) {
  constexpr ptrdiff_t kSize = sizeof(T);
  const StridedLoop& inner = loops[kInner];
  const StridedLoop& columns = loops[kMiddle];
  const bool weaves = inner.dst_stride == 4 * kSize && inner.src_stride == kSize && columns.dst_stride == kSize;
  const bool unweaves = inner.src_stride == 4 * kSize && inner.dst_stride == kSize && columns.src_stride == kSize;
  if (columns.count != 2 || !(weaves || unweaves)) return nullptr;
  for (size_t i = kMiddle; i-- > 0;) {
    if (loops[i].count == 2 && (weaves ? loops[i].dst_stride : loops[i].src_stride) == 2 * kSize) {
      std::rotate(loops.begin() + i, loops.begin() + i + 1, loops.begin() + kMiddle);
      return weaves ? weave_squares<T> : unweave_squares<T>;
    }
  }
  return nullptr;
}

template <typename T>
Routine routine_for_elements(const StridedLoop& middle, const StridedLoop& inner) {
  constexpr ptrdiff_t kSize = sizeof(T);
  if (inner.dst_stride == kSize && inner.src_stride == 0) return fill_rows<T>;
  if (middle.count == 2 || middle.count == 4) {
    const ptrdiff_t woven = kSize * middle.count;
    if (inner.src_stride == kSize && inner.dst_stride == woven && middle.dst_stride == kSize) {
      return middle.count == 2 ? weave_rows<T, 2> : weave_rows<T, 4>;
    }
    if (inner.dst_stride == kSize && inner.src_stride == woven && middle.src_stride == kSize) {
      return middle.count == 2 ? unweave_rows<T, 2> : unweave_rows<T, 4>;
    }
  }
  // Smaller planes than a transposition's squares go faster by element.
  const bool is_plane = std::min(middle.count, inner.count) * kSize >= 16;
  if (is_plane && inner.dst_stride == kSize && middle.src_stride == kSize && is_row_stride(inner.src_stride) &&
      is_row_stride(middle.dst_stride)) {
    return transpose_rows<kSize, true>;
  }
  if (is_plane && inner.src_stride == kSize && middle.dst_stride == kSize && is_row_stride(inner.dst_stride) &&
      is_row_stride(middle.src_stride)) {
    return transpose_rows<kSize, false>;
  }
  if (inner.dst_stride == kSize) {
    if (inner.src_stride == 2 * kSize) return gather_rows<T, 2>;
    if (inner.src_stride == 3 * kSize) return gather_rows<T, 3>;
    if (inner.src_stride == 4 * kSize) return gather_rows<T, 4>;
    if constexpr (kSize > 1) {  // the vectors reverse no bytes
      if (inner.src_stride == -kSize) return reverse_rows<T>;
    }
  }
  return copy_elements<T>;
}

}  // namespace

StridedCopy::StridedCopy(size_t element_bytes, const StridedLoops& loops) : loops_(simplified(loops)) {
  constexpr std::array kBySize = {routine_for_elements<uint8_t>, routine_for_elements<uint16_t>,
                                  routine_for_elements<uint32_t>, routine_for_elements<uint64_t>};
  constexpr std::array kMoversBySize = {move_elements<1>, move_elements<2>, move_elements<4>, move_elements<8>};
  const auto size = static_cast<ptrdiff_t>(element_bytes);
  StridedLoop& inner = loops_[kInner];

  if (std::ranges::count(loops, size_t{0}, &StridedLoop::count) != 0) {
    routine_ = mover_ = copy_nothing;
    return;
  }
  dst_ = extent_of<&StridedLoop::dst_stride>(loops, element_bytes);
  src_ = extent_of<&StridedLoop::src_stride>(loops, element_bytes);
  if (inner.dst_stride == size && inner.src_stride == size) {
    inner = {inner.count * element_bytes, 1, 1};
    const bool is_block_row = inner.count == kChannels && loops_[kMiddle].count == kBlockColumns;
    routine_ = is_block_row ? copy_block_rows : routine_for_rows(inner.count);
    mover_ = move_rows;
  } else {
    constexpr std::array kSquaresBySize = {routine_for_squares<uint8_t>, routine_for_squares<uint16_t>,
                                           routine_for_squares<uint32_t>, routine_for_squares<uint64_t>};
    routine_ = kSquaresBySize[std::countr_zero(element_bytes)](loops_);
    if (routine_ == nullptr) routine_ = kBySize[std::countr_zero(element_bytes)](loops_[kMiddle], inner);
    mover_ = kMoversBySize[std::countr_zero(element_bytes)];
  }
}

}  // namespace kivra
