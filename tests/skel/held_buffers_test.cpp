#include <vector>

#include "skel/state/host_mappings.h"
#include "testing/counted_allocations.h"
#include "testing/log_capture.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::host {
namespace {

using HeldBuffersTest = SkelTest;

// A request holds a few buffers without allocating and any number in all; each that the host gives up meanwhile stays
// mapped until the request lets go of it.
TEST_F(HeldBuffersTest, KeepWhatTheyHoldMappedUntilReleased) {
  for (const size_t count : {size_t{3}, size_t{12}}) {
    const LogCapture quiet;
    std::vector<MappedBuffer> buffers;
    for (size_t i = 0; i < count; ++i) buffers.emplace_back(4096);
    daxel::skel::HeldBuffers held;
    const size_t before = allocations;
    for (const MappedBuffer& buffer : buffers) ASSERT_TRUE(held.resolve(buffer.address(), 4096, Access::Read));
    if (count <= 8) {
      EXPECT_EQ(allocations - before, 0u);
    }

    for (const MappedBuffer& buffer : buffers) {
      EXPECT_EQ(unmapBuffer(SharedMemoryOp::Unmap, buffer.fd(), 4096, buffer.address()), 0u);
      EXPECT_TRUE(resolve(buffer.address(), 4096, Access::Read)) << count;
    }
    held.release();
    for (const MappedBuffer& buffer : buffers) EXPECT_FALSE(resolve(buffer.address(), 4096, Access::Read)) << count;
  }
}

}  // namespace
}  // namespace vrek::testing::host
