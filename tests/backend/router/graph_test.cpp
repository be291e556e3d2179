// A graph's way through the router, on the real runtime.
#include "backend/router/profiling.h"
#include "backend/router/run_records.h"
#include "tests/backend/router/router_fixture.h"

namespace vrek::daxel {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

// Asks the profile for its event ids and looks each one up to keep its type, in the order of the
// ids. The tests compare the list with ElementsAre, so an extra, lost or reordered event fails
// them, and a profile without events gives an empty list.
std::vector<VrekProfile_EventType_t> eventTypes(const DaxelProfile& profile) {
  std::vector<VrekProfile_EventType_t> types;
  for (const VrekProfile_EventId_t id : profile.getProfileEventIds()) {
    VrekProfile_EventData_t data{};
    getProfileEventData(id, data);
    types.push_back(data.type);
  }
  return types;
}

// The tests load graphs through loadOne and run them on the two member buffers. The default graph
// adds 1 to each code, so a run turns the 5s of the input into 6s.
class RoutedGraphs : public RouterTest {
 protected:
  // Each call makes a context of its own, so two graphs loaded in one test do not share one. The
  // load is checked with EXPECT because ASSERT needs a function that returns void.
  DaxelGraph& loadOne(const testing::GraphWriter& writer = incrementingGraph()) {
    DaxelContext& context = addContext();
    DaxelGraph& graph = addGraph(context, writer.serialize().graph);
    EXPECT_EQ(load(context), 0) << log_.text();
    return graph;
  }

  // Describes the member buffers anew at each call, so a test may resize or refill them first.
  Status execute(DaxelGraph& graph, uint32_t batches = 1, ProfileWriter* writer = nullptr) {
    return run(graph, {describe(input_), describe(output_), batches}, env(), writer);
  }

  // The router writes the outputs' shapes back into `tensors`.
  Status run(DaxelGraph& graph, ExecutionTensors tensors, velkor_nn_env_t env, ProfileWriter* writer = nullptr) {
    // `tensors` is this function's own object, so the shapes written back are lost when it
    // returns. Tests that look at them build the ExecutionTensors themselves and call the router
    // directly.
    return router_.executeGraph({graph, tensors, env, writer});
  }

