// Regions of more or fewer than four axes, and regions of data stored in an order of its own, against the tensor's own
// addressing and plain index formulas.
#include <numeric>

#include "ops_framework/foundation/transfer.h"
#include "ops_framework/foundation/view.h"
#include "tests/ops_framework/foundation/numbered_tensor.h"

namespace kivra {
namespace {

using Coords = std::array<Coord, kMaxRank>;

uint64_t bits_of(const OwnedTensor& tensor, const Coords& coords) {
  uint64_t bits = 0;
  std::memcpy(&bits, tensor->element_addr(std::span(coords.data(), tensor->rank())), tensor->element_bytes());
  return bits;
}

// Checks every element against expected(coordinates), and the guards.
testing::AssertionResult holds_all(const OwnedTensor& tensor, auto expected) {
  const uint64_t mask = ~uint64_t{0} >> (64 - 8 * tensor->element_bytes());
  for (size_t i = 0; i < tensor->element_count(); ++i) {
    const Coords coords = tensor->shape().coordinates_of(i);
    if (bits_of(tensor, coords) != (expected(coords) & mask)) {
      return testing::AssertionFailure() << tensor->true_name() << " at element " << i;
    }
  }
  return testing::AssertionResult(tensor.guards_intact());
}

// Every element type, with five and six axes.
const char* const kFiveAxes[] = {"f5B", "f5H", "f5i"};

TEST(RegionOfFiveAxes, CopiesAStridedReversedSlice) {
  for (const char* code : kFiveAxes) {
    OwnedTensor in(code, {3, 4, 5, 6, 7}), out(code, {2, 2, 3, 3, 4});
    number_elements(in);
    copy(Region::all_axes(*out), Region::all_axes(*in).window({2, 1, 4, 0, 6}, {2, 2, 3, 3, 4}, {-1, 2, -2, 2, -1}));
    EXPECT_TRUE(holds_all(out, [&](const Coords& i) {
      return bits_of(in, {2 - i[0], 1 + 2 * i[1], 4 - 2 * i[2], 2 * i[3], 6 - i[4]});
    })) << code;
  }
}

TEST(RegionOfFiveAxes, CopiesEveryKindOfTransposition) {
  const IndexN orders[] = {{0, 1, 2, 4, 3}, {4, 3, 2, 1, 0}, {1, 0, 4, 2, 3}, {2, 4, 0, 3, 1}};
  const uint32_t dims[] = {2, 3, 4, 5, 33};
  for (const char* code : kFiveAxes) {
    OwnedTensor in(code, {dims[0], dims[1], dims[2], dims[3], dims[4]});
    number_elements(in);
    for (const IndexN& order : orders) {
      std::vector<uint32_t> out_dims;
      for (const ptrdiff_t axis : order) out_dims.push_back(dims[axis]);
      OwnedTensor out(code, out_dims);
      copy(Region::all_axes(*out), Region::all_axes(*in).transposed(order));
      EXPECT_TRUE(holds_all(out,
                            [&](const Coords& i) {
                              Coords from{};
                              for (size_t axis = 0; axis < 5; ++axis) from[order[axis]] = i[axis];
                              return bits_of(in, from);
                            }))
          << code << " order " << order[0] << order[1] << order[2] << order[3] << order[4];
    }
  }
}

TEST(RegionOfFiveAxes, BroadcastsPadsAndReadsInRowMajorOrder) {
  OwnedTensor in("f5H", {2, 1, 3, 1, 4}), out("f5H", {2, 5, 3, 2, 4}), padded("f5H", {4, 6, 5, 3, 6});
  number_elements(in);
  copy(Region::all_axes(*out), Region::all_axes(*in).broadcast_to({2, 5, 3, 2, 4}));
  EXPECT_TRUE(holds_all(out, [&](const Coords& i) { return bits_of(in, {i[0], 0, i[2], 0, i[4]}); }));

  const IndexN corner{1, 1, 2, 0, 1};
  copy(Region::all_axes(*padded).window(corner, Region::all_axes(*out).sizes()), Region::all_axes(*out));
  fill_around(Region::all_axes(*padded), corner, Region::all_axes(*out).sizes(), uint16_t{0x4321});
  EXPECT_TRUE(holds_all(padded, [&](const Coords& i) {
    const bool inside = i[0] >= 1 && i[0] < 3 && i[1] >= 1 && i[2] >= 2 && i[3] < 2 && i[4] >= 1 && i[4] < 5;
    return inside ? bits_of(out, {i[0] - 1, i[1] - 1, i[2] - 2, i[3], i[4] - 1}) : 0x4321;
  }));

  // A transposed region read in its own row-major order, from an index that starts inside a row.
  const Region turned = Region::all_axes(*in).transposed({4, 2, 0, 1, 3});
  std::vector<uint16_t> read(17);
  read_elements(read.data(), turned, 5, read.size());
  for (size_t k = 0; k < read.size(); ++k) {
    const Coord i = k + 5;  // over sizes {4, 3, 2, 1, 1}
    EXPECT_EQ(read[k], bits_of(in, {i % 2, 0, i / 2 % 3, 0, i / 6})) << k;
  }
}

TEST(RegionOfFiveAxes, ViewsAndReshapesOfOtherRanks) {
  OwnedTensor six("f6i", {2, 1, 3, 2, 2, 5});
  number_elements(six);
  // Six axes to two: a row of the plane is two of the fourth axis.
  std::vector<uint32_t> plane(12 * 10), turned(10 * 12);
  const Region rows = Region::dense(plane.data(), sizeof(uint32_t), {12, 10});
  copy_reshaped(rows, Region::all_axes(*six));
  // A transposition of two axes goes through the same copy.
  copy(Region::dense(turned.data(), sizeof(uint32_t), {10, 12}), rows.transposed({1, 0}));
  for (Coord r = 0; r < 12; ++r) {
    for (Coord c = 0; c < 10; ++c) {
      const uint64_t expected = bits_of(six, {r / 6, 0, r / 2 % 3, r % 2, c / 5, c % 5}) & 0xFFFFFFFF;
      ASSERT_EQ(plane[r * 10 + c], expected) << r << ' ' << c;
      ASSERT_EQ(turned[c * 12 + r], expected) << r << ' ' << c;
    }
  }

  const View<const int32_t> view(Region::all_axes(*six));
  EXPECT_EQ(&view[IndexN(1, 0, 2, 1, 0, 4)], six->element_addr(std::vector<Coord>{1, 0, 2, 1, 0, 4}));
  EXPECT_EQ(Region::all_axes(*six).rank(), 6u);
}

TEST(RegionOfFiveAxes, RefusesNumbersOfAnotherRank) {
  OwnedTensor tensor("f5B", {2, 3, 4, 5, 6}), four("fB", {2, 3, 4, 5});
  const Region all = Region::all_axes(*tensor);
  EXPECT_TRUE(all.contains({1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}));
  EXPECT_FALSE(all.contains({1, 2, 3, 4, 5}, {1, 1, 1, 1, 2}));
  EXPECT_THROW(all.window({0, 0, 0, 0}, {1, 1, 1, 1}), std::invalid_argument);
  EXPECT_THROW(all.transposed({0, 1, 2, 3, 3}), std::invalid_argument);
  EXPECT_THROW(all.broadcast_to({2, 3, 4, 5}), std::out_of_range);
  EXPECT_FALSE(Region::all_axes(*four).broadcasts_to({2, 3, 4, 5, 6}));
  EXPECT_THROW(all.reshaped({2, 3, 4, 5, 7}), std::out_of_range);
  EXPECT_THROW(copy(Region::all_axes(*four), all), std::out_of_range);
  EXPECT_THROW(write_elements(all, 719, 2, "ab"), std::out_of_range);
  EXPECT_EQ(Region(*tensor).sizes(), Index4(6, 4, 5, 6));  // as four axes, the leading ones make the batch
}

// Steps along the depth and transpositions that move vectors, for every element size, against the index formula.
TEST(RegionCopies, StepsAndTranspositionsOfEveryElementSize) {
  struct Case {
    IndexN sizes;  // of the source
    IndexN order;
    IndexN steps;
  };
  const Case cases[] = {
      {{2, 3, 5, 140}, {0, 1, 2, 3}, {1, 1, 1, 2}}, {{2, 3, 5, 210}, {0, 1, 2, 3}, {1, 1, 1, 3}},
      {{1, 3, 5, 280}, {0, 1, 2, 3}, {1, 1, 2, 4}}, {{2, 3, 5, 70}, {0, 1, 2, 3}, {1, 1, 1, -1}},
      {{2, 3, 37, 45}, {0, 1, 3, 2}, {1, 1, 1, 1}}, {{2, 45, 5, 37}, {0, 3, 2, 1}, {1, 1, 1, 1}},
      {{3, 19, 17, 2}, {3, 1, 2, 0}, {1, 1, 1, 1}}, {{2, 33, 40, 3}, {0, 2, 1, 3}, {1, 1, 1, 1}},
  };
  for (const size_t element_bytes : {1, 2, 4, 8}) {
    for (const Case& c : cases) {
      std::vector<uint8_t> in(c.sizes.volume() * element_bytes);
      for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 0x9E3779B1u >> 11);
      const Region source = Region::dense(in.data(), element_bytes, c.sizes);
      IndexN corner = IndexN::filled(4, 0), taken = c.sizes;
      for (size_t axis = 0; axis < 4; ++axis) {
        taken[axis] = (c.sizes[axis] + std::abs(c.steps[axis]) - 1) / std::abs(c.steps[axis]);
        if (c.steps[axis] < 0) corner[axis] = c.sizes[axis] - 1;
      }
      const Region window = source.window(corner, taken, c.steps);
      // Each transposition both ways: the source walked across, and the destination.
      for (const bool transpose_source : {true, false}) {
        const Region from = transpose_source ? window.transposed(c.order) : window;
        IndexN out_sizes = from.sizes();
        if (!transpose_source) {
          for (size_t axis = 0; axis < 4; ++axis) out_sizes[c.order[axis]] = from.sizes()[axis];
        }
        std::vector<uint8_t> out(out_sizes.volume() * element_bytes);
        const Region dense_out = Region::dense(out.data(), element_bytes, out_sizes);
        if (transpose_source) {
          copy(dense_out, from);
        } else {
          copy(dense_out.transposed(c.order), from);
        }
        // Every destination element, from the plain formula.
        for_each_index(out_sizes, [&](const IndexN& at) {
          IndexN in_window = at;
          if (transpose_source) {
            for (size_t axis = 0; axis < 4; ++axis) in_window[c.order[axis]] = at[axis];
          } else {
            for (size_t axis = 0; axis < 4; ++axis) in_window[axis] = at[c.order[axis]];
          }
          size_t source_index = 0;
          for (size_t axis = 0; axis < 4; ++axis) {
            source_index = source_index * c.sizes[axis] + corner[axis] + in_window[axis] * c.steps[axis];
          }
          size_t out_index = 0;
          for (size_t axis = 0; axis < 4; ++axis) out_index = out_index * out_sizes[axis] + at[axis];
          ASSERT_EQ(0, std::memcmp(&out[out_index * element_bytes], &in[source_index * element_bytes], element_bytes))
              << element_bytes << "-byte elements, sizes " << c.sizes[3] << ", transposed source " << transpose_source;
        });
      }
    }
  }
}

TEST(RegionBytes, SplitEachElementAlongAnAxis) {
  const std::vector<uint32_t> words = {0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D, 0x14131211, 0x18171615};
  const Region plane = Region::dense(words.data(), sizeof(uint32_t), {2, 3});
  std::vector<uint8_t> along_rows(24), along_columns(24);
  copy(Region::dense(along_rows.data(), 1, {8, 3}), plane.bytes_along(0));
  copy(Region::dense(along_columns.data(), 1, {2, 12}), plane.bytes_along(1));
  for (size_t i = 0; i < 2; ++i) {
    for (size_t j = 0; j < 3; ++j) {
      for (size_t k = 0; k < 4; ++k) {
        const auto byte = static_cast<uint8_t>(words[i * 3 + j] >> (8 * k));
        EXPECT_EQ(along_rows[(4 * i + k) * 3 + j], byte);
        EXPECT_EQ(along_columns[i * 12 + 4 * j + k], byte);
      }
    }
  }
  // A window keeps its place: bytes of the last column only.
  std::vector<uint8_t> last(8);
  copy(Region::dense(last.data(), 1, {2, 4}), plane.window({0, 2}, {2, 1}).bytes_along(1));
  EXPECT_EQ(last, (std::vector<uint8_t>{9, 10, 11, 12, 21, 22, 23, 24}));
  EXPECT_THROW(plane.window({0, 2}, {2, 2}, {1, -1}).bytes_along(1), std::invalid_argument);
  EXPECT_THROW(plane.bytes_along(1).bytes_along(1), std::invalid_argument);

  // The batches of blocks: two batches of low and high bytes for each batch of words.
  OwnedTensor blocked("cH", {2, 3, 5, 40}, {.pad = {0, 1, 2, 0}});
  number_elements(blocked);
  std::vector<uint8_t> planes(4 * 3 * 5 * 40);
  copy(Region::dense(planes.data(), 1, {4, 3, 5, 40}), Region(*blocked).bytes_along(kBatch));
  for_each_index(sizes_of(*blocked), [&](Coord b, Coord h, Coord w, Coord d) {
    for (Coord k = 0; k < 2; ++k) {
      const auto byte = static_cast<uint8_t>(bits_at(blocked, b, h, w, d) >> (8 * k));
      ASSERT_EQ(planes[((2 * b + k) * 3 + h) * 200 + w * 40 + d], byte) << b << ' ' << h << ' ' << w << ' ' << d;
    }
  });
}

// The lane orders in which norm ops keep their parameters, each copied from plain values and checked against the
// element that its own formula names.
struct LaneOrder {
  const char* name;
  uint32_t depth;
  IndexN sizes;
  std::vector<AxisSplit> splits;
  uint32_t storage_elements;
  size_t (*element_of)(const Coords& index, uint32_t depth);
};

size_t rows_for(uint32_t depth, uint32_t lanes) { return lanes * ((depth + 31) / 32); }

const LaneOrder kLaneOrders[] = {
    // Channel 32k + 2j + p lies in row p, vector k, at lanes j + 16q for each column q of four.
    {"gamma",
     40,
     {1, 1, 4, 40},
     {1, 1, 16, {{1, 128}, {4, 1}, {0, 64}}},
     256,
     [](const Coords& i, uint32_t depth) -> size_t {
       const Coord c = i[3];
       return c % 2 * rows_for(depth, 64) + c / 32 * 64 + c % 32 / 2 + 16 * i[2];
     }},
    // Channel 32k + 4j + r lies in row R(r), R = {0, 2, 1, 3}, vector k, at lanes j + 8q.
    {"beta",
     70,
     {1, 1, 4, 70},
     {1, 1, 8, {{1, 192}, {1, 96}, {3, 1}, {0, 32}}},
     384,
     [](const Coords& i, uint32_t depth) -> size_t {
       const Coord c = i[3];
       constexpr size_t kRow[] = {0, 2, 1, 3};
       return kRow[c % 4] * rows_for(depth, 32) + c / 32 * 32 + c % 32 / 4 + 8 * i[2];
     }},
    // Sums of row h, column w: 32 words for each batch and group of four columns, word 4h + (w mod 4).
    {"row sums",
     1,
     {2, 5, 11, 1},
     {96, 4, {{2, 1}, {0, 32}}, 1},
     192,
     [](const Coords& i, uint32_t) -> size_t { return (i[0] * 3 + i[2] / 4) * 32 + 4 * i[1] + i[2] % 4; }},
};

TEST(RegionInALaneOrder, PutsEveryElementWhereItsFormulaSays) {
  for (const LaneOrder& order : kLaneOrders) {
    OwnedTensor stored("fi", {order.storage_elements});
    std::vector<int32_t> values(order.sizes.volume());
    std::iota(values.begin(), values.end(), 1);
    const Region region = Region::laid_out(*stored, order.sizes, order.splits);
    copy(region, Region::dense(values.data(), sizeof(int32_t), order.sizes));

    std::vector<int32_t> expected(order.storage_elements, int32_t(0xA5A5A5A5));
    for_each_index(order.sizes, [&](const IndexN& index) {
      Coords coords{};
      std::copy(index.begin(), index.end(), coords.begin());
      size_t row_major = 0;
      for (size_t axis = 0; axis < index.rank(); ++axis) row_major = row_major * order.sizes[axis] + index[axis];
      expected[order.element_of(coords, order.depth)] = values[row_major];
    });
    const auto* held = static_cast<const int32_t*>(stored->raw_data());
    EXPECT_EQ(std::vector<int32_t>(held, held + order.storage_elements), expected) << order.name;

    // And back, through a view of the same order.
    const View<const int32_t> view(region);
    for_each_index(order.sizes, [&](const IndexN& index) {
      Coords coords{};
      std::copy(index.begin(), index.end(), coords.begin());
      ASSERT_EQ(&view[index], held + order.element_of(coords, order.depth)) << order.name;
    });
  }
}

TEST(RegionInALaneOrder, NeverReachesOutsideItsTensor) {
  OwnedTensor stored("fi", {243});  // one short of what four columns of 40 channels need
  const std::vector<AxisSplit> gamma = {1, 1, 16, {{1, 128}, {4, 1}, {0, 64}}};
  EXPECT_THROW(Region::laid_out(*stored, {1, 1, 4, 40}, gamma), std::out_of_range);
  EXPECT_NO_THROW(Region::laid_out(*stored, {1, 1, 3, 40}, gamma));
  // Channels that run backwards from the first element lie before the buffer.
  EXPECT_THROW(Region::laid_out(*stored, {1, 1, 1, 4}, std::vector<AxisSplit>{1, 1, 1, -1}), std::out_of_range);
  EXPECT_THROW(Region::laid_out(*stored, {1, 1, 4}, gamma), std::invalid_argument);
  // Fields that hold all the bits that a coordinate may have leave none for the last.
  EXPECT_THROW(AxisSplit({{24, 1}, {24, 1}, {0, 1}}), std::invalid_argument);
  EXPECT_THROW(AxisSplit({{1, 1}, {0, 2}, {1, 4}, {1, 8}, {0, 16}}), std::invalid_argument);
  EXPECT_THROW(AxisSplit({{0, 1}, {0, 2}}), std::invalid_argument);
}

}  // namespace
}  // namespace kivra
