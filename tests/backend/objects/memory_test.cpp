/*
 * Checks that registering memory descriptors keeps the handle registry and the buffer registry in
 * step. A test registers custom buffers for two contexts through add() and compares statuses and
 * the sizes of both registries. A buffer can be shared by contexts, so it has to last until the
 * final handle to it is deregistered.
 */
#include <gmock/gmock.h>

#include "backend/memory/platform_mem.h"
#include "backend/objects/context.h"
#include "testing/log_capture.h"

namespace vrek::daxel {
namespace {

class MemoryTest : public ::testing::Test {
 protected:
  Status add(DaxelContext& context, VrekDaxelMem_Type_t type, uintptr_t address, uint64_t size,
             Vrek_Priority_t priority = VREK_PRIORITY_NORMAL) {
    // The address is just a number and no memory stands behind it, so registration must not read
    // or write through it.
    VrekDaxelMem_Descriptor_t custom = {type, size, reinterpret_cast<void*>(address)};
    return PlatformMem_registerDescriptors({.memType = VREK_MEM_TYPE_CUSTOM, .customInfo = &custom}, handle_, &context,
                                           priority, handles_, buffers_);
  }

  testing::LogCapture log_;
  DaxelContext first_, second_;
  MemHandleRegistry handles_;
  ExternalBufferRegistry buffers_;
  uint32_t handle_ = 0;
};

TEST_F(MemoryTest, ABufferLastsUntilItsLastContextLeaves) {
  ASSERT_EQ(add(first_, VREK_DAXEL_MEM_SPILL_FILL, 0x1000, 0x1000), 0u);
  // The same range and type from another context joins the existing buffer, even with an undefined
  // priority.
  ASSERT_EQ(add(second_, VREK_DAXEL_MEM_SPILL_FILL, 0x1000, 0x1000, VREK_PRIORITY_UNDEFINED), 0u);
  ASSERT_EQ(PlatformMem_registerDescriptors({}, handle_, &first_, 0, handles_, buffers_), 0u);
  EXPECT_EQ(handle_, 3u);

  // Each pair is a handle to drop and the buffers left after it. Handle 2 still holds the shared
  // buffer when 1 goes.
  for (const auto& [handle, buffersLeft] : {std::pair{3u, 1u}, {1u, 1u}, {2u, 0u}}) {
    EXPECT_EQ(PlatformMem_deregister(handle, handles_, buffers_), 0u);
    EXPECT_EQ(buffers_.size(), buffersLeft);
  }
  EXPECT_EQ(PlatformMem_deregister(1, handles_, buffers_), 8001u);
}

TEST_F(MemoryTest, ARefusedBufferLeavesNothingBehind) {
  ASSERT_EQ(add(first_, VREK_DAXEL_MEM_VTCM_BACKUP, 0x1000, 0x1000), 0u);
  // Starts at 0x2000, exactly where the first buffer ends; touching is not overlapping.
  ASSERT_EQ(add(first_, VREK_DAXEL_MEM_SPILL_FILL, 0x2000, 0x1000), 0u);

  EXPECT_EQ(add(second_, VREK_DAXEL_MEM_SPILL_FILL, 0x1800, 0x10), 8000u);
  // 0x800 + 0x801 = 0x1001, so the range reaches one byte into the first buffer. The calls after
  // it vary size, type, priority, a wrapping end, a null address and an unsupported type.
  EXPECT_EQ(add(second_, VREK_DAXEL_MEM_SPILL_FILL, 0x800, 0x801), 8000u);
  EXPECT_EQ(add(second_, VREK_DAXEL_MEM_VTCM_BACKUP, 0x1000, 0x1001), 8000u);
  EXPECT_EQ(add(second_, VREK_DAXEL_MEM_SPILL_FILL, 0x1000, 0x1000), 8000u);
  EXPECT_EQ(add(second_, VREK_DAXEL_MEM_SPILL_FILL, 0x2000, 0x1000, VREK_PRIORITY_HIGH), 8000u);
  EXPECT_EQ(add(second_, VREK_DAXEL_MEM_SPILL_FILL, 0x4000, UINT64_MAX), 8000u);
  EXPECT_EQ(add(second_, VREK_DAXEL_MEM_SPILL_FILL, 0, 0x10), 8000u);
  EXPECT_EQ(add(second_, VREK_DAXEL_MEM_WEIGHTS, 0x4000, 0x10), 8000u);

  // With no new handle left, the next add can succeed only on a recycled one, and the one after it
  // fails with 1002 and must leave no buffer.
  handles_.reserveHandle(0xFFFFFF);
  EXPECT_EQ(add(second_, VREK_DAXEL_MEM_SPILL_FILL, 0x4000, 0x10), 0u)
      << "takes the handle that the refusals gave back";
  EXPECT_EQ(add(second_, VREK_DAXEL_MEM_SPILL_FILL, 0x6000, 0x10), 1002u);

  EXPECT_EQ(handles_.size(), 3u);
  EXPECT_EQ(buffers_.size(), 3u);
}

}  // namespace
}  // namespace vrek::daxel