  // A run that the router refuses has to leave the zeros of the output alone; that is how Each(0)
  // and Each(6) tell a refused run from a completed one.
  testing::ByteVector input_ = testing::ByteVector(kCodeCount, 5);
  testing::ByteVector output_ = testing::ByteVector(kCodeCount);
};

// The graphs are loaded in the order in which they were added. The 64 bytes of the second are no
// serialized graph, so the load stops there with 5005: the first stays loaded and the third is not
// tried.
TEST_F(RoutedGraphs, LoadWithTheirSettingsUntilOneFails) {
  DaxelContext& context = addContext();
  DaxelGraph& first = addGraph(context, incrementingGraph().serialize().graph);
  const DaxelGraph& broken = addGraph(context, testing::ByteVector(64));
  const DaxelGraph& last = addGraph(context, incrementingGraph().serialize().graph);
  // The settings have to be in place before the load, since the options read back further down are
  // those of the loaded graph.
  first.deviceKey.coreId = 2;
  first.settings.set(GraphDaxelSettings::kSorvikThreads, 2);
  first.settings.set(GraphDaxelSettings::kKebo, true);
  first.settings.set(GraphDaxelSettings::kSlcAllocate, 1);
  first.settings.set(GraphDaxelSettings::kCachedWeights, 2);

  const auto profile = std::make_shared<DaxelProfile>(VREK_PROFILE_LEVEL_BASIC, 0);
  ProfileEventWriter writer(profile);
  EXPECT_EQ(load(context, &writer), 5005);
  EXPECT_TRUE(first.isLoaded());
  EXPECT_NE(first.graphId, 0);
  EXPECT_FALSE(broken.isLoaded() || broken.coreGraph || last.coreGraph);
  // Only the graph that loaded leaves its device key in the context, with the core id 2 that was
  // set above.
  EXPECT_THAT(context.deviceKeys.copy(), ElementsAre(first.deviceKey));
  EXPECT_THAT(eventTypes(*profile), ElementsAre(1004));

  EXPECT_EQ(option(first, "sorvik_threads"), "2");
  EXPECT_EQ(option(first, "io_dma_bypass"), "0");
  EXPECT_EQ(option(first, "slc_allocate"), "1");
  EXPECT_EQ(option(first, "cached_weights"), "2");
  EXPECT_TRUE(log_.contains("Compression status for KEBO activations: "));
  EXPECT_EQ(router_.setVtcmRequestTimeout(first, 5000, env()), 0);
  EXPECT_EQ(option(first, "vtcm_request_timeout"), "5000");
}

TEST_F(RoutedGraphs, ReportTheirCompressionWhenEitherKindIsAsked) {
  // Each setting is tried alone, in a new context and with the log emptied, so the line must come
  // from that setting and not from the round before.
  for (const auto asked : {GraphDaxelSettings::kKebo, GraphDaxelSettings::kKeboWeights}) {
    log_.clear();
    DaxelContext& context = addContext();
    addGraph(context, incrementingGraph().serialize().graph).settings.set(asked, true);
    ASSERT_EQ(load(context), 0);
    EXPECT_TRUE(log_.contains("Compression status for KEBO activations: ")) << asked.id;
  }
}

TEST_F(RoutedGraphs, RunOnceForEachBatch) {
  DaxelGraph& graph = loadOne();
  input_.resize(3 * kCodeCount);
  output_.resize(3 * kCodeCount);
  // The three batches lie end to end in one buffer. The values run from 0 to 250, so adding 1
  // cannot wrap a byte: index 250 holds 250 and gives 251, index 251 holds 0 and gives 1.
  for (size_t i = 0; i < input_.size(); ++i) input_[i] = static_cast<uint8_t>(i % 251);
  ASSERT_EQ(execute(graph, 3), 0);
  for (size_t i = 0; i < output_.size(); ++i) ASSERT_EQ(output_[i], i % 251 + 1) << i;
}

TEST_F(RoutedGraphs, NeverReachPastABuffer) {
  DaxelGraph& graph = loadOne();
  EXPECT_EQ(execute(graph, 0), 6004);
  // Two batches need twice kCodeCount bytes, and the buffers hold one batch.
  EXPECT_EQ(execute(graph, 2), 6004);

  const auto executeInto = [&](TensorCopies output) {
    return run(graph, {describe(input_), std::move(output)}, env());
  };
  EXPECT_EQ(executeInto(describe(std::span(output_).first(16), {16})), 6004) << "the description understates the size";
  EXPECT_EQ(executeInto(describe(std::span(output_).first(kCodeCount - 1), {kCodeCount - 1})), 6004);
  // The sizes still multiply to kCodeCount, so the nine dimensions are what is refused; the same
  // shape with eight is accepted at the end of this test.
  EXPECT_EQ(executeInto(describe(output_, {1, 1, 1, 1, 1, 1, 1, 1, kCodeCount})), 6004);
  TensorCopies handle = describe(output_);
  handle.tensors()[0].memType = VREK_TENSORMEMTYPE_MEMHANDLE;
  EXPECT_EQ(executeInto(std::move(handle)), 6004);
  // One check for all the refusals above: had one of them run first and failed afterwards, there
  // would be 6s here.
  EXPECT_THAT(output_, Each(0));

  EXPECT_EQ(executeInto(describe(output_, {1, 1, 1, 1, 1, 1, 1, kCodeCount})), 0);
  EXPECT_THAT(output_, Each(6));
}

// The op keeps the first n codes, n being the first, and sets its output's last size to n.
TEST_F(RoutedGraphs, GiveTheClientTheSizesThatTheRunSet) {
  testing::GraphWriter writer;
  writer.output(testing::take_first(writer, writer.input(codes()), 100));
  DaxelGraph& graph = loadOne(writer);

  // `count` becomes the first code, `described` is the client's shape before the run and
  // `returned` the one after it. The rank stays the client's and the last size becomes the count,
  // so {1, 1, 1, 100} with 7 turns into {1, 1, 1, 7}.
  const struct {
    uint8_t count;
    std::vector<uint32_t> described;
    std::vector<uint32_t> returned;
  } cases[] = {
      {0, {1, 1, 1, 1, 1, 100}, {1, 1, 1, 1, 1, 0}},  // nothing written: the buffer keeps its 0
      {7, {100}, {7}},                                // the client's own rank
      {7, {1, 1, 1, 100}, {1, 1, 1, 7}},
      {100, {1, 100}, {1, 100}},
  };
  // The rows share one output buffer, and the row with count 0 must stay first: it writes nothing,
  // so it finds a 0 at the front only while no other row has run.
  for (const auto& [count, described, returned] : cases) {
    input_[0] = count;
    ExecutionTensors tensors{describe(input_), describe(std::span(output_).first(100), described)};
    ASSERT_EQ(router_.executeGraph({graph, tensors, env(), nullptr}), 0) << log_.text();
    const Vrek_Tensor_t& output = tensors.outputs.tensors()[0];
    EXPECT_EQ(std::vector(output.dimensions, output.dimensions + output.rank), returned) << int{count};
    EXPECT_EQ(output_[0], count);
  }
}

// A shape of the run that the client's rank cannot hold leaves the client's own.
TEST_F(RoutedGraphs, KeepTheClientsShapeWhereTheRunsDoesNotFitItsRank) {
  testing::GraphWriter writer;
  // Even without its leading 1s this shape has two sizes, 2 and kCodeCount / 2, while the client
  // describes its output with one.
  writer.output(testing::increment(writer, writer.input({"fB", {1, 1, 2, kCodeCount / 2}})));
  DaxelGraph& graph = loadOne(writer);
  ExecutionTensors tensors{describe(input_), describe(output_)};
  ASSERT_EQ(router_.executeGraph({graph, tensors, env(), nullptr}), 0) << log_.text();
  const Vrek_Tensor_t& output = tensors.outputs.tensors()[0];
  EXPECT_THAT(std::vector(output.dimensions, output.dimensions + output.rank), ElementsAre(kCodeCount));
  EXPECT_THAT(output_, Each(6));
}

TEST_F(RoutedGraphs, ReportWhyAnExecutionEnded) {
  using kivra::GraphStatus;
  const auto profile = std::make_shared<DaxelProfile>(VREK_PROFILE_LEVEL_BASIC, 0);
  ProfileEventWriter writer(profile);
  // The first two failures give the same status, 6033, so only the log line tells them apart. The
  // test appends the number of the failure to the text of the row.
  const std::tuple<GraphStatus, Status, const char*> failures[] = {
      {GraphStatus::VtcmNotAcquired, 6033, " <E> Execute Aborted due to timeout, graph execute with error: "},
      {GraphStatus::VtcmNotReacquired, 6033,
       " <E> Execute Aborted due to VTCM yield re-acquire failure, graph execute with error: "},
      {GraphStatus::BadInput, 1100, " <E> Execute Aborted, graph execute with error: "},
  };
  for (const auto& [failure, status, line] : failures) {
    testing::GraphWriter failing = incrementingGraph();
    testing::fail_with(failing, failure);
    DaxelGraph& graph = loadOne(failing);
    // Emptied after the load, so that the line found below was written by the execution.
    log_.clear();
    EXPECT_EQ(execute(graph, 1, &writer), status);
    EXPECT_TRUE(log_.contains(line + std::to_string(static_cast<int>(failure)) + "\n")) << log_.text();
  }
  EXPECT_THAT(eventTypes(*profile), ElementsAre());

  DaxelGraph* running = nullptr;
  // The probe is built before its graph is loaded, so it captures the pointer by reference.
  // `running` must be set before the execution, in which the probe calls the abort from inside the
  // graph.
  const testing::Probe abort([&](const auto&) { router_.triggerGraphAbort(*running, env()); });
  testing::GraphWriter aborting;
  abort.add_to(aborting);
  aborting.output(testing::increment(aborting, aborting.input(codes())));
  running = &loadOne(aborting);
  EXPECT_EQ(execute(*running), 6031);
}

TEST_F(RoutedGraphs, FillAProfileAnewForEachExecution) {
  DaxelGraph& graph = loadOne();
  const auto profile = createDaxelProfile(VREK_PROFILE_LEVEL_BASIC, 0);
  std::optional<ProfileEventWriter> writer;
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(resetProfileBeforeExecute(profile.get(), writer), 0);
    // Recorded between the reset and the execution, which is why 8001 comes before 3004. The
    // second round expects the same two events and not four, so the reset must drop those of the
    // first.
    EXPECT_EQ(recordSorvikThreadCount(*writer, 4), 0);
    EXPECT_EQ(execute(graph, 1, &*writer), 0);
    EXPECT_THAT(eventTypes(*profile), ElementsAre(8001, 3004));
  }
  freeDaxelProfile(profile.get());
  EXPECT_EQ(resetProfileBeforeExecute(profile.get(), writer), 6000);
}

