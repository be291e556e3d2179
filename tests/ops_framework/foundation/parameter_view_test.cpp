/*
 * Lays typed arrays of several dimensions over raw bytes and checks that no access leaves them.
 * One set of tests reads a packed record by coordinates, one tries sizes and offsets around the
 * end of the tensor, and one asks for whole spans. Single items may lie at any byte, whereas a
 * span needs the alignment of its item type. Failures come in two forms: the constructor and call
 * operator throw, while of and find return an empty optional.
 */
#include "ops_framework/foundation/parameter_view.h"

#include <gmock/gmock.h>

#include <cstring>

#include "tests/ops_framework/foundation/numbered_tensor.h"

namespace kivra {
namespace {

using ::testing::ElementsAre;

// A record as a host lays it out: three bytes of header, then 2 x 3 little-endian 16-bit items from 0x0102 on, the
// item at (r, c) being 0x0102 + 0x1010 * r + c; then one more byte.
constexpr uint8_t kRecord[] = {0xAA, 0xBB, 0xCC, 0x02, 0x01, 0x03, 0x01, 0x04,
                               0x01, 0x12, 0x11, 0x13, 0x11, 0x14, 0x11, 0xDD};

// Puts the 16 record bytes in a flat byte tensor, where they lie side by side, so a byte offset
// into the record is also an element number.
struct RecordTensor : OwnedTensor {
  RecordTensor() : OwnedTensor("fB", {1, 1, 1, sizeof(kRecord)}) {
    std::memcpy((*this)->element_addr(0), kRecord, sizeof(kRecord));
  }
};

TEST(ParameterView, ReadsItemsOffTheirBoundaryByCheckedCoordinates) {
  const RecordTensor record;
  const ParameterView<uint16_t, 2> items(*record, {2, 3}, 3);
  EXPECT_EQ(items(0, 0), 0x0102);
  // Item (1, 2) starts at byte 3 + 2 * (1 * 3 + 2) = 13, where 0x14 and 0x11 stand, low byte
  // first.
  EXPECT_EQ(items(1, 2), 0x1114);
  EXPECT_EQ(items[1](1), 0x1113);
  EXPECT_EQ(items.bytes(), 12u);
  EXPECT_EQ(items.find(0, 2), 0x0104);
  // Each coordinate needs a check of its own: (0, 3) has flat position 3, which is the valid item
  // (1, 0).
  for (const auto& [row, column] : {std::pair{2, 0}, {0, 3}, {-1, 0}, {0, -1}}) {
    EXPECT_FALSE(items.contains(row, column)) << row << ' ' << column;
    EXPECT_EQ(items.find(row, column), std::nullopt);
    EXPECT_THROW(items(row, column), std::out_of_range);
  }
  // The row alone is enough to throw, before any column is given.
  EXPECT_THROW(items[2], std::out_of_range);

  // The last byte, as an array of one behind the items.
  const ParameterView<uint8_t, 1> tail(*record, {1}, 3 + items.bytes());
  EXPECT_EQ(tail(0), 0xDD);
}

TEST(ParameterView, RefusesSizesThatTheTensorCannotHold) {
  const RecordTensor record;
  using View3 = ParameterView<uint16_t, 3>;
  // Twelve bytes fit at offsets 3 and 4 of the 16 but not at 5, and an empty array fits even at
  // offset 16. In the last two cases the product of the sizes is a multiple of 2^64, which wraps
  // to 0 and would pass for an empty array if overflow went unnoticed.
  struct Case {
    View3::Sizes sizes;
    size_t offset;
    bool fits;
  } const cases[] = {
      {{1, 2, 3}, 3, true},
      {{1, 2, 3}, 4, true},
      {{1, 2, 3}, 5, false},
      {{7, 1, 1}, 1, true},
      {{8, 1, 1}, 0, true},
      {{9, 1, 1}, 0, false},
      {{0, 1, 99}, 16, true},
      {{1, 1, 1}, 17, false},
      {{size_t{1} << 32, size_t{1} << 32, 1}, 0, false},
      {{3, size_t{1} << 63, 2}, 0, false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(View3::of(*record, test.sizes, test.offset).has_value(), test.fits)
        << test.sizes[0] << ' ' << test.offset;
    // The two ways to build a view must agree on every case, one with an optional and the other
    // with an exception.
    if (test.fits) {
      EXPECT_NO_THROW(View3(*record, test.sizes, test.offset));
    } else {
      EXPECT_THROW(View3(*record, test.sizes, test.offset), std::out_of_range);
    }
  }
}

TEST(ParameterView, GivesKernelsSpansOnlyOnTheirBoundary) {
  alignas(4) const uint8_t words[] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  const auto bytes = std::as_bytes(std::span(words));
  using Words = ParameterView<uint32_t, 1>;
  EXPECT_THAT(Words(bytes, {3}).span(), ElementsAre(1, 2, 3));
  const Words shifted(bytes.subspan(1), {2});
  EXPECT_THROW(shifted.span(), std::invalid_argument);
  // Bytes 1 to 4 are 0, 0, 0, 2, so the item is readable although span refuses the same view.
  EXPECT_EQ(shifted(0), 0x02000000u);
  // Refused for size and not for alignment: three words need 12 bytes and 11 are left.
  EXPECT_FALSE(Words::of(bytes.subspan(1), {3}));
}

}  // namespace
}  // namespace kivra
