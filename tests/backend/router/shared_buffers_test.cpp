/*
 * Checks how contexts come to share one spill-fill buffer and one VTCM backup buffer, or use the
 * client's memory instead. A context is built with one graph that spills, joined to a group
 * through its config and the registration of its buffers, and then loaded, which is when the
 * buffers are allocated. Joining must therefore come before loading. The tests look at the address
 * that a graph ends up with, and at the log lines for allocating and freeing.
 */
#include "graph/graph.h"
#include "graph/memory/runtime_allocator.h"
#include "sim/optional.h"
#include "tests/backend/router/router_fixture.h"

namespace vrek::daxel {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kSpillBytes = 4096;

class SharedBuffersTest : public RouterTest {
 protected:
  // The size must be known before descriptors are validated or a group allocates its VTCM backup,
  // so each test starts with it.
  SharedBuffersTest() { EXPECT_EQ(buffers_.queryVtcmInfo(), 0); }

  DaxelContext& addSpillingContext() {
    testing::GraphWriter writer = incrementingGraph();
    writer.add_pool(testing::PoolClass::kSpillFill, 0, kSpillBytes);
    testing::Encoding encoding;
    // Entry 10 of the record holds the spill-fill size in units of 256 bytes, here 4096 / 256 =
    // 16. It has to agree with the pool in the graph and with the context's maximum below.
    encoding.memory_record.resize(11);
    encoding.memory_record[10] = kSpillBytes / 256;

    DaxelContext& context = addContext();
    addGraph(context, writer.serialize(encoding).graph);
    context.maxSpillFillSize = kSpillBytes;
    return context;
  }

  static VrekDaxelContext_CustomConfig_t groupConfig(uint32_t group, uint64_t size) {
    return {.option = VREK_DAXEL_CONTEXT_CONFIG_CONCURRENT_RESOURCE_SHARING,
            .groupRegistration = {toHandle(group), size}};
  }

  // Group 0 founds a new group, and any other number is the handle of the founder to join. The
  // config only records the wish; the status returned is that of the registration, which forms the
  // group.
  Status join(DaxelContext& context, uint32_t group, uint64_t size = 0) {
    EXPECT_EQ(router_.configureConcurrentResourceSharing(context, device_, false, groupConfig(group, size)), 0);
    return buffers_.registerContextSharedBuffers(context, graphs_, contexts_);
  }

  static DaxelGraph& graphOf(const DaxelContext& context) { return *context.graphRecords.copy().at(0).graph; }

  static const void* spillFillOf(const DaxelContext& context) {
    return kivra::Graph::from_handle(Router::core(graphOf(context)))->allocator().spill_fill().data();
  }

  // The graph goes before the buffers that it uses, and the context leaves the registry last. The
  // reference must not be used afterwards.
  void free(DaxelContext& context) {
    router_.graphFree(graphOf(context), env());
    buffers_.cleanupContextGroupBuffers(context);
    EXPECT_TRUE(contexts_.remove(context));
  }

  Status registerMemory(DaxelContext& context, VrekDaxelMem_Descriptor_t custom, Vrek_MemHandle_t& handle) {
    const Vrek_MemDescriptor_t descriptor = {.memType = VREK_MEM_TYPE_CUSTOM, .customInfo = &custom};
    return buffers_.memRegisterOnPlatform(&descriptor, 1, &handle, context);
  }

  int count(std::string_view line) const {
    const std::string text = log_.text();
    int found = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
    return found;
  }