TEST(RunRecords, KeepOnlyTheYieldsOfTheLastRun) {
  // Each pair holds the number of recorded yields and the tick of the first one kept. The last run
  // had 3 yields: of ticks 1 to 5 it keeps 3, 4 and 5, so the first is 3. With only 2 recorded,
  // fewer than the run counted, both stay.
  for (const auto& [recorded, first] : {std::pair<size_t, uint64_t>{5, 3}, {4, 2}, {3, 1}, {2, 1}}) {
    RunInfo info = {.runs = {{.yield_count = 2}, {.yield_count = 3}}};
    for (uint64_t tick = 1; tick <= recorded; ++tick) info.yields.push_back({.ticks = {tick}});
    keepYieldsOfLastRun(info);
    ASSERT_EQ(info.yields.size(), std::min<size_t>(recorded, 3)) << recorded;
    EXPECT_EQ(info.yields[0].ticks[0], first) << recorded;
  }
}

TEST_F(RoutedGraphs, AreFreedOnce) {
  DaxelGraph& freed = loadOne();
  DaxelGraph& kept = loadOne();
  EXPECT_EQ(router_.graphFree(freed, env()), 0);
  // The second free succeeds as well and only leaves a line in the log.
  EXPECT_EQ(router_.graphFree(freed, env()), 0);
  EXPECT_TRUE(log_.contains("morletGraphHandle is already destroyed!"));
  EXPECT_NE(router_.setVtcmRequestTimeout(freed, 5000, env()), 0) << "the runtime's refusal";
  VelkorNNGraph* found = nullptr;
  velkor_nn_get_graph_from_id(env(), &found, static_cast<uint32_t>(freed.graphId));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(execute(kept), 0);
}

