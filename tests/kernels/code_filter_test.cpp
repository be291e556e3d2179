// The compaction beneath the score filters, against a plain loop: rows of every length around the vectors and groups,
// from nearly empty to full, alone and many at once, with the words after the last one left as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/code_filter.h"

namespace kivra {
namespace {

constexpr unsigned kFloor = 200;

// Rows of `count` codes one after the other, packed at once.
template <typename Code>
void expect_plain_packing(const Code* codes, size_t rows, size_t count, unsigned floor) {
  std::vector<uint32_t> want(rows * count + 1, 0xDEADBEEF), got = want;
  std::vector<int32_t> wanted(rows, 0), counted(rows, -1);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t i = 0; i < count; ++i) {
      const Code code = codes[r * count + i];
      if (code >= floor) want[r * count + size_t(wanted[r]++)] = uint32_t(i) << (8 * sizeof(Code)) | code;
    }
  }
  pack_rows_at_least(codes, rows, count, Code(floor), got.data(), counted.data());
  EXPECT_EQ(counted, wanted);
  EXPECT_EQ(got, want);
}

template <typename Code>
void expect_plain_packing(const Code* row, size_t count, unsigned floor) {
  expect_plain_packing(row, 1, count, floor);
}

template <typename Code>
void expect_plain_packing(const std::vector<Code>& row, unsigned floor = kFloor) {
  expect_plain_packing(row.data(), row.size(), floor);
}

template <typename Code>
void expect_plain_packing(size_t count, unsigned percent_passing, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Code> row(count);
  for (Code& code : row)
    code = random() % 100 < percent_passing ? Code(kFloor + random() % 56) : Code(random() % kFloor);
  expect_plain_packing(row);
}

// The longer rows end just before, at and just after a part of 32 groups and its last group, and the longest has
// columns past 16 bits, whose words need their top byte too.
TEST(CodeFilter, PacksThePassingCodesAndLeavesTheRestAlone) {
  for (const size_t count :
       {0, 1, 15, 17, 31, 33, 63, 64, 65, 97, 127, 128, 129, 200, 2000, 2111, 2112, 2113, 4097, 66000}) {
    for (const unsigned percent : {0u, 2u, 5u, 30u, 100u}) {
      SCOPED_TRACE(std::to_string(count) + " codes, " + std::to_string(percent) + " % passing");
      expect_plain_packing<uint8_t>(count, percent, uint32_t(count * 131 + percent));
      expect_plain_packing<uint16_t>(count, percent, uint32_t(count * 131 + percent));
    }
  }
}

// Codes at the floor, next to it and at the ends of the range, for floors from 0 to the largest code, in rows that
// start at every offset from a vector's start, so that each group and the last one are loaded from anywhere.
TEST(CodeFilter, PacksCodesAtAndNextToEveryFloor) {
  std::mt19937 random(7);
  for (const unsigned floor : {0u, 1u, 2u, 127u, 128u, 129u, 254u, 255u}) {
    const unsigned choices[] = {0, floor == 0 ? 0 : floor - 1, floor, std::min(floor + 1, 255u), 255};
    for (const size_t count : {1, 63, 64, 65, 130, 256, 257, 320, 1000, 2000}) {
      SCOPED_TRACE("floor " + std::to_string(floor) + ", " + std::to_string(count) + " codes");
      std::vector<uint8_t> codes(count + 64);
      for (uint8_t& code : codes) code = uint8_t(choices[random() % 5]);
      const size_t offset = random() % 64;
      expect_plain_packing(codes.data() + offset, count, floor);
      std::vector<uint16_t> wide(codes.begin(), codes.end());
      for (uint16_t& code : wide) code = uint16_t(code * 257);  // the same places at the ends of 16-bit codes
      expect_plain_packing(wide.data() + offset, count, floor * 257);
    }
  }
}

// Rows of six groups of 64 codes and a few more, the groups passing by turns at two chosen sets of lanes: none, one
// at either end, both ends, two or three inside, eight or nine, and all of them, in every order, so that a group
// follows every other kind, in each place of a run of four groups and in the groups after it.
TEST(CodeFilter, PacksGroupsOfEveryFill) {
  std::vector<std::vector<size_t>> fills = {{}, {0}, {63}, {0, 63}, {5, 40}, {1, 2, 3}, {0, 31, 32, 63}, {}, {}, {}};
  for (size_t lane = 0; lane < 8; ++lane) fills[7].push_back(lane * 9);
  fills[8] = fills[7];
  fills[8].push_back(1);
  for (size_t lane = 0; lane < 64; ++lane) fills.back().push_back(lane);
  constexpr size_t kGroups = 6;
  for (size_t a = 0; a < fills.size(); ++a) {
    for (size_t b = 0; b < fills.size(); ++b) {
      for (const size_t tail : {0, 5}) {
        SCOPED_TRACE(std::to_string(a) + ", " + std::to_string(b) + ", tail " + std::to_string(tail));
        std::vector<uint8_t> narrow(kGroups * 64 + tail, 7);
        for (size_t group = 0; group < kGroups; ++group) {
          for (size_t lane : fills[group % 2 == 0 ? a : b]) narrow[group * 64 + lane] = uint8_t(kFloor + lane % 50);
        }
        expect_plain_packing(narrow);
        expect_plain_packing(std::vector<uint16_t>(narrow.begin(), narrow.end()));
      }
    }
  }
}

