#include "kernels/strided_copy.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <utility>

#include "kernels/simd.h"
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
    routine_ = kBySize[std::countr_zero(element_bytes)](loops_[kMiddle], inner);
    mover_ = kMoversBySize[std::countr_zero(element_bytes)];
  }
}

}  // namespace kivra
