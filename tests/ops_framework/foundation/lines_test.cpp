/*
 * Runs map_lines over many layouts, windows and sizes, and compares what its callbacks write with
 * elements looked up one at a time. Most tests number an input, pass views and an axis to
 * map_lines, and let a small callback fill each result line. The expected value is then worked out
 * from coordinates with bits_at, and holds compares it with every output element. The five-axis
 * tests turn element numbers into coordinates themselves, because bits_at takes four. Inputs must
 * be numbered before the mapping, and with several slices the output is complete only after the
 * last one.
 */
#include "ops_framework/foundation/lines.h"

#include <cmath>
#include <numeric>

#include "ops_framework/foundation/view.h"
#include "tests/ops_framework/foundation/numbered_tensor.h"

namespace kivra {
namespace {

// Every layout, by element size, with the padding that the blocked ones may carry.
struct LayoutFamily {
  // Selects the unsigned type for the views, so every code in the family must have elements of
  // exactly this size.
  size_t element_bytes;
  std::vector<const char*> codes;
};
const LayoutFamily kFamilies[] = {{1, {"fB", "cB", "c4#B", "c#B", "wB", "w#B"}},
                                  {2, {"fH", "cH", "w1H", "a;4H", "a;8H"}},
                                  {4, {"fi", "ci", "ws"}},
                                  {8, {"fl"}}};
// The run counts further down depend on the 37 channels: "cB" holds 32 to a block, so a line
// crosses two blocks, 0 to 31 and 32 to 36. A depth outside 33 to 64 would need another count
// there.
const std::vector<uint32_t> kSizes = {2, 9, 11, 37};
const std::vector<uint32_t> kPadding = {0, 3, 5, 0};

// Calls visit once, for the one size given, with a zero whose value is ignored and whose type
// becomes T in the caller's generic lambda. A size other than 1, 2 or 4 takes the 64-bit branch.
// An ASSERT inside such a lambda leaves only the lambda, so the test goes on to its next check
// after a failure.
template <typename Visitor>
void for_each_element_size(size_t bytes, Visitor visit) {
  switch (bytes) {
    case 1:
      return visit(uint8_t{});
    case 2:
      return visit(uint16_t{});
    case 4:
      return visit(uint32_t{});
    default:
      return visit(uint64_t{});
  }
}

// Yields the same element's index with just one coordinate replaced, which is how the expected
// values step along a line while the other three stay put.
Index4 moved(Coord b, Coord h, Coord w, Coord d, size_t axis, Coord along) {
  return Index4(b, h, w, d).with(axis, along);
}

// Pairs each layout with each one of its family, itself included, so reads and writes meet
// different address patterns on the two sides. Reversal makes every result depend on the far end
// of the line, which a plain copy with matching mistakes on both sides could hide.
TEST(MapLines, ReversesTheLinesAlongEveryAxisOfEveryLayout) {
  for (const LayoutFamily& family : kFamilies) {
    for (const char* from : family.codes) {
      OwnedTensor in(from, kSizes, {.pad = kPadding});
      number_elements(in);
      for (const char* to : family.codes) {
        for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
          // Padded differently from the input, so the two sides cannot share offsets even when
          // their codes are equal.
          OwnedTensor out(to, kSizes, {.pad = {1, 2, 3, 5}});
          for_each_element_size(family.element_bytes, [&]<typename T>(T) {
            const auto reverse = [](Line<T> result, Line<const T> line) {
              for (size_t i = 0; i < line.size(); ++i) result[i] = line[line.size() - 1 - i];
            };
            ASSERT_EQ(map_lines(View<T>(*out), View<const T>(*in), axis, reverse), GraphStatus::Ok);
          });
          const Coord last = kSizes[axis] - 1;
          EXPECT_TRUE(holds(out,
                            [&](Coord b, Coord h, Coord w, Coord d) {
                              // Mirrors one coordinate only. Along depth, last is 36, so d = 0
                              // expects channel 36, d = 10 expects channel 26 and d = 36 expects
                              // channel 0.
                              const Index4 at = moved(b, h, w, d, axis, last - Index4(b, h, w, d)[axis]);
                              return bits_at(in, at.batch, at.height, at.width, at.depth);
                            }))
              << from << " to " << to << " along " << axis;
        }
      }
    }
  }
}

TEST(MapLines, FollowsStridedAndReversedWindows) {
  // The window's element (b, h, w, d) is in(1 - b, 1 + 2h, 10 - 3w, 2 + 3d); each line is copied to the output.
  for (const char* code : {"fB", "cB", "cH", "fi"}) {
    OwnedTensor in(code, kSizes, {.pad = kPadding});
    number_elements(in);
    // The arguments are start, sizes and steps, and each axis must stay inside kSizes. Batch goes
    // 1, 0; height 1, 3, 5, 7; width 10, 7, 4, 1; depth 2, 5 and so on to 2 + 3 * 10 = 32. That
    // last channel is the first of the second "cB" block, so a line along depth crosses a block
    // edge.
    const Region window = Region(*in).window({1, 1, 10, 2}, {2, 4, 4, 11}, {-1, 2, -3, 3});
    for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
      // 64-bit elements hold any of the input types without loss. The unsigned values widen with
      // zeros above, just as bits_at fills them, so one comparison serves every element size.
      OwnedTensor out("fl", {2, 4, 4, 11});
      for_each_element_size(in->element_bytes(), [&]<typename T>(T) {
        const auto widen = [](Line<uint64_t> result, Line<const T> line) {
          for (size_t i = 0; i < line.size(); ++i) result[i] = line[i];
        };
        ASSERT_EQ(map_lines(View<uint64_t>(*out), View<const T>(window), axis, widen), GraphStatus::Ok);
      });
      EXPECT_TRUE(holds(out, [&](Coord b, Coord h, Coord w,
                                 Coord d) { return bits_at(in, 1 - b, 1 + 2 * h, 10 - 3 * w, 2 + 3 * d); }))
          << code << " along " << axis;
    }
  }
}

