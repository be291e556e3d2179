/*
 * Maps large blocks and checks their alignment, zeroed ends and share of the heap count.
 */
#include <gmock/gmock.h>

#include "platform/shared_memory.h"
#include "sim/memory.h"

namespace vrek {
namespace {

TEST(LargeMemory, StartsZeroedOnAHugePageAndCountsInTheHeapUntilGivenBack) {
  // The second size is no multiple of kLargeBytes; the heap may count more than was asked for,
  // hence the inequalities.
  for (const size_t bytes : {sim::kLargeBytes, 3 * sim::kLargeBytes + 100}) {
    SCOPED_TRACE(bytes);
    const uint64_t before = getDspHeapUsedBytes();
    std::byte* const memory = sim::map_large(bytes);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % sim::kLargeBytes, 0u);
    EXPECT_GE(getDspHeapUsedBytes(), before + bytes);
    EXPECT_EQ(memory[0], std::byte{0});
    EXPECT_EQ(memory[bytes - 1], std::byte{0});
    memory[bytes - 1] = std::byte{1};
    sim::unmap_large(memory, bytes);
    EXPECT_LT(getDspHeapUsedBytes(), before + bytes);
  }
}

}  // namespace
}  // namespace vrek
