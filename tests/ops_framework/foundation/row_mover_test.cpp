/*
 * Checks the moving of whole rows of bytes between tables by index: gather_rows reads the rows
 * that indices name, scatter_rows writes to them, and scatter_rows_onto also copies the data
 * beneath. A RowTable describes slabs of rows in plain memory, an IndexReader turns a tensor into
 * integers, and an IndexRule says how indices are counted and what a bad one does. Most tests fill
 * memory with numbered bytes, run a move and compare with the same move worked out row by row.
 * Outputs start with a marker byte where rows left alone must be told from rows written. The last
 * test runs a gather as a registered op in a graph.
 */
#include "ops_framework/foundation/row_mover.h"

#include <gmock/gmock.h>

#include <numeric>

#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"
#include "testing/harness/inspector.h"
#include "tests/ops_framework/foundation/numbered_tensor.h"

namespace kivra {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// An odd size, so that rows do not line up with machine words; whole 32-byte words have a test of
// their own.
constexpr size_t kRowBytes = 3;

// Row r of a table holds the bytes 10r, 10r + 1, 10r + 2, and slab s adds 100s.
std::vector<std::byte> numbered_rows(size_t slabs, size_t rows) {
  // Slab 1, row 5 starts with byte 150. With at most two slabs and fewer than ten rows, as used
  // here, each byte fits and tells its slab, row and place.
  std::vector<std::byte> bytes;
  for (size_t s = 0; s < slabs; ++s) {
    for (size_t r = 0; r < rows; ++r) {
      for (size_t k = 0; k < kRowBytes; ++k) bytes.push_back(std::byte(100 * s + 10 * r + k));
    }
  }
  return bytes;
}

using vrek::testing::OwnedTensorOptions;

// A flat row of indices, set through the tensor's interface.
struct Indices : OwnedTensor {
  // Values pass through float, which is exact for whole numbers up to 2^24 and for powers of two
  // such as 1 << 40. INT64_MAX is rounded to 2^63 on the way.
  Indices(const char* code, const std::vector<int64_t>& values)
      : OwnedTensor(code, {1, 1, 1, static_cast<uint32_t>(values.size())}) {
    for (size_t i = 0; i < values.size(); ++i) (*this)->set_float(i, static_cast<float>(values[i]));
  }
};

// std::byte does not compare with int, so the bytes are converted before they meet the plain
// numbers in matchers.
std::vector<int> as_ints(const std::vector<std::byte>& bytes) {
  std::vector<int> ints;
  for (const std::byte byte : bytes) ints.push_back(std::to_integer<int>(byte));
  return ints;
}

// What a gather should give, worked out one row at a time: the row of each index, or -1 for its fill.
std::vector<std::byte> expected_gather(size_t slabs, const std::vector<int64_t>& rows_named, std::byte fill,
                                       std::byte untouched) {
  // The same list of rows serves each slab. The value -2 stands for a row that the move must leave
  // as it was, so its bytes come from untouched.
  std::vector<std::byte> bytes;
  for (size_t s = 0; s < slabs; ++s) {
    for (const int64_t r : rows_named) {
      for (size_t k = 0; k < kRowBytes; ++k) {
        bytes.push_back(r == -1 ? fill : r == -2 ? untouched : std::byte(100 * s + 10 * r + k));
      }
    }
  }
  return bytes;
}

TEST(RowMover, GathersByTheIndexRule) {
  const std::byte pattern[] = {std::byte{0xEE}};
  // Row numbers are the index minus first, in a table of 6 rows. With first = 10, index 15 is row
  // 5, while 16 and 9 give 6 and -1, both bad. Counting from the end adds 6 to a negative result:
  // with first = 2, index 1 gives -1 and so row 5, but -7 with first = 0 stays negative and is
  // bad. INT64_MIN with first = 1 and INT64_MAX with first = -1 would overflow in the subtraction,
  // and must count as bad rather than wrap onto a row.
  struct Case {
    IndexRule rule;
    std::vector<int64_t> indices;
    std::vector<int64_t> rows;  // -1 filled, -2 left alone
    // Bad indices in one slab; the move applies the indices to both slabs and counts each time.
    size_t bad;
  } const cases[] = {
      {{}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, 0},
      {{}, {5, -1, 6, 2, 2}, {5, -1, -1, 2, 2}, 2},
      {{.fill = pattern}, {7, 3}, {-1, 3}, 1},
      {{.on_bad = BadIndex::kSkip}, {1, -7, 0}, {1, -2, 0}, 1},
      {{.negatives = NegativeIndices::FromEnd}, {-1, -6, -7, 4}, {5, 0, -1, 4}, 1},
      {{.first = 10}, {10, 15, 16, 9}, {0, 5, -1, -1}, 2},
      {{.first = 2, .negatives = NegativeIndices::FromEnd}, {1, 2}, {5, 0}, 0},
      {{.first = 1, .negatives = NegativeIndices::FromEnd}, {INT64_MIN, 1}, {-1, 0}, 1},
      {{.first = -1}, {INT64_MAX, -1}, {-1, 0}, 1},
  };
  for (const Case& test : cases) {
    const std::vector<std::byte> table_bytes = numbered_rows(2, 6);
    // The marker 0x77 shows which rows a skipped index left alone.
    std::vector<std::byte> out_bytes(2 * test.indices.size() * kRowBytes, std::byte{0x77});
    // The arguments after the memory are slabs, rows, bytes in a row, and the distance in bytes
    // from one slab to the next, here 6 * 3 = 18.
    const auto table = RowTable::in(std::span(table_bytes), 2, 6, kRowBytes, 6 * kRowBytes);
    const auto out = RowTable::in(std::span(out_bytes), 2, test.indices.size(), kRowBytes, test.indices.size() * 3);
    ASSERT_TRUE(table && out);
    const Indices indices("fl", test.indices);
    const RowMove move = gather_rows(*out, *table, IndexReader(*indices), test.rule);
    EXPECT_EQ(move.status, GraphStatus::Ok);
    EXPECT_EQ(move.bad, 2 * test.bad);
    // A rule without a fill pattern writes zeros for bad indices.
    const std::byte fill = test.rule.fill.empty() ? std::byte{0} : pattern[0];
    EXPECT_THAT(as_ints(out_bytes), ElementsAreArray(as_ints(expected_gather(2, test.rows, fill, std::byte{0x77}))))
        << "first index " << test.indices[0];
  }
}

// An output over the table itself: rows 1 to 3 move down one row as a run that overlaps its source, and every row
// comes out as the table held it.
TEST(RowMover, GathersOntoTheTableItself) {
  // Bytes 3 to 11 move to bytes 0 to 8, so rows 1 and 2 are both read and written. A copy that
  // assumed separate memory could read a row already replaced. Rows 3 to 5 lie beyond the output
  // and keep their contents.
  std::vector<std::byte> bytes = numbered_rows(1, 6);
  const auto table = RowTable::in(std::span(bytes), 1, 6, kRowBytes, 6 * kRowBytes);
  const auto out = RowTable::in(std::span(bytes).first(3 * kRowBytes), 1, 3, kRowBytes, 3 * kRowBytes);
  ASSERT_TRUE(table && out);
  const Indices indices("fl", {1, 2, 3});
  EXPECT_EQ(gather_rows(*out, *table, IndexReader(*indices), {}).status, GraphStatus::Ok);
  EXPECT_THAT(as_ints(bytes), ElementsAreArray(as_ints(expected_gather(1, {1, 2, 3, 3, 4, 5}, {}, {}))));
}

// Rows of whole 32-byte words are copied one at a time where the output lies apart from the table, and runs of
// neighbouring rows at once elsewhere; both must give every row its own bytes. The indices span several chunks of
// reading, with runs of neighbours, and one chunk holds a bad index, which sends it down the general path.
TEST(RowMover, GathersRowsOfWholeWordsAsRowsOfAnySize) {
  constexpr size_t kSlabs = 2, kTableRows = 40, kCount = 600;
  std::vector<int64_t> named(kCount);
  // Every fifth index follows its predecessor: index 3 is 51 % 39 = 12 and index 4 is 13. The
  // modulus is one less than the number of rows, so adding 1 never passes row 39.
  for (size_t i = 0; i < kCount; ++i) named[i] = i % 5 == 4 ? named[i - 1] + 1 : int64_t(i * 17 % (kTableRows - 1));
  // Row 40 is one past the end. It is set after the loop, so that no neighbour is derived from it.
  named[300] = kTableRows;
  const Indices indices("fi", named);
  // All are multiples of 32, from one word to 17.
  for (const size_t row_bytes : {32, 64, 256, 288, 512, 544}) {
    for (const size_t slices : {1, 3}) {
      std::vector<std::byte> table_bytes(kSlabs * kTableRows * row_bytes);
      // A step of 7 alone repeats after 256 bytes and would make rows of 256 or 512 bytes all
      // alike; i / 251 shifts the pattern so that a wrong row is noticed.
      for (size_t i = 0; i < table_bytes.size(); ++i) table_bytes[i] = std::byte(i * 7 + i / 251);
      std::vector<std::byte> out_bytes(kSlabs * kCount * row_bytes, std::byte{0x77});
      const auto table = RowTable::in(std::span(table_bytes), kSlabs, kTableRows, row_bytes, kTableRows * row_bytes);
      const auto out = RowTable::in(std::span(out_bytes), kSlabs, kCount, row_bytes, kCount * row_bytes);
      ASSERT_TRUE(table && out);
      size_t bad = 0;
      for (size_t slice = 0; slice < slices; ++slice) {
        // The slices run one after another into the same output, and their counts are added.
        bad += gather_rows(*out, *table, IndexReader(*indices), {}, OsS(slice, slices)).bad;
      }
      // However the work is shared, the one bad index is counted once for each slab, and not once
      // for each slice.
      EXPECT_EQ(bad, kSlabs);
      // Zeros are what the default rule writes for the bad index, so the loop below can pass over
      // it.
      std::vector<std::byte> expected(out_bytes.size(), std::byte{0});
      for (size_t s = 0; s < kSlabs; ++s) {
        for (size_t i = 0; i < kCount; ++i) {
          if (named[i] >= int64_t{kTableRows}) continue;
          std::copy_n(table->row(s, named[i]), row_bytes, &expected[(s * kCount + i) * row_bytes]);
        }
      }
      EXPECT_TRUE(out_bytes == expected) << row_bytes << " bytes a row, " << slices << " slices";
    }
  }
}

TEST(RowMover, StopsAtTheFirstBadIndexWhenItMustFail) {
  const std::vector<std::byte> table_bytes = numbered_rows(1, 4);
  std::vector<std::byte> out_bytes(4 * kRowBytes, std::byte{0x77});
  // With 4 rows, index 4 is the first bad one and stands third. The valid 0 after it must not be
  // gathered.
  const Indices indices("fl", {3, 2, 4, 0});
  // A table of one slab has no next slab, so a distance of 0 between slabs is accepted.
  const RowMove move = gather_rows(*RowTable::in(std::span(out_bytes), 1, 4, kRowBytes, 0),
                                   *RowTable::in(std::span(table_bytes), 1, 4, kRowBytes, 0), IndexReader(*indices),
                                   {.on_bad = BadIndex::kFail});
  EXPECT_EQ(move.status, GraphStatus::BadInput);
  EXPECT_EQ(move.first_bad, 2u);
  // The two rows before the bad index have been written, and the two from it on keep the marker: a
  // failed gather leaves a partly written output.
  EXPECT_THAT(as_ints(out_bytes), ElementsAreArray(as_ints(expected_gather(1, {3, 2, -2, -2}, {}, std::byte{0x77}))));
}

TEST(RowMover, NamesRowsByTuplesAxisByAxis) {
  // Six rows as a 2 x 3 grid: row (a, b) is row 3a + b.
  const size_t grid[] = {2, 3};
  const std::vector<std::byte> table_bytes = numbered_rows(1, 6);
  const auto table = *RowTable::in(std::span(table_bytes), 1, 6, kRowBytes, 0);
  // The pairs are (1, 2), (-1, 0), (0, 3), (2, 0) and (0, -3). From the end, -1 on the axis of 2
  // is 1, giving row 3, and -3 on the axis of 3 is 0. The pair (0, 3) would come to row 3 by the
  // formula, yet it is bad, since each axis is checked by itself.
  const Indices pairs("fi", {1, 2, -1, 0, 0, 3, 2, 0, 0, -3});
  std::vector<std::byte> out_bytes(5 * kRowBytes, std::byte{0x77});
  const auto out = *RowTable::in(std::span(out_bytes), 1, 5, kRowBytes, 0);
  const RowMove move =
      gather_rows(out, table, IndexReader(*pairs), {.negatives = NegativeIndices::FromEnd, .tuple = grid});
  EXPECT_EQ(move.bad, 2u);
  // Counted in tuples, not in single values: the pair (0, 3) is tuple 2, though its values are the
  // fifth and sixth.
  EXPECT_EQ(move.first_bad, 2u);
  EXPECT_THAT(as_ints(out_bytes), ElementsAreArray(as_ints(expected_gather(1, {5, 3, -1, -1, 0}, {}, {}))));

  // A scatter into a window whose corner is (10, 20): (11, 22) lands on row 5, the others lie outside it.
  const int64_t corner[] = {10, 20};
  // Less the corner, the pairs are (1, 2), (0, 3), (-1, 0) and (0, 0). The first update goes to
  // row 5 and the last to row 0.
  const Indices targets("fi", {11, 22, 10, 23, 9, 20, 10, 20});
  const std::vector<std::byte> update_bytes = numbered_rows(1, 4);
  std::vector<std::byte> window(6 * kRowBytes, std::byte{0x77});
  const RowMove scattered = scatter_rows(
      *RowTable::in(std::span(window), 1, 6, kRowBytes, 0), *RowTable::in(std::span(update_bytes), 1, 4, kRowBytes, 0),
      IndexReader(*targets), {.on_bad = BadIndex::kSkip, .tuple = grid, .firsts = corner});
  EXPECT_EQ(scattered.bad, 2u);
  EXPECT_THAT(as_ints(window),
              ElementsAre(30, 31, 32, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0, 1, 2));

  // Tuples must number the table's rows exactly.
  const size_t other_grid[] = {2, 2};
  // A grid of 2 x 2 numbers 4 rows and the table has 6. The grid itself must fit, even where the
  // pairs would name existing rows.
  EXPECT_EQ(gather_rows(out, table, IndexReader(*pairs), {.tuple = other_grid}).status, GraphStatus::ShapeMismatch);
  // Three values do not divide into pairs.
  const Indices odd("fi", {1, 2, 0});
  EXPECT_EQ(gather_rows(out, table, IndexReader(*odd), {.tuple = grid}).status, GraphStatus::ShapeMismatch);
}

TEST(RowMover, ReadsIndicesOfEveryWidthAndEncoding) {
  // Values apply the tensor's offset and scale, so code 130 with offset 128 and scale 0.5 reads as
  // 1; codes give the stored 130. Floats are cut towards zero, 2.9 to 2 and -2.9 to -2. An empty
  // stored list means that the loop below picks its own way to fill the tensor.
  struct Case {
    const char* code;
    OwnedTensorOptions options;
    IndexReader::Reading reading;
    std::vector<int64_t> stored;  // set through the interface, except for codes
    std::vector<int64_t> read;
  } const cases[] = {
      {"fi", {}, IndexReader::Reading::kValues, {-3, 70000, 0}, {-3, 70000, 0}},
      {"fl", {}, IndexReader::Reading::kValues, {-1, 1LL << 40, 5}, {-1, 1LL << 40, 5}},
      {"ff", {}, IndexReader::Reading::kValues, {}, {2, -2, 16777216}},
      {"fB", {.offset = 128, .scale = 0.5f}, IndexReader::Reading::kValues, {}, {1, -64, 0}},
      {"fB", {.offset = 128, .scale = 0.5f}, IndexReader::Reading::kCodes, {}, {130, 0, 128}},
      {"fb", {}, IndexReader::Reading::kCodes, {}, {-2, 127, 0}},
      {"fh", {}, IndexReader::Reading::kCodes, {}, {-300, 32767, 5}},
      {"cB", {}, IndexReader::Reading::kCodes, {}, {200, 1, 33}},
  };
  for (const Case& test : cases) {
    OwnedTensor indices(test.code, {1, 1, 1, 3}, test.options);
    for (size_t i = 0; i < 3; ++i) {
      if (!test.stored.empty()) {
        indices->set_float(i, static_cast<float>(test.stored[i]));
      } else if (test.code == std::string_view("ff")) {
        // 2^24 + 1 has no float of its own, so the literal is already 16777216, the value expected
        // back.
        indices->set_float(i, std::array{2.9f, -2.9f, 16777217.0f}[i]);
      } else if (test.reading == IndexReader::Reading::kValues) {
        indices->set_float(i, std::array{1.0f, -64.0f, 0.0f}[i]);
      } else {
        // The low bytes of the integer are its code at any width, given little-endian memory: -2
        // in one byte is 0xFE, and the reader must extend the sign to get -2 back.
        const int64_t code = test.read[i];
        std::memcpy(indices->element_addr(i), &code, indices->element_bytes());
      }
    }
    const IndexReader reader(*indices, test.reading);
    std::vector<int64_t> read(3);
    reader.read(0, read);
    EXPECT_EQ(read, test.read) << test.code;
    // Reading a single index must agree with reading a range.
    EXPECT_EQ(reader[2], test.read[2]) << test.code;
  }
}

TEST(RowMover, APrefixOfTheIndicesGathersOnlyItsOwnRows) {
  const Indices indices("fi", {2, 0, 3, 1});
  // The output below has 2 rows; the full reader, with 4 indices, would not match it.
  const IndexReader prefix = IndexReader(*indices).first(2);
  EXPECT_EQ(prefix.size(), 2u);
  EXPECT_EQ(prefix[1], 0);
  // The tensor does hold a third index, 3, but the prefix ends before it.
  EXPECT_THROW(prefix[2], std::out_of_range);
  EXPECT_THROW(IndexReader(*indices).first(5), std::out_of_range);

  std::vector<std::byte> table_bytes = numbered_rows(1, 4), out_bytes(2 * kRowBytes);
  const auto table = RowTable::in(std::span(table_bytes), 1, 4, kRowBytes, 4 * kRowBytes);
  const auto out = RowTable::in(std::span(out_bytes), 1, 2, kRowBytes, 2 * kRowBytes);
  EXPECT_EQ(gather_rows(*out, *table, prefix, {}).status, GraphStatus::Ok);
  EXPECT_THAT(out_bytes,
              ElementsAre(std::byte{20}, std::byte{21}, std::byte{22}, std::byte{0}, std::byte{1}, std::byte{2}));
}

TEST(RowMover, ScattersInOrderAndSharesTargetsAmongSlices) {
  // Indices into 5 rows, with two updates of row 1, a bad one and a run of neighbours.
  const std::vector<int64_t> targets = {1, 3, 4, 9, 1, 2};
  // The updates of row 1 are the first and the fifth, far enough apart to be handled separately,
  // and row 0 gets none.
  const Indices indices("fi", targets);
  const std::vector<std::byte> update_bytes = numbered_rows(2, targets.size());
  // Built by plain loops in the order of the updates, so the fifth replaces the first in row 1: in
  // slab 0 it ends as 40, 41, 42. Row 0 keeps the marker.
  const auto replace_expected = [&] {
    std::vector<std::byte> bytes(2 * 5 * kRowBytes, std::byte{0x77});
    for (size_t s = 0; s < 2; ++s) {
      for (size_t j = 0; j < targets.size(); ++j) {
        if (targets[j] >= 5) continue;
        for (size_t k = 0; k < kRowBytes; ++k)
          bytes[(s * 5 + targets[j]) * kRowBytes + k] = update_bytes[(s * 6 + j) * 3 + k];
      }
    }
    return bytes;
  }();
  // The result must not depend on the number of slices, so two updates of one row have to keep
  // their order however the work is divided.
  for (const uint32_t slices : {1u, 2u, 3u, 4u}) {
    std::vector<std::byte> out_bytes(2 * 5 * kRowBytes, std::byte{0x77});
    const auto out = RowTable::in(std::span(out_bytes), 2, 5, kRowBytes, 5 * kRowBytes);
    const auto updates = RowTable::in(std::span(update_bytes), 2, 6, kRowBytes, 6 * kRowBytes);
    size_t bad = 0;
    for (uint32_t slice = 0; slice < slices; ++slice) {
      const RowMove move =
          scatter_rows(*out, *updates, IndexReader(*indices), {.on_bad = BadIndex::kSkip}, OsS(slice, slices));
      ASSERT_EQ(move.status, GraphStatus::Ok);
      bad += move.bad;
    }
    // Index 9 is bad once in each of the two slabs, and no two slices may both count it.
    EXPECT_EQ(bad, 2u) << slices;
    EXPECT_THAT(as_ints(out_bytes), ElementsAreArray(as_ints(replace_expected))) << slices << " slices";
  }

  // Adding combines both updates of row 1 with what was there, and each slice adds only into its own rows.
  const auto add = [](std::byte* target, const std::byte* update, size_t bytes) {
    // The sum is made in int and cut back to its low 8 bits.
    for (size_t k = 0; k < bytes; ++k)
      target[k] = std::byte(std::to_integer<int>(target[k]) + std::to_integer<int>(update[k]));
  };
  for (const uint32_t slices : {1u, 2u, 3u}) {
    // Starting from 1 and not 0 shows that the addition reads what was there.
    std::vector<std::byte> sums(5 * kRowBytes, std::byte{1});
    for (uint32_t slice = 0; slice < slices; ++slice) {
      // Only the first slab of the updates is used: 6 rows from memory that holds 12.
      const RowMove move = scatter_rows(*RowTable::in(std::span(sums), 1, 5, kRowBytes, 0),
                                        *RowTable::in(std::span(update_bytes), 1, 6, kRowBytes, 0),
                                        IndexReader(*indices), {.on_bad = BadIndex::kSkip}, OsS(slice, slices), add);
      EXPECT_EQ(move.status, GraphStatus::Ok);
    }
    // Row 1 begins with 1 + 0 + 40 = 41, from both of its updates. Row 0 stays at 1, and row 2
    // takes the last update, 1 + 50 = 51. An update applied by two slices would be added twice.
    EXPECT_THAT(as_ints(sums), ElementsAre(1, 1, 1, 41, 43, 45, 51, 52, 53, 11, 12, 13, 21, 22, 23)) << slices;
  }
}

TEST(RowMover, ScattersOntoTheDataAsACopyFollowedByTheScatterWould) {
  // Targets around the 64-row words of the marks: the first and last rows, repeats, a bad index, runs of neighbours,
  // a gap that reaches the end, and a table too long to mark (every row of one byte).
  std::vector<int64_t> long_targets = {0, 16384, 20000, 3, 4, 5, -1, 16383};
  struct Case {
    size_t rows, row_bytes;
    std::vector<int64_t> targets;
  } cases[] = {
      {130, 3, {0, 129, 64, 63, 64, 200, 65, 66, 1, -4, 127}},
      {64, 32, {63, 0, 1, 2, 0, 31, 32}},
      {200, 5, {7, 7, 7, 199}},
      {70, 2, {}},
      {16385, 1, long_targets},
  };
  // The data apart from the output, the data already in place, and updates that lie inside the
  // output, where copying the data overwrites them.
  enum Layout { kApart, kSameBuffer, kUpdatesInTheOutput };
  for (const Case& test : cases) {
    for (const Layout layout : {kApart, kSameBuffer, kUpdatesInTheOutput}) {
      const size_t table = test.rows * test.row_bytes, count = test.targets.size();
      // Laid out as the output, then the data, then the updates, in one buffer so that every
      // layout is a choice of offsets.
      std::vector<std::byte> memory(2 * table + count * test.row_bytes);
      for (size_t i = 0; i < memory.size(); ++i) memory[i] = std::byte((i * 37 + i / 251) & 0xFF);
      std::byte* out = memory.data();
      std::byte* data = layout == kSameBuffer ? out : out + table;
      // For 130 rows of 3 bytes the updates start at byte 130 of 390, in the middle of a row. The
      // copy comes first, so what reaches the targets is the data's bytes at that place and not
      // the updates as they stood.
      std::byte* updates = layout == kUpdatesInTheOutput ? out + table / 3 : out + 2 * table;
      // The bytes of copying the data first and then each valid update in order, on a copy of the memory.
      std::vector<std::byte> expected = memory;
      // Maps an address in the memory to the same offset in the copy, so the expected result has
      // the same overlaps.
      const auto at = [&](std::byte* p) { return expected.data() + (p - memory.data()); };
      // Copies that may overlap their source need memmove; with the data in place, the two
      // addresses are equal.
      std::memmove(at(out), at(data), table);
      for (size_t j = 0; j < count; ++j) {
        if (test.targets[j] < 0 || size_t(test.targets[j]) >= test.rows) continue;
        std::memmove(at(out) + test.targets[j] * test.row_bytes, at(updates) + j * test.row_bytes, test.row_bytes);
      }
      // A case without targets still makes a tensor of one index, and first(0) below leaves none
      // of it. The move is then a plain copy of the data.
      const Indices indices("fi", test.targets.empty() ? std::vector<int64_t>{0} : test.targets);
      const RowMove move =
          scatter_rows_onto(*RowTable::in({out, table}, 1, test.rows, test.row_bytes, 0),
                            *RowTable::in({data, table}, 1, test.rows, test.row_bytes, 0),
                            *RowTable::in({updates, count * test.row_bytes}, 1, count, test.row_bytes, 0),
                            IndexReader(*indices).first(count), {.on_bad = BadIndex::kSkip});
      ASSERT_EQ(move.status, GraphStatus::Ok) << test.rows << " rows, layout " << layout;
      EXPECT_EQ(move.bad, size_t(std::count_if(test.targets.begin(), test.targets.end(),
                                               [&](int64_t t) { return t < 0 || size_t(t) >= test.rows; })));
      // The whole buffer is compared, so a write into the data or the updates would be noticed as
      // well as a wrong output.
      EXPECT_TRUE(memory == expected) << test.rows << " rows, layout " << layout;
    }
  }
}

TEST(RowMover, RefusesTablesOutsideTheirMemoryAndMismatchedMoves) {
  std::vector<std::byte> bytes(60);
  // Two slabs of 5 * 6 = 30 bytes fill the 60 exactly. At a distance of 31 the second would end at
  // byte 61.
  EXPECT_TRUE(RowTable::in(std::span(bytes), 2, 5, 6, 30));
  EXPECT_FALSE(RowTable::in(std::span(bytes), 2, 5, 6, 31));
  EXPECT_FALSE(RowTable::in(std::span(bytes), 2, 5, 6, 20));  // slabs that overlap
  // 2^62 * 16 is 2^66, which wraps to 0 in 64 bits, so an unchecked product would appear to fit.
  // The slabs below span about 2^65 bytes.
  EXPECT_FALSE(RowTable::in(std::span(bytes), 1, size_t{1} << 62, 16, 0));
  EXPECT_FALSE(RowTable::in(std::span(bytes), size_t{1} << 63, 1, 1, 4));

  const OwnedTensor blocked("cB", {1, 2, 2, 32});
  // Blocks do not keep the bytes of a row along this axis together, so there is no table to
  // describe them.
  EXPECT_FALSE(RowTable::of(*blocked, 1));
  const OwnedTensor flat("fi", {2, 3, 4, 5});
  const auto rows = RowTable::of(*flat, 1);
  ASSERT_TRUE(rows);
  // The axes before axis 1 make 2 slabs, those after it rows of 4 * 5 * 4 = 80 bytes, and a slab
  // takes 3 * 80 = 240.
  EXPECT_EQ(std::tie(rows->outer, rows->rows, rows->row_bytes, rows->outer_pitch),
            std::make_tuple(size_t{2}, size_t{3}, size_t{80}, size_t{240}));
  // Four axes are numbered 0 to 3.
  EXPECT_FALSE(RowTable::of(*flat, 4));

  const Indices indices("fi", {0, 1});
  const RowTable table = *RowTable::in(std::span(bytes), 1, 10, 6, 0);
  // Three output rows for two indices; the next check has updates of 5 bytes for rows of 6.
  EXPECT_EQ(gather_rows(*RowTable::in(std::span(bytes), 1, 3, 6, 0), table, IndexReader(*indices), {}).status,
            GraphStatus::ShapeMismatch);
  EXPECT_EQ(scatter_rows(table, *RowTable::in(std::span(bytes), 1, 2, 5, 0), IndexReader(*indices), {}).status,
            GraphStatus::ShapeMismatch);
}

// Rows of 5 bytes along the width of the table, one for each index; a bad index fails the execution.
GraphStatus gather_or_fail(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& table,
                           const FlatTensor<int32_t>& indices) {
  // Rows along the width hold the depth's bytes, 5 in the test below, and the axes before the
  // width become slabs.
  const auto rows = RowTable::of(out, kWidth);
  const auto from = RowTable::of(table, kWidth);
  // A table can be empty for a layout without plain rows, so both are checked before they are
  // dereferenced.
  if (!rows || !from) return GraphStatus::ShapeMismatch;
  return gather_rows(*rows, *from, IndexReader(indices), {.on_bad = BadIndex::kFail}).status;
}

// The graph below asks for the op by this same string, so the two must change together.
constexpr OpVariant kVariants[] = {{op<gather_or_fail>, {"RowMover.gather_or_fail@fB*2.fi"}}};
const OpRegistration kRegistration(kVariants);

TEST(RowMover, ABadIndexFailsOneExecutionAndTheNextRuns) {
  using namespace vrek::testing;
  // Element (row r, column c) is 10r + c, so an output row tells which table row it came from.
  const HostTensor table =
      HostTensor::from_formula({"fB", {1, 1, 6, 5}}, [](const Index& at) { return 10 * at[2] + at[3]; });
  GraphWriter graph;
  // The indices are an input and the table a constant, so one graph can run with good and bad
  // indices in turn.
  const TensorId indices = graph.input({"fi", {1, 1, 1, 3}});
  const TensorId out =
      graph.op("RowMover.gather_or_fail@fB*2.fi", {"fB", {1, 1, 3, 5}}, {graph.constant(table), indices});
  const Inspector inspector(graph);
  // All runs share one inspector, so anything a failed execution left behind would show in the
  // next.
  const auto run = [&](const std::vector<double>& values) {
    return inspector.execute({HostTensor::from_codes({"fi", {1, 1, 1, 3}}, values)});
  };
  // Index 6 is one past the last row. The op's BadInput must come out as the status of the whole
  // execution.
  EXPECT_EQ(run({2, 6, 0}).status, to_result(GraphStatus::BadInput));
  const Inspection good = run({5, 0, 1});
  ASSERT_EQ(good.status, 0);
  // Rows 5, 0 and 1 in full, with nothing left from the failed run before, which had gathered row
  // 2 first.
  EXPECT_THAT(good[out].codes(), ElementsAre(50, 51, 52, 53, 54, 0, 1, 2, 3, 4, 10, 11, 12, 13, 14));
  // The rule does not count from the end, so -1 is bad here. It fails at the first index, and the
  // run after it must succeed again.
  EXPECT_EQ(run({-1, 0, 0}).status, to_result(GraphStatus::BadInput));
  EXPECT_EQ(run({0, 0, 0}).status, 0);
}

}  // namespace
}  // namespace kivra