// A sum that depends on the order of the elements, so that a run out of place shows.
uint64_t weighted_sum(uint64_t sum, size_t index, uint64_t value) { return sum * 31 + (index + 1) * value; }

// Input and output lines may differ in length along the mapped axis: here 2, 9, 11 or 37 elements
// go in and one comes out, while the other three sizes agree.
TEST(MapLines, ReducesRunByRunToLinesOfOne) {
  for (const LayoutFamily& family : kFamilies) {
    for (const char* code : family.codes) {
      OwnedTensor in(code, kSizes, {.pad = kPadding});
      number_elements(in, 7);
      for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
        std::vector<uint32_t> reduced = kSizes;
        reduced[axis] = 1;
        OwnedTensor out("fl", reduced);
        // Counts over all lines of one mapping, so it has to start again at zero for each axis.
        size_t runs = 0;
        for_each_element_size(family.element_bytes, [&]<typename T>(T) {
          const auto sum = [&](Line<uint64_t> result, Line<const T> line) {
            uint64_t total = 0;
            line.for_each_run([&](size_t first, std::span<const T> run) {
              // The index is first + i, the place on the whole line and not in the run, and total
              // carries on from run to run. Values 2 then 3 give 2, then 2 * 31 + 2 * 3 = 68; in
              // the other order they give 3, then 3 * 31 + 2 * 2 = 97. Overflow wraps the same way
              // here and in the expected sum.
              for (size_t i = 0; i < run.size(); ++i) total = weighted_sum(total, first + i, run[i]);
              ++runs;
            });
            result[0] = total;
          };
          ASSERT_EQ(map_lines(View<uint64_t>(*out), View<const T>(*in), axis, sum), GraphStatus::Ok);
        });
        EXPECT_TRUE(holds(out,
                          [&](Coord b, Coord h, Coord w, Coord d) {
                            uint64_t total = 0;
                            // The coordinate along the reduced axis is 0 in every output element,
                            // so moved puts i in its place to visit the input line in ascending
                            // order.
                            for (Coord i = 0; i < static_cast<Coord>(kSizes[axis]); ++i) {
                              const Index4 at = moved(b, h, w, d, axis, i);
                              total = weighted_sum(total, i, bits_at(in, at.batch, at.height, at.width, at.depth));
                            }
                            return total;
                          }))
            << code << " along " << axis;
        // The channels of a flat tensor are one run a line; of a plain block, a run for each block that they cross.
        if (axis == kDepth) {
          // With the sizes above this is 2 * 9 * 11 = 198 lines, hence 198 runs for a flat tensor
          // and 396 for "cB". The other blocked codes have only their sums checked.
          const size_t lines = reduced[0] * reduced[1] * reduced[2];
          // The string_view makes this compare characters; two const char pointers would compare
          // addresses.
          if (code == std::string_view("cB") || code[0] == 'f') {
            EXPECT_EQ(runs, lines * (code[0] == 'f' ? 1 : 2)) << code;
          }
        }
      }
    }
  }

  // A line is one span only if all of it lies side by side: not where only its last channel starts a block.
  for (const auto& [code, spanned] : {std::pair{"cB", 0u}, {"fB", 33u}}) {
    // Channels 0 to 31 fill one block and channel 32 opens the next. The "cB" line therefore gives
    // an empty span of size 0, not a shorter span of 32, while the flat one gives all 33.
    OwnedTensor crossing(code, {1, 1, 1, 33});
    OwnedTensor length("fl", {1, 1, 1, 1});
    const auto span_length = [](Line<uint64_t> result, Line<const uint8_t> line) {
      result[0] = line.contiguous().size();
    };
    ASSERT_EQ(map_lines(View<uint64_t>(*length), View<const uint8_t>(*crossing), kDepth, span_length), GraphStatus::Ok);
    EXPECT_EQ(bits_at(length, 0, 0, 0, 0), spanned) << code;
  }
}

