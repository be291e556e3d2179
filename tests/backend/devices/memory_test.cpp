#include "device_fixture.h"

namespace vrek::daxel {
namespace {

using ::testing::IsEmpty;

constexpr uint32_t kSpillBytes = 2 * kMiB;

struct alignas(4096) Page {
  uint8_t bytes[4096];
};

class MemoryTest : public DeviceTest {
 protected:
  ~MemoryTest() override { EXPECT_EQ(free(), 0); }

  Status enter(std::vector<VrekDaxelMem_Descriptor_t> buffers) {
    std::vector<Vrek_MemDescriptor_t> descriptors;
    for (auto& buffer : buffers) descriptors.push_back({.memType = VREK_MEM_TYPE_CUSTOM, .customInfo = &buffer});
    const Status status = api_.memRegister(context_, descriptors.data(), descriptors.size(), handles_);
    EXPECT_EQ(descriptors.front().shape.numDimensions, 0) << "the client's descriptor stays as it is";
    return status;
  }

  VrekDaxelMem_Descriptor_t spillFill(uint64_t size = kSpillBytes, size_t page = 0) {
    return {VREK_DAXEL_MEM_SPILL_FILL, size, memory_.data() + page};
  }

  std::vector<Page> memory_{kSpillBytes / sizeof(Page) + 1};
  Vrek_MemHandle_t handles_[2] = {};
};

TEST_F(MemoryTest, ExternalBuffersAreForADeferredContextBeforeItsGraphsLoad) {
  ASSERT_EQ(load(spilling(kSpillBytes)), 0);
  EXPECT_EQ(enter({spillFill()}), VREK_MEM_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.contains("External spill-fill buffer registration with deserialized context, at descriptor 0"));
  ASSERT_EQ(free(), 0);

  ASSERT_EQ(load(spilling(kSpillBytes), {kDeferred}), 0);
  EXPECT_EQ(enter({spillFill(kSpillBytes - 1)}), VREK_MEM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(enter({spillFill(), {VREK_DAXEL_MEM_WEIGHTS}}), VREK_COMMON_ERROR_NOT_SUPPORTED);
  ASSERT_EQ(enter({spillFill()}), 0);
  ASSERT_EQ(api_.contextFinalize(context_, nullptr), 0);
  EXPECT_EQ(run(1), 0);
  EXPECT_EQ(enter({spillFill()}), VREK_MEM_ERROR_INVALID_ARGUMENT);

  EXPECT_EQ(api_.memDeRegister(handles_, 1), 0);
  EXPECT_THAT(context().getMemHandles(), IsEmpty());
  EXPECT_EQ(api_.memDeRegister(handles_, 1), VREK_MEM_ERROR_MAPPING);
}

TEST_F(MemoryTest, FailureHalfWayLeavesNothingRegistered) {
  ASSERT_EQ(load(spilling(kSpillBytes), {kDeferred}), 0);
  EXPECT_NE(enter({spillFill(), spillFill(kSpillBytes, 1)}), 0) << "they overlap";
  EXPECT_TRUE(log_.contains("Failed to register memHandles[1]"));
  EXPECT_EQ(handles_[0], nullptr);
  EXPECT_EQ(enter({spillFill(kSpillBytes, 1)}), 0);
}

TEST_F(MemoryTest, RefusesBadArgumentsAndReadsNoDescriptorOfNone) {
  ASSERT_EQ(create(), 0);
  const auto descriptor = std::make_unique<Vrek_MemDescriptor_t>();
  EXPECT_EQ(api_.memRegister(context_, descriptor.get() + 1, 0, handles_), 0);
  EXPECT_EQ(api_.memRegister(context_, nullptr, 1, handles_), 8000);
  EXPECT_EQ(api_.memRegister(context_, descriptor.get(), 1, nullptr), 8000);
  EXPECT_EQ(api_.memRegister(toHandle(77), descriptor.get(), 1, handles_), 8001);
  EXPECT_EQ(api_.memDeRegister(nullptr, 1), 8000);
}

}  // namespace
}  // namespace vrek::daxel
