#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>

#include "graph/exec/vtcm_wrapper.h"
#include "options/graph_options.h"
#include "sim/compute_resource.h"
#include "sim/optional.h"
#include "testing/watchdog.h"
#include "testing/writer/patch_writer.h"
#include "tests/graph/exec/exec_fixtures.h"

namespace vrek::testing {
namespace {

class Vtcm : public ::testing::Test {
 protected:
  Vtcm() { sim::set_vtcm_scribbling(true); }
  ~Vtcm() override { sim::set_vtcm_scribbling(false); }

  static void take_a_turn() {
    sim::VtcmContender contender;
    EXPECT_TRUE(contender.acquire());
    contender.release();
  }

  // Returns once another client has asked the running graph for its VTCM.
  void contend(kivra::GraphHandle& graph) {
    other_client_ = std::async(take_a_turn);
    EXPECT_TRUE(eventually([&] { return kivra::Executor::of(graph).stop_word().has(kivra::StopWord::kYield); }));
  }

  static uint32_t yield_count(const LoadedGraph& graph) {
    uint32_t runs = 0;
    uint32_t yields = 0;
    velkor_nn_get_run_info_size(graph.env(), graph.handle(), &runs, &yields);
    return yields;
  }

  const LogCapture log_;
  const Probe contend_{[this](const Probe::Call& call) { contend(call.graph); }};
  std::future<void> other_client_;
};

TEST_F(Vtcm, IsYieldedToAnotherClientAndRestored) {
  for (const RunList list : {RunList::kMain, RunList::kVector, RunList::kMatrix}) {
    std::vector<bool> holds_dulmar;
    const Probe note_dulmar([&](const Probe::Call&) { holds_dulmar.push_back(sim::resource_use().dulmar_locked); });
    const LoadedGraph graph(add_two([&](GraphWriter& g) {
                              note_dulmar.add_to(g);
                              contend_.add_to(g, 0, {.list = list});
                              note_dulmar.add_to(g);
                            }),
                            {.options = {{"chkpt_check", "1"}}});
    expect_adds(graph, 2);
    // Without a matrix list the main thread holds the matrix unit, again after the yield.
    if (list != RunList::kMatrix) {
      EXPECT_THAT(holds_dulmar, ElementsAre(true, true));
    }
    EXPECT_TRUE(log_.contains("graph:2474:WARNING:Releasing VTCM\n"));
    EXPECT_TRUE(log_.contains("graph:2486:WARNING:Releasing and Re-Acquiring VTCM\n"));

    velkor_nn_run_record_t run;
    velkor_nn_yield_record_t yield;
    ASSERT_EQ(yield_count(graph), 1u);
    velkor_nn_get_run_info(graph.env(), graph.handle(), &run, 1, &yield, 1, false);
    EXPECT_EQ(run.yield_count, 1u);
    EXPECT_TRUE(std::ranges::is_sorted(yield.cycles));
    EXPECT_GT(yield.cycles[VELKOR_NN_YIELD_START], run.cycles[VELKOR_NN_RUN_BEFORE_OPS]);
    EXPECT_LT(yield.cycles[VELKOR_NN_YIELD_RESTORED], run.cycles[VELKOR_NN_RUN_AFTER_OPS]);
    EXPECT_GT(executor_of(graph).records().get_yield_time(), 0u);
  }
}

// An execution works on the thread counts that it began with, through its yields and on every list: a count set
// meanwhile, 0 included, counts from the next execution on.
TEST_F(Vtcm, YieldsKeepTheThreadCountsThatTheExecutionBeganWith) {
  for (const uint32_t count : {1u, 0u}) {
    SCOPED_TRACE(count);
    velkor_nn_env_t env = 0;
    std::vector<uint32_t> vector_threads;
    std::mutex noting;  // the slices note at once
    const Probe set(
        [&](const Probe::Call&) { EXPECT_EQ(velkor_nn_set_thread_count(env, VELKOR_NN_THREADS_SORVIK, count), 0); });
    const Probe note([&](const Probe::Call& call) {
      const std::lock_guard lock(noting);
      vector_threads.push_back(call.graph.thread_count(kivra::ListType::Vector));
    });
    const LoadedGraph graph(add_two([&](GraphWriter& g) {
                              note.add_to(g);
                              set.add_to(g);
                              contend_.add_to(g);
                              note.add_to(g);
                              note.add_to(g, 0, {.slices = 4});
                            }),
                            {.environment = std::make_shared<Environment>()});
    env = graph.env();
    expect_adds(graph, 2);
    EXPECT_EQ(yield_count(graph), 1u);
    EXPECT_THAT(vector_threads, ElementsAre(4, 4, 4, 4, 4, 4));

    vector_threads.clear();
    const int32_t next = graph.execute({kInput}).status;
    if (count == 0) {
      EXPECT_EQ(next, to_result(GraphStatus::Failed));
      EXPECT_TRUE(log_.contains("No worker threads for the vector list"));
    } else {
      EXPECT_EQ(next, 0);
      EXPECT_THAT(vector_threads, ElementsAre(1, 1, 1, 1, 1, 1));
    }
  }
}

TEST_F(Vtcm, OfARootSurvivesAYieldInItsSubgraph) {
  constexpr uint32_t kRootOffset = 1 << 20;
  const Probe mark([](const Probe::Call& call) { call.graph.vtcm()[0] = std::byte{77}; });
  GraphWriter writer;
  writer.variable(kCodes.as("FB"));
  mark.add_to(writer);
  const LoadedGraph root(writer.serialize(), {.options = {{"vtcm_total_mb", "2"}, {"vtcm_off_mb", "1"}}});
  std::byte* subgraph_vtcm = nullptr;
  const Probe locate([&](const Probe::Call& call) { subgraph_vtcm = call.graph.vtcm().data(); });
  const LoadedGraph subgraph(add_two([&](GraphWriter& g) {
                               locate.add_to(g);
                               contend_.add_to(g);
                             }),
                             under_root(root));

  Bindings b = subgraph.bind({kInput});
  velkor_nn_enqueue_subgraph(root.env(), root.handle(), subgraph.handle(), 1, b.inputs.data(), 1, b.outputs.data(), 1);
  ASSERT_EQ(root.execute().status, 0);
  EXPECT_EQ(yield_count(root), 1u);
  EXPECT_EQ(b.read_outputs()[0].storage(), input_plus(2));
  EXPECT_EQ(sim::vtcm()[kRootOffset], 77);
  // The subgraph's own options place it in the reservation: at its start.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(subgraph_vtcm), sim::vtcm().data());
}

// The abort of a subgraph, which shares the stop word of its root, ends the execution that runs it.
TEST(Subgraph, IsAbortedWithItsRoot) {
  const LogCapture log;
  const LoadedGraph root(add_two());
  VelkorNNGraph* aborting = nullptr;
  const Probe abort([&](const Probe::Call&) { velkor_nn_trigger_graph_abort(root.env(), aborting); });
  const LoadedGraph subgraph(add_two([&](GraphWriter& g) { abort.add_to(g); }), under_root(root));
  aborting = subgraph.handle();
  Bindings b = subgraph.bind({kInput});
  velkor_nn_enqueue_subgraph(root.env(), root.handle(), subgraph.handle(), 1, b.inputs.data(), 1, b.outputs.data(), 1);
  EXPECT_EQ(root.execute({kInput}).status, to_result(GraphStatus::Aborted));
  EXPECT_TRUE(log.contains("graph:2740::ERROR:Failure executing conditional subgraph " +
                           std::to_string(id_of(subgraph)) + ". Aborting\n"));
}

// A root is looked up among the live graphs: an address that is none of theirs is refused without being read.
TEST(Subgraph, LoadsOnlyUnderALiveRoot) {
  const LogCapture log;
  alignas(64) static unsigned char junk[4096];
  std::memset(junk, 0xA5, sizeof junk);
  VelkorNNGraph* deleted = nullptr;
  {
    const Environment env;
    ASSERT_EQ(velkor_nn_init(env.handle(), &deleted, 0, nullptr, 0), 0);
    ASSERT_EQ(velkor_nn_delete(env.handle(), deleted), 0);
  }
  for (const void* root : {static_cast<const void*>(junk), static_cast<const void*>(deleted)}) {
    const LoadedGraph subgraph(
        add_two(),
        {.args = {{.tag = VELKOR_NN_ARG_TAG_ROOT_GRAPH, .payload = {.iovec = {reinterpret_cast<uintptr_t>(root)}}}}});
    EXPECT_EQ(subgraph.load_status(), -1);
  }
  EXPECT_TRUE(log.contains("is no live graph's"));
}

// Graphs of one context group share a reservation of the same sizes, and the group keeps the first one made.
TEST_F(Vtcm, IsSharedWithinAContextGroupWhereTheSizesMatch) {
  for (const char* group : {"-1", "0", "3"}) {
    const auto in_group = [&](const char* total_mb) {
      return LoadOptions{.options = {{"vtcm_ctx_grp", group}, {"vtcm_total_mb", total_mb}}};
    };
    const LoadedGraph first(add_two(), in_group("1"));
    const LoadedGraph larger(add_two(), in_group("2"));
    const LoadedGraph same(add_two(), in_group("1"));
    const auto request = [](const LoadedGraph& graph) { return executor_of(graph).vtcm_slice().request(); };
    EXPECT_NE(request(larger), request(first)) << group;
    EXPECT_EQ(request(same) == request(first), group[0] != '-') << group;
    expect_adds(same, 2);
  }
}

// A group's reservation goes with the last graph that holds it, in an environment that stays open, so a host that names
// a new group for every load keeps no platform context for the groups that it is done with.
TEST_F(Vtcm, OfAContextGroupGoesWithTheGroupsLastGraph) {
  const auto environment = std::make_shared<Environment>();
  const int before = sim::resource_use().contexts;
  for (int group = 0; group < 100; ++group) {
    const std::string name = std::to_string(group);
    const LoadedGraph graph(add_two(), {.options = {{"vtcm_ctx_grp", name.c_str()}}, .environment = environment});
    ASSERT_EQ(graph.load_status(), 0);
    const LoadedGraph partner(add_two(), {.options = {{"vtcm_ctx_grp", name.c_str()}}, .environment = environment});
    EXPECT_EQ(executor_of(partner).vtcm_slice().request(), executor_of(graph).vtcm_slice().request());
    EXPECT_EQ(sim::resource_use().contexts, before + 1) << group;
  }
  EXPECT_EQ(sim::resource_use().contexts, before);
}

TEST(VtcmTimeout, WaitsTenSecondsUnlessTheOptionAsksForLessOrForever) {
  const std::pair<int32_t, uint32_t> cases[] = {{0, 10'000'000},          {1, 1},
                                                {9'999'999, 9'999'999},   {10'000'000, 10'000'000},
                                                {20'000'000, 10'000'000}, {-1, UINT32_MAX}};
  for (const auto& [option, timeout] : cases) {
    kivra::GraphOptions options;
    options.vtcm_request_timeout = option;
    EXPECT_EQ(kivra::vtcm_timeout_us(options), timeout) << option;
  }
}

// Stands for an exclusive kernel: every thread of the execution has to arrive before any of them counts itself.
class ExclusiveOp : public Vtcm {
 protected:
  // The workers are waiting in the op by the time that the main list gets to `before_main_arrives`.
  SerializedGraph graph_with(const Probe& before_main_arrives) {
    GraphWriter graph;
    const uint32_t done = graph.add_checkpoint(5);
    meet_.add_to(graph, 0, {.slices = 4, .checkpoints = Checkpoints{0, done}});
    meet_.add_to(graph, 0, {.list = RunList::kMatrix, .checkpoints = Checkpoints{0, done}});
    await_workers_.add_to(graph);
    before_main_arrives.add_to(graph);
    meet_.add_to(graph);
    do_nothing(graph, {.checkpoints = Checkpoints{done}});
    return graph.serialize();
  }