TEST_F(RoutedGraphs, FollowAChangeOfPriority) {
  DaxelContext& context = addContext();
  DaxelGraph& graph = addGraph(context, incrementingGraph().serialize().graph);
  ASSERT_EQ(load(context), 0);
  graph.setPriority(VREK_PRIORITY_HIGH);
  // The same call is refused with 5000 until kFinalized is set, and accepted right after.
  EXPECT_EQ(router_.checkGraphsFinalizedForBinary(std::array{&graph}, context, device_, env()), 5000);
  graph.settings.set(GraphDaxelSettings::kFinalized, true);
  EXPECT_EQ(router_.checkGraphsFinalizedForBinary(std::array{&graph}, context, device_, env()), 0);
  EXPECT_EQ(option(graph, "execution_priority"), "187");

  // The setting names the new environment, and switchGraphEnvironment then moves the graph. From
  // there on it is run with the handle of that environment instead of env().
  graph.settings.set(GraphDaxelSettings::kGraphEnvId, environments_.addToGraphEnv({}).envId);
  ASSERT_EQ(router_.switchGraphEnvironment(graph, environments_), 0);
  const velkor_nn_env_t urgent = environments_.getRemoteHandle(graph.getGraphEnvId());
  EXPECT_NE(urgent, env());
  EXPECT_EQ(run(graph, {describe(input_), describe(output_)}, urgent), 0);
  EXPECT_THAT(output_, Each(6));
  environments_.closeGraphEnv(graph.getGraphEnvId());
}

