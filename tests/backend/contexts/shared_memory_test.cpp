// Contexts whose scratch buffers are not their own: deferred loads, which take the client's, and groups.
#include <unistd.h>
#include "context_fixture.h"

#include <cstdlib>

#include "graph/graph.h"
#include "graph/memory/runtime_allocator.h"
#include "graph/memory/shared_memory_ledger.h"

namespace vrek::daxel {
namespace {

// The helpers act on `context_`, which each new load replaces, so a test that needs an earlier
// context must save its handle first.
class SharedMemory : public ContextTest {
 protected:
  // The custom struct carries both the question and the answer: the caller sets `option`, and the
  // result comes back in the same struct. The property list ends with a null.
  Status query(VrekDaxelContext_CustomProperty_t& custom) const {
    VrekContext_Property_t property = {VREK_CONTEXT_PROPERTY_OPTION_CUSTOM, &custom};
    VrekContext_Property_t* list[] = {&property, nullptr};
    return api_.contextGetProperty(context_, list);
  }

  // Folds a refusal into nullopt and so drops its status; a test that cares which error came back
  // calls query() itself.
  std::optional<uint64_t> property(VrekDaxelContext_PropertyOption_t option) const {
    VrekDaxelContext_CustomProperty_t custom = {option};
    return query(custom) == VREK_SUCCESS ? std::optional(custom.value) : std::nullopt;
  }

  Status registerSpillFill(std::span<uint8_t> memory, Vrek_MemHandle_t& handle) {
    VrekDaxelMem_Descriptor_t custom = {VREK_DAXEL_MEM_SPILL_FILL, memory.size(), memory.data()};
    const Vrek_MemDescriptor_t descriptor = {.memType = VREK_MEM_TYPE_CUSTOM, .customInfo = &custom};
    return api_.memRegister(context_, &descriptor, 1, &handle);
  }

  // A null `first` founds a group whose buffer has `groupSize` bytes. Otherwise `first` is the
  // handle of the context that founded the group, and the tests pass 0 as the size, for the buffer
  // exists already.
  Status join(Vrek_ContextHandle_t first, uint64_t groupSize, const ContextContents& contents = spilling(4096)) {
    VrekDaxelContext_CustomConfig_t custom = {.option = VREK_DAXEL_CONTEXT_CONFIG_CONCURRENT_RESOURCE_SHARING,
                                              .groupRegistration = {first, groupSize}};
    return load(contents, {customConfig(custom)});
  }

  Status finalize() { return api_.contextFinalize(context_, nullptr); }
  // The address of the first graph's spill memory, to be compared with another address: equal ones
  // mean that the same buffer is used.
  const void* spillFill() const {
    return kivra::Graph::from_handle(Router::core(graph(0)))->allocator().spill_fill().data();
  }