  std::atomic<int> arrivals_ = 0;
  std::atomic<int> kernel_runs_ = 0;
  const Probe await_workers_{[this](const Probe::Call&) { eventually([&] { return arrivals_ == 5; }); }};
  const Probe meet_{[this](const Probe::Call& call) {
    ++arrivals_;
    call.graph.exclusive_state().arrive();
    ++kernel_runs_;
    call.graph.exclusive_state().leave();
  }};
};

TEST_F(ExclusiveOp, RunsAfterAYieldThatFindsSomeThreadsWaitingInIt) {
  EXPECT_EQ(LoadedGraph(graph_with(contend_), {.options = {{"chkpt_check", "1"}}}).execute().status, 0);
  EXPECT_EQ(kernel_runs_, 6);
}

TEST_F(ExclusiveOp, IsLeftWhenTheExecutionIsAborted) {
  const Probe abort([](const Probe::Call& call) { kivra::Executor::of(call.graph).trigger_abort(); });
  EXPECT_EQ(LoadedGraph(graph_with(abort)).execute().status, to_result(GraphStatus::Aborted));
  EXPECT_EQ(kernel_runs_, 0);
}

TEST_F(Vtcm, IsSavedInTheCallersBackupBufferIfThatIsLargeEnough) {
  const SerializedGraph serialized = add_two([&](GraphWriter& g) { contend_.add_to(g); });
  for (const size_t shortfall : {0, 1}) {
    ByteVector backup(serialized.vtcm_bytes - shortfall);
    expect_adds(LoadedGraph(serialized, {.args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF, backup)}}),
                2);
    EXPECT_EQ(std::ranges::search(backup, input_plus(1)).empty(), shortfall != 0);
  }
}

