#include "kernels/strided_copy.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "kernels/simd.h"
#include "platform/unaligned.h"

namespace kivra {
namespace {

struct Nest {
  std::byte* dst;
  const std::byte* src;
  StridedLoop outermost, outer, middle, inner;
};

// Calls body(dst, src) for every pass of a loop.
template <typename Body>
HWY_INLINE void repeat(const StridedLoop& loop, std::byte* dst, const std::byte* src, Body body) {
#pragma GCC unroll 2
  for (ptrdiff_t i = 0; i != static_cast<ptrdiff_t>(loop.count); ++i)
    body(dst + i * loop.dst_stride, src + i * loop.src_stride);
}

// Runs the other loops around `row`, which does the work of the inner one.
template <typename Row>
[[gnu::flatten]] void for_each_row(const Nest nest, Row row) {
  repeat(nest.outermost, nest.dst, nest.src, [&](std::byte* dst, const std::byte* src) {
    repeat(nest.outer, dst, src, [&](std::byte* dst, const std::byte* src) { repeat(nest.middle, dst, src, row); });
  });
}

// Whether one loop carries on, on both sides, exactly where a pass of the loop inside it ends.
bool continues(const StridedLoop& outside, const StridedLoop& inside) {
  const auto count = static_cast<ptrdiff_t>(inside.count);
  return outside.dst_stride == inside.dst_stride * count && outside.src_stride == inside.src_stride * count;
}

// Drops the loops that run once and joins those that amount to one, so that the inner loops are as long as can be.
HWY_INLINE StridedLoops simplified(StridedLoops loops) {
  if (continues(loops[3], loops[2])) std::swap(loops[3], loops[2]);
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

// Takes the middle loop out of a nest, for a row function that does its work too.
StridedLoop take_middle(Nest& nest) {
  return std::exchange(nest.middle, std::exchange(nest.outer, std::exchange(nest.outermost, {})));
}

// Copies rows of kPiece to 2 * kPiece bytes as two moves that may overlap.
template <size_t kPiece>
void copy_short_rows(const Nest& nest, size_t bytes) {
  if (bytes == kPiece) {
    return for_each_row(nest, [](std::byte* dst, const std::byte* src) { std::memcpy(dst, src, kPiece); });
  }
  for_each_row(nest, [last = bytes - kPiece](std::byte* dst, const std::byte* src) {
    std::memcpy(dst, src, kPiece);
    std::memcpy(dst + last, src + last, kPiece);
  });
}

void copy_rows(const Nest& nest, size_t bytes) {
  switch (std::bit_floor(bytes)) {
    case 1:
      return copy_short_rows<1>(nest, bytes);
    case 2:
      return copy_short_rows<2>(nest, bytes);
    case 4:
      return copy_short_rows<4>(nest, bytes);
    case 8:
      return copy_short_rows<8>(nest, bytes);
    case 16:
      return copy_short_rows<16>(nest, bytes);
    case 32:
      return copy_short_rows<32>(nest, bytes);
    case 64:
      return copy_short_rows<64>(nest, bytes);
    case 128:
      return copy_short_rows<128>(nest, bytes);
    default:
      return for_each_row(nest, [bytes](std::byte* dst, const std::byte* src) { std::memcpy(dst, src, bytes); });
  }
}

template <typename T>
void fill_rows(const Nest& nest) {
  for_each_row(nest, [count = nest.inner.count](std::byte* dst, const std::byte* src) {
    const T value = load_unaligned<T>(src);
    for (size_t i = 0; i < count; ++i) store_unaligned(dst + i * sizeof(T), value);
  });
}

template <typename T>
void copy_elements(const Nest& nest) {
  for_each_row(nest, [inner = nest.inner](std::byte* dst, const std::byte* src) {
    repeat(inner, dst, src, [](std::byte* to, const std::byte* from) { std::memcpy(to, from, sizeof(T)); });
  });
}

// A block holds 32 channels, so longer vectors would never fill.
template <typename T>
using ChannelTag = simd::CappedTag<T, 32>;

// The middle loop's kWays contiguous source rows become one row in which their elements alternate.
template <typename T, size_t kWays>
void weave_rows(Nest nest) {
  const ptrdiff_t apart = take_middle(nest).src_stride;
  for_each_row(nest, [apart, count = nest.inner.count](std::byte* dst, const std::byte* src) {
    const ChannelTag<T> tag;
    size_t i = 0;
    const auto row = [&](ptrdiff_t way) { return src + way * apart + i * sizeof(T); };
    const auto load = [&](ptrdiff_t way) { return simd::LoadU(tag, reinterpret_cast<const T*>(row(way))); };
    for (; i + simd::Lanes(tag) <= count; i += simd::Lanes(tag)) {
      T* woven = reinterpret_cast<T*>(dst) + i * kWays;
      if constexpr (kWays == 2) simd::StoreInterleaved2(load(0), load(1), tag, woven);
      if constexpr (kWays == 4) simd::StoreInterleaved4(load(0), load(1), load(2), load(3), tag, woven);
    }
    for (; i < count; ++i) {
      for (size_t way = 0; way < kWays; ++way) std::memcpy(dst + (i * kWays + way) * sizeof(T), row(way), sizeof(T));
    }
  });
}

// The reverse: one source row is dealt out to kWays contiguous rows.
template <typename T, size_t kWays>
void unweave_rows(Nest nest) {
  const ptrdiff_t apart = take_middle(nest).dst_stride;
  for_each_row(nest, [apart, count = nest.inner.count](std::byte* dst, const std::byte* src) {
    const ChannelTag<T> tag;
    size_t i = 0;
    const auto row = [&](ptrdiff_t way) { return dst + way * apart + i * sizeof(T); };
    for (; i + simd::Lanes(tag) <= count; i += simd::Lanes(tag)) {
      const T* woven = reinterpret_cast<const T*>(src) + i * kWays;
      simd::Vec<ChannelTag<T>> rows[kWays];
      if constexpr (kWays == 2) simd::LoadInterleaved2(tag, woven, rows[0], rows[1]);
      if constexpr (kWays == 4) simd::LoadInterleaved4(tag, woven, rows[0], rows[1], rows[2], rows[3]);
      for (size_t way = 0; way < kWays; ++way) simd::StoreU(rows[way], tag, reinterpret_cast<T*>(row(way)));
    }
    for (; i < count; ++i) {
      for (size_t way = 0; way < kWays; ++way) std::memcpy(row(way), src + (i * kWays + way) * sizeof(T), sizeof(T));
    }
  });
}

template <typename T, size_t kWays>
bool try_weaving(const Nest& nest) {
  constexpr ptrdiff_t kSize = sizeof(T);
  constexpr ptrdiff_t kWoven = kSize * kWays;
  if (nest.middle.count != kWays) return false;
  if (nest.inner.src_stride == kSize && nest.inner.dst_stride == kWoven && nest.middle.dst_stride == kSize) {
    weave_rows<T, kWays>(nest);
    return true;
  }
  if (nest.inner.dst_stride == kSize && nest.inner.src_stride == kWoven && nest.middle.src_stride == kSize) {
    unweave_rows<T, kWays>(nest);
    return true;
  }
  return false;
}

template <typename T>
void copy_scattered(const Nest& nest) {
  if (nest.inner.dst_stride == sizeof(T) && nest.inner.src_stride == 0) return fill_rows<T>(nest);
  if (!try_weaving<T, 2>(nest) && !try_weaving<T, 4>(nest)) copy_elements<T>(nest);
}

}  // namespace

void copy_strided(void* dst, const void* src, size_t element_bytes, const StridedLoops& loops) {
  if (std::ranges::any_of(loops, [](const StridedLoop& loop) { return loop.count == 0; })) return;
  const auto [outermost, outer, middle, inner] = simplified(loops);
  const Nest nest{static_cast<std::byte*>(dst), static_cast<const std::byte*>(src), outermost, outer, middle, inner};

  const auto size = static_cast<ptrdiff_t>(element_bytes);
  if (nest.inner.dst_stride == size && nest.inner.src_stride == size) return copy_rows(nest, nest.inner.count * size);
  switch (element_bytes) {
    case 1:
      return copy_scattered<uint8_t>(nest);
    case 2:
      return copy_scattered<uint16_t>(nest);
    case 4:
      return copy_scattered<uint32_t>(nest);
    case 8:
      return copy_scattered<uint64_t>(nest);
  }
}

}  // namespace kivra