  // Meets what a deferred context asks for below: an alignment of 4096 and a spill-fill size of 2
  // MiB. Being static, it outlives the contexts that run in it.
  alignas(4096) static inline uint8_t external_[2 * kMiB];
};

TEST_F(SharedMemory, ADeferredContextRunsInTheClientsMemoryOnceItIsFinalized) {
  auto prepareOnly = std::make_unique<VrekDaxelContext_CustomConfig_t>(VREK_DAXEL_CONTEXT_CONFIG_PREPARE_ONLY);
  prepareOnly->flag = 0;
  ASSERT_EQ(load(spilling(4096), {kDeferred, priorityConfig(200), customConfig(*prepareOnly)}), 0);
  prepareOnly->option = 999;  // the client's list has gone, and this would be refused
  // Until it is finalized the context answers questions about the memory that it needs, but
  // refuses to run.
  EXPECT_EQ(run(1), 6023);
  EXPECT_EQ(property(VREK_DAXEL_CONTEXT_PROPERTY_BUFFER_ALIGNMENT), 4096);
  EXPECT_EQ(property(VREK_DAXEL_CONTEXT_PROPERTY_MAX_SPILL_FILL_SIZE), 2 * kMiB);
  EXPECT_EQ(property(VREK_DAXEL_CONTEXT_PROPERTY_WEIGHTS_SIZE), 2 * kMiB);
  EXPECT_EQ(property(VREK_DAXEL_CONTEXT_PROPERTY_VTCM_BACKUP_SIZE), 8 * kMiB);
  EXPECT_EQ(property(8), std::nullopt);

  Vrek_MemHandle_t memory = nullptr;
  // The registration has to come before the finalize, which is when the graphs take their spill
  // memory; spillFill() then reads `external_` itself.
  ASSERT_EQ(registerSpillFill(external_, memory), 0);
  ASSERT_EQ(finalize(), 0) << log_.text();
  // Finalizing again is answered with success and changes nothing that the checks below look at.
  EXPECT_EQ(finalize(), 0);
  EXPECT_EQ(spillFill(), external_);
  // The priority came with the load, and has to be kept until the finalize applies it.
  EXPECT_EQ(graph(0).getPriority(), 200);
  EXPECT_EQ(run(1), 0);
  EXPECT_EQ(free(), 0);
  EXPECT_NE(api_.memDeRegister(&memory, 1), 0) << "the free has done that";
}

TEST_F(SharedMemory, ADeferredLoadIsTriedOnceOrNever) {
  ASSERT_EQ(load(twoGraphs(), {kDeferred}), 0);
  EXPECT_EQ(free(), 0);
  expectNothingLeft();

  ContextContents contents = twoGraphs();
  // Only the second graph is cut short, so the finalize fails on contents whose first graph is
  // whole; that no graph is left in the bundle shows that the failure is not left half done.
  contents.graphs[1].resize(contents.graphs[1].size() / 4);
  ASSERT_EQ(load(contents, {kDeferred, priorityConfig(200)}), 0);
  Vrek_MemHandle_t memory = nullptr;
  ASSERT_EQ(registerSpillFill(external_, memory), 0);
  EXPECT_EQ(finalize(), 5005);
  EXPECT_EQ(bundle_->graphs.size(), 0);
  // The failure sticks: a second finalize repeats the first one's status, and the context can
  // still be freed.
  EXPECT_EQ(finalize(), 5005);
  EXPECT_TRUE(log_.contains("function doesn't exist"));
  EXPECT_EQ(free(), 0);
}

TEST_F(SharedMemory, OtherContextsHaveNothingToFinalizeButDetachableBuffers) {
  // Three refusals are told apart here: 5000 before any load, 1000 for a loaded context that has
  // nothing to finalize, and 5002 after the free.
  EXPECT_EQ(finalize(), 5000);
  ASSERT_EQ(load(twoGraphs()), 0);
  EXPECT_EQ(finalize(), 1000);
  EXPECT_EQ(api_.contextGetProperty(context_, nullptr), 6000);
  EXPECT_EQ(property(VREK_DAXEL_CONTEXT_PROPERTY_MAX_SPILL_FILL_SIZE), std::nullopt);

  router_->answer(Hook::ChangeBufferDetachState, 0);
  router_->answer(Hook::GetDetachableFds, 0);
  EXPECT_EQ(property(VREK_DAXEL_CONTEXT_PROPERTY_DETACHABLE_FD_COUNT), std::nullopt);
  // The router's answers alone are not enough, as the nullopt above shows; the context's own
  // setting has to be on as well.
  context().settings.set(ContextDaxelSettings::kDetachableBuffers, true);
  EXPECT_EQ(finalize(), 0);
  EXPECT_EQ(property(VREK_DAXEL_CONTEXT_PROPERTY_DETACHABLE_FD_COUNT), 2);

  // The client owns the array, and the context fills it. The count read above, 2, is the room that
  // it needs, and a null array is refused.
  int32_t fds[2] = {};
  VrekDaxelContext_CustomProperty_t list = {.option = VREK_DAXEL_CONTEXT_PROPERTY_DETACHABLE_FDS, .fds = nullptr};
  EXPECT_EQ(query(list), 5000);
  list.fds = fds;
  EXPECT_EQ(query(list), 0);
  EXPECT_THAT(fds, ::testing::ElementsAre(7, 9));
  EXPECT_EQ(free(), 0);
  EXPECT_EQ(finalize(), 5002);
}

TEST_F(SharedMemory, AGroupKeepsItsBufferAndItsNameUntilTheLastMemberGoes) {
  ASSERT_EQ(join(nullptr, kMiB), 0) << log_.text();
  const Vrek_ContextHandle_t founder = context_;
  const void* buffer = spillFill();
  ASSERT_EQ(join(founder, 0), 0);
  const Vrek_ContextHandle_t member = context_;
  EXPECT_EQ(spillFill(), buffer);
  // A member of a group can't have its priority changed after the load.
  EXPECT_EQ(configure({priorityConfig(200)}), 5000);

  EXPECT_EQ(free(founder), 0);
  EXPECT_EQ(free(founder), 5002);
  EXPECT_NE(run(1, founder), 0);
  // The founder's context is gone, and its handle is refused for a run or a free, but it still
  // names the group as long as `member` is in it. For the same reason the new context must not be
  // given that handle.
  ASSERT_EQ(join(founder, 0), 0);
  EXPECT_NE(context_, founder);
  EXPECT_EQ(spillFill(), buffer);
  EXPECT_EQ(free(member), 0);
  // Of the three contexts only the last one is left, and the buffer has to be there still for it
  // to run.
  EXPECT_EQ(run(1), 0);
  EXPECT_EQ(free(), 0);
}

TEST_F(SharedMemory, AGroupRefusesWhatItCannotServe) {
  // One byte less than the 4096 that join() passes to spilling() by default.
  EXPECT_EQ(join(nullptr, 4095), 5010);
  EXPECT_EQ(free(), 0);
  EXPECT_EQ(join(toHandle(99), 0), 5000);
  EXPECT_EQ(free(), 0);

  ContextContents compressed = spilling(4096);
  // The load succeeds although the stored graph has the feature configured; the graph just goes
  // without it in a group.
  compressed.metadata.graphs[0].configuredFeatures[Feature::Kebo] = 1;
  ASSERT_EQ(join(nullptr, kMiB, compressed), 0);
  EXPECT_FALSE(graph(0).settings.get(GraphDaxelSettings::kKebo));
  EXPECT_EQ(free(), 0);

  // The same join as the one that succeeded above, now refused because of this one value.
  open_.preemption = 0;
  EXPECT_EQ(join(nullptr, kMiB), 1000);
  EXPECT_EQ(free(), 0);
}

// A program that returns from main with a backend alive leaves its graphs to the library's handler at exit, which runs
// after the statics made since the backend have gone: what the graphs tell the shared-memory ledger as they go still
// reaches it, and the process ends. The child runs under an alarm, for it used to spin for ever there.
TEST_F(SharedMemory, GraphsThatTheExitFreesFindTheLedgerStillThere) {
  // This style runs the test binary anew for the child instead of going on from a fork, so the
  // child has statics and threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto runThenExit = [&] {
    // A hang ends in SIGALRM, which is not an exit with code 0, so the test fails instead of
    // waiting.
    alarm(60);
    kivra::check_shared_memory(true);
    const bool ran = load(spilling(4096)) == VREK_SUCCESS && run(1) == VREK_SUCCESS;
    // std::exit doesn't unwind the stack, so the fixture's destructor never runs and the backend
    // is still alive when the exit handlers start.
    std::exit(ran ? 0 : 1);
  };
  EXPECT_EXIT(runThenExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vrek::daxel
