// Every op's test trusts the host's account of the layouts, so it is checked here against positions worked by hand.
#include <gmock/gmock.h>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {
namespace {

TEST(Geometry, PlacesElementsAtWorkedPositions) {
  const struct {
    TensorSpec spec;
    Index index;
    size_t offset;
  } cases[] = {
      {{"f5f", {2, 3, 4, 5, 6}}, {1, 0, 0, 1, 2}, 4 * 368},
      {{"cB", {1, 8, 16, 64}}, {0, 5, 9, 40}, 3 * 2048 + 1320},
      {{"CB", {1, 7, 8, 32}, {}, {0, 1, 0, 0}}, {0, 4, 0, 0}, 1280},
      {{"c4#B", {1, 8, 8, 32}}, {0, 2, 5, 3}, 653},
      {{"C#B", {1, 8, 8, 32}}, {0, 3, 5, 3}, 512 + 256 + 12 + 2 + 1},
      {{"cH", {1, 8, 8, 32}}, {0, 1, 5, 3}, 2048 + 270},
      {{"cf", {1, 8, 2, 32}}, {0, 3, 1, 7}, 924},
      {{"a;4H", {1, 2, 8, 64}}, {0, 1, 6, 40}, 3 * 512 + 416},
      {{"w1H", {1, 2, 64, 32}}, {0, 1, 33, 5}, 3 * 2048 + 22},
      {{"xwb", {3, 3, 64, 64}}, {1, 2, 37, 33}, 32 * 1024 + 128 + 4 + 1},
      {{"xdB", {3, 4, 64, 1}}, {1, 2, 33, 0}, 4 * 128 + 4 + 2},
  };
  for (const auto& [spec, index, offset] : cases) EXPECT_EQ(Geometry(spec).byte_offset(index), offset) << spec.type;
}

TEST(HostTensor, QuantizesAndMeasuresErrorsInCodes) {
  const auto tensor = HostTensor::from_values({"cB", {1, 1, 1, 3}, {128, 0.5f}}, {1.25, 1000, -1000});
  EXPECT_THAT(tensor.codes(), ::testing::ElementsAre(130, 255, 0));
  EXPECT_EQ(tensor.code({0, 0, 0, 3}), kPoison);
  const double expected[] = {2.5, 500, -64};
  EXPECT_EQ(tensor.largest_error([&](const Index& index) { return expected[index[3]]; }), 3);
}

TEST(Signature, MergesRunsOfOneCode) { EXPECT_EQ(signature("*Output", {"fB", "s4", "s4", ""}), "*Output@fB.s4*2."); }

}  // namespace
}  // namespace vrek::testing