TEST_F(RoutedGraphs, CanBeCreatedButNotComposedOrSerialized) {
  DaxelGraph& graph = *graphs_.createGraph("new").object;
  VelkorNNGraph* core = nullptr;
  ASSERT_EQ(router_.graphCreate("new", core, {{"vtcm_request_timeout", "7"}}, env()), 0);
  // graphCreate hands back only the runtime's graph, so the test itself ties it to the router's
  // record before using that.
  graph.coreGraph = Router::getCoreGraphId(core, env());
  EXPECT_EQ(option(graph, "vtcm_request_timeout"), "7");

  uint32_t nodeId = 0;
  QuantizationNodes nodes;
  const Vrek_Tensor_t perAxis = {.quantizeParams = {.encoding = VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET}};
  EXPECT_EQ(router_.graphAddNode(graph, {}, nodeId, 75, env()), 1000);
  // Each kind gets the same per-axis tensor, so the status depends on the kind alone.
  for (const auto& [kind, status] : {std::pair{ConstQuantization::Axis, 1000},
                                     {ConstQuantization::Block, 0},
                                     {ConstQuantization::BlockAsymmetric, 1000},
                                     {ConstQuantization::MicroscalingBlockScales, 4003}}) {
    EXPECT_EQ(router_.constructConstQuantization(kind, graph, perAxis, nodes, env()), status);
  }
  const Vrek_Tensor_t expanded = {.quantizeParams = {.encoding = VREK_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION}};
  EXPECT_EQ(router_.constructConstQuantization(ConstQuantization::Block, graph, expanded, nodes, env()), 0);
  EXPECT_NE(router_.constructConstQuantization(ConstQuantization::BlockExpansion, graph, expanded, nodes, env()), 0)
      << "the builder ran, and found no scales";

  std::vector<uint64_t> sizes;
  EXPECT_EQ(router_.getGraphSerializedSize(graph, sizes, env()), 1002);
  EXPECT_EQ(router_.graphSerialize(graph, output_, env()), 1002);
  // With the core count left alone the size query gave 1002; with 2 or 0 set it gives 30001.
  // `sizes` must stay empty through all these calls.
  for (const uint32_t cores : {2, 0}) {
    graph.settings.set(GraphDaxelSettings::kNumCores, cores);
    EXPECT_EQ(router_.getGraphSerializedSize(graph, sizes, env()), 30001) << cores;
  }
  graph.settings.set(GraphDaxelSettings::kNumCores, 2);
  EXPECT_EQ(router_.graphSerialize(graph, output_, env()), 0);
  EXPECT_TRUE(sizes.empty());
}

TEST_F(RoutedGraphs, LogThroughTheClientsCallback) {
  // The mapping cannot be turned round: API levels 0 and 3 both give 3, and 4 and 5 both give 4.
  for (const auto& [apiLevel, runtimeLevel] : {std::pair{0, 3}, {1, 0}, {2, 1}, {3, 3}, {4, 4}, {5, 4}}) {
    router_.setLogLevel(apiLevel, env());
    EXPECT_EQ(GetLogPriorityLevel(), runtimeLevel);
  }

  // The callback becomes a plain function pointer and so cannot capture a local. Being static, the
  // list outlives the test and is emptied first.
  static std::vector<VrekLog_Level_t> levels;
  levels.clear();
  setCurrentLogCallback([](const char*, VrekLog_Level_t level, uint64_t, va_list) {
    levels.push_back(level);
    // The level is noted before the throw, so the six levels expected below show that an exception
    // does not stop the lines after it.
    throw std::runtime_error("from the client");
  });
  for (const int runtimeLevel : {0, 1, 2, 4, 7, 11, 12}) vrekdsp_log(runtimeLevel, "text\n");
  setCurrentLogCallback(nullptr);
  SetLogCallbackFunc(nullptr);
  EXPECT_THAT(levels, ElementsAre(1, 2, 3, 4, 3, 3));
}

}  // namespace
}  // namespace vrek::daxel