// The input has width 1 against the output's 6, and the scale has size 1 on all axes but depth, so
// each of their lines serves many output lines.
TEST(MapLines, BroadcastsInputsAndSharesLinesAmongSlices) {
  // out(b, h, w, d) = in(b, h, 0, d) * 1000 + scale(d) + the line's reversed position.
  for (const char* code : {"cH", "fH"}) {
    OwnedTensor in(code, {2, 5, 1, 40}, {.pad = {0, 1, 0, 0}});
    OwnedTensor scale("fH", {1, 1, 1, 40});
    number_elements(in);
    number_elements(scale, 3);
    // The output has 2 * 5 * 6 = 60 lines along depth. Three slices can share them evenly and
    // seven cannot, which covers uneven shares too.
    for (const uint32_t slices : {1u, 3u, 7u}) {
      OwnedTensor out("fl", {2, 5, 6, 40});
      for (uint32_t slice = 0; slice < slices; ++slice) {
        const auto combine = [](Line<uint64_t> result, Line<const uint16_t> line, Line<const uint16_t> factor) {
          // The last term falls from 40 at i = 0 to 1 at i = 39, which ties each value to its
          // place on the line. The product is at most 65535 * 1000, so it fits the int that the
          // 16-bit factor is promoted to.
          for (size_t i = 0; i < result.size(); ++i) result[i] = line[i] * 1000 + factor[i] + (result.size() - i);
        };
        // These need names because std::tie builds a tuple of references and does not accept
        // temporaries.
        const View<const uint16_t> lines(*in), factors(*scale);
        ASSERT_EQ(map_lines(View<uint64_t>(*out), std::tie(lines, factors), kDepth, combine, OsS(slice, slices)),
                  GraphStatus::Ok);
      }
      // Checked after the loop, since a single slice of several leaves the other slices' lines
      // unwritten.
      EXPECT_TRUE(
          holds(out, [&](Coord b, Coord h, Coord,
                         Coord d) { return bits_at(in, b, h, 0, d) * 1000 + bits_at(scale, 0, 0, 0, d) + (40 - d); }))
          << code << ", " << slices << " slices";
    }
  }
}

// An input size off the mapped axis must equal the output's or be 1. Height 3 against 4 breaks
// this, and so does width 2 against 4. Batch 2 against 1 shows that the output is never the side
// that stretches.
TEST(MapLines, RefusesInputsThatDoNotBroadcast) {
  OwnedTensor out("fB", {1, 4, 4, 8});
  for (const std::vector<uint32_t>& sizes : {std::vector<uint32_t>{1, 3, 4, 8}, {2, 4, 4, 8}, {1, 4, 2, 5}}) {
    OwnedTensor in("fB", sizes);
    // Fails the test if it runs at all: a mismatch has to be found before the first line is handed
    // out.
    const auto nothing = [](Line<uint8_t>, Line<const uint8_t>) { ADD_FAILURE() << "called"; };
    EXPECT_EQ(map_lines(View<uint8_t>(*out), View<const uint8_t>(*in), kDepth, nothing), GraphStatus::ShapeMismatch);
  }
  // The shapes agree here, so the axis is the only thing wrong: 4 is one past the last of four.
  OwnedTensor same("fB", {1, 4, 4, 8});
  EXPECT_EQ(map_lines(View<uint8_t>(*out), View<const uint8_t>(*same), 4, [](auto, auto) {}),
            GraphStatus::RankMismatch);
}

