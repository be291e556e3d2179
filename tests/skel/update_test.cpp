// Changing loaded graphs, and auxiliary graphs.
#include "ops_framework/graph_handle.h"
#include "options/graph_options.h"
#include "testing/writer/patch_writer.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::host {
namespace {

using Configuration = SkelTest;

// The first cell is the context, and the list names the graphs in it that are to move.
Request setPriority(uint32_t priority, const std::vector<uint64_t>& graphIds) {
  return Request(FLAT_DATA_TYPE_CONTEXT_SET_CONFIG).cells(1, priority, Request::kGraphListMagic).list(graphIds);
}

TEST_F(Configuration, MovesGraphsToTheEnvironmentOfTheirPriority) {
  // The probe writes this while the graph executes, perhaps on another thread, hence the atomic.
  std::atomic<int> threadPriority = 0;
  const Probe probe([&](const Probe::Call&) { threadPriority = tuvro_thread_get_priority(tuvro_thread_get_id()); });
  GraphWriter graph = adder(7);
  probe.add_to(graph, 0, {.list = RunList::kVector});
  const ByteVector blob = graph.serialize().graph;
  ASSERT_EQ((GraphRequest{.blob = blob, .priority = 50}.load()), 0u);
  EXPECT_EQ(amountAdded(), 7);
  const int low = threadPriority;
  const int threads = sim::count_threads("thr_");

  // No graph has the id 9, which gives the error, but graph 1 comes after it in the list and moves
  // all the same.
  EXPECT_EQ(run(setPriority(200, {9, 1})), 5000u);
  EXPECT_EQ(amountAdded(), 7);
  // Only the difference is checked: going from 50 to 200 must lower the thread's number by 8, and
  // a lower number is more urgent.
  EXPECT_EQ(threadPriority, low - (195 - 187));
  EXPECT_EQ(sim::count_threads("thr_"), threads);

  // The move to 500 needs new threads and cannot have them. The graph must still run afterwards,
  // so a failed move may not leave it without an environment.
  std::optional<sim::FailingFunction> noThreads("tuvro_thread_create");
  EXPECT_EQ(run(setPriority(500, {1})), 1100u);
  noThreads.reset();
  EXPECT_EQ(amountAdded(), 7);
}

TEST_F(Configuration, OfAGraphSetsItsOptionsAndWhetherItKeepsVtcm) {
  const auto configure = [](uint64_t graphId) {
    Request request(FLAT_DATA_TYPE_GRAPH_SET_CONFIG);
    request.cells(1, graphId, /*priority*/ 150, /*compress*/ 0, /*threads*/ 2, 1, /*VTCM*/ 0, 0);
    return run(request.cells(/*SLC mode*/ 2, /*keep VTCM*/ true, /*clamp*/ true));
  };
  // Filled by the probe during an execution, so it is empty until amountAdded() has run. That is
  // why the run below is an ASSERT: the lines after it read the options.
  std::optional<kivra::GraphOptions> options;
  const Probe probe([&](const Probe::Call& call) { options = call.graph.options(); });
  GraphWriter graph = adder(7);
  probe.add_to(graph);
  const ByteVector blob = graph.serialize().graph;
  ASSERT_EQ(GraphRequest{.blob = blob}.load(), 0u);

  EXPECT_EQ(configure(2), 6000u);
  ASSERT_EQ(configure(1), 0u) << log_.text();
  ASSERT_EQ(amountAdded(), 7);
  // The request's 150 arrives as 189, on the scale that threads use.
  EXPECT_EQ(options->execution_priority, 189);
  EXPECT_EQ(options->sorvik_threads, 2);
  EXPECT_FALSE(options->enable_grenso);
  EXPECT_TRUE(options->slc_allocate && options->fp16_clamp_overflow && !options->slc_disable_spillfill_caching);
  // No execution is under way by now, so the memory is held only because the request asked to keep
  // it.
  EXPECT_TRUE(sim::resource_use().vtcm_held);
}

class Patches : public SkelTest {
 protected:
  // The graph's record and the patches made by adding() both carry this value, which ties a patch
  // to its graph.
  static constexpr uint32_t kChecksum = 0x1234;

  // It ignores its input, and gives its replaceable weights: as they are at first, it seems to add 7.
  static SerializedGraph patchable() {
    GraphWriter graph;
    graph.input(kCodes);
    // The pool is marked as replaceable and is written apart from the graph, so how a test maps
    // the weights decides whether a patch can change them.
    const PoolId pool = graph.add_pool(PoolClass::kConstants, kPoolReplaceable);
    graph.output(graph.constant(HostTensor::from_codes(kCodes, {7, 8, 9, 10}), {.pool = pool, .offset = 0}));
    graph.add_aux_record(checksum_record(kChecksum));
    return graph.serialize({.constants = Constants::kSeparate});
  }

  static Request apply(Area patch) {
    return Request(FLAT_DATA_TYPE_APPLY_PATCH).cells(1, 1, patch.address, patch.size);
  }
  // amountAdded() takes 3 from the last code, so the weights must be 3 more than the amount: for
  // 20 they are four times 23, and 23 - 3 gives 20.
  static ByteVector adding(uint8_t amount) {
    return PatchWriter(kChecksum).replace_pool(1, ByteVector(4, amount + 3)).serialize();
  }