// A and B, in environments of their own, are given one buffer for their saves. A yields to B, and B to another client:
// the second reservation saves in memory of its own, not over what the first saved.
TEST_F(Vtcm, OfTwoReservationsIsNeverSavedInOneBuffer) {
  const LogCapture log(VELKOR_LOG_INFO);
  ByteVector backup(1 << 20);
  const auto sharing_the_backup = [&] {
    return LoadOptions{.args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF, backup)},
                       .environment = std::make_shared<Environment>()};
  };
  const HostTensor b_input = HostTensor::random(kCodes, 9);
  const LoadedGraph* b = nullptr;
  std::future<Execution> b_execution;
  const Probe start_b([&](const Probe::Call& call) {
    b_execution = std::async(std::launch::async, [&] { return b->execute({b_input}); });
    EXPECT_TRUE(eventually([&] { return kivra::Executor::of(call.graph).stop_word().has(kivra::StopWord::kYield); }));
  });
  const LoadedGraph a(add_two([&](GraphWriter& g) { start_b.add_to(g); }), sharing_the_backup());
  const LoadedGraph b_graph(add_two([&](GraphWriter& g) { contend_.add_to(g); }), sharing_the_backup());
  b = &b_graph;

  expect_adds(a, 2);
  const Execution b_run = b_execution.get();
  ASSERT_EQ(b_run.status, 0);
  ByteVector b_expected = b_input.storage();
  for (uint8_t& code : b_expected) code = static_cast<uint8_t>(code + 2);
  EXPECT_EQ(b_run.outputs[0].storage(), b_expected);
  // Once the other client is done, A and B both wait for the VTCM: where A has it first, B's wait asks A to yield
  // again, so A yields once or twice.
  EXPECT_GE(yield_count(a), 1u);
  EXPECT_EQ(yield_count(b_graph), 1u);
  EXPECT_TRUE(log.contains("holds the saves of another VTCM reservation already"));
}

