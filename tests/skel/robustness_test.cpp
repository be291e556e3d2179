// Damaged requests and commands that race executions. The sanitizers are the judges.
#include "backend/power/power_settings.h"
#include "testing/writer/patch_writer.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::host {
namespace {

class Damage : public SkelTest {
 protected:
  // Mutated, and then cut short in every field.
  static void forEachDamage(std::span<const uint8_t> intact, int count,
                            const std::function<void(const ByteVector&)>& use) {
    forEachMutation(intact, count, use);
    for (size_t size = 0; size < intact.size(); size += 4) use(copyOf(intact.first(size)));
  }

  // Leaves the command as it is. `afterEach` gets the fields that were sent.
  void sendDamaged(const ByteVector& request, const ByteVector& inouts, int count,
                   const std::function<void(const ByteVector&)>& afterEach = {}) {
    forEachDamage(std::span(request).subspan(8), count, [&](const ByteVector& fields) {
      const ByteVector damaged = ByteString().append(std::span(request).first(8)).append(fields);
      ByteVector area = inouts;
      ByteVector response(32);
      log_.clear();
      run(ByteVector(damaged), area, response);
      freeWhatWasLoaded();
      if (afterEach) afterEach(fields);
    });
  }
};

TEST_F(Damage, ToALoadEndsInAStatus) {
  const SerializedGraph graph = adder(7).serialize({.constants = Constants::kSeparate});
  const MappedBuffer weights(graph.weights);
  const MappedBuffer reserved(graph.weights, SharedMemoryOp::Reserve);
  const MappedBuffer shared(64, SharedMemoryOp::Reserve);
  const ByteVector metadata = metadataOf(2);
  const GraphRequest single{.graphId = 3, .blob = graph.graph, .weights = weights.area(), .registrySlot = 9};
  const ContextRequest context{
      .metadata = metadata,
      .graphs = {{1, graph.graph, {reserved.area()}, &reserved}, {.id = 2, .blob = {}, .patch = "x"}},
      .reservedSharedWeights = &shared,
      .abortable = true};
  const ByteVector profile = loadProfile(VREK_PROFILE_LEVEL_BASIC, 2);
  ASSERT_EQ(loadAdder({.contextId = 77, .graphId = 77}), 0u);  // keeps the environment open
  sendDamaged(single.serialize(), profile, 1500);
  sendDamaged(context.serialize(), profile, 3000, [](const ByteVector&) { freeContext(1, {}); });
  EXPECT_EQ(freeContext(77, {77}), 0u);

  ASSERT_EQ(single.load(), 0u);
  ASSERT_EQ(context.load(), 0u) << log_.text();
  EXPECT_EQ(amountAdded({.graphId = 1}), 7);
  EXPECT_EQ(amountAdded({.graphId = 3}), 7);
}

TEST_F(Damage, ToAnyOtherCommandEndsInAStatus) {
  const MappedBuffer patch(PatchWriter(0).replace_pool(1, ByteVector{7}).serialize());
  const auto inference = [](uint32_t command) { return Request(command).cells(1, Request::kGraphMagic, 1, 9, 5, 0); };
  const Request requests[] = {
      freeRequest(1, {2, 3}),
      Request(FLAT_DATA_TYPE_CONTEXT_SET_CONFIG).cells(1, 100, Request::kGraphListMagic).list({1}),
      Request(FLAT_DATA_TYPE_GRAPH_SET_CONFIG).cells(1, 1, 100, 0, 4, 1, 0, 0, 2, 0, 1),
      Request(FLAT_DATA_TYPE_OPPACKAGE_REGISTER).string("/no/such/package.so").string("provider"),
      Request(FLAT_DATA_TYPE_DAXEL_ASYNC_EXECUTE_SETUP).list({0}).list({7}).cells(0, 1, 6, 1),
      GraphRequest{.registrySlot = 9}.abortRequest(),
      Request(FLAT_DATA_TYPE_CONTEXT_CREATE_ABORT).cells(1),
      Request(FLAT_DATA_TYPE_END_MEMVEX_MARKER).cells(1),
      Request(FLAT_DATA_TYPE_MC_QUEUE_CLOSE).cells(1),
      Request(FLAT_DATA_TYPE_DESTROY_ENV).cells(100),
      Request(FLAT_DATA_TYPE_EXTENSION_LOAD).cells(75),
      inference(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC),
      inference(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC_SSR).list({1, 2}).list({true}),
      inference(FLAT_DATA_TYPE_CHECK_ABORT_STATUS),
      Request(FLAT_DATA_TYPE_RUN_DEFERRED_COMPILES).cells(1, 1),
      Request(FLAT_DATA_TYPE_APPLY_PATCH).cells(1, 1, patch.address(), patch.size()),
      Request(FLAT_DATA_TYPE_GET_PHYSICAL_ADDRESS_FROM_FD).cells(patch.fd()),
      Request(FLAT_DATA_TYPE_MC_QUEUE_IMPORT).cells(1, 0, 0, 0, 0),
      Request(FLAT_DATA_TYPE_AUX_GRAPH_DESERIALIZE).cells(patch.size(), patch.address()),
      Request(FLAT_DATA_TYPE_AUX_GRAPH_EXECUTE).cells(1, patch.address(), 4, patch.address(), 4).list({4}),
      Request(FLAT_DATA_TYPE_EXTENSION_DMA_HANDLES).cells(1, 1).list({1}),
      Request(FLAT_DATA_TYPE_DAXEL_REMOVE_DEVICE_CACHE).cells(0).list({1}),
  };
  for (const Request& request : requests) {
    ASSERT_EQ(loadAdder({.registrySlot = 9}), 0u);
    sendDamaged(request, freeProfile(), 150);
    // A damaged configuration may well have been taken, so the graph is loaded afresh.
    EXPECT_EQ(freeContext(1, {1}), 0u);
    ASSERT_EQ(loadAdder(), 0u);
    EXPECT_EQ(amountAdded(), 7);
    EXPECT_EQ(freeContext(1, {1}), 0u);
  }
}

TEST_F(Damage, ToASettingOfTheProcessEndsInAStatus) {
  ASSERT_EQ(loadAdder({.priority = 150}), 0u);
  sendDamaged(Request(FLAT_DATA_TYPE_CREATE_ENV).cells(200), {}, 40,
              [](const ByteVector& fields) { run(Request(FLAT_DATA_TYPE_DESTROY_ENV).append(fields)); });
  sendDamaged(Request(FLAT_DATA_TYPE_DESTROY_ENV).cells(150), {}, 40);
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_DAXEL_TERMINATE_POLLING)), 0u);

  const daxel::PowerRequest votes[] = {{5, {.option = VREK_DAXEL_POWER_DCVS_V3}},
                                       {6, {.option = VREK_DAXEL_POWER_CENG}}};
  const VrekDaxelPerf_MemoryConfig_t growth[] = {{VREK_DAXEL_MEMORY_GROW_SIZE, 5 << 20}};
  sendDamaged(Request(FLAT_DATA_TYPE_PERF_SETTING).u32({1, 2}).append(votes), {}, 600);
  sendDamaged(Request(FLAT_DATA_TYPE_PERF_SETTING).u32({2, 1}).append(growth), {}, 150);
  sendDamaged(Request(FLAT_DATA_TYPE_DESTROY_PERF_CONTEXT).u32({5}), {}, 150);

  const velkor_nn_log_callback_t callback = velkor_nn_get_log_callback();
  sendDamaged(Request(FLAT_DATA_TYPE_LOG_LEVEL).cells(VREK_LOG_LEVEL_INFO, 1), {}, 150);
  velkor_nn_set_log_callback(callback);
  EXPECT_EQ(amountAdded(), 7);
}