// Rows whose runs of four groups hold 16 passing codes between them, then 17, then few again, with the 16 or 17 all in
// one group or spread over the four, at every offset from a line's start: the count of a run decides how its groups
// are packed, and a run that holds more than a vector of words is packed again, as is the rest of its row.
TEST(CodeFilter, PacksRunsOfFourGroupsAroundAVectorOfWords) {
  const std::vector<std::vector<size_t>> runs = {{16, 0, 0, 0}, {4, 4, 4, 4},  {16, 1, 0, 0},
                                                 {5, 4, 4, 4},  {0, 0, 0, 17}, {1, 0, 2, 0}};
  for (size_t first = 0; first < runs.size(); ++first) {
    for (const size_t offset : {0, 1, 40}) {
      SCOPED_TRACE("from run " + std::to_string(first) + ", offset " + std::to_string(offset));
      std::vector<uint8_t> codes(offset + runs.size() * 4 * 64 + 9, 3);
      uint8_t* const row = codes.data() + offset;
      for (size_t r = 0; r < runs.size(); ++r) {
        const std::vector<size_t>& run = runs[(first + r) % runs.size()];
        for (size_t g = 0; g < 4; ++g) {
          for (size_t k = 0; k < run[g]; ++k) row[(r * 4 + g) * 64 + (k * 37 + g) % 64] = uint8_t(kFloor + k);
        }
      }
      expect_plain_packing(row, codes.size() - offset, kFloor);
    }
  }
}

// Rows that start at every place in a cache line, some nearly empty and some so full that their words are copied out
// before the row ends, packed at once, so that each row's words reach their place whatever the rows before it held.
TEST(CodeFilter, PacksManyRowsAtOnce) {
  std::mt19937 random(11);
  for (const size_t count : {64, 100, 257, 1000, 2000}) {
    SCOPED_TRACE(std::to_string(count) + " codes a row");
    constexpr size_t kRows = 12;
    std::vector<uint8_t> codes(kRows * count + 64);
    const size_t offset = random() % 64;
    for (size_t r = 0; r < kRows; ++r) {
      const unsigned percent = r % 3 == 1 ? 60 : 2;
      for (size_t i = 0; i < count; ++i) {
        codes[offset + r * count + i] =
            random() % 100 < percent ? uint8_t(kFloor + random() % 56) : uint8_t(random() % kFloor);
      }
    }
    expect_plain_packing(codes.data() + offset, kRows, count, kFloor);
    const std::vector<uint16_t> wide(codes.begin(), codes.end());
    expect_plain_packing(wide.data() + offset, kRows, count, kFloor);
  }
}

// A block whose rows pass at every rate, from none to all, within a window of their columns, bytes and words alike;
// the blocks span several times four vectors, and the fullest leave no lane below the floor.
TEST(CodeFilter, ListsTheRowsWithACodeInTheirWindow) {
  std::mt19937 random(5);
  struct Case {
    size_t rows, row_length, first, count;
    unsigned percent_passing;
  };
  const Case kCases[] = {{40, 37, 0, 37, 100}, {40, 37, 5, 20, 3},  {300, 9, 2, 4, 20},
                         {64, 128, 0, 128, 0}, {64, 128, 60, 8, 1}, {7, 2000, 100, 1, 50}};
  for (const Case& c : kCases) {
    std::vector<uint8_t> codes(c.rows * c.row_length);
    for (uint8_t& code : codes) {
      code = random() % 100 < c.percent_passing ? uint8_t(kFloor + random() % 56) : uint8_t(random() % kFloor);
    }
    std::vector<uint32_t> want;
    for (size_t r = 0; r < c.rows; ++r) {
      const auto window = codes.begin() + std::ptrdiff_t(r * c.row_length + c.first);
      if (std::any_of(window, window + std::ptrdiff_t(c.count), [](uint8_t code) { return code >= kFloor; })) {
        want.push_back(uint32_t(r));
      }
    }
    const auto expect_rows = [&](const auto& block) {
      std::vector<uint32_t> got(c.rows, 0xDEADBEEF);
      got.resize(rows_with_code_at_least(block.data(), c.rows, c.row_length, c.first, c.count,
                                         static_cast<typename std::decay_t<decltype(block)>::value_type>(kFloor),
                                         got.data()));
      EXPECT_EQ(got, want) << c.rows << " x " << c.row_length << " from " << c.first;
    };
    expect_rows(codes);
    expect_rows(std::vector<uint16_t>(codes.begin(), codes.end()));
  }
}

}  // namespace
}  // namespace kivra
