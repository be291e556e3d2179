/*
 * Checks when memory can be registered with a context, what a refused or repeated call leaves
 * behind, and who keeps a handle when two calls meet. Tests go through the fixture's current
 * context, which load() and create() replace, and through enter(), which overwrites the handles of
 * the call before. The two tests with threads hold one call inside a log message by LogGate, so
 * that the other call meets it at a fixed point and not by chance.
 */
#include <future>

#include "device_fixture.h"
#include "testing/watchdog.h"

namespace vrek::daxel {
namespace {

using ::testing::IsEmpty;

constexpr uint32_t kSpillBytes = 2 * kMiB;

struct alignas(4096) Page {
  uint8_t bytes[4096];
};

class MemoryTest : public DeviceTest {
 protected:
  // Frees just the current context, so a test that replaces it has to free the earlier one itself.
  ~MemoryTest() override { EXPECT_EQ(free(), 0); }

  // Takes the buffers by value because each descriptor points at one of them, and they have to
  // outlive the call. Needs one buffer at least, for front(), and two at most, the room in
  // handles_.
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

  // One page more than a buffer takes, so that spillFill(kSpillBytes, 1) still ends inside: with
  // 512 pages to a buffer it covers pages 1 to 512 of 513, and overlaps the one at page 0 in 511.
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
  // The refused call has to leave handles_[0] alone, as the deregistration below still uses it.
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
  // Succeeds only if the first buffer of the failed call was taken back, since this one overlaps
  // it.
  EXPECT_EQ(enter({spillFill(kSpillBytes, 1)}), 0);
}

// A buffer that one context registers under two handles is kept until both are given back: until then another
// context's buffer that overlaps it is refused.
TEST_F(MemoryTest, ABufferRegisteredTwiceIsKeptUntilBothHandlesAreGivenBack) {
  ASSERT_EQ(load(spilling(kSpillBytes), {kDeferred}), 0);
  const Vrek_ContextHandle_t first = context_;
  ASSERT_EQ(enter({spillFill(), spillFill()}), 0);
  // A copy, since the enter() calls below write to handles_ again.
  const std::vector<Vrek_MemHandle_t> twice(std::begin(handles_), std::end(handles_));
  ASSERT_EQ(load(spilling(kSpillBytes), {kDeferred}), 0);
  for (const Vrek_MemHandle_t handle : twice) {
    EXPECT_EQ(enter({spillFill(kSpillBytes, 1)}), VREK_MEM_ERROR_INVALID_ARGUMENT) << "it overlaps the first's";
    ASSERT_EQ(api_.memDeRegister(&handle, 1), 0);
  }
  EXPECT_EQ(enter({spillFill(kSpillBytes, 1)}), 0);
  EXPECT_EQ(free(first), 0);
}

// A context's free deregisters the memory that it finds registered with it: a handle that the client gave back
// meanwhile, and that another context's memory took, stays registered.
TEST_F(MemoryTest, AContextsFreeLeavesMemoryThatTookAHandleOfItsOwn) {
  LogGate& gate = LogGate::instance();
  Vrek_LogHandle_t log = nullptr;
  ASSERT_EQ(api_.logCreate(LogGate::callback, VREK_LOG_LEVEL_VERBOSE, &log), 0);
  const Vrek_BackendHandle_t logged = createBackend(log);
  Vrek_ContextHandle_t freed = nullptr;
  ASSERT_EQ(api_.contextCreate(logged, nullptr, listOf(Configs{}).data(), &freed), 0);
  ASSERT_EQ(create(), 0);
  const Vrek_MemDescriptor_t plain[2] = {};
  ASSERT_EQ(api_.memRegister(freed, plain, 2, handles_), 0);

  // Armed before the thread starts, or the message could pass before anyone waits for it.
  gate.arm("Platform deregister mem handle");
  auto freeing =
      std::async(std::launch::async, [&] { return testing::watched("contextFree", [&] { return free(freed); }); });
  ASSERT_TRUE(gate.awaitReached()) << "the free stops at the first of its handles";
  EXPECT_EQ(api_.memDeRegister(&handles_[1], 1), 0);
  Vrek_MemHandle_t taker = nullptr;
  EXPECT_EQ(api_.memRegister(context_, plain, 1, &taker), 0);
  // Freed numbers are reused smallest first, so this also shows that the stopped free has not yet
  // released handles_[0].
  EXPECT_EQ(taker, handles_[1]) << "the other context's memory takes the handle at once";
  // Has to come before freeing.get(), which would otherwise wait for a thread that is still held.
  gate.open();
  EXPECT_EQ(freeing.get(), 0);

  EXPECT_THAT(context().getMemHandles(), ::testing::ElementsAre(toId(taker)));
  EXPECT_EQ(api_.memDeRegister(&taker, 1), 0) << "the other context's memory is still registered";
  EXPECT_EQ(api_.backendFree(logged), 0);
  EXPECT_EQ(api_.logFree(log), 0);
}

// The second of two deregistrations that meet is refused as a later one is, even where both found the handle.
TEST_F(MemoryTest, OfTwoDeregistrationsOfOneHandleOnlyOneIsDone) {
  ASSERT_EQ(load(spilling(kSpillBytes), {kDeferred}), 0);
  ASSERT_EQ(enter({spillFill()}), 0);
  LogGate& gate = LogGate::instance();
  Vrek_LogHandle_t log = nullptr;
  ASSERT_EQ(api_.logCreate(LogGate::callback, VREK_LOG_LEVEL_VERBOSE, &log), 0);
  ASSERT_EQ(api_.logSetLogLevel(log, VREK_LOG_LEVEL_VERBOSE), 0) << "which makes it the log of calls that name none";

  // The first stops once it has found the handle, and has taken the context off the buffer.
  gate.arm("Removed context");
  auto first = std::async(std::launch::async, [&] {
    return testing::watched("memDeRegister", [&] { return api_.memDeRegister(handles_, 1); });
  });
  ASSERT_TRUE(gate.awaitReached());
  // Runs to its end while the first is held, so a deregistration that kept a lock across that
  // message would hang here until the watchdog steps in.
  const Status second = testing::watched("memDeRegister again", [&] { return api_.memDeRegister(handles_, 1); });
  gate.open();
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second, VREK_MEM_ERROR_MAPPING);
  EXPECT_THAT(context().getMemHandles(), IsEmpty());
  EXPECT_EQ(api_.logFree(log), 0);
}

TEST_F(MemoryTest, RefusesBadArgumentsAndReadsNoDescriptorOfNone) {
  ASSERT_EQ(create(), 0);
  const auto descriptor = std::make_unique<Vrek_MemDescriptor_t>();
  // The pointer is one past the only descriptor: with a count of 0 it must not be read, and the
  // address sanitizer would report it if it were.
  EXPECT_EQ(api_.memRegister(context_, descriptor.get() + 1, 0, handles_), 0);
  EXPECT_EQ(api_.memRegister(context_, nullptr, 1, handles_), 8000);
  EXPECT_EQ(api_.memRegister(context_, descriptor.get(), 1, nullptr), 8000);
  EXPECT_EQ(api_.memRegister(toHandle(77), descriptor.get(), 1, handles_), 8001);
  EXPECT_EQ(api_.memDeRegister(nullptr, 1), 8000);
}

}  // namespace
}  // namespace vrek::daxel