TEST_F(Damage, ToAMessageLeavesItsRoadOpen) {
  constexpr int kCount = 300;
  constexpr uint32_t kUnlikelyId = 0x5A5A5A5A;
  setCurrentLogLevel(0);
  ASSERT_EQ(loadAdder(), 0u);
  const Execution target = prepare();
  const auto [in, inouts, out] = target.areas();
  const Execution intact = prepare();

  const uint64_t words[] = {0, in.address, in.size, inouts.address, inouts.size, out.address, out.size, 0, 100};
  forEachDamage(ByteString().append(words), kCount, [](const ByteVector& damaged) {
    std::vector<uint64_t> call(damaged.size() / 8);
    for (size_t i = 0; i < call.size(); ++i) call[i] = fieldAt(damaged, 8 * i);
    executeDmaHandles(call);
  });
  EXPECT_EQ(intact.execute(), 0u);

  PriorityQueue queue(freshPriority());
  forEachDamage(PriorityQueue::message(target.areas(), {.abortable = true}), kCount, [&](const ByteVector& damaged) {
    queue.send(damaged);
    queue.post(intact.areas(), {kUnlikelyId});
    PriorityQueue::Response response = queue.response();
    if (response.id != kUnlikelyId) response = queue.response();
    EXPECT_EQ(response.status, 0u);
  });

  MultiCoreQueue core(1);
  forEachDamage(MultiCoreQueue::packet({target.areas(), target.areas()}), kCount,
                [&](const ByteVector& damaged) { core.send(ByteString().append(damaged)); });
  EXPECT_EQ(core.send(MultiCoreQueue::packet({intact.areas(), intact.areas()})), 0u);

  Polling polling;
  forEachMutation(ByteString().append(std::array{target.areas()}), kCount,
                  [&](const ByteVector& damaged) { polling.execute(fieldAt<Areas>(damaged, 0)); });
  EXPECT_EQ(polling.execute(intact.areas()), 0u);

  // The load has no graph, and the patch is for one that is not there.
  const ByteVector metadata = metadataOf(1);
  const MappedBuffer load(ContextRequest{.metadata = metadata, .graphs = {{1, {}}}}.serialize());
  const MappedBuffer patch(Request(FLAT_DATA_TYPE_APPLY_PATCH).cells(2, 1, 0, 0));
  const MappedBuffer results(loadProfile(VREK_PROFILE_LEVEL_BASIC, 1));
  FastQueue fast(100, /*pollWindowUs=*/0);
  for (const ByteString& message :
       {fast.message(FastQueue::kExecuteLast, target.areas(), kUnlikelyId),
        fast.message(FastQueue::kLoadContext, {load.area(), results.area(), {}}, kUnlikelyId),
        fast.message(FastQueue::kApplyPatch, {patch.area(), results.area(), {}}, kUnlikelyId)}) {
    forEachDamage(message, kCount / 3, [&](const ByteVector& damaged) {
      fast.send(damaged);
      fast.catchUp();
    });
  }
  fast.execute(intact.areas());  // pays for the last unknown graph
  EXPECT_EQ(fast.execute(intact.areas()), 0u);
  EXPECT_THAT(copyOf(intact.output<uint8_t>()), ElementsAre(7, 8, 9, 10));
}