TEST(MapLines, WalksEveryAxisOfAFiveDimensionalTensorInReals) {
  // A running sum along each axis, read and written as reals through the tensors' interfaces.
  const std::vector<uint32_t> sizes = {2, 3, 4, 5, 6};
  OwnedTensor in("f5f", sizes);
  // The values run from -2.5 to 3.5 in whole steps, so all sums are multiples of 0.5 that a float
  // holds exactly.
  for (size_t i = 0; i < in->element_count(); ++i) in->set_float(i, static_cast<float>(i % 7) - 2.5f);
  // Row-major element number, with the last axis varying fastest: (1, 0, 0, 1, 1) is 360 + 6 + 1 =
  // 367.
  const auto element = [&](const std::array<size_t, 5>& at) {
    size_t index = 0;
    for (size_t a = 0; a < 5; ++a) index = index * sizes[a] + at[a];
    return index;
  };
  for (size_t axis = 0; axis < sizes.size(); ++axis) {
    // Along the last axis the first sums are -2.5 and -4, stored as 100 - 5 = 95 and 100 - 8 = 92.
    // At most six values add up, which keeps the codes between 70 and 142, clear of saturation.
    OwnedTensor out("f5B", sizes, {.offset = 100, .scale = 0.5f});
    const auto running_sum = [](RealLine result, RealLine line) {
      float sum = 0;
      for (size_t i = 0; i < line.size(); ++i) result.write(i, sum += line.read(i));
    };
    ASSERT_EQ(map_lines(*out, *in, axis, running_sum), GraphStatus::Ok);
    for (size_t i = 0; i < in->element_count(); ++i) {
      std::array<size_t, 5> at;
      // Undoes element from the last axis backwards; a is already decremented when the body and
      // the division use it. For 367: 1 with 61 left, 1 with 12 left, 0 with 3 left, 0 with 1
      // left, then 1.
      for (size_t rest = i, a = 5; a-- > 0; rest /= sizes[a]) at[a] = rest % sizes[a];
      double expected = 0;
      // Includes at[axis] itself, because the callback adds an element before it writes.
      for (size_t k = 0; k <= at[axis]; ++k) {
        std::array<size_t, 5> other = at;
        other[axis] = k;
        expected += static_cast<double>(element(other) % 7) - 2.5;
      }
      const double code = std::clamp(std::nearbyint(expected / 0.5) + 100, 0.0, 255.0);
      ASSERT_EQ(*static_cast<const uint8_t*>(out->element_addr(i)), code) << "axis " << axis << " element " << i;
    }
  }
}

TEST(MapLines, BroadcastsAlongTheAxesOfFiveDimensionalTensors) {
  // out(a, b, c, d, e) = in(a, b, c, d, e) + bias(0, b, 0, 0, e) - 2 * c, with lines along the third axis.
  const std::vector<uint32_t> sizes = {2, 3, 4, 2, 5};
  OwnedTensor in("f5i", sizes), bias("f5i", {1, 3, 1, 1, 5}), out("f5i", sizes);
  number_elements(in);
  number_elements(bias, 11);
  const auto add = [](Line<uint32_t> result, Line<const uint32_t> line, Line<const uint32_t> offset) {
    // The bias has size 1 along the mapped axis, so its line has a single element and only index 0
    // is valid.
    for (size_t i = 0; i < line.size(); ++i) result[i] = line[i] + offset[0] - 2 * static_cast<uint32_t>(i);
  };
  const View<const uint32_t> lines(Region::all_axes(*in)), offsets(Region::all_axes(*bias));
  ASSERT_EQ(map_lines(View<uint32_t>(Region::all_axes(*out)), std::tie(lines, offsets), 2, add), GraphStatus::Ok);
  for (size_t i = 0; i < out->element_count(); ++i) {
    std::array<size_t, 5> at;
    for (size_t rest = i, a = 5; a-- > 0; rest /= sizes[a]) at[a] = rest % sizes[a];
    const auto word = [](const OwnedTensor& tensor, size_t index) {
      return *static_cast<const uint32_t*>(tensor->element_addr(index));
    };
    // The bias varies along the second and fifth axes alone, so its element number is b * 5 + e:
    // (1, 2, 3, 0, 4) uses number 14, the last of 15.
    ASSERT_EQ(word(out, i), word(in, i) + word(bias, at[1] * 5 + at[4]) - 2 * at[2]) << i;
  }
  // A tensor of four axes beside one of five.
  OwnedTensor flat("fi", {2, 3, 4, 10});
  // Both tensors have 240 elements and the same first three sizes, which leaves the rank as the
  // difference to be noticed.
  EXPECT_EQ(map_lines(*out, *flat, 2, [](RealLine, RealLine) {}), GraphStatus::RankMismatch);
}