TEST_F(Vtcm, ARequestToYieldDoesNotHideTheFailureOfTheOpThatWasRunning) {
  const Probe contend_and_throw([&](const Probe::Call& call) {
    contend(call.graph);
    throw std::runtime_error("no luck");
  });
  const LoadedGraph graph(add_two([&](GraphWriter& g) { contend_and_throw.add_to(g); }));
  EXPECT_EQ(graph.execute({kInput}).status, to_result(GraphStatus::Exception));
}

TEST_F(Vtcm, ThatIsNotToBeHadFailsTheExecution) {
  sim::VtcmContender holder;
  const Probe hand_over([&](const Probe::Call& call) {
    other_client_ = std::async([&] { holder.acquire(); });
    eventually([&] { return kivra::Executor::of(call.graph).stop_word().any(); });
  });
  const LoadedGraph graph(add_two([&](GraphWriter& g) { hand_over.add_to(g); }),
                          {.options = {{"vtcm_request_timeout", "500"}}});

  EXPECT_EQ(graph.execute({kInput}).status, to_result(GraphStatus::VtcmNotReacquired));
  other_client_.get();
  EXPECT_EQ(graph.execute({kInput}).status, to_result(GraphStatus::VtcmNotAcquired));
  holder.release();
}

TEST_F(Vtcm, IsSharedByGraphsOnDifferentThreads) {
  for (const char* group : {"-1", "3"}) {
    const auto execute_often = [&](int extra) {
      GraphWriter graph;
      TensorId codes = graph.input(kCodes);
      for (int i = 0; i < extra; ++i) codes = increment(graph, codes, {.slices = 2}, "FB");
      graph.output(codes);
      const LoadedGraph loaded(graph.serialize(), {.options = {{"vtcm_ctx_grp", group}, {"vtcm_total_mb", "1"}}});
      for (int run = 0; run < 40; ++run) expect_adds(loaded, extra);
    };
    const auto other = std::async(std::launch::async, execute_often, 3);
    execute_often(5);
  }
}

