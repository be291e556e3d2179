/*
 * Compares copies, fills, bit counts and block tables with results from plain loops or worked out
 * by hand. Most destinations start as zeros and the copied pattern holds no zero, so a byte that
 * was missed or written outside its row shows up when whole buffers are compared. Odd offsets and
 * widths on both sides of 32, 128 and 256 exercise partial and unaligned runs.
 */
#include "kernels/memory_moves.h"

#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "kernels/block_fill.h"
#include "kernels/strided_copy.h"

namespace kivra {
namespace {

using ByteVector = std::vector<uint8_t>;
using testing::ElementsAre;

// Values run from 1 to 251 and are never 0, which tells copied bytes from untouched ones.
ByteVector pattern(size_t size) {
  ByteVector bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = 1 + i % 251;
  return bytes;
}

TEST(MemoryMoves, StridedCopiesWriteExactlyTheirRows) {
  const ByteVector source = pattern(16000);
  // The start lies far enough in for the stride of -320, which reads back to 4077 - 960 in the
  // first plane.
  const uint8_t* from = &source[4077];
  for (const int width : {-1, 0, 1, 2, 3, 7, 8, 31, 32, 33, 100, 128, 255, 256, 300}) {
    for (const int gap : {0, 5}) {
      for (const int src_stride : {width, 0, 1, -320, 320}) {
        const int dst_stride = width + gap;
        ByteVector copied(4000), expected(4000);
        vmemcpy_3d_short_general(&copied[5], from, 2000, 3000, dst_stride, src_stride, 2, 4, width);
        // For widths of 0 and -1 this loop does not run, so the destination must stay all zeros.
        // For width 3, i = 17 is plane 1, row 1, byte 2.
        for (int i = 0; i < 8 * width; ++i) {
          const int plane = i / width / 4, row = i / width % 4, byte = i % width;
          expected[5 + plane * 2000 + row * dst_stride + byte] = from[plane * 3000 + row * src_stride + byte];
        }
        ASSERT_EQ(copied, expected) << width << ' ' << gap << ' ' << src_stride;
      }
    }
  }
}

// Four rows of bytes, two apart by 300 and two by 100 within each, woven so that byte i of row (r, c) lands at
// 4 i + 2 r + c, three times over; and taken apart again. Each of those rows holds `length` bytes, a whole or partial
// vector's worth or more, so that the woven runs and what follows them are both crossed.
TEST(MemoryMoves, StridedCopiesWeaveSquaresOfByteRowsAndTakeThemApart) {
  constexpr ptrdiff_t kRowsApart = 300, kColumnsApart = 100, kPlanesApart = 1000;
  const ByteVector plain = pattern(3 * kPlanesApart);
  // A length above 100 would make neighbouring plain rows overlap, since columns lie 100 apart.
  for (const size_t length : {31, 32, 40, 64, 65, 100}) {
    const auto woven_at = [&](size_t plane, size_t r, size_t c, size_t i) {
      return plane * 4 * length + 4 * i + 2 * r + c;
    };
    const auto plain_at = [&](size_t plane, size_t r, size_t c, size_t i) {
      return plane * kPlanesApart + r * kRowsApart + c * kColumnsApart + i;
    };
    const auto strides = [&](bool weaves) {
      const auto loop = [&](size_t count, ptrdiff_t woven, ptrdiff_t apart) {
        // Each loop holds its count, then the destination stride, then the source stride, so
        // taking apart swaps the last two.
        return weaves ? StridedLoop{count, woven, apart} : StridedLoop{count, apart, woven};
      };
      return StridedLoops{StridedLoop{},
                          StridedLoop{},
                          loop(3, static_cast<ptrdiff_t>(4 * length), kPlanesApart),
                          loop(2, 2, kRowsApart),
                          loop(2, 1, kColumnsApart),
                          loop(length, 4, 1)};
    };
    // The 7 spare bytes catch a write past the last woven run.
    ByteVector woven(3 * 4 * length + 7), expected_woven = woven;
    copy_strided(woven.data(), plain.data(), 1, strides(true));
    ByteVector unwoven(plain.size()), expected_unwoven = unwoven;
    copy_strided(unwoven.data(), woven.data(), 1, strides(false));
    for (size_t plane = 0; plane < 3; ++plane) {
      for (size_t r = 0; r < 2; ++r) {
        for (size_t c = 0; c < 2; ++c) {
          for (size_t i = 0; i < length; ++i) {
            expected_woven[woven_at(plane, r, c, i)] = plain[plain_at(plane, r, c, i)];
            expected_unwoven[plain_at(plane, r, c, i)] = plain[plain_at(plane, r, c, i)];
          }
        }
      }
    }
    EXPECT_EQ(woven, expected_woven) << length;
    EXPECT_EQ(unwoven, expected_unwoven) << length;
  }
}

// As when a graph places an output on its own input, a little further on. Rows that share no bytes with the other
// rows must arrive whole, whichever way each overlaps itself.
TEST(MemoryMoves, StridedCopiesOntoTheirOwnSourceMoveEachRowWhole) {
  constexpr int kStride = 512, kRows = 8;
  for (const int width : {3, 32, 64, 100, 128, 200, 300}) {
    for (const int shift : {-7, -1, 1, 8, 31}) {
      ByteVector bytes = pattern(kRows * kStride + 64);
      ByteVector expected = bytes;
      uint8_t* const from = &bytes[32];
      for (int row = 0; row < kRows; ++row) {
        // The expected rows are copied from the still untouched buffer into a separate one, so
        // nothing overlaps here. This has to come before the call, which changes the source. Even
        // 300 bytes shifted by 31 stay within the stride of 512.
        std::memcpy(&expected[32 + row * kStride + shift], from + row * kStride, width);
      }
      vmemcpy_2d_asm(width, kRows, from + shift, kStride, from, kStride);
      ASSERT_EQ(bytes, expected) << width << ' ' << shift;
    }
  }
  ByteVector bytes = pattern(100);
  vmemcpy_h(&bytes[1], &bytes[0], 99);
  // Byte 98 held 99. A copy that went forward byte by byte would spread the first 1 over the whole
  // buffer instead.
  EXPECT_EQ(bytes[99], 99);
}

TEST(MemoryMoves, FillsStartThePatternInEveryRow) {
  ByteVector bytes(15);
  vmemset_32_2d_asm(&bytes[1], 0x11223344, 6, 2, 7);
  EXPECT_THAT(bytes, ElementsAre(0, 0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0, 0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0));

  bytes.assign(11, 0);
  vmemset_2d_h(bytes.data(), 0x1ABCD, 3, 2, 2, 2);
  // The stride counts elements: 3 of 2 bytes put the second row at byte 6. Only the low 16 bits of
  // the value are stored.
  EXPECT_THAT(bytes, ElementsAre(0xCD, 0xAB, 0xCD, 0xAB, 0, 0, 0xCD, 0xAB, 0xCD, 0xAB, 0));

  bytes.assign(4, 0);
  vmemset_2d_h(bytes.data(), 0x1FF, 2, 1, 2, 3);
  vmemset_h(bytes.data(), 1, -1);
  // The element size of 3 fills single bytes here, and the length of -1 writes nothing.
  EXPECT_THAT(bytes, ElementsAre(0xFF, 0, 0xFF, 0));
}

TEST(MemoryMoves, GroupsOfThreeWidenAndNarrow) {
  const ByteVector source = pattern(225);
  ByteVector wide(301), narrow(225);
  copy3to4(&wide[1], source.data(), 300, 0x1FE);
  // Both calls count the wide bytes: 300 stand for 75 groups. Byte 6 comes from source[5] and byte
  // 7 is the fill, cut to 0xFE.
  for (size_t i = 0; i < 300; ++i) ASSERT_EQ(wide[1 + i], i % 4 == 3 ? 0xFE : source[i / 4 * 3 + i % 4]) << i;
  slice4to3(narrow.data(), &wide[1], 300);
  EXPECT_EQ(narrow, source);
}

TEST(MemoryMoves, CountsBitsAcrossWords) {
  const uint32_t words[] = {0xF0000001, 0xFFFFFFFF, 0x5};
  EXPECT_EQ(count_bits_in_range(words, 0, 32), 5u);
  // Bits 30 and 31 give 2, the middle word 32, and the low two bits of 0x5 give 1.
  EXPECT_EQ(count_bits_in_range(words, 30, 36), 35u);
  EXPECT_EQ(count_bits_in_range(words, 31, 0), 0u);
}

TEST(BlockFill, ARunContinuesFromItsPredecessor) {
  ByteVector pool(4 * 2048);
  void* entries[4] = {};
  EXPECT_EQ(blocktable_run_fill_asm(entries, 3, pool.data(), 2048), &pool[6144]);
  EXPECT_THAT(entries, ElementsAre(&pool[2048], &pool[4096], &pool[6144], nullptr));
}

TEST(BlockFill, ZapsSelectedBytesAndTheFullHalf) {
  HalfRow selector, fill;
  for (size_t j = 0; j < selector.size(); ++j) selector[j] = 1 << j / 32;
  fill.fill(9);
  for (const size_t full_offset : {0, 128}) {
    ByteVector block(2048);
    void* const blocks[] = {block.data()};
    // Columns 0 to 3 select with 1, 2, 4 and 8. The mask has 0x08 in the lowest byte of each word
    // and 0x0C in the others, so column 3 is filled whole and column 2 except for every fourth
    // byte. An offset of 0 means no full half.
    blockzap_normal_inplace_LR(blocks, 1, 0x0C0C0C08, 0, full_offset, selector, fill);
    for (size_t i = 0; i < block.size(); ++i) {
      const size_t column = i % 256 / 32;
      const bool zapped = column > 3 ? full_offset != 0 : column == 3 || (column == 2 && i % 4 != 0);
      ASSERT_EQ(block[i], zapped ? 9 : 0) << i;
    }
  }
}

}  // namespace
}  // namespace kivra
