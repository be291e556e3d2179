#include "kernels/strided_copy.h"

#include <bit>
#include <utility>

#include "kernels/simd.h"
#include "platform/unaligned.h"

namespace kivra {
namespace {

struct Nest {
  std::byte* dst;
  const std::byte* src;
  StridedLoop outer, middle, inner;
};

// Runs the two outer loops around `row`, which does the work of the inner one.
template <typename Row>
HWY_INLINE void for_each_row(const Nest nest, Row row) {
  for (ptrdiff_t i = 0; i != static_cast<ptrdiff_t>(nest.outer.count); ++i) {
    std::byte* dst = nest.dst + i * nest.outer.dst_stride;
    const std::byte* src = nest.src + i * nest.outer.src_stride;
    for (ptrdiff_t j = 0; j != static_cast<ptrdiff_t>(nest.middle.count); ++j) {
      row(dst + j * nest.middle.dst_stride, src + j * nest.middle.src_stride);
    }
  }
}

// Whether one loop carries on, on both sides, exactly where a pass of the loop inside it ends.
bool continues(const StridedLoop& outside, const StridedLoop& inside) {
  const auto count = static_cast<ptrdiff_t>(inside.count);
  return outside.dst_stride == inside.dst_stride * count && outside.src_stride == inside.src_stride * count;
}

// Folds `outside` into `inside` if the two amount to one loop.
HWY_INLINE bool merge(StridedLoop& outside, StridedLoop& inside) {
  if (inside.count == 1) {
    inside = outside;
  } else if (outside.count == 1 || continues(outside, inside)) {
    inside.count *= outside.count;
  } else {
    return false;
  }
  outside = {};
  return true;
}

// Makes the inner loop as long as it can be.
HWY_INLINE void simplify(Nest& nest) {
  if (continues(nest.inner, nest.middle)) std::swap(nest.inner, nest.middle);
  merge(nest.middle, nest.inner);
  if (merge(nest.outer, nest.middle)) merge(nest.middle, nest.inner);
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
    for (ptrdiff_t i = 0; i != static_cast<ptrdiff_t>(inner.count); ++i) {
      store_unaligned(dst + i * inner.dst_stride, load_unaligned<T>(src + i * inner.src_stride));
    }
  });
}

// A block holds 32 channels, so longer vectors would never fill.
template <typename T>
using ChannelTag = simd::CappedTag<T, 32>;

// The middle loop's kWays contiguous source rows become one row in which their elements alternate.
template <typename T, size_t kWays>
void weave_rows(Nest nest) {
  const ptrdiff_t apart = std::exchange(nest.middle, {}).src_stride;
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
  const ptrdiff_t apart = std::exchange(nest.middle, {}).dst_stride;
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

void copy_strided(void* dst, const void* src, size_t element_bytes, StridedLoop outer, StridedLoop middle,
                  StridedLoop inner) {
  if (outer.count == 0 || middle.count == 0 || inner.count == 0) return;
  Nest nest{static_cast<std::byte*>(dst), static_cast<const std::byte*>(src), outer, middle, inner};
  simplify(nest);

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