TEST_F(Damage, ToAnExecuteAreaEndsInAStatus) {
  const ByteVector metadata = metadataOf(1);
  ASSERT_EQ((ContextRequest{.metadata = metadata, .graphs = {{1, addsSeven_}}}.load()), 0u);
  for (const bool reserved : {false, true}) {
    const Execution execution = prepare({.batches = 2,
                                         .profileLevel = VREK_PROFILE_LEVEL_DETAILED,
                                         .profiledOps = 16,
                                         .optraceBytes = 1024,
                                         .shortRecords = reserved,
                                         .reservedTensors = reserved});
    const std::span<uint8_t> areas[] = {execution.inputsArea(), execution.outputsArea(), execution.profile().first(32),
                                        execution.profile().subspan(0x458, 32 + 16 * 16 + 24)};
    const ByteVector intact[] = {copyOf(areas[0]), copyOf(areas[1]), copyOf(areas[2]), copyOf(areas[3])};
    for (size_t target = 0; target < std::size(areas); ++target) {
      forEachMutation(intact[target], 600, [&](const ByteVector& damaged) {
        std::ranges::copy(damaged, areas[target].begin());
        execution.execute();
        for (size_t i = 0; i < std::size(areas); ++i) std::ranges::copy(intact[i], areas[i].begin());
        log_.clear();
      });
    }
    EXPECT_EQ(execution.execute(), 0u) << log_.text();
  }
}

using Races = SkelTest;

TEST_F(Races, OfEveryRoadWithFreesConfigurationAndTheEndOfPolling) {
  setCurrentLogLevel(0);
  const SerializedGraph graph = weighted(7, Constants::kNamed);
  const MappedBuffer weights(graph.weights, SharedMemoryOp::Reserve);
  const ByteVector metadata = metadataOf(2);
  const ContextRequest context{.metadata = metadata,
                               .graphs = {{1, graph.graph, {weights.area()}}, {2, graph.graph, {weights.area()}}},
                               .sharedWeightsCount = 1,
                               .reservedSharedWeights = &weights};
  std::atomic<int> successes = 0;
  const auto keepExecuting = [&](uint64_t graphId, std::function<uint32_t(const Areas&)> road) {
    return std::jthread([&, graphId, road](std::stop_token stop) {
      const Execution execution = prepare({.graphId = graphId, .outputs = {kShape, kShape}});
      while (!stop.stop_requested()) {
        const uint32_t status = road(execution.areas());
        EXPECT_THAT(status, ::testing::AnyOf(0u, 6002u, 6031u, 1100u));
        successes += status == 0;
        std::this_thread::yield();
      }
    });
  };

  PriorityQueue queue(freshPriority());
  FastQueue fast;
  MultiCoreQueue core;
  const Execution polled = prepare({.outputs = {kShape, kShape}});
  const std::jthread hosts[] = {keepExecuting(1, [](const Areas& areas) { return execute(areas); }),
                                keepExecuting(2, [&](const Areas& areas) { return queue.execute(areas); }),
                                keepExecuting(1, [&](const Areas& areas) { return fast.execute(areas); }),
                                keepExecuting(2, [&](const Areas& areas) { return core.execute(areas); })};
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(context.load(), 0u);
    const int before = successes;
    EXPECT_TRUE(eventually([&] { return successes > before + 4; }));
    {
      Polling polling;
      polling.execute(polled.areas());
      polling.setState(Polling::kPosted);
    }
    EXPECT_EQ(GraphRequest{}.abort(), 0u);
    EXPECT_EQ(run(Request(FLAT_DATA_TYPE_CONTEXT_SET_CONFIG).cells(1, 150, Request::kGraphListMagic).list({1, 2})), 0u);
    const std::jthread rival([] { EXPECT_EQ(freeContext(1, {2, 1}), 0u); });
    EXPECT_EQ(freeContext(1, {1, 2}), 0u);
  }
}

}  // namespace
}  // namespace vrek::testing::host
