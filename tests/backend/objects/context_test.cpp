/*
 * Checks the state kept in memory for contexts by setting it up directly and comparing the outcome
 * with small numbers worked out by hand. It covers the gate between uses and a free, the settling
 * of loaded graphs, the adapters applied to graphs, and the sizes of shared resources. Only the
 * first test starts a thread, because one of its calls has to block.
 */
#include "backend/objects/context.h"

#include <gmock/gmock.h>

#include <future>

#include "backend/objects/priority_records.h"
#include "testing/log_capture.h"

namespace vrek::daxel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::LogCapture;

TEST(Context, AFreeShutsOutNewUsesAndWaitsForRunningOnes) {
  DaxelContext context;
  auto use = context.beginUse();
  ASSERT_TRUE(use);
  // Only the first call lies between the two answers, so the result tells whether a free had
  // already begun.
  EXPECT_FALSE(context.beginFree());
  EXPECT_TRUE(context.beginFree());
  EXPECT_FALSE(context.beginUse());

  // The async policy forces a thread; a deferred task would make wait_for answer deferred instead
  // of timeout.
  auto waiting = std::async(std::launch::async, [&] { return context.waitForUses(); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  use.reset();
  EXPECT_TRUE(waiting.get());
  context.endFree();
  EXPECT_TRUE(context.beginUse());
}

TEST(Context, SettlesTheLoadedGraphsAndCountsTheirMemory) {
  const LogCapture log;
  DaxelContext context;
  const auto addGraph = [&](const char* name, bool loaded, uint64_t size) {
    auto graph = std::make_shared<DaxelGraph>(name);
    graph->settings.set(GraphDaxelSettings::kLoaded, loaded);
    graph->pdEstimate = size;
    context.graphRecords.lock()->push_back({graph});
    return graph;
  };
  const auto retained = addGraph("retained", true, 3ull << 30);
  const auto disabled = addGraph("disabled", true, 2ull << 30);
  const auto absent = addGraph("absent", false, 1);
  disabled->settings.set(GraphDaxelSettings::kEnabled, false);
  context.graphRetentionOrder.exchange({"retained", "absent"});
  context.memory.lock()->adapterBufferEstimate = 10;

  context.requestLoadOfSelectedGraphs();
  // The loaded flag decides what counts: 3 GiB and 2 GiB, the disabled graph included, plus the
  // adapter's 10, but not the absent graph's 1.
  EXPECT_EQ(context.memory.copy().total, (5ull << 30) + 10);
  for (const auto& graph : {retained, disabled, absent}) {
    // Only this graph is loaded, enabled and named in the retention order.
    EXPECT_EQ(graph->isLoadRequested(), graph == retained);
    EXPECT_EQ(graph->settings.get(GraphDaxelSettings::kRetentionMark), graph == retained);
  }
}

TEST(Lora, AnAdapterDisplacesThoseThatShareItsBuffer) {
  LoraState lora;
  lora.assignGraphToPreloadBuffer(1, 0);
  lora.assignGraphToPreloadBuffer(2, 0);
  lora.assignGraphToPreloadBuffer(3, 1);
  lora.trackAppliedAdapter(1, "a", true);
  lora.trackAppliedAdapter(3, "c", true);
  lora.trackAppliedAdapter(2, "", true);
  // Graph 4 has no buffer, so it displaces nothing, whereas graph 2 took buffer 0 from graph 1.
  lora.trackAppliedAdapter(4, "d", true);
  EXPECT_THAT(lora.getAppliedGraphIds(), ElementsAre(2, 3, 4));
  // Adapters are found by name: graph 9 was never tracked.
  EXPECT_TRUE(lora.isAdapterApplied(9, "c"));
  EXPECT_FALSE(lora.isAdapterApplied(9, "a"));
  EXPECT_FALSE(lora.isAdapterApplied(9, ""));

  // Passing false displaces all the others, whatever their buffer.
  lora.trackAppliedAdapter(1, "a", false);
  EXPECT_THAT(lora.getAppliedGraphIds(), ElementsAre(1));
}

TEST(Lora, MalformedGroupsLeaveNone) {
  const LogCapture log(VELKOR_LOG_WARNING, VREK_LOG_LEVEL_VERBOSE);
  LoraState lora;
  const auto setLastName = [&](const char* last) {
    const char* names[] = {"a", "b", last};
    const VrekDaxelContext_LoraPreloadGroup_t groups[] = {{names, 2}, {names + 2, 1}};
    return lora.setLoraPreloadBufferGroups({groups, 2});
  };
  EXPECT_EQ(setLastName("c"), 0u);
  EXPECT_TRUE(log.contains("groups: [a, b]; [c]\n"));

  const std::string tooLong(4097, 'x');
  for (const char* name : {"a", "", tooLong.c_str(), static_cast<const char*>(nullptr)}) {
    // 4096 characters are accepted, 4097 are not. This valid call fills the groups again, so that
    // finding them empty below is the work of the refusal.
    EXPECT_EQ(setLastName(tooLong.c_str() + 1), 0u);
    EXPECT_EQ(setLastName(name), 5010u);
    EXPECT_TRUE(lora.getLoraPreloadBufferGroups().empty());
  }
  EXPECT_EQ(lora.setLoraPreloadBufferGroups({nullptr, 1}), 5010u);
  EXPECT_EQ(lora.setLoraPreloadBufferGroups({nullptr, 0}), 0u);
}

TEST(SharedResourcePlan, TakesMaximaOverallAndForEachPriority) {
  ContextPriorityRecords records;
  const auto addGraph = [&](uint32_t context, uint32_t priority, const char* name, GraphSizeRecord sizes) {
    records.addContext(context, priority);
    records.addGraph(context, name);
    *records.findGraph(context, name) = std::move(sizes);
  };
  addGraph(1, 100, "a", {{7}, 30, 4, {10, 20}});
  // Context 1 keeps its first priority: no group 500 arises, and this graph counts towards group
  // 100.
  addGraph(1, 500, "b", {{1, 2}, 15, 5, {15}});
  addGraph(2, 200, "a", {{}, 40, 8, {1, 1, 38}});
  records.findContext(2)->vtcmSize = 64;

  const SharedResourcePlan plan = buildSharedResourcePlan(records, true);
  EXPECT_THAT(plan.spillFill.perCore, ElementsAre(15, 20, 38));
  EXPECT_EQ(plan.spillFill.total, 40u);
  // Weights are summed over all graphs, 7 + 1 + 2, unlike the maxima above.
  EXPECT_EQ(plan.nonSharedWeights.sum, 10u);
  EXPECT_EQ(plan.graphIo.largest, 8u);
  // Summed within a context first: 4 + 5 = 9 in context 1 exceeds the 8 of context 2.
  EXPECT_EQ(plan.largestContextIo, 9u);
  ASSERT_EQ(plan.groups.size(), 2u);
  EXPECT_THAT(plan.groups.at(100).spillFill.perCore, ElementsAre(15, 20));
  EXPECT_TRUE(plan.groups.at(100).contextsByVtcmSize.empty());
  EXPECT_THAT(plan.groups.at(200).contextsByVtcmSize.at(64), ElementsAre(2));
  EXPECT_TRUE(buildSharedResourcePlan(records, false).groups.empty());
}

}  // namespace
}  // namespace vrek::daxel
