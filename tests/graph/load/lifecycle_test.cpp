// Graph ids, the arguments of a load, barrels, validation and aborts.

#include <set>
#include <thread>

#include "graph/graph_registry.h"
#include "runtime_api/owned_graphs.h"
#include "sim/memory.h"
#include "sim/optional.h"
#include "sim/threads.h"
#include "testing/writer/barrel_writer.h"
#include "tests/graph/load/sample_graph.h"

namespace vrek::testing {
namespace {

TEST(GraphIdsDeathTest, StartAt256InANewProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(velkor_nn_get_avail_id(0, 1) == 256), ::testing::ExitedWithCode(1), "");
}

TEST(GraphIds, AreReservedInRunsAroundThoseInUse) {
  const Environment env;
  uint32_t first = 0;
  ASSERT_EQ(velkor_nn_reserve_ids(env.handle(), &first, 3), 0);
  EXPECT_EQ(velkor_nn_get_avail_id(env.handle(), 1), first + 3);

  VelkorNNGraph* graph = nullptr;
  VelkorNNGraph* found = nullptr;
  ASSERT_EQ(velkor_nn_init(env.handle(), &graph, first + 5, nullptr, 0), 0);
  EXPECT_EQ(velkor_nn_get_avail_id(env.handle(), 2), first + 6);
  ASSERT_EQ(velkor_nn_get_graph_from_id(env.handle(), &found, first + 5), 0);
  EXPECT_EQ(found, graph);

  const LogCapture log;
  EXPECT_EQ(velkor_nn_get_graph_from_id(env.handle(), &found, first), -1);
  EXPECT_EQ(velkor_nn_set_graph_name(graph, "encoder"), 0);
  EXPECT_STREQ(velkor_nn_get_graph_name(graph), "encoder");
  EXPECT_EQ(velkor_nn_prepare(env.handle(), graph), -1);
  EXPECT_TRUE(log.contains("graph:4368::ERROR:Oops, prepare() is called in execute mode."));

  EXPECT_EQ(velkor_nn_delete(env.handle(), nullptr), 0);
  EXPECT_EQ(velkor_nn_get_graph_from_id(env.handle(), &found, first + 5), -1);
}

// A reservation is one run however long it is, and one that the ids left cannot hold is refused at once.
TEST(GraphIds, AreReservedInRunsOfAnyLengthThatTheIdsLeftCanHold) {
  const Environment env;
  const LogCapture log;
  uint32_t first = 0;
  EXPECT_EQ(velkor_nn_reserve_ids(env.handle(), &first, UINT32_MAX), -1);
  EXPECT_EQ(velkor_nn_get_avail_id(env.handle(), UINT32_MAX - 200), 0u);
  EXPECT_TRUE(log.contains("no run of 4294967295 free graph ids"));

  LIRPA_mem_stats_t before{}, after{};
  ASSERT_EQ(LIRPA_mem_get_stats(&before), 0);
  ASSERT_EQ(velkor_nn_reserve_ids(env.handle(), &first, 1u << 24), 0);
  ASSERT_EQ(LIRPA_mem_get_stats(&after), 0);
  EXPECT_LT(after.bytes_used - before.bytes_used, 1u << 20);

  // An id inside the run can take a graph, and the run stays reserved around it.
  VelkorNNGraph* graph = nullptr;
  ASSERT_EQ(velkor_nn_init(env.handle(), &graph, first + 100, nullptr, 0), 0);
  ASSERT_EQ(velkor_nn_delete(env.handle(), graph), 0);
  EXPECT_EQ(velkor_nn_get_avail_id(env.handle(), 2), first + (1u << 24));
  EXPECT_EQ(velkor_nn_delete(env.handle(), nullptr), 0);
}

// A load that fails gives back the id that it was given for asking for none: once no graph is left, one run can take
// every id there is.
TEST(GraphIds, ThatAFailedLoadWasGivenAreFreeAgain) {
  constexpr uint32_t kEveryId = UINT32_MAX - 255;
  const Environment env;
  ASSERT_EQ(velkor_nn_delete(env.handle(), nullptr), 0);
  expect_load(SampleGraph().writer.serialize(), {{{"sorvik_threads", "99"}}}, -1, "");
  uint32_t first = 0;
  EXPECT_EQ(velkor_nn_reserve_ids(env.handle(), &first, kEveryId), 0);
  EXPECT_EQ(first, 256u);
  EXPECT_EQ(velkor_nn_delete(env.handle(), nullptr), 0);
}

// So does a creation that cannot make its graph: the first graph that votes for the matrix unit's power starts the
// voter's thread, and here the platform refuses it.
TEST(GraphIds, ThatAFailedCreationWasGivenAreFreeAgain) {
  constexpr uint32_t kEveryId = UINT32_MAX - 255;
  const Environment env;
  ASSERT_EQ(velkor_nn_delete(env.handle(), nullptr), 0);
  ASSERT_EQ(sim::count_threads("DAXEL_PERF"), 0) << "a graph of another test still votes";
  VelkorNNGraph* graph = nullptr;
  {
    const LogCapture log;
    const sim::FailingFunction no_threads("tuvro_thread_create");
    EXPECT_EQ(velkor_nn_init(env.handle(), &graph, 0, nullptr, 0), -1);
    EXPECT_TRUE(log.contains("Could not create DULMAR power voter thread"));
  }
  uint32_t first = 0;
  EXPECT_EQ(velkor_nn_reserve_ids(env.handle(), &first, kEveryId), 0);
  EXPECT_EQ(first, 256u);
  EXPECT_EQ(velkor_nn_delete(env.handle(), nullptr), 0);
}

// A delete of every graph of the client's frees the client's ids alone: an id that another owner reserved for a load of
// its own stays reserved, and an abort asked of that load still stops it, while the client's reservations and marks go.
TEST(GraphIds, ThatAnotherOwnerReservedOutlastADeleteOfAllTheClientsGraphs) {
  constexpr uint32_t kEveryId = UINT32_MAX - 255;
  const Environment env;
  const SampleGraph graph;
  const uint32_t others = kivra::reserve_graph_ids(kivra::GraphOwner::Transport, 1);
  uint32_t own = 0;
  ASSERT_EQ(velkor_nn_reserve_ids(env.handle(), &own, 1), 0);
  for (const uint32_t id : {others, own}) ASSERT_EQ(velkor_nn_trigger_graph_init_abort(env.handle(), id), 0);
  ASSERT_EQ(velkor_nn_delete(env.handle(), nullptr), 0);

  expect_load(graph.writer.serialize(), {.id = others, .owner = kivra::GraphOwner::Transport}, 102, "");
  EXPECT_TRUE(graph.works(LoadedGraph(graph.writer.serialize(), {.id = own})));
  uint32_t first = 0;
  EXPECT_EQ(velkor_nn_reserve_ids(env.handle(), &first, kEveryId), -1);

  EXPECT_EQ(kivra::GraphRegistry::instance().delete_all_graphs(kivra::GraphOwner::Transport),
            kivra::GraphRegistry::Deleting::Deleted);
  EXPECT_EQ(velkor_nn_reserve_ids(env.handle(), &first, kEveryId), 0);
  EXPECT_EQ(velkor_nn_delete(env.handle(), nullptr), 0);
}

TEST(GraphIds, DifferForLoadsOnSeveralThreads) {
  const SampleGraph graph;
  const SerializedGraph bytes = graph.writer.serialize();
  std::array<std::optional<LoadedGraph>, 4> loaded;
  {
    std::vector<std::jthread> threads;
    for (auto& slot : loaded) threads.emplace_back([&] { slot.emplace(bytes); });
  }
  std::set<uint32_t> ids;
  for (const auto& slot : loaded) {
    uint32_t id = 0;
    ASSERT_EQ(velkor_nn_get_id_from_graph(slot->env(), &id, slot->handle()), 0);
    ids.insert(id);
    EXPECT_TRUE(graph.works(*slot));
  }
  EXPECT_EQ(ids.size(), loaded.size());
}

TEST(LoadArguments, AreCheckedBeforeAnythingIsLoaded) {
  constexpr uint64_t kNearTheEnd = ~uint64_t{0} - 15;
  struct Case {
    uint32_t tag;
    velkor_nn_wide_iovec_t buffer;
    int32_t status;
    const char* message;
  };
  const Case cases[] = {
      {5, {}, -1, "Unknown tag option"},
      {VELKOR_NN_ARG_TAG_IO_TENSORS_INPUT, {}, -1, "Unknown tag option"},
      {VELKOR_NN_ARG_TAG_IOVEC_MC_SHARED_BUF, {}, 7, "IOVEC_MC_SHARED_BUF not supported!"},
      {VELKOR_NN_ARG_TAG_IOVEC_SHARED_TENSORS, {}, 7, ""},
      {VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS, {kNearTheEnd, 16}, -1, "c_interface:3150::ERROR:IOVEC_WEIGHTS span"},
      {VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS, {kNearTheEnd, 15}, 0, ""},
      {VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, {kNearTheEnd, uint64_t{1} << 32}, -1, "IOVEC_SPILL_FILL size"},
      {VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED, {0, 64}, kBadData, "nullptr passed to locate_name_offset"},
      {VELKOR_NN_ARG_TAG_IOVEC_SINGLE_BUF, {0, 8}, kBadData, "Invalid input buffer."},
      {VELKOR_NN_ARG_TAG_IOVEC_SINGLE_BUF, {0, 9}, -1, "The barrel/pickle data buffer is null."},
  };
  SampleGraph graph;
  for (const auto& [tag, buffer, status, message] : cases) {
    expect_load(graph.writer.serialize(), {.args = {{.tag = tag, .payload = {.iovec = buffer}}}}, status, message);
  }
  expect_load(graph.writer.serialize(), {{{"sorvik_threads", "99"}}}, -1, "");

  graph.writer.add_aux_record({aux_tag("SD")});
  expect_load(graph.writer.serialize(), {}, -1, "shared doorbells expected!");
}

TEST(InitAbort, StopsALoadBeforeItStartsOrAmongItsOps) {
  const Environment env;
  SampleGraph graph(150);
  const uint32_t id = velkor_nn_get_avail_id(env.handle(), 2);
  velkor_nn_trigger_graph_init_abort(env.handle(), id);
  expect_load(graph.writer.serialize(), {.id = id}, 102, "");

  std::vector<PlannedOp>& ops = graph.writer.plan().ops;
  graph.writer.engine_op(kAbortLoad, {id + 1});
  std::rotate(ops.begin(), ops.end() - 1, ops.end());
  expect_load(graph.writer.serialize(), {.id = id + 1}, kBadData, "graph_init_aborted");
  EXPECT_TRUE(graph.works(LoadedGraph(graph.writer.serialize())));
}

TEST(Barrel, GivesEachCoreItsOwnGraph) {
  const SampleGraph graphs[] = {SampleGraph(1), SampleGraph(2)};
  const ByteVector first = graphs[0].writer.serialize().graph;
  const ByteVector barrel = write_graph_barrel({first, graphs[1].writer.serialize().graph});
  const auto holding = [&](const ByteVector& blob) {
    SerializedGraph bytes = graphs[0].writer.serialize();
    bytes.graph = blob;
    return bytes;
  };
  const auto on_core = [](uint32_t core, uint32_t cores) {
    const LoadOptions options{.environment = std::make_shared<Environment>()};
    velkor_nn_set_mc_info(options.environment->handle(), 1, core, cores, 0);
    return options;
  };

  for (const uint32_t core : {0, 1}) EXPECT_TRUE(graphs[core].works(LoadedGraph(holding(barrel), on_core(core, 2))));
  expect_load(holding(barrel), on_core(2, 3), 1, "Skipping deserialization");
  expect_load(holding(barrel), {}, -1, "greater than available number of cores");

  EXPECT_TRUE(graphs[0].works(LoadedGraph(holding(write_barrel(1, {{0x10001, first}})))));
  expect_load(holding(write_barrel(1, {{0x10000, first}})), {}, -1, "Cannot locate subpickle blob_id = 0x10001");
  expect_load(holding(write_barrel(2, {{0x10000, first}})), {}, 93, "cannot locate multicore metadata blob");
  expect_load(holding(bytes_of({0x3790FA5C, 2, 0, 0, 0, 0, 0, 0})), {}, kBadData, "Unable to get content record");

  const ByteVector two_cores = core_count_record(2).bytes;
  expect_load(holding(first), {.args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_MC_METADATA, two_cores)}}, -1, "cores/VXUs");
  expect_load(holding(first), {.args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_MC_METADATA, first)}}, 93, "metadata");
}

