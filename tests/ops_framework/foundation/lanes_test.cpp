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

}  // namespace
}  // namespace kivra
