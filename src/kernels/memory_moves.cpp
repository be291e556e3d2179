/*
 * Expresses byte copies and fills as nested strided loops. The 2D and 3D copies end in
 * vmemcpy_3d_short_general, which hands its loops to copy_strided; the 2D fills call copy_strided
 * directly and repeat one value by giving it a source stride of 0. Signed sizes are clamped before
 * they become loop counts. The 3-to-4 widening and the bit count have loops of their own.
 */
#include "kernels/memory_moves.h"

#include "kernels/arithmetic.h"
#include "kernels/simd.h"
#include "kernels/strided_copy.h"

namespace kivra {
namespace {

// Without the clamp a negative size would convert to a huge size_t count.
size_t at_least_zero(ptrdiff_t size) { return std::max<ptrdiff_t>(size, 0); }

}  // namespace

void vmemcpy_h(void* dst, const void* src, ptrdiff_t length) {
  // A negative length would also turn into a huge size here, so the test comes before the call.
  if (length > 0) std::memmove(dst, src, length);
}

void vmemset_h(void* dst, uint32_t value, ptrdiff_t length) {
  if (length > 0) std::memset(dst, static_cast<uint8_t>(value), length);
}

void vmemcpy_2d_general_asm(ptrdiff_t width, ptrdiff_t height, void* dst, ptrdiff_t dst_stride, const void* src,
                            ptrdiff_t src_stride) {
  // One plane, so the plane strides are never stepped and can be 0.
  vmemcpy_3d_short_general(dst, src, 0, 0, dst_stride, src_stride, 1, height, width);
}

void vmemcpy_2d_asm(ptrdiff_t width, ptrdiff_t height, void* dst, ptrdiff_t dst_stride, const void* src,
                    ptrdiff_t src_stride) {
  vmemcpy_2d_general_asm(width, height, dst, dst_stride, src, src_stride);
}

void vmemcpy_2d_short_general(ptrdiff_t width, ptrdiff_t height, void* dst, ptrdiff_t dst_stride, const void* src,
                              ptrdiff_t src_stride) {
  vmemcpy_2d_general_asm(width, height, dst, dst_stride, src, src_stride);
}

void vmemcpy_3d_short_general(void* dst, const void* src, ptrdiff_t dst_plane_stride, ptrdiff_t src_plane_stride,
                              ptrdiff_t dst_row_stride, ptrdiff_t src_row_stride, ptrdiff_t planes, ptrdiff_t rows,
                              ptrdiff_t width) {
  const StridedLoop plane_loop{at_least_zero(planes), dst_plane_stride, src_plane_stride};
  const StridedLoop row_loop{at_least_zero(rows), dst_row_stride, src_row_stride};
  copy_strided(dst, src, 1, {plane_loop, row_loop, StridedLoop{at_least_zero(width), 1, 1}});
}

void vmemcpy_2d_gather_asm(ptrdiff_t width, ptrdiff_t rows, void* dst, const void* src, ptrdiff_t src_stride) {
  // Passing the width as the destination stride is what packs the rows without gaps.
  vmemcpy_2d_general_asm(width, rows, dst, width, src, src_stride);
}

void vmemset_32_2d_general_asm(void* dst, uint32_t value, ptrdiff_t width, ptrdiff_t height, ptrdiff_t stride) {
  const StridedLoop rows{at_least_zero(height), stride, 0};
  // A width of 10 gives two whole words and a rest of 2. The second copy then starts at byte 8 and
  // writes bytes 0 and 1 of the value; as the offset is a multiple of 4, the pattern continues
  // unbroken.
  const size_t words = at_least_zero(width) / sizeof(value);
  const size_t rest = at_least_zero(width) % sizeof(value);
  copy_strided(dst, &value, sizeof(value), {rows, StridedLoop{words, sizeof(value), 0}});
  copy_strided(static_cast<std::byte*>(dst) + words * sizeof(value), &value, 1, {rows, StridedLoop{rest, 1, 1}});
}

void vmemset_32_2d_asm(void* dst, uint32_t value, ptrdiff_t width, ptrdiff_t height, ptrdiff_t stride) {
  vmemset_32_2d_general_asm(dst, value, width, height, stride);
}

void vmemset_2d_h(void* dst, uint32_t value, ptrdiff_t stride, ptrdiff_t width, ptrdiff_t height, int elem_size) {
  const ptrdiff_t bytes = elem_size == 2 || elem_size == 4 ? elem_size : 1;
  // The stride counts elements: 100 elements of 2 bytes step 200 bytes. The source stays at the
  // start of `value` for each element.
  const StridedLoop rows{at_least_zero(height), stride * bytes, 0};
  copy_strided(dst, &value, bytes, {rows, StridedLoop{at_least_zero(width), bytes, 0}});
}

void copy3to4(void* dst, const void* src, ptrdiff_t out_length, uint32_t fill) {
  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  const simd::Tag<uint8_t> tag;
  const size_t length = at_least_zero(out_length);
  size_t group = 0;
  // Takes a full vector of groups at a time and stops while whole groups remain, so neither the
  // load nor the store passes the end.
  for (; group + simd::kLanes<uint8_t> <= length / 4; group += simd::kLanes<uint8_t>) {
    simd::Vector<uint8_t> first, second, third;
    simd::LoadInterleaved3(tag, in + 3 * group, first, second, third);
    simd::StoreInterleaved4(first, second, third, simd::splat<uint8_t>(fill), tag, out + 4 * group);
  }
  // Finishes the remaining groups and a partial last one. Output byte 5 comes from input byte 5 -
  // 5 / 4 = 4, as one fill byte precedes it.
  for (size_t i = 4 * group; i < length; ++i) out[i] = i % 4 == 3 ? fill : in[i - i / 4];
}

void slice4to3(void* dst, const void* src, ptrdiff_t in_length) {
  // The division drops an incomplete last group of four.
  vmemcpy_2d_gather_asm(3, in_length / 4, dst, src, 4);
}

uint32_t count_bits_in_range(const uint32_t* words, uint32_t bit_offset, uint32_t bit_count) {
  uint32_t set_bits = 0;
  for (words += bit_offset / 32, bit_offset %= 32; bit_count != 0; ++words, bit_offset = 0) {
    // From offset 30, five bits split into two from the first word and three from the next.
    // `taken` is at least 1 inside the loop, so the left shift stays below 32; a count of 0 reads
    // no word.
    const uint32_t taken = std::min(bit_count, 32 - bit_offset);
    set_bits += std::popcount(*words >> bit_offset << (32 - taken));
    bit_count -= taken;
  }
  return set_bits;
}

}  // namespace kivra