TEST(MapLines, FollowsDataStoredInAnOrderOfItsOwn) {
  // Channel 2k + p of column w lies at element 16w + 8p + k: the even channels, then the odd ones.
  std::vector<uint8_t> stored(48);
  std::iota(stored.begin(), stored.end(), 1);
  // Batch and height have size 1, so their step of 48 is never taken. In depth the lowest bit of
  // the channel moves 8 elements and the remaining bits move one each: channel 5 = 2 * 2 + 1 lies
  // at 8 + 2 = 10, and in column 2 at 42, where the stored value is 43.
  const AxisSplit splits[] = {48, 48, 16, {{1, 8}, {0, 1}}};
  const View<const uint8_t> in(Region::laid_out(stored.data(), 1, {1, 1, 3, 16}, splits));
  for (const size_t axis : {kWidth, kDepth}) {
    OwnedTensor out("fB", {1, 1, 3, 16});
    const auto copy_runs = [](Line<uint8_t> result, Line<const uint8_t> line) {
      // Placing each run by first keeps the copy right whatever run lengths the layout yields;
      // neighbouring channels lie apart here.
      line.for_each_run([&](size_t first, std::span<const uint8_t> run) {
        for (size_t i = 0; i < run.size(); ++i) result[first + i] = run[i];
      });
    };
    ASSERT_EQ(map_lines(View<uint8_t>(*out), in, axis, copy_runs), GraphStatus::Ok);
    EXPECT_TRUE(holds(out, [&](Coord, Coord, Coord w, Coord d) { return stored[16 * w + 8 * (d % 2) + d / 2]; }))
        << "along " << axis;
  }
}

TEST(MapLines, FollowsAStridedWindowOfAFlatTensorIntoBlocks) {
  // As above, the window's element (b, h, w, d) is in(1 - b, 1 + 2h, 10 - 3w, 2 + 3d), here beside blocks.
  OwnedTensor in("fB", kSizes, {.pad = kPadding});
  number_elements(in);
  const View<const uint8_t> window(Region(*in).window({1, 1, 10, 2}, {2, 4, 4, 11}, {-1, 2, -3, 3}));
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    OwnedTensor out("cB", {2, 4, 4, 11});
    const auto copy_line = [](Line<uint8_t> result, Line<const uint8_t> line) {
      // Goes element by element because the window's steps are not 1, so neighbours on its line
      // are not neighbours in memory.
      for (size_t i = 0; i < line.size(); ++i) result[i] = line[i];
    };
    ASSERT_EQ(map_lines(View<uint8_t>(*out), window, axis, copy_line), GraphStatus::Ok);
    EXPECT_TRUE(holds(
        out, [&](Coord b, Coord h, Coord w, Coord d) { return bits_at(in, 1 - b, 1 + 2 * h, 10 - 3 * w, 2 + 3 * d); }))
        << "along " << axis;
  }
}

// In a flat tensor two columns of one channel lie 2 elements apart, the number of channels.
// Neither of the two lines along width is contiguous, so both report an empty span.
TEST(MapLines, ALineOfColumnsIsNoSpan) {
  OwnedTensor row("fB", {1, 1, 33, 2}), length("fl", {1, 1, 1, 2});
  const auto span_length = [](Line<uint64_t> result, Line<const uint8_t> line) {
    result[0] = line.contiguous().size();
  };
  ASSERT_EQ(map_lines(View<uint64_t>(*length), View<const uint8_t>(*row), kWidth, span_length), GraphStatus::Ok);
  EXPECT_TRUE(holds(length, [](auto...) { return 0; }));
}

}  // namespace
}  // namespace kivra
