#include "tensors/layout.h"

#include <gtest/gtest.h>

#include <set>

namespace kivra {
namespace {

using enum Ldefs;

TEST(Layout, PlacesElementsWhereTheirFormatSays) {
  const struct {
    Ldefs id;
    Dims4 sizes;
    std::array<Coord, 4> at;
    ElementPlace expected;
    Dims4 pad = {};
  } cases[] = {
      {Flat_32, {1, 2, 3, 4}, {0, 1, 2, 3}, {0, 92}},
      {Flat_8, {2, 2, 3, 4}, {1, 0, 0, 1}, {0, 25}, {0, 1, 1, 0}},  // flat layouts ignore padding
      {Crouton_8, {1, 8, 16, 64}, {0, 5, 9, 40}, {3, 1320}},
      {Crouton_8, {2, 9, 8, 32}, {1, 8, 0, 0}, {3, 256}, {0, 1, 0, 0}},
      {Crouton_8, {1, 5, 8, 32}, {0, -1, -2, 0}, {0, 32}, {0, 1, 3, 0}},
      {Crouton_16, {1, 8, 8, 32}, {0, 1, 5, 3}, {1, 270}},
      {Crouton_16, {1, 16, 4, 64}, {0, 9, 3, 33}, {3, 390}},
      {Crouton_32, {1, 8, 2, 32}, {0, 3, 1, 7}, {0, 924}},
      {Crouton4x1_8, {1, 8, 8, 32}, {0, 2, 5, 3}, {0, 653}},
      {Crouton2x2_8, {1, 8, 8, 32}, {0, 3, 4, 5}, {0, 512 + 256 + 20 + 2}},
      {WideCrouton_8, {1, 4, 64, 32}, {0, 3, 35, 7}, {3, 1024 + 96 + 7}},
      {WideCrouton_32, {1, 2, 16, 32}, {0, 1, 10, 7}, {1, 4 * (256 + 64 + 7)}},
      {WideCrouton2x2_8, {1, 2, 32, 32}, {0, 1, 7, 5}, {0, 384 + 20 + 2 + 1}},
      {H1WideCrouton_16, {1, 2, 64, 32}, {0, 1, 33, 5}, {3, 22}},
      {Crouton_16_DeepAR4, {1, 2, 8, 64}, {0, 1, 6, 40}, {3, 416}},
      {Crouton_16_DeepAR8, {1, 2, 16, 96}, {0, 1, 5, 70}, {2, 2 * (512 + 128 + 12 + 1)}},
      {R4Singular_16, {1, 1, 1, 1}, {3, 3, 3, 3}, {0, 0}},
      {Weights_8, {2, 3, 64, 96}, {1, 2, 5, 1}, {0, 5 * 1024 + 128 + 4 + 1}},
      {Weights_8, {2, 3, 64, 96}, {0, 0, 32, 64}, {0, (2 * 2 + 1) * 6 * 1024}},
      {Weights_8, {1, 1, 32, 32}, {0, 0, 0, 0}, {0, 1}, {0, 0, 1, 0}},
      {shuffledWeights_8, {2, 3, 64, 96}, {0, 0, 32, 32}, {0, (3 + 1) * 6 * 1024}},
      {shuffledWeights_8, {1, 1, 64, 40}, {0, 0, 32, 0}, {0, 2 * 1024}},  // a block that is partly used counts
      {packedWeights_8, {2, 3, 8, 64}, {1, 0, 6, 33}, {0, ((3 * 3) * 2 + 1) * 128 + 4 + 2}},
      {deepWeights_8, {2, 3, 64, 128}, {1, 0, 37, 97}, {0, ((3 * 3) * 2 + 1) * 2048 + 1024 + 128 + 4 + 1}},
      {dwconvWeights_8, {3, 8, 64, 2}, {2, 7, 35, 1}, {0, (((2 + 1) * 3 + 2) * 2 + 1) * 128 + 12 + 3}},
      {Weights_F16, {2, 3, 64, 64}, {0, 1, 3, 33}, {0, (2 * 6 + 1) * 2048 + 128 + 4 + 2}},
      {packedWeights_F16, {2, 3, 4, 64}, {1, 0, 3, 33}, {0, ((3 * 3) * 2 + 1) * 128 + 4 + 2}},
  };
  for (const auto& [id, sizes, at, expected, pad] : cases) {
    const Layout& layout = layout_of(id);
    const ElementPlace place = layout.locate(layout.shape_for(sizes, pad), at[0], at[1], at[2], at[3]);
    EXPECT_EQ(std::pair(place.block, place.offset), std::pair(expected.block, expected.offset)) << layout.name;
  }
}

TEST(Layout, WholeBlocksAreFilledExactlyOnce) {
  for (const Layout& layout : kLayouts) {
    if (!layout.is_chunked()) continue;
    const Shape shape = layout.shape_for(Dims4{2, 2 * layout.block[1], 3 * layout.block[2], 2 * layout.block[3]});
    std::set<std::pair<size_t, size_t>> seen;
    for (size_t i = 0; i < shape.element_count(); ++i) {
      const auto [block, offset] = layout.locate(shape, i);
      ASSERT_LT(block, layout.block_count(shape)) << layout.name;
      ASSERT_LT(offset, layout.block_bytes(shape)) << layout.name;
      seen.emplace(block, offset);
    }
    EXPECT_EQ(seen.size() * layout.element_bytes, layout.block_count(shape) * layout.block_bytes(shape)) << layout.name;
  }
}

TEST(Layout, RoundsExtentsUpToBlocks) {
  const Dims4 sizes = {1, 5, 9, 40};
  const Layout& crouton = layout_of(Crouton_8);
  EXPECT_EQ(crouton.shape_for(sizes).storage_elements(), 8192);
  EXPECT_EQ(crouton.tile_strides(crouton.shape_for(sizes)), (Dims4{4, 4, 2, 1}));

  const Layout& deep = layout_of(Crouton_16_DeepAR4);
  EXPECT_EQ(deep.block_count(deep.shape_for(sizes)), 15);
  EXPECT_EQ(deep.block_bytes(deep.shape_for(sizes)), 512);
}

}  // namespace
}  // namespace kivra