  const SerializedGraph graph_ = patchable();
};

TEST_F(Patches, ReachReservedWeightsByCommandOrByTheFastQueue) {
  const MappedBuffer weights(graph_.weights, SharedMemoryOp::Reserve);
  const ByteVector metadata = metadataOf(1);
  ASSERT_EQ((ContextRequest{.metadata = metadata, .graphs = {{1, graph_.graph, {weights.area()}, &weights}}}.load()),
            0u);

  const MappedBuffer patch(adding(20));
  // Filled with ones so that a field which the command leaves alone still reads as UINT64_MAX.
  ByteVector times(32, 0xFF);
  ASSERT_EQ(run(apply(patch.area()), {}, times), 0u) << log_.text();
  EXPECT_GE(fieldAt(times, 0), fieldAt(times, 8));
  EXPECT_NE(fieldAt(times, 24), UINT64_MAX);
  EXPECT_EQ(amountAdded(), 20);

  const MappedBuffer second(adding(30));
  // The fast queue takes its request as an area, so the request has to be mapped too.
  const MappedBuffer request(apply(second.area()));
  EXPECT_EQ(FastQueue().call(FastQueue::kApplyPatch, {request.area(), /*no room for the times*/ {}, {}}), 0u);
  EXPECT_EQ(amountAdded(), 30);

  // The low 32 bits are still those of the patch, so an address cut to 32 bits would wrongly be
  // accepted.
  EXPECT_EQ(run(apply({patch.address() + (1ull << 32), patch.size()})), 6000u);
  EXPECT_EQ(run(apply({patch.address(), patch.size() + 1})), 6000u);
  // These 8 bytes are mapped, so the area passes, but they are too few for the patch. The error is
  // therefore a different one from the two above.
  EXPECT_EQ(run(apply({patch.address(), 8})), UINT32_MAX);
}

TEST_F(Patches, FailOnWeightsThatAreReadOnly) {
  const MappedBuffer weights(graph_.weights, SharedMemoryOp::MapReadOnly);
  ASSERT_EQ((GraphRequest{.blob = graph_.graph, .weights = weights.area()}.load()), 0u);
  // The temporary buffer lives until the end of the full expression, so the patch is still mapped
  // while the command runs.
  EXPECT_NE(run(apply(MappedBuffer(adding(20)).area())), 0u);
  EXPECT_EQ(amountAdded(), 7);
}

using AuxGraphs = SkelTest;

TEST_F(AuxGraphs, RunOnceAndAreThenUnknown) {
  loadAux(ByteVector(64, 1), 6020);
  // The graph is good, but the response has no room for its id. TearDown then checks that the
  // failed load left nothing behind.
  loadAux(addsSeven_, 1002, /*room=*/0);

  const uint64_t id = loadAux(addsSeven_);
  const MappedBuffer input(ByteVector{1, 2, 3, 4});
  const MappedBuffer output(4);
  // Neither an unknown id nor an output one byte larger than its buffer uses the graph up.
  EXPECT_EQ(run(runAux(id + 1, input.area(), output.area())), 1004u);
  EXPECT_EQ(run(runAux(id, input.area(), {output.address(), 5})), 1004u);
  // With no output area the call succeeds, yet the graph stays loaded, and the run after the next
  // command still finds it. Only that run, which gives {1, 2, 3, 4} + 7, uses it up.
  EXPECT_EQ(run(runAux(id, input.area(), {})), 0u);
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_DAXEL_TERMINATE_POLLING)), 0u);
  EXPECT_EQ(run(runAux(id, input.area(), output.area())), 0u) << log_.text();
  EXPECT_THAT(copyOf(output.bytes()), ElementsAre(8, 9, 10, 11));
  EXPECT_EQ(run(runAux(id, input.area(), output.area())), 1004u);
}

TEST_F(AuxGraphs, OfABlobEachFillTheirPartOfTheOutput) {
  const uint64_t id = loadAux(write_aux_blob({addsSeven_, adder(20).serialize().graph}));
  const MappedBuffer input(write_aux_inputs({ByteVector(4, 1), ByteVector(4, 2)}));
  const MappedBuffer output(8);
  // These two cells stand where the next call has its list of sizes. The refusal leaves the graphs
  // loaded for that call.
  EXPECT_EQ(run(runAux(id, input.area(), output.area()).cells(UINT32_MAX, 4)), 1004u);
  EXPECT_EQ(run(runAux(id, input.area(), output.area()).list({4, 4})), 0u) << log_.text();
  // The first graph adds 7 to its ones and the second adds 20 to its twos, each into its own 4
  // bytes.
  EXPECT_THAT(copyOf(output.bytes()), ElementsAre(8, 8, 8, 8, 22, 22, 22, 22));
}

using DeferredCompiles = SkelTest;

TEST_F(DeferredCompiles, RunOnlyForAGraphThatWasLoadedSo) {
  const Request compile = Request(FLAT_DATA_TYPE_RUN_DEFERRED_COMPILES).cells(1, 1);
  const SerializedGraph graph = adder(7).serialize({.constants = Constants::kSeparate});
  // One mapping serves both rounds of the loop, so it is made outside it and outlives each load.
  const MappedBuffer weights(graph.weights, SharedMemoryOp::Reserve);
  const ByteVector metadata = metadataOf(1);
  ContextRequest request{.metadata = metadata, .graphs = {{1, graph.graph, {weights.area()}, &weights}}};
  EXPECT_EQ(run(compile), 6002u);
  for (const bool deferred : {false, true}) {
    request.deferredCompiles = deferred;
    ASSERT_EQ(request.load(), 0u);
    // The three cases have different answers: 6002 with nothing loaded, 1100 for a graph loaded
    // without deferral, and 0 for one loaded with it.
    EXPECT_EQ(run(compile), deferred ? 0u : 1100u) << log_.text();
    EXPECT_EQ(amountAdded(), 7);
    // Each round loads graph 1 into context 1, so the first must free it before the second can use
    // the same ids.
    EXPECT_EQ(freeContext(1, {1}), 0u);
  }
}

}  // namespace
}  // namespace vrek::testing::host