TEST(Validation, ComparesAGraphWithADevice) {
  const auto graph_with = [](const std::function<void(GraphWriter&)>& change, uint32_t architecture = 75) {
    SampleGraph graph(1);
    graph.writer.plan().pool(PoolId::kVtcm).image.resize(4 * 1024 + 3 * 256);
    change(graph.writer);
    return graph.writer.serialize({.least_architecture = architecture}).graph;
  };
  const auto with_op = [&](const char* name, RunList list) {
    return graph_with([&](GraphWriter& graph) { graph.engine_op(name, {}, {.list = list}); });
  };
  const ByteVector plain = with_op("@SyncOp", RunList::kMain);
  const ByteVector matrix = with_op("@SyncOp", RunList::kMatrix);
  const ByteVector older = graph_with([](GraphWriter&) {}, 73);

  // VTCM in kilobytes, architecture, matrix threads, Fennor threads, cores.
  const std::tuple<ByteVector, velkor_nn_device_info_t, int32_t> cases[] = {
      {plain, {4, 75, 1, 0, 1}, 0},
      {plain, {3, 75, 1, 0, 1}, 1},
      {plain, {4, 73, 1, 0, 1}, 1},
      {plain, {4, 79, 1, 0, 1}, 2},
      {plain, {4, 75, 2, 0, 1}, 2},
      {matrix, {4, 75, 2, 0, 1}, 0},
      {matrix, {4, 75, 0, 0, 1}, 1},
      {with_op("@SyncOp", RunList::kFennor), {4, 75, 1, 0, 1}, 1},
      {with_op("@Unheard", RunList::kMain), {4, 75, 1, 0, 1}, 1},
      {graph_with([](GraphWriter& graph) { graph.add_aux_record({aux_tag("zz")}); }), {4, 75, 1, 0, 1}, 1},
      {ByteVector(plain.begin(), plain.begin() + 120), {4, 75, 1, 0, 1}, 1},
      {ByteVector(2), {4, 75, 1, 0, 1}, 1},
      {write_graph_barrel({plain, matrix}), {4, 75, 1, 0, 2}, 0},
      {write_graph_barrel({plain, matrix}), {4, 75, 1, 0, 1}, 1},
      {write_graph_barrel({older, matrix}), {4, 75, 1, 0, 2}, 2},
      {write_graph_barrel({older, matrix}), {4, 75, 0, 0, 2}, 1},
  };
  const LogCapture log;
  for (const auto& test : cases) {
    const auto& [blob, device, fit] = test;
    EXPECT_EQ(velkor_nn_validate_pickle(0, &device, blob.data(), blob.size()), fit) << "case " << &test - cases;
  }
}

}  // namespace
}  // namespace vrek::testing