TEST_F(Vtcm, IsRetainedUntilReleasedOrAskedFor) {
  const LoadedGraph graph(add_two());
  EXPECT_EQ(velkor_nn_cached_release_explicit(graph.env(), graph.handle()), -1);

  velkor_nn_set_retention_mode(graph.env(), graph.handle(), true);
  const uint64_t before = sim::resource_use().acquisitions;
  expect_adds(graph, 2);
  expect_adds(graph, 2);
  EXPECT_EQ(sim::resource_use().acquisitions, before + 1);
  EXPECT_EQ(velkor_nn_check_yield_cached_release(graph.env(), graph.handle()), 0);
  EXPECT_TRUE(sim::resource_use().vtcm_held);

  other_client_ = std::async(take_a_turn);
  EXPECT_TRUE(eventually([&] { return velkor_nn_check_yield_cached_release(graph.env(), graph.handle()) == 1; }));
  other_client_.get();

  // A client that asks while no execution runs is served by the next one, which yields to it.
  expect_adds(graph, 2);
  other_client_ = std::async(take_a_turn);
  EXPECT_TRUE(eventually([] { return sim::resource_use().waiters == 1; }));
  expect_adds(graph, 2);
  EXPECT_EQ(yield_count(graph), 1u);
  EXPECT_EQ(velkor_nn_cached_release_explicit(graph.env(), graph.handle()), 0);
  other_client_.get();
  EXPECT_FALSE(sim::resource_use().vtcm_held);
}

// G0 shares a reservation with G1 and is alone in retention mode. The reservation retains while G0 is, whatever G1
// asks for itself, and not after G0 is gone: then G1 keeps nothing, and a graph of another environment, which G1's
// executions do not wait for, gets the VTCM at once.
TEST_F(Vtcm, IsRetainedWhileOneOfTheGraphsThatShareItIsInRetentionMode) {
  const optionpair in_group{"vtcm_ctx_grp", "3"};
  const LoadedGraph elsewhere(
      add_two(), {.options = {{"vtcm_request_timeout", "300000"}}, .environment = std::make_shared<Environment>()});
  for (const bool as_subgraph : {false, true}) {
    SCOPED_TRACE(as_subgraph ? "G0 loaded under G1" : "G0 and G1 of one context group");
    const LoadedGraph g1(add_two(), {.options = {in_group}});
    std::optional<LoadedGraph> g0;
    const auto load_g0_retained = [&] {
      g0.emplace(add_two(), as_subgraph ? under_root(g1) : LoadOptions{.options = {in_group}});
      ASSERT_EQ(executor_of(*g0).vtcm_slice().request(), executor_of(g1).vtcm_slice().request());
      ASSERT_EQ(velkor_nn_set_retention_mode(g0->env(), g0->handle(), 1), 0);
    };
    ASSERT_NO_FATAL_FAILURE(load_g0_retained());
    expect_adds(*g0, 2);
    EXPECT_TRUE(sim::resource_use().vtcm_held);
    expect_adds(g1, 2);
    EXPECT_TRUE(sim::resource_use().vtcm_held);

    g0.reset();
    EXPECT_FALSE(sim::resource_use().vtcm_held);
    expect_adds(g1, 2);
    EXPECT_FALSE(sim::resource_use().vtcm_held);
    EXPECT_EQ(watched("velkor_nn_execute in another environment once G0 is gone",
                      [&] { return elsewhere.execute({kInput}).status; }),
              0);

    ASSERT_NO_FATAL_FAILURE(load_g0_retained());
    ASSERT_EQ(velkor_nn_set_retention_mode(g1.env(), g1.handle(), 0), 0);
    expect_adds(*g0, 2);
    EXPECT_TRUE(sim::resource_use().vtcm_held);
    ASSERT_EQ(velkor_nn_set_retention_mode(g0->env(), g0->handle(), 0), 0);
    EXPECT_FALSE(sim::resource_use().vtcm_held);
  }
}

TEST_F(Vtcm, IsPlacedAsTheOptionsSay) {
  constexpr int kRefused = -1;
  ptrdiff_t offset = 0;
  const Probe locate([&](const Probe::Call& call) {
    offset = reinterpret_cast<uint8_t*>(call.graph.vtcm().data()) - sim::vtcm().data();
  });
  const SerializedGraph serialized = add_two([&](GraphWriter& g) { locate.add_to(g); });
  const int room = (2 << 20) - static_cast<int>(serialized.vtcm_bytes);

  const std::pair<std::vector<optionpair>, int> cases[] = {
      {{}, 0},
      {{{"vtcm_total_mb", "2"}, {"vtcm_off_mb", "1"}}, 1 << 20},
      {{{"vtcm_total_kb", "2048"}, {"vtcm_off_mb", "1"}, {"vtcm_off_kb", "4"}}, 4096},
      {{{"vtcm_total_mb", "2"}, {"vtcm_off_kb", "4"}, {"vtcm_offset", "2048"}}, 2048},
      {{{"vtcm_total_mb", "2"}, {"vtcm_offset", "2048"}, {"vtcm_off_whence", "end"}}, room - 2048},
      {{{"vtcm_total_mb", "2"}, {"vtcm_off_mb", "2"}}, kRefused},
      {{{"vtcm_total_mb", "2"}, {"vtcm_off_mb", "4096"}}, kRefused},
      {{{"vtcm_total_mb", "2"}, {"vtcm_off_mb", "2"}, {"vtcm_off_whence", "end"}}, kRefused},
      {{{"vtcm_total_size", "256"}}, kRefused},
      {{{"vtcm_total_mb", "9"}}, kRefused},
  };
  for (const auto& [options, expected] : cases) {
    const LoadedGraph graph(serialized, {.options = options});
    EXPECT_EQ(graph.execute({kInput}).status == 0 ? offset : kRefused, expected) << options.size();
  }
  EXPECT_EQ(sim::resource_use().contexts, 0);
}

