#include "ops_framework/foundation/lanes.h"

#include "tests/ops_framework/foundation/numbered_tensor.h"

namespace kivra {
namespace {

template <typename T>
TensorOf<T>& typed(OwnedTensor& tensor) {
  return tensor->as<TensorOf<T>>();
}

int64_t broadcast_at(const OwnedTensor& tensor, Coord b, Coord h, Coord w, Coord d) {
  return bits_at(tensor, b % tensor->dim(0), h % tensor->dim(1), w % tensor->dim(2), d % tensor->dim(3));
}

// out = a - 3 * b, saturated, for every way of broadcasting b and with the operands' padding equal and different.
template <typename Out, typename A, typename B>
void expect_broadcast_difference(const char* out_code, const char* a_code, const char* b_code,
                                 std::vector<uint32_t> sizes) {
  for (uint32_t broadcast_axes = 0; broadcast_axes < 16; ++broadcast_axes) {
    std::vector<uint32_t> b_sizes = sizes;
    for (size_t axis = 0; axis < 4; ++axis) b_sizes[axis] = broadcast_axes >> axis & 1 ? 1 : sizes[axis];
    OwnedTensor out(out_code, sizes, {.pad = {0, 3, 1, 0}}), a(a_code, sizes, {.pad = {0, 11, 1, 0}});
    OwnedTensor b(b_code, b_sizes, {.pad = {0, 3, 2, 0}});
    number_elements(a);
    number_elements(b, 77);

    const uint32_t slices = 1 + broadcast_axes % 3;
    for (uint32_t slice = 0; slice < slices; ++slice) {
      const auto difference = [](auto x, auto y) { return x - y * simd::splat_like(y, 3); };
      ASSERT_EQ(map_lanes<int32_t>(typed<Out>(out), std::tie(typed<A>(a), typed<B>(b)), difference, OsS(slice, slices)),
                GraphStatus::Ok);
    }
    ASSERT_TRUE(
        holds(out, [&](auto... at) { return saturate_cast<Out>(broadcast_at(a, at...) - 3 * broadcast_at(b, at...)); }))
        << a_code << ' ' << b_code << ", broadcast axes " << broadcast_axes;
  }
}

TEST(Lanes, MixLayoutsPaddingsWidthsAndBroadcasts) {
  const std::vector<uint32_t> sizes = {2, 10, 9, 35};
  for (const char* out : {"fB", "cB", "c#B"}) {
    expect_broadcast_difference<uint8_t, uint8_t, uint8_t>(out, "cB", "cB", sizes);
    expect_broadcast_difference<uint8_t, uint8_t, uint8_t>(out, "fB", "fB", sizes);
    expect_broadcast_difference<uint8_t, uint16_t, uint8_t>(out, "cH", "c4#B", sizes);
  }
  for (const char* out : {"fH", "cH", "w1H", "a;4H"}) {
    expect_broadcast_difference<uint16_t, uint16_t, uint8_t>(out, "cH", "cB", sizes);
    expect_broadcast_difference<uint16_t, uint16_t, uint16_t>(out, out, "fH", sizes);
  }
  expect_broadcast_difference<int32_t, uint8_t, uint16_t>("ci", "cB", "w1H", sizes);
  expect_broadcast_difference<uint8_t, uint8_t, uint8_t>("fB", "fB", "fB", {2, 2, 3, 4100});
  expect_broadcast_difference<uint8_t, uint8_t, uint8_t>("fB", "fB", "fB", {70, 3, 5, 3});
}

TEST(Lanes, OddLanesAreOddColumnsOrOddFlatIndexes) {
  for (const auto& [out_code, in_code] : {std::pair("cH", "fH"), {"fH", "cH"}, {"w1H", "w1H"}, {"fH", "fH"}}) {
    OwnedTensor out(out_code, {1, 3, 7, 35}), in(in_code, {1, 3, 7, 35});
    for (uint32_t slice = 0; slice < 3; ++slice) {
      const auto parity = [](auto) { return simd::alternate<uint16_t>(0, 1); };
      ASSERT_EQ(map_lanes(typed<uint16_t>(out), typed<uint16_t>(in), parity, OsS(slice, 3)), GraphStatus::Ok);
    }
    const bool flat = out->is_flat() && in->is_flat();
    EXPECT_TRUE(holds(out, [&](Coord, Coord h, Coord w, Coord d) { return (flat ? (h * 7 + w) * 35 + d : w) % 2; }));
  }
}

// out = a - 3 * b on whole blocks, for every choice of operands whose blocks lie one after another.
template <typename B>
void expect_difference_on_whole_blocks(const char* b_code) {
  const std::vector<uint32_t> sizes = {2, 16, 16, 64};
  for (int adjacent = 0; adjacent < 8; ++adjacent) {
    OwnedTensor out("cB", sizes, {.adjacent_blocks = (adjacent & 1) != 0});
    OwnedTensor a("cB", sizes, {.adjacent_blocks = (adjacent & 2) != 0});
    OwnedTensor b(b_code, sizes, {.adjacent_blocks = (adjacent & 4) != 0});
    number_elements(a);
    number_elements(b, 77);
    const uint32_t slices = 1 + adjacent % 3;
    for (uint32_t slice = 0; slice < slices; ++slice) {
      const auto difference = [](auto x, auto y) { return x - y * simd::splat_like(y, 3); };
      ASSERT_EQ(map_lanes<int32_t>(typed<uint8_t>(out), std::tie(typed<uint8_t>(a), typed<B>(b)), difference,
                                   OsS(slice, slices)),
                GraphStatus::Ok);
    }
    const auto expected = [&](auto... at) {
      return saturate_cast<uint8_t>(static_cast<int64_t>(bits_at(a, at...)) -
                                    3 * static_cast<int64_t>(bits_at(b, at...)));
    };
    EXPECT_TRUE(holds(out, expected)) << b_code << ", adjacent " << adjacent;
  }
}

// Whole blocks that lie one after another in every operand are walked as one run. The result must not depend on it:
// not where one operand's blocks lie elsewhere or have another shape, nor in slices, nor in the parity of the lanes.
TEST(Lanes, AdjacentBlocksComputeAsScatteredOnes) {
  expect_difference_on_whole_blocks<uint8_t>("cB");
  expect_difference_on_whole_blocks<uint16_t>("cH");
  OwnedTensor out("cH", {1, 16, 16, 64}, {.adjacent_blocks = true}),
      in("cH", {1, 16, 16, 64}, {.adjacent_blocks = true});
  const auto parity = [](auto) { return simd::alternate<uint16_t>(0, 1); };
  ASSERT_EQ(map_lanes(typed<uint16_t>(out), typed<uint16_t>(in), parity), GraphStatus::Ok);
  EXPECT_TRUE(holds(out, [](Coord, Coord, Coord w, Coord) { return w % 2; }));
}

// Blocks are one run only if each follows the one before: here all of an input's do but the first or the last.
TEST(Lanes, BlocksAreARunOnlyIfEachFollowsTheOneBefore) {
  const std::vector<uint32_t> sizes = {1, 16, 16, 64};
  for (const bool last : {false, true}) {
    OwnedTensor out("cB", sizes, {.adjacent_blocks = true}), a("cB", sizes, {.adjacent_blocks = true}),
        b("cB", sizes, {.adjacent_blocks = true});
    number_elements(a);
    number_elements(b, 77);
    // The test tensor's own table, which a test may rearrange.
    void** const table = const_cast<void**>(a->blocktab_ptr());
    void*& block = table[last ? a->blocks().size() - 1 : 0];
    std::vector<std::byte> apart(2 * kCroutonBytes);
    std::byte* const moved = align_up(apart.data(), kCroutonBytes);
    std::memcpy(moved, block, kCroutonBytes);
    std::memset(block, 0x5A, kCroutonBytes);  // where a walk that took the blocks to be one run would read
    block = moved;
    const auto difference = [](auto x, auto y) { return x - y * simd::splat_like(y, 3); };
    ASSERT_EQ(map_lanes<int32_t>(typed<uint8_t>(out), std::tie(typed<uint8_t>(a), typed<uint8_t>(b)), difference),
              GraphStatus::Ok);
    EXPECT_TRUE(holds(out, [&](auto... at) {
      return saturate_cast<uint8_t>(static_cast<int64_t>(bits_at(a, at...)) -
                                    3 * static_cast<int64_t>(bits_at(b, at...)));
    })) << (last ? "last" : "first");
  }
}

TEST(Lanes, SlicesVisitEachElementOnceAndAWindowKeepsItsSurroundings) {
  for (const char* code : {"fB", "cB"}) {
    OwnedTensor tensor(code, {2, 12, 12, 40});
    const View<uint8_t> window = Region(*tensor).window({0, 1, 3, 2}, {2, 10, 7, 35});
    for (uint32_t slice = 0; slice < 5; ++slice) {
      ASSERT_EQ(map_elements(
                    window, window, [](uint8_t x) { return x + 1; }, OsS(slice, 5)),
                GraphStatus::Ok);
    }
    EXPECT_TRUE(holds(tensor, [](Coord, Coord h, Coord w, Coord d) {
      return kUntouched + (h >= 1 && h < 11 && w >= 3 && w < 10 && d >= 2 && d < 37);
    }));
  }
}

TEST(Lanes, HalfFloatsComputeAsFloats) {
  OwnedTensor out("ce", {1, 2, 3, 5}), in("fg", {1, 2, 3, 5});
  for (size_t i = 0; i < 30; ++i) in->set_float(i, i);
  ASSERT_EQ(map_lanes(typed<Float16>(out), typed<BFloat16>(in), [](auto x) { return x * x; }), GraphStatus::Ok);
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(out->get_float(i), i * i);
}

// Bit patterns pass through unchanged, NaNs with payloads among them: an op that flips signs or reads exponent fields
// sees its float16 elements as 16-bit lanes.
TEST(Lanes, HalfFloatsAlsoComeAsTheirBits) {
  const std::vector<uint32_t> sizes = {1, 3, 5, 37};
  const auto flip_sign = [](auto bits) { return bits ^ simd::splat_like(bits, 0x8000); };
  for (const auto& [out_code, in_code] : {std::pair("ce", "fe"), {"fe", "ce"}, {"ce", "ce"}, {"fe", "fe"}}) {
    OwnedTensor out(out_code, sizes), in(in_code, sizes, {.pad = {0, 1, 2, 3}});
    number_elements(in);
    ASSERT_EQ(map_lanes<uint16_t>(typed<Float16>(out), typed<Float16>(in), flip_sign), GraphStatus::Ok);
    EXPECT_TRUE(holds(out, [&](auto... at) { return bits_at(in, at...) ^ 0x8000; })) << out_code << ' ' << in_code;

    // The same through views of 16-bit words, which need no lane type; and into a tensor of 16-bit codes.
    OwnedTensor exponents("fH", sizes);
    ASSERT_EQ(map_lanes(View<uint16_t>(*out), View<const uint16_t>(*in), flip_sign), GraphStatus::Ok);
    ASSERT_EQ(map_lanes<uint16_t>(typed<uint16_t>(exponents), typed<Float16>(in),
                                  [](auto bits) { return simd::ShiftRight<10>(bits) & simd::splat_like(bits, 0x1F); }),
              GraphStatus::Ok);
    EXPECT_TRUE(holds(out, [&](auto... at) { return bits_at(in, at...) ^ 0x8000; })) << out_code << ' ' << in_code;
    EXPECT_TRUE(holds(exponents, [&](auto... at) { return bits_at(in, at...) >> 10 & 0x1F; })) << in_code;
  }
}

TEST(Lanes, RefuseInputsThatDoNotBroadcast) {
  OwnedTensor out("cB", {1, 4, 1, 8}), in("cB", {1, 4, 2, 8});
  EXPECT_EQ(map_elements(typed<uint8_t>(out), typed<uint8_t>(in), [](uint8_t) { return 0; }),
            GraphStatus::ShapeMismatch);
  EXPECT_TRUE(holds(out, [](auto...) { return kUntouched; }));
}

// The parity of a lane is that of the column in the block, wherever the output starts in its first block: after odd
// padding, or at an odd column of a window.
TEST(Lanes, OddLanesFollowTheBlocksColumnsPastPaddingAndInWindows) {
  const auto parity = [](auto) { return simd::alternate<uint16_t>(0, 1); };
  for (const uint32_t pad : {1u, 2u, 3u}) {
    OwnedTensor out("cH", {1, 3, 7, 35}, {.pad = {0, 0, pad, 0}}), in("fH", {1, 3, 7, 35});
    for (uint32_t slice = 0; slice < 3; ++slice) {
      ASSERT_EQ(map_lanes(typed<uint16_t>(out), typed<uint16_t>(in), parity, OsS(slice, 3)), GraphStatus::Ok);
    }
    EXPECT_TRUE(holds(out, [&](Coord, Coord, Coord w, Coord) { return (w + pad) % 2; })) << "padding " << pad;
  }
  OwnedTensor tensor("cH", {1, 3, 9, 35}), in("fH", {1, 3, 7, 35});
  const View<uint16_t> window = Region(*tensor).window({0, 0, 1, 0}, {1, 3, 7, 35});
  ASSERT_EQ(map_lanes(window, View<const uint16_t>(*in), parity), GraphStatus::Ok);
  EXPECT_TRUE(holds(tensor, [](Coord, Coord, Coord w, Coord) { return w >= 1 && w < 8 ? w % 2 : kUntouched; }));
}

// Flat operands that are not one array each are cut into row-major tiles, sized for the widest element: here 32-bit
// inputs, one repeated along the channels and one along the columns, into bytes, with tiles that end inside the rows.
TEST(Lanes, RowTilesOfWideInputsEndAtTheOutputsEdges) {
  const std::vector<uint32_t> sizes = {1, 2, 90, 100};
  OwnedTensor a("fi", {1, 2, 90, 1}), b("fi", {1, 2, 1, 100});
  const auto word = [](const OwnedTensor& tensor, Coord h, Coord w, Coord d) {
    int32_t value;
    std::memcpy(&value, tensor->element_addr(0, h, w, d), sizeof(value));
    return value;
  };
  for_each_index(sizes_of(*a), [&](Coord, Coord h, Coord w, Coord) {
    const int32_t value = (h * 90 + w) * 3 % 199;
    std::memcpy(a->element_addr(0, h, w, 0), &value, sizeof(value));
  });
  for_each_index(sizes_of(*b), [&](Coord, Coord h, Coord, Coord d) {
    const int32_t value = (h * 100 + d) % 7 * 10 - 30;
    std::memcpy(b->element_addr(0, h, 0, d), &value, sizeof(value));
  });
  for (const uint32_t slices : {1u, 3u}) {
    OwnedTensor out("fB", sizes);
    for (uint32_t slice = 0; slice < slices; ++slice) {
      const auto difference = [](auto x, auto y) { return x - y; };
      ASSERT_EQ(map_lanes<int32_t>(typed<uint8_t>(out), std::tie(typed<int32_t>(a), typed<int32_t>(b)), difference,
                                   OsS(slice, slices)),
                GraphStatus::Ok);
    }
    EXPECT_TRUE(
        holds(out, [&](Coord, Coord h, Coord w,
                       Coord d) { return saturate_cast<uint8_t>(int64_t{word(a, h, w, 0)} - word(b, h, 0, d)); }))
        << slices << " slices";
  }
}

TEST(Lanes, AnOutputWithoutElementsCallsNothing) {
  OwnedTensor out("fB", {1, 4, 4, 8}), in("fB", {1, 1, 4, 8});
  const uint32_t no_rows[] = {1, 0, 4, 8};
  ASSERT_TRUE(out->set_dims(no_rows));
  const auto never = [](uint8_t) -> uint8_t {
    ADD_FAILURE() << "called";
    return 0;
  };
  EXPECT_EQ(map_elements(typed<uint8_t>(out), typed<uint8_t>(in), never), GraphStatus::Ok);
}

// A plan walks the tensors that it was made for as one run for each slice. Asked about other tensors, or about its
// own once their sizes have changed, it walks as map_lanes does, and the results are the same.
TEST(Lanes, APlanComputesOnlyForItsOwnTensorsAtTheirSizes) {
  const auto difference = [](auto x, auto y) { return x - y * simd::splat_like(y, 3); };
  const auto expected = [](const OwnedTensor& a, const OwnedTensor& b) {
    return [&](auto... at) {
      return saturate_cast<uint8_t>(static_cast<int64_t>(broadcast_at(a, at...)) - 3 * broadcast_at(b, at...));
    };
  };
  const auto run = [&](const LanePlan& plan, OwnedTensor& out, OwnedTensor& a, OwnedTensor& b) {
    for (uint32_t slice = 0; slice < 3; ++slice) {
      ASSERT_EQ(map_lanes<int32_t>(plan, typed<uint8_t>(out), std::tie(typed<uint8_t>(a), typed<uint8_t>(b)),
                                   difference, OsS(slice, 3)),
                GraphStatus::Ok);
    }
  };
  // A whole row of blocks of padding before the elements, which the plan must skip as the walk does.
  for (const std::vector<uint32_t>& pad : {std::vector<uint32_t>{}, {0, 8, 0, 0}}) {
    const std::vector<uint32_t> sizes = {1, 16, 16, 64};
    const vrek::testing::OwnedTensorOptions options{.pad = pad, .adjacent_blocks = true};
    OwnedTensor out("cB", sizes, options), other("cB", sizes, options), a("cB", sizes, options),
        b("cB", sizes, options);
    number_elements(a);
    number_elements(b, 77);
    const LanePlan plan = plan_lanes(*out, std::tie(*a, *b));

    run(plan, other, a, b);
    EXPECT_TRUE(holds(other, expected(a, b))) << "another output, padding " << pad.size();
    EXPECT_TRUE(holds(out, [](auto...) { return kUntouched; })) << "its own output, padding " << pad.size();
    run(plan, out, b, a);
    EXPECT_TRUE(holds(out, expected(b, a))) << "inputs in another order, padding " << pad.size();
    run(plan, out, a, b);
    EXPECT_TRUE(holds(out, expected(a, b))) << "its own tensors, padding " << pad.size();

    // An input that now has one row, which the others repeat.
    const uint32_t one_row[] = {1, 1, 16, 64};
    ASSERT_TRUE(a->set_dims(one_row));
    run(plan, out, a, b);
    EXPECT_TRUE(holds(out, expected(a, b))) << "resized input, padding " << pad.size();
  }
}

}  // namespace
}  // namespace kivra