  SharedBuffers& buffers_ = router_.sharedBuffers();
};

TEST_F(SharedBuffersTest, TheVtcmSizeIsAskedForUntilItIsKnown) {
  const sim::HiddenFunction hidden("compute_resource_query_VTCM");
  // The query is hidden by now, but the constructor has already learned the size, so it is not
  // asked for again. The new object below has nothing to fall back on, and fails each time it
  // asks.
  EXPECT_EQ(buffers_.queryVtcmInfo(), 0);
  EXPECT_EQ(buffers_.getMaxVtcmPageSize(), 8 * kMiB);

  SharedBuffers other;
  EXPECT_EQ(other.queryVtcmInfo(), 1003);
  EXPECT_EQ(other.queryVtcmInfo(), 1003);
}

TEST_F(SharedBuffersTest, AGroupHasOneBufferUntilItsLastContextGoes) {
  DaxelContext& founder = addSpillingContext();
  DaxelContext& member = addSpillingContext();
  const uint32_t group = founder.handle;
  ASSERT_EQ(join(founder, 0, 3 * kMiB), 0);
  // Joins without a size of its own and takes over the founder's 3 MiB.
  ASSERT_EQ(join(member, group), 0);
  EXPECT_EQ(member.settings.get(ContextDaxelSettings::kGroupSpillFillSize), 3 * kMiB);
  EXPECT_TRUE(graphOf(member).settings.get(GraphDaxelSettings::kInConcurrentGroup)) << "its priority is fixed";
  ASSERT_EQ(load(founder), 0);
  ASSERT_EQ(load(member), 0);
  // Checked first, because two null addresses would also be equal.
  EXPECT_NE(spillFillOf(founder), nullptr);
  EXPECT_EQ(spillFillOf(founder), spillFillOf(member));
  EXPECT_TRUE(log_.contains("uint64_t=4194304 for ContextGroup")) << "rounded up to 2 MiB";
  EXPECT_TRUE(log_.contains("uint64_t=8388608 for ContextGroup")) << "the VTCM backup";

  DaxelContext& latecomer = addSpillingContext();
  free(founder);
  // While a member is left the group still exists but takes nobody in, which gives 5002. Once the
  // last one has gone, the same call gives 5000.
  EXPECT_EQ(join(latecomer, group), 5002);
  EXPECT_FALSE(log_.contains("Free shared buffer"));
  free(member);
  EXPECT_EQ(count("Free shared buffer"), 2) << "the spill-fill and the VTCM backup buffer";
  EXPECT_EQ(join(latecomer, group), 5000);
}

TEST_F(SharedBuffersTest, AGroupRefusesWhatItCannotServe) {
  DaxelContext& context = addSpillingContext();
  const auto config = groupConfig(0, kMiB);
  // Three separate reasons to refuse: a router without preemption, the call's flag set to true,
  // and a device that has no key. None of them may leave the setting on the context.
  EXPECT_EQ(RouterVelkor().configureConcurrentResourceSharing(context, device_, false, config), 1000);
  EXPECT_EQ(router_.configureConcurrentResourceSharing(context, device_, true, config), 1000);
  EXPECT_EQ(router_.configureConcurrentResourceSharing(context, DaxelDevice(), false, config), 5000);
  EXPECT_FALSE(context.settings.get(ContextDaxelSettings::kConcurrentResourceSharing));

  graphOf(context).setPriority(VREK_PRIORITY_HIGH);
  EXPECT_EQ(join(context, 0, kMiB), 5000);

  // Joining accepts both sizes and the load refuses them. 4095 is one byte short of what the graph
  // spills; it fails although rounding up to 2 MiB would cover it, so the size is compared as it
  // was given.
  for (const auto& [size, status] : {std::pair{uint64_t{kSpillBytes - 1}, 5010}, {UINT64_MAX, 1002}}) {
    DaxelContext& founder = addSpillingContext();
    ASSERT_EQ(join(founder, 0, size), 0);
    EXPECT_EQ(load(founder), status);
  }
}

TEST_F(SharedBuffersTest, DescriptorsMustBeOfAKnownKindAndLargeEnough) {
  const DaxelContext& context = addSpillingContext();
  const std::tuple<VrekDaxelMem_Type_t, uint64_t, Status> cases[] = {
      {VREK_DAXEL_MEM_SPILL_FILL, kSpillBytes, 0}, {VREK_DAXEL_MEM_SPILL_FILL, kSpillBytes - 1, 8000},
      {VREK_DAXEL_MEM_VTCM_BACKUP, 8 * kMiB, 0},   {VREK_DAXEL_MEM_VTCM_BACKUP, kMiB, 8000},
      {VREK_DAXEL_MEM_TUVRO, 8 * kMiB, 1000},      {VREK_DAXEL_MEM_WEIGHTS, 8 * kMiB, 1000},
  };
  // A descriptor of exactly the needed size passes. The last two kinds are refused with 1000 even
  // at 8 MiB, so their size plays no part.
  for (const auto& [type, size, status] : cases) {
    const VrekDaxelMem_Descriptor_t descriptor = {type, size};
    EXPECT_EQ(buffers_.validateMemDescriptor(&descriptor, context), status) << type << " " << size;
  }
  EXPECT_EQ(buffers_.validateMemDescriptor(nullptr, context), 8000);
  EXPECT_TRUE(log_.contains(" <E> External Weight buffer is not supported!\n"));
  EXPECT_TRUE(log_.contains(" <E> tuvro mem type not supported!\n"));
}

TEST_F(SharedBuffersTest, TheClientsMemoryTakesThePlaceOfTheGroups) {
  alignas(2048) static uint8_t replaced[kSpillBytes], current[kSpillBytes];
  DaxelContext& context = addSpillingContext();
  // Must be set before the join: it makes the registration succeed without putting the context in
  // a group.
  context.deferredGraphInit = true;
  ASSERT_EQ(join(context, 0, kMiB), 0);
  EXPECT_EQ(context.settings.get(ContextDaxelSettings::kGroupSpillFillSize), 0) << "it joined no group";

  Vrek_MemHandle_t replacedHandle = nullptr, currentHandle = nullptr;
  ASSERT_EQ(registerMemory(context, {VREK_DAXEL_MEM_SPILL_FILL, kSpillBytes, replaced}, replacedHandle), 0);
  ASSERT_EQ(registerMemory(context, {VREK_DAXEL_MEM_SPILL_FILL, kSpillBytes, current}, currentHandle), 0);
  // The first handle is unknown, yet the second is still released. Had the walk stopped at 99, the
  // next call would find the handle and return 0 instead of 8003.
  EXPECT_EQ(buffers_.memDeregisterOnPlatform(std::array{toHandle(99), replacedHandle}, contexts_), 8003);
  EXPECT_EQ(buffers_.memDeregisterOnPlatform(std::array{replacedHandle}, contexts_), 8003) << "the walk went on";

  ASSERT_EQ(load(context), 0);
  // Of the two registrations the later one counts, and the group's own allocation does not take
  // place.
  EXPECT_EQ(spillFillOf(context), current);
  EXPECT_FALSE(log_.contains("Allocate shared buffer"));

  free(context);
  // The handle outlived its context, and that has a code of its own, apart from the 8003 for a
  // handle that is not registered.
  EXPECT_EQ(buffers_.memDeregisterOnPlatform(std::array{currentHandle}, contexts_), 8001);
}

}  // namespace
}  // namespace vrek::daxel