TEST_F(Vtcm, KeepsCachedWeightsUntilSomebodyElseUsesIt) {
  std::vector<bool> skipped;
  const LoadedGraph* aborted = nullptr;
  bool abort_after_weights = false;
  PoolId constants = PoolId::kNone;
  const Probe load_weights([&](const Probe::Call& call) {
    const std::span<std::byte> weights = call.graph.vtcm().first(1024);
    const auto* sevens = static_cast<const std::byte*>(call.graph.pools().pool(static_cast<uint32_t>(constants)).base);
    skipped.push_back(call.graph.kept_in_vtcm(weights.data(), sevens, 1024) == kivra::KeptCopy::kKept);
    EXPECT_EQ(call.graph.kept_in_vtcm(weights.data() + 1, sevens, 1024), kivra::KeptCopy::kNeeded);
    if (!skipped.back()) {
      std::copy_n(sevens, 1024, weights.data());
      call.graph.loaded_into_vtcm(weights.data(), sevens, 1024);
    }
    EXPECT_EQ(std::ranges::count(weights.subspan(2), std::byte{7}), 1022);
    if (abort_after_weights) velkor_nn_trigger_graph_abort(aborted->env(), aborted->handle());
  });
  constexpr uint32_t kChecksum = 0x5EED;
  GraphWriter writer;
  writer.variable({"FB", {1, 1, 2, 1024}});
  writer.add_aux_record({aux_tag("Cw", true), {1024}});
  writer.add_aux_record(checksum_record(kChecksum));
  // Only what is constant can be kept.
  constants = writer.add_pool(PoolClass::kConstants, kPoolReplaceable);
  writer.constant(HostTensor::from_codes({"fB", {1, 1, 1, 1024}, {0, 1}}, std::vector<double>(1024, 7)),
                  {.pool = constants, .offset = 0});
  load_weights.add_to(writer);

  const LoadedGraph graph(writer.serialize());
  graph.execute();
  graph.execute();
  take_a_turn();
  graph.execute();
  graph.execute();
  // An execution that fails leaves nothing to trust.
  aborted = &graph;
  abort_after_weights = true;
  EXPECT_EQ(graph.execute().status, to_result(GraphStatus::Aborted));
  abort_after_weights = false;
  graph.execute();
  graph.execute();
  // New weights may be what the cached ones were made from.
  const ByteVector patch = PatchWriter(kChecksum).replace_pool(1, ByteVector{3, 4}).serialize();
  ASSERT_EQ(velkor_nn_apply_graph_patch(graph.env(), graph.handle(), patch.data(), patch.size()), 0);
  graph.execute();
  EXPECT_THAT(skipped, ElementsAre(false, true, false, true, true, false, true, false));
}

// K keeps its weights at the start of a reservation that another graph shares, whose slice begins 32 bytes in and so
// covers all of K's weights but their first bytes. Once the other has run, K loads its weights again.
TEST_F(Vtcm, KeepsCachedWeightsOnlyUntilAnotherGraphUsesTheReservation) {
  const HostTensor weights = HostTensor::random({"fB", {1, 1, 16, 256}}, 7);
  const SerializedGraph serialized = keeping_weights(weights);
  const HostTensor others = HostTensor::random(weights.spec(), 8);
  const SerializedGraph other_serialized = keeping_weights(others);
  const optionpair in_a_megabyte{"vtcm_total_mb", "1"};
  const optionpair shifted{"vtcm_offset", "32"};
  const optionpair in_group{"vtcm_ctx_grp", "3"};

  for (const bool as_subgraph : {false, true}) {
    SCOPED_TRACE(as_subgraph ? "a subgraph of K, executed directly" : "a graph of K's context group");
    const LoadedGraph k(serialized, {.options = {in_a_megabyte, in_group}});
    const auto gives_its_weights = [&] { return k.execute().outputs.at(0).storage() == weights.storage(); };
    EXPECT_TRUE(gives_its_weights());
    EXPECT_TRUE(gives_its_weights());
    LoadOptions beside{.options = {shifted}};
    if (as_subgraph) {
      beside.args = under_root(k).args;
    } else {
      beside.options.insert(beside.options.end(), {in_a_megabyte, in_group});
    }
    const LoadedGraph other(other_serialized, beside);
    ASSERT_EQ(executor_of(other).vtcm_slice().request(), executor_of(k).vtcm_slice().request());
    EXPECT_EQ(other.execute().outputs.at(0).storage(), others.storage());
    EXPECT_TRUE(gives_its_weights());
    EXPECT_TRUE(gives_its_weights());
  }
}

