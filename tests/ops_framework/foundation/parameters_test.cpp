/*
 * Exercises the checked ways to read and write parameter tensors: single scalars converted to a
 * wanted type, records at byte offsets, and typed spans. Each has a throwing form and a try form
 * that reports the same failure as an empty optional or false. Further tests cover the shape and
 * index checks that go with them, and the division of work among slices. Tests that move a
 * tensor's data address put it back before they end.
 */
#include "ops_framework/foundation/parameters.h"

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/slice_range.h"
#include "tests/ops_framework/foundation/numbered_tensor.h"

namespace kivra {
namespace {

TEST(Parameters, ScalarsComeFromTensorsOfAnyType) {
  OwnedTensor codes("cB", {1, 1, 1, 2}, {.pad = {0, 1, 1, 0}, .offset = 128, .scale = 0.5f});
  // Stored as -3.5 / 0.5 + 128 = 121, so the value comes back exactly; read as an integer it is
  // cut toward zero to -3.
  codes->set_float(1, -3.5f);
  EXPECT_EQ(scalar<float>(*codes, 1), -3.5f);
  EXPECT_EQ(scalar<int32_t>(*codes, 1), -3);
  // This is 2^24 + 1, which a float cannot hold, so the integer must not pass through one.
  EXPECT_EQ(scalar<int32_t>(Tensor(16777217)), 16777217);
  // Out-of-range values saturate at the limit of the wanted type.
  EXPECT_EQ(scalar<int16_t>(Tensor(1e9f)), INT16_MAX);
  // Any nonzero value is true, even one that would become 0 as an integer.
  EXPECT_TRUE(scalar<bool>(Tensor(0.25f)));
  EXPECT_THROW(scalar<float>(*codes, 2), std::out_of_range);
  EXPECT_THROW(scalar<float>(*OwnedTensor("s4", {1, 1, 1, 1})), std::out_of_range);
}

TEST(Parameters, RecordsAndSpansStayInsideTheirTensor) {
  OwnedTensor words("fi", {1, 1, 1, 3});
  // Fills bytes 4 to 11 with the 16-bit items 1, 2, 3, 4. The 32 bits at byte 6 are then items 2
  // and 3, and the last item of the tensor is 4.
  write_record(*words, uint64_t{0x0004000300020001}, 4);
  EXPECT_EQ(read_record<uint32_t>(*words, 6), 0x00030002u);
  EXPECT_EQ(parameter_span<uint16_t>(*words, 6).back(), 4);
  // 5 + 8 = 13 bytes, one more than the tensor has.
  EXPECT_THROW(read_record<uint64_t>(*words, 5), std::out_of_range);
  EXPECT_THROW(parameter_span<uint16_t>(*words, 7), std::out_of_range);
  EXPECT_THROW(parameter_span<uint32_t>(*words, size_t{1} << 62), std::out_of_range);
  EXPECT_THROW(read_record<uint64_t>(Tensor(1)), std::out_of_range);
  EXPECT_EQ(read_record<int32_t>(Tensor(-7)), -7);  // a scalar holds its own element
}

// The forms for reads whose place comes from data answer nothing where the throwing ones throw.
TEST(Parameters, TryFormsAnswerNothingWhereTheOthersThrow) {
  OwnedTensor words("fi", {1, 1, 1, 3});
  write_record(*words, uint64_t{0x0004000300020001}, 4);
  EXPECT_EQ(try_scalar<int32_t>(*words, 2), 0x00040003);
  EXPECT_EQ(try_scalar<int32_t>(*words, 3), std::nullopt);
  EXPECT_EQ(try_scalar<bool>(*OwnedTensor("s4", {1, 1, 1, 1})), std::nullopt);
  EXPECT_EQ(try_read_record<uint32_t>(*words, 6), 0x00030002u);
  EXPECT_EQ(try_read_record<uint64_t>(*words, 5), std::nullopt);
  // SIZE_MAX + 4 wraps to 3, so adding offset and size before comparing would accept this.
  EXPECT_EQ(try_read_record<uint32_t>(*words, SIZE_MAX), std::nullopt);
  // 8 + 4 = 12 ends exactly with the tensor, while the write at 9 would need a byte more. The
  // scalar read afterwards still finds 7, so the refused write changed nothing.
  EXPECT_TRUE(try_write_record(*words, uint32_t{7}, 8));
  EXPECT_FALSE(try_write_record(*words, uint32_t{9}, 9));
  EXPECT_EQ(scalar<int32_t>(*words, 2), 7);
  // The last 16 bits are now the upper half of the 32-bit 7.
  EXPECT_EQ(try_parameter_span<uint16_t>(*words, 6)->back(), 0);
  EXPECT_EQ(try_parameter_span<uint16_t>(*words, 7), std::nullopt);
  EXPECT_EQ(try_writable_span<uint32_t>(*words, size_t{1} << 62), std::nullopt);

  auto* const first = static_cast<std::byte*>(const_cast<void*>(words->raw_data()));
  words->set_raw_data_despite_danger(first + 1);
  EXPECT_EQ(try_parameter_span<uint32_t>(*words), std::nullopt);
  EXPECT_EQ(try_parameter_span<uint8_t>(*words)->size(), 12u);
  // Gives the tensor its own address back before it is destroyed. The checks above are EXPECTs,
  // which do not leave the test when they fail, so this line is still reached.
  words->set_raw_data_despite_danger(first);
}

// A graph may place a parameter tensor at any byte of its pool. Records are read from anywhere, but spans of items only
// from a boundary of the items.
TEST(Parameters, SpansRefuseATensorOffTheirItemsBoundary) {
  OwnedTensor words("fi", {1, 1, 1, 3});
  auto* const first = static_cast<std::byte*>(const_cast<void*>(words->raw_data()));
  words->set_raw_data_despite_danger(first + 1);
  // A misplaced address throws invalid_argument, unlike a place outside the tensor, which throws
  // out_of_range.
  EXPECT_THROW(parameter_span<uint32_t>(*words), std::invalid_argument);
  EXPECT_EQ(parameter_span<uint8_t>(*words).size(), 12u);
  EXPECT_NO_THROW(read_record<uint32_t>(*words, 4));
  // Two bytes on is a boundary for 16-bit items again, so what matters is the size of the item
  // asked for.
  words->set_raw_data_despite_danger(first + 2);
  EXPECT_EQ(parameter_span<uint16_t>(*words).size(), 6u);
  words->set_raw_data_despite_danger(first);
}

TEST(Expectations, CompareRanksAsWellAsSizes) {
  OwnedTensor a("cB", {1, 2, 3, 4}, {.pad = {0, 8, 0, 0}}), b("cH", {1, 2, 1, 4}, {.pad = {0, 0, 2, 0}}),
      five("f5B", {1, 2, 3, 4, 1});
  // All the tensors must agree: b at the end of the list spoils the match, and five fails by its
  // extra axis of size 1 although its first four sizes equal those of a.
  EXPECT_TRUE(same_dims(*a, *a) && !same_dims(*a, *a, *b) && !same_dims(*a, *five));
  EXPECT_TRUE(has_dims(*a, {1, kAnySize, 3, 4}) && !has_dims(*b, {1, kAnySize, 3, 4}) &&
              !has_dims(*five, {1, 2, 3, 4}));
  // Width, 3 against 1, is the only size in which a and b differ, so excepting depth does not
  // help.
  EXPECT_TRUE(same_dims_except(*a, *b, kWidth) && !same_dims_except(*a, *b, kDepth) &&
              !same_dims_except(*a, *five, kDepth));
  // A width of 1 stretches to 3, but 3 never shrinks to 1.
  EXPECT_TRUE(broadcasts_to(*b, *a) && !broadcasts_to(*a, *b));
  EXPECT_TRUE(starts_at_block(*a) && !starts_at_block(*b));
  // Bytes and words of one quantization still mean different things.
  EXPECT_TRUE(same_encoding(*a, *a) && !same_encoding(*a, *b));
  EXPECT_EQ(resolve_axis(-1, 4), 3u);
  EXPECT_FALSE(resolve_axis(-5, 4) || resolve_axis(4, 4));
}

// FromEnd adds the size to a negative index once: -3 of 3 is 0, and -4 is still negative and
// refused. An empty axis has no position at all, and INT64_MIN must be handled without negating
// it, since int64_t has no such positive value.
TEST(Expectations, IndicesFromDataResolveOnlyInsideTheirAxis) {
  constexpr auto kFromEnd = NegativeIndices::FromEnd;
  struct Case {
    int64_t index;
    size_t size;
    NegativeIndices negatives;
    std::optional<size_t> position;
  };
  const Case cases[] = {
      {0, 3, NegativeIndices::Refused, 0},
      {2, 3, NegativeIndices::Refused, 2},
      {3, 3, NegativeIndices::Refused, {}},
      {-1, 3, NegativeIndices::Refused, {}},
      {-1, 3, kFromEnd, 2},
      {-3, 3, kFromEnd, 0},
      {-4, 3, kFromEnd, {}},
      {0, 0, kFromEnd, {}},
      {INT64_MIN, 3, kFromEnd, {}},
      {INT64_MAX, 3, kFromEnd, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_index(c.index, c.size, c.negatives), c.position) << c.index;
}

// A count of 100 makes 13 granules of 8, the last with only 4 items, so 200 slices leave many
// shares empty.
TEST(SliceRange, SharesCoverEverythingOnceInWholeGranules) {
  for (const size_t count : {0, 1, 9, 64, 100}) {
    for (const uint32_t slices : {1, 3, 4, 200}) {
      size_t next = 0;
      for (uint32_t slice = 0; slice < slices; ++slice) {
        const IndexRange share = slice_range(count, OsS(slice, slices), 8);
        // Only the start has to be a multiple of 8; the last share may end inside a granule, at
        // the count.
        EXPECT_TRUE(share.empty() || share.first % 8 == 0);
        // next runs on across the slices, so a gap, an overlap or shares out of order all show up
        // as a mismatch.
        for (const size_t index : share) EXPECT_EQ(index, next++);
      }
      EXPECT_EQ(next, count);
    }
  }
}

}  // namespace
}  // namespace kivra
