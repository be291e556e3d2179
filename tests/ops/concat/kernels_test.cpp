/*
 * Calls the depth tile kernels directly on raw tile storage and checks which channels they
 * overwrite.
 */
#include <gmock/gmock.h>

#include "kernels/concat.h"
#include "testing/writer/host_tensor.h"

namespace vrek::testing {
namespace {

TEST(ConcatKernels, ATileKeepsTheChannelsBeforeTheOffset) {
  for (const TensorSpec& spec : {TensorSpec{"cB", {1, 8, 8, 32}}, TensorSpec{"cH", {1, 8, 4, 32}}}) {
    const HostTensor before = HostTensor::random(spec, 1), source = HostTensor::random(spec, 2);
    HostTensor tile = before;
    const auto kernel = spec.type == "cB" ? kivra::concat_depth_tile_b : kivra::concat_depth_tile_h;
    // 40 is 8 past a multiple of 32: channels 0 to 7 stay, and channels 8 to 31 take source
    // channels 0 to 23.
    kernel(tile.storage().data(), source.storage().data(), 40);
    const auto expected = [&](const Index& i) {
      return i[3] < 8 ? before.value(i) : source.value({0, i[1], i[2], i[3] - 8});
    };
    EXPECT_EQ(tile.largest_error(expected), 0) << spec.type;
  }
}

}  // namespace
}  // namespace vrek::testing