// Where the platform cannot tell whether the VTCM has been somebody else's since the reservation last held it, weights
// are kept only while a graph in retention mode keeps the VTCM.
TEST_F(Vtcm, KeepsCachedWeightsOnlyWhileRetainedWhereThePlatformCannotTellMore) {
  const sim::HiddenFunction unknown("compute_resource_check_vtcm_kept");
  std::vector<bool> skipped;
  PoolId constants = PoolId::kNone;
  const Probe note([&](const Probe::Call& call) {
    const auto* weight = static_cast<const std::byte*>(call.graph.pools().pool(static_cast<uint32_t>(constants)).base);
    const bool kept = call.graph.kept_in_vtcm(call.graph.vtcm().data(), weight, 1) == kivra::KeptCopy::kKept;
    if (!kept) {
      call.graph.vtcm()[0] = *weight;
      call.graph.loaded_into_vtcm(call.graph.vtcm().data(), weight, 1);
    }
    skipped.push_back(kept);
  });
  GraphWriter writer;
  writer.variable({"FB", {1, 1, 1, 1024}});
  writer.add_aux_record({aux_tag("Cw", true), {1024}});
  constants = writer.add_pool(PoolClass::kConstants);
  writer.constant(HostTensor::from_codes({"fB", {1, 1, 1, 1}, {0, 1}}, {9}), {.pool = constants, .offset = 0});
  note.add_to(writer);
  const LoadedGraph graph(writer.serialize());
  graph.execute();
  graph.execute();
  ASSERT_EQ(velkor_nn_set_retention_mode(graph.env(), graph.handle(), 1), 0);
  graph.execute();
  graph.execute();
  ASSERT_EQ(velkor_nn_cached_release_explicit(graph.env(), graph.handle()), 0);
  graph.execute();
  EXPECT_THAT(skipped, ElementsAre(false, false, false, true, false));
}

TEST(Abort, FromAnotherThreadEndsAWaitAtAGateButNotTheNextExecution) {
  const LogCapture log;
  std::atomic<bool> started = false;
  const Probe start([&](const Probe::Call&) { started = true; });
  GraphWriter writer;
  const uint32_t closed = writer.add_checkpoint(1);
  start.add_to(writer);
  do_nothing(writer, {.list = RunList::kVector, .checkpoints = Checkpoints{closed, closed}});
  do_nothing(writer, {.checkpoints = Checkpoints{closed}});

  const LoadedGraph stuck(writer.serialize());
  auto execution = std::async(std::launch::async, [&] { return stuck.execute().status; });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_EQ(velkor_nn_trigger_graph_abort(stuck.env(), stuck.handle()), 0);
  EXPECT_EQ(execution.get(), to_result(GraphStatus::Aborted));

  const LoadedGraph idle(add_two());
  velkor_nn_trigger_graph_abort(idle.env(), idle.handle());
  expect_adds(idle, 2);
}

// An op of the first graph aborts the second while that is on its way to its run, waiting for the reservation that
// the two share. The abort came after the second's call began, so it ends that call, whenever the run starts.
TEST(Abort, FromAnOpReachesACallThatWaitsForTheVtcmThatTheOpsExecutionHolds) {
  const LogCapture log(VELKOR_LOG_INFO);
  const LoadOptions in_group{.options = {{"vtcm_ctx_grp", "3"}, {"vtcm_total_mb", "1"}}};
  const LoadedGraph second(add_two(), in_group);
  std::future<int32_t> waiting;
  const Probe abort([&](const Probe::Call&) {
    waiting = std::async(std::launch::async,
                         [&] { return watched("second", [&] { return second.execute({kInput}); }).status; });
    const std::string on_its_way = fmt::format("{}: Setting execution priority", id_of(second));
    ASSERT_TRUE(eventually([&] { return log.contains(on_its_way); }));
    EXPECT_EQ(velkor_nn_trigger_graph_abort(second.env(), second.handle()), 0);
  });
  GraphWriter writer;
  abort.add_to(writer);
  const LoadedGraph first(writer.serialize(), in_group);
  ASSERT_EQ(executor_of(first).vtcm_slice().request(), executor_of(second).vtcm_slice().request());
  EXPECT_EQ(watched("first", [&] { return first.execute().status; }), 0);
  EXPECT_EQ(waiting.get(), to_result(GraphStatus::Aborted));
  expect_adds(second, 2);
}

// Runs `react` on the thread that writes the `occurrence`th log line holding `text`, before that thread goes on.
class OnLogLine {
 public:
  OnLogLine(std::string text, std::function<void()> react, uint32_t occurrence = 1)
      : text_(std::move(text)), react_(std::move(react)), occurrence_(occurrence) {
    current_ = this;
    velkor_nn_set_log_callback(&on_line);
  }
  OnLogLine(const OnLogLine&) = delete;
  ~OnLogLine() {
    velkor_nn_set_log_callback(nullptr);
    current_ = nullptr;
  }

 private:
  static void on_line(int32_t, const char* format, va_list args) {
    std::array<char, 512> line;
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(line.data(), line.size(), format, copy);
    va_end(copy);
    OnLogLine& hook = *current_;
    if (std::string_view(line.data()).find(hook.text_) != std::string_view::npos && ++hook.seen_ == hook.occurrence_) {
      hook.react_();
    }
  }

  static inline OnLogLine* current_ = nullptr;
  const std::string text_;
  const std::function<void()> react_;
  const uint32_t occurrence_;
  std::atomic<uint32_t> seen_ = 0;
};

// Q, in retention mode, keeps the VTCM when its execution ends unless an execution of the same environment is waiting
// for it then: here P, which started to wait after Q last looked for waiters, as it let go of its reservation, and
// before its execution was over.
TEST(Retention, GivesWayToAnExecutionThatStartsToWaitAsTheKeepingOneEnds) {
  const LogCapture log(VELKOR_LOG_DEBUG);
  const LoadedGraph p(add_two(), {.options = {{"vtcm_request_timeout", "300000"}}});
  const LoadedGraph q(add_two());
  ASSERT_EQ(velkor_nn_set_retention_mode(q.env(), q.handle(), 1), 0);
  std::atomic<bool> kept = false;
  const OnLogLine keeping(
      "vtcm cache release delayed",
      [&] {
        kept = true;
        EXPECT_TRUE(eventually([] { return sim::resource_use().waiters == 1; }));
      },
      2);
  auto direct = std::async(std::launch::async, [&] { return watched("Q", [&] { return q.execute({kInput}); }); });
  ASSERT_TRUE(eventually([&] { return kept.load(); }));
  const Execution run = watched("P", [&] { return p.execute({kInput}); });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(direct.get().status, 0);
  EXPECT_EQ(run.outputs[0].storage(), input_plus(2));
}

// P yields the VTCM to Q, whose execution ends before P has begun to take it back: P was waiting for it all along.
TEST(Retention, GivesWayToAnExecutionThatYieldedToIt) {
  const LogCapture log(VELKOR_LOG_DEBUG);
  const LoadedGraph q(add_two());
  ASSERT_EQ(velkor_nn_set_retention_mode(q.env(), q.handle(), 1), 0);
  std::future<int32_t> direct;
  std::atomic<bool> q_ended = false;
  const Probe start_q([&](const Probe::Call&) {
    direct = std::async(std::launch::async, [&] {
      const int32_t status = watched("Q", [&] { return q.execute({kInput}).status; });
      q_ended = true;
      return status;
    });
    EXPECT_TRUE(eventually([] { return sim::resource_use().waiters == 1; }));
  });
  const LoadedGraph p(add_two([&](GraphWriter& graph) { start_q.add_to(graph); }),
                      {.options = {{"vtcm_request_timeout", "300000"}}});
  const OnLogLine taking_back(":Re-Acquiring VTCM", [&] { EXPECT_TRUE(eventually([&] { return q_ended.load(); })); });
  const Execution run = watched("P", [&] { return p.execute({kInput}); });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(direct.get(), 0);
  EXPECT_EQ(run.outputs[0].storage(), input_plus(2));
  uint32_t runs = 0;
  uint32_t yields = 0;
  velkor_nn_get_run_info_size(p.env(), p.handle(), &runs, &yields);
  EXPECT_EQ(yields, 1u);
}

}  // namespace
}  // namespace vrek::testing
