// Memory that graphs share: a spill/fill buffer of graphs that yield to each other, constants prepared from weights
// read in place, and weights kept in VTCM; and the ledger that checks every read that relies on what it held before.

#include <velkor/gpe.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "graph/memory/shared_memory_ledger.h"
#include "platform/scope_guard.h"
#include "sim/compute_resource.h"
#include "testing/harness/shared_memory_check.h"
#include "testing/watchdog.h"
#include "testing/writer/patch_writer.h"
#include "testing/writer/program_writer.h"
#include "tests/graph/exec/exec_fixtures.h"
#include "tests/graph/exec/shared_memory_graphs.h"
#include "tests/graph/exec/two_cores.h"

namespace kivra {

// Lets the ledger's own tests record writes as a writer that the library does not know would make them.
struct LedgerPenForTests {
  static LedgerPen make() { return LedgerPen(); }
};

}  // namespace kivra

namespace vrek::testing {
namespace {

using kivra::SharedMemoryLedger;

const kivra::LedgerPen kPen = kivra::LedgerPenForTests::make();

constexpr uint32_t kChecksum = 0x5AFE;
constexpr uint32_t kStranger = 999;  // the graph that a ledger test says wrote bytes behind the library's back

// C, which gives `weights` through an output bound over the bytes from `at` on.
struct OutputOver {
  OutputOver(void* at, const HostTensor& weights)
      : c(writer_spilling_weights(weights, kSpilledBytes, false).serialize()), bindings(c.bind()) {
    bindings.outputs.at(0).data = at;
    bindings.outputs.at(0).data_len = kSpilledBytes;
  }

  const LoadedGraph c;
  Bindings bindings;
};

// A root that runs a subgraph from a loop of its own, with the binding that the subgraph's last queueing gave it; and
// the inputs that have it run `body` `count` times.
SerializedGraph looping_root() {
  const TensorSpec operand{"ff", {1, 1, 1, 1}};
  GraphWriter graph;
  const TensorId count = graph.input(operand), body = graph.input(operand), follow_on = graph.input(operand);
  graph.op_with_outputs("Loop@t*3.", {}, {count, body, follow_on});
  return graph.serialize();
}

std::vector<HostTensor> looping(const LoadedGraph& root, const LoadedGraph& body, int count) {
  const auto value = [](double number) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {number}); };
  const double offset = static_cast<double>(id_of(body)) - static_cast<double>(id_of(root));
  EXPECT_NE(offset, -1);  // which names no subgraph
  return {value(count), value(offset), value(-1)};
}

class SharedMemory : public ::testing::Test {
 protected:
  SharedMemory() { sim::set_vtcm_scribbling(true); }
  ~SharedMemory() override { sim::set_vtcm_scribbling(false); }

  // Gives the weights, or fails the test.
  void expect_gives(const LoadedGraph& graph, const ByteVector& weights) const {
    const Execution run = graph.execute();
    ASSERT_EQ(run.status, 0) << log_.text();
    EXPECT_TRUE(run.outputs.at(0).storage() == weights);
  }

  // Executes C from another thread, which must still wait after a while.
  static std::future<int32_t> execute_waiting(const LoadedGraph& c, Bindings& bindings) {
    std::future<int32_t> execution = std::async(std::launch::async, [&] { return c.execute(bindings); });
    EXPECT_EQ(execution.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    return execution;
  }

  // Queued, C would write what its outputs are bound over inside its root's execution, where the turns of the graphs
  // that read it cannot be had: refused, with a line that says what those outputs are bound over.
  // The root is kept, and executed unless `run_root` says no, as from an op of another graph's execution.
  void expect_queueing_refused(const LoadedGraph& c, Bindings& bindings, const std::string& over,
                               bool run_root = true) {
    const LoadedGraph& root = *roots_.emplace_back(
        std::make_unique<LoadedGraph>(writer_spilling_weights(a_weights_, kSpilledBytes, false).serialize()));
    EXPECT_EQ(
        velkor_nn_enqueue_subgraph(root.env(), root.handle(), c.handle(), 1, nullptr, 0, bindings.outputs.data(), 1),
        -1);
    EXPECT_TRUE(log_.contains("Queueing of subgraph " + std::to_string(id_of(c)) +
                              " refused: its outputs are bound over " + over + "\n"))
        << log_.text();
    if (run_root) expect_gives(root, a_weights_.storage());
  }

  static LoadOptions spilling_into(ByteVector& bytes) {
    return {.options = {{"deser_share_spill_fill", "1"}},
            .args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, bytes)}};
  }

  // Runs `body` with A, which reads `a_filter_` in place and turns it in an op that prepares constants, having given
  // them once: with its VTCM kept or not, and the ledger on or off.
  void for_each_reader_of_weights(const std::function<void(const WeightsInPlace&, const LoadedGraph&)>& body) const {
    for (const bool checked : {false, true}) {
      for (const bool keeps : {false, true}) {
        SCOPED_TRACE(::testing::Message() << checked << ", " << keeps);
        const SharedMemoryCheck check(checked);
        const WeightsInPlace shared(writer_rotating_weights(a_filter_, keeps, kChecksum), Constants::kSeparate,
                                    VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS);
        const LoadedGraph a(shared.graph(), shared.options());
        expect_gives(a, rotated(a_filter_));
        body(shared, a);
      }
    }
  }

  const LogCapture log_;
  std::vector<std::unique_ptr<LoadedGraph>> roots_;  // of queueings
  const HostTensor a_weights_ = HostTensor::random(kSpilledWeights, 31);
  const HostTensor b_weights_ = HostTensor::random(kSpilledWeights, 32);
  const HostTensor a_filter_ = HostTensor::from_storage(kTurnedWeights, a_weights_.storage());
  const HostTensor b_filter_ = HostTensor::from_storage(kTurnedWeights, b_weights_.storage());
};

// A and B, each with a reservation of its own, spill into one buffer of the caller's, as the graphs of a context group
// are given theirs. A yields to B between its spill and its fill: it still fills back its own weights, whether the fill
// lands beside the weights it keeps or on them, and so does its next execution.
TEST_F(SharedMemory, OneSpillFillBufferServesGraphsThatYieldToEachOtherWithoutMixingTheirSpills) {
  ByteVector buffer(kSpilledBytes);
  const struct {
    uint32_t fill_at;
    bool own_environment;
  } cases[] = {{kSpilledBytes, false}, {kSpilledBytes, true}, {0, false}, {0, true}};
  for (const bool checked : {false, true}) {
    const SharedMemoryCheck check(checked);
    for (const auto& [fill_at, own_environment] : cases) {
      SCOPED_TRACE(::testing::Message() << checked << ", " << fill_at << ", " << own_environment);
      const LoadOptions shared{.options = {{"deser_share_spill_fill", "1"}},
                               .args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, buffer)}};
      LoadOptions b_options = shared;
      if (own_environment) b_options.environment = std::make_shared<Environment>();
      const LoadedGraph b(writer_spilling_weights(b_weights_, fill_at, true).serialize(), b_options);

      bool yield_next = false;
      std::future<Execution> b_run;
      const Probe yield_to_b([&](const Probe::Call& call) {
        if (!std::exchange(yield_next, false)) return;
        b_run = std::async(std::launch::async, [&] { return b.execute(); });
        EXPECT_TRUE(
            eventually([&] { return kivra::Executor::of(call.graph).stop_word().has(kivra::StopWord::kYield); }));
      });
      const LoadedGraph a(writer_spilling_weights(a_weights_, fill_at, true, &yield_to_b).serialize(), shared);
      ASSERT_EQ(a.load_status(), 0) << log_.text();

      yield_next = true;
      expect_gives(a, a_weights_.storage());
      const Execution of_b = b_run.get();
      ASSERT_EQ(of_b.status, 0) << log_.text();
      EXPECT_EQ(of_b.outputs.at(0).storage(), b_weights_.storage());
      expect_gives(a, a_weights_.storage());
      expect_gives(b, b_weights_.storage());
    }
  }
}

// A and B read one buffer of weights in place, and both turn them in an op that prepares constants, from which they
// load their VTCM, keeping it or not. A patch of either gives both the new weights, turned.
TEST_F(SharedMemory, ConstantsPreparedFromWeightsThatGraphsReadInPlaceAreMadeAgainAfterAPatchOfAny) {
  const struct {
    Constants constants;
    velkor_nn_arg_tag_t tag;
  } roads[] = {{Constants::kSeparate, VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS},
               {Constants::kNamed, VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED}};
  for (const auto& [constants, tag] : roads) {
    for (const bool keeps : {false, true}) {
      SCOPED_TRACE(::testing::Message() << tag << ", " << keeps);
      const WeightsInPlace shared(writer_rotating_weights(a_filter_, keeps, kChecksum), constants, tag);
      const LoadedGraph a(shared.graph(), shared.options());
      const LoadedGraph b(shared.graph(), shared.options());
      ASSERT_EQ(a.load_status(), 0) << log_.text();
      ASSERT_EQ(executor_of(a).prepared_constants().size(), 1u);
      expect_gives(a, rotated(a_filter_));
      expect_gives(a, rotated(a_filter_));

      const HostTensor* now = &a_filter_;
      for (const LoadedGraph* patched : {&b, &a, &b}) {
        now = now == &a_filter_ ? &b_filter_ : &a_filter_;
        const ByteVector patch = PatchWriter(kChecksum).replace_pool(1, now->storage()).serialize();
        ASSERT_EQ(velkor_nn_apply_graph_patch(patched->env(), patched->handle(), patch.data(), patch.size()), 0);
        expect_gives(a, rotated(*now));
        expect_gives(b, rotated(*now));
        expect_gives(a, rotated(*now));
      }
    }
  }
}

// A and B read one buffer of weights in place. While A runs, between its loads of the two tensors in it, B is patched
// with both anew: from another thread the patch waits for A's execution to end, and from an op of A it is refused, so
// A gives both tensors of one state of the buffer, never one of each.
TEST_F(SharedMemory, APatchOfWeightsThatAnotherGraphReadsInPlaceWaitsForItsExecution) {
  const HostTensor old_first = HostTensor::random(kSpilledWeights, 51);
  const HostTensor old_second = HostTensor::random(kSpilledWeights, 52);
  ByteVector patched_weights = HostTensor::random(kSpilledWeights, 53).storage();
  const ByteVector patched_second = HostTensor::random(kSpilledWeights, 54).storage();
  patched_weights.insert(patched_weights.end(), patched_second.begin(), patched_second.end());
  const ByteVector patch = PatchWriter(kChecksum).replace_pool(1, patched_weights).serialize();
  const auto gives = [&](const LoadedGraph& graph, bool patched) {
    const Execution run = graph.execute();
    ASSERT_EQ(run.status, 0) << log_.text();
    const ByteVector patched_first(patched_weights.begin(), patched_weights.begin() + kSpilledBytes);
    EXPECT_TRUE(run.outputs.at(0).storage() == (patched ? patched_first : old_first.storage()));
    EXPECT_TRUE(run.outputs.at(1).storage() == (patched ? patched_second : old_second.storage()));
  };

  for (const bool from_inside : {false, true}) {
    SCOPED_TRACE(from_inside);
    const LoadedGraph* patched = nullptr;
    std::future<int32_t> patching;
    const Probe patch_b([&](const Probe::Call&) {
      if (patched == nullptr) return;
      const auto apply = [&] {
        return velkor_nn_apply_graph_patch(patched->env(), patched->handle(), patch.data(), patch.size());
      };
      if (from_inside) {
        EXPECT_EQ(apply(), -1);
        return;
      }
      patching = std::async(std::launch::async, apply);
      // Given the time to land, it does not.
      EXPECT_EQ(patching.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    });
    const WeightsInPlace shared(writer_loading_twice(old_first, old_second, kChecksum, patch_b), Constants::kSeparate,
                                VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS);
    const LoadedGraph a(shared.graph(), shared.options());
    const LoadedGraph b(shared.graph(), shared.options());
    patched = &b;
    gives(a, false);
    patched = nullptr;
    if (from_inside) {
      EXPECT_TRUE(
          log_.contains("Patch of graph " + std::to_string(id_of(a)) + " refused: its own execution holds it\n"))
          << log_.text();
    } else {
      EXPECT_EQ(patching.get(), 0) << log_.text();
    }
    gives(a, !from_inside);
    gives(b, !from_inside);
  }
}

// C's output is bound over the weights that A reads in place, and from which an op of A prepared a constant: once C
// has run, A gives what it makes of the weights that C wrote, with its VTCM kept or not and the ledger on or off. C
// cannot be queued with that output under another graph.
TEST_F(SharedMemory, AnOutputBoundOverWeightsReadInPlaceWritesThemForEveryGraphThatReadsThem) {
  for_each_reader_of_weights([&](const WeightsInPlace&, const LoadedGraph& a) {
    const LoadedGraph c(writer_spilling_weights(b_weights_, kSpilledBytes, false).serialize());
    const std::span<std::byte> weights = executor_of(a).graph().allocator().find_replaceable_mempool(1)->memory();
    Bindings bindings = c.bind();
    bindings.outputs.at(0).data = weights.data();
    bindings.outputs.at(0).data_len = kSpilledBytes;
    ASSERT_EQ(c.execute(bindings), 0) << log_.text();
    expect_gives(a, rotated(b_filter_));

    expect_queueing_refused(c, bindings, "weights that graphs read in place");
  });
}

// C's op writes its output over the weights that C reads in place, and that A reads there too, with a constant that an
// op of A prepared from them: once C has run, A gives what it makes of the weights that C wrote, with its VTCM kept or
// not and the ledger on or off; and each execution of C writes them anew. C cannot be queued under another graph,
// whose execution would write them while A may run, nor run by another graph's loop.
TEST_F(SharedMemory, AnOpThatWritesWeightsReadInPlaceWritesThemForEveryGraphThatReadsThem) {
  const auto plus = [](const HostTensor& weights, int amount) {
    ByteVector codes = weights.storage();
    for (uint8_t& code : codes) code = static_cast<uint8_t>(code + amount);
    return HostTensor::from_storage(weights.spec(), codes);
  };
  for_each_reader_of_weights([&](const WeightsInPlace& shared, const LoadedGraph& a) {
    const WeightsInPlace written(writer_incrementing_weights(a_filter_, kChecksum), Constants::kSeparate,
                                 VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS);
    const LoadedGraph c(written.graph(), shared.options());
    ASSERT_EQ(c.load_status(), 0) << log_.text();
    for (const int times : {1, 2}) {
      expect_gives(c, plus(a_filter_, times + 1).storage());
      expect_gives(a, rotated(plus(a_filter_, times)));
    }

    Bindings bindings = c.bind();
    const LoadedGraph root(writer_spilling_weights(a_weights_, kSpilledBytes, false).serialize());
    EXPECT_EQ(
        velkor_nn_enqueue_subgraph(root.env(), root.handle(), c.handle(), 1, nullptr, 0, bindings.outputs.data(), 1),
        -1);
    EXPECT_TRUE(log_.contains("Queueing of subgraph " + std::to_string(id_of(c)) +
                              " refused: its ops write weights that graphs read in place\n"))
        << log_.text();
    expect_gives(root, a_weights_.storage());
    const LoadedGraph loop(looping_root());
    EXPECT_EQ(loop.execute(looping(loop, c, 1)).status, -1);
    EXPECT_TRUE(log_.contains("Execution of graph " + std::to_string(id_of(loop)) +
                              " refused: a subgraph queued under it has ops that write weights that graphs read in "
                              "place\n"))
        << log_.text();
    const std::span<std::byte> weights = executor_of(a).graph().allocator().find_replaceable_mempool(1)->memory();
    EXPECT_TRUE(ByteVector(reinterpret_cast<const uint8_t*>(weights.data()),
                           reinterpret_cast<const uint8_t*>(weights.data()) + a_filter_.storage().size()) ==
                plus(a_filter_, 2).storage());
    expect_gives(a, rotated(plus(a_filter_, 2)));
  });
}

// An op writes its output into the graph's spill/fill pool, and a fill brings it into VTCM: the fill reads back what
// this execution wrote there, as it reads back a spill, and the ledger agrees. (A tensor cannot lie in a spill/fill
// buffer of the caller's, which graphs share: the load refuses it.)
TEST_F(SharedMemory, AFillReadsBackWhatAnOpOfTheSameExecutionWroteIntoTheSpillFillPool) {
  GraphWriter writer;
  const PoolId spills = writer.add_pool(PoolClass::kSpillFill, 0, kSpilledBytes);
  const TensorId loaded = writer.input(kSpilledWeights);
  writer.op_with_outputs(signature("test::Increment", {"fB", "fB"}), {{kSpilledWeights, {.pool = spills, .offset = 0}}},
                         {loaded});
  writer.engine_op("@Fill", {6 * 4, 0, 1, 1, 0, 0, kSpilledBytes});
  writer.engine_op("@DmaCheckpointWait", {0});
  writer.output(writer.variable(kSpilledWeights.as("FB"), {.offset = 0}));
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked);
    const SharedMemoryCheck check(checked);
    const LoadedGraph graph(writer.serialize());
    for (const HostTensor* input : {&a_weights_, &b_weights_}) {
      const Execution run = graph.execute({*input});
      ASSERT_EQ(run.status, 0) << log_.text();
      ByteVector expected = input->storage();
      for (uint8_t& code : expected) ++code;
      EXPECT_EQ(run.outputs.at(0).storage(), expected);
    }
  }
}

// While C's output is written over the weights that A reads in place, B, which reads them in place too, is loaded
// from another thread: its load waits for C's execution to end, so that B never runs through the write, and B then
// gives what it makes of the weights that C wrote. So it does too where A is gone before C begins, and no graph reads
// those bytes in place while they are written but B.
TEST_F(SharedMemory, AGraphLoadedWhileWeightsThatItReadsInPlaceAreWrittenWaitsForTheWrite) {
  for (const bool a_stays : {true, false}) {
    SCOPED_TRACE(a_stays ? "beside A" : "alone");
    const WeightsInPlace shared(writer_rotating_weights(a_filter_, false, kChecksum), Constants::kSeparate,
                                VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS);
    std::optional<LoadedGraph> a(std::in_place, shared.graph(), shared.options());
    expect_gives(*a, rotated(a_filter_));
    const std::span<std::byte> weights = executor_of(*a).graph().allocator().find_replaceable_mempool(1)->memory();
    if (!a_stays) a.reset();
    std::future<std::unique_ptr<LoadedGraph>> loading;
    const Probe load_b([&](const Probe::Call&) {
      loading = std::async(std::launch::async,
                           [&] { return std::make_unique<LoadedGraph>(shared.graph(), shared.options()); });
      // Given the time to be registered, it is not.
      EXPECT_EQ(loading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    });
    const LoadedGraph c(writer_spilling_weights(b_weights_, kSpilledBytes, false, &load_b).serialize());
    Bindings bindings = c.bind();
    bindings.outputs.at(0).data = weights.data();
    bindings.outputs.at(0).data_len = kSpilledBytes;
    ASSERT_EQ(c.execute(bindings), 0) << log_.text();
    const std::unique_ptr<LoadedGraph> b = loading.get();
    ASSERT_EQ(b->load_status(), 0) << log_.text();
    expect_gives(*b, rotated(b_filter_));
    if (a) expect_gives(*a, rotated(b_filter_));
  }
}

// While G's load, which will read a buffer of weights in place, waits for X's execution, C is queued under a root with
// its output bound over those weights: refused, as where G is loaded already, for the root's execution would write
// them under G with nothing to tell it. G then gives what it makes of the weights as they were.
TEST_F(SharedMemory, ASubgraphIsNotQueuedToWriteWeightsThatALoadUnderWayWillReadInPlace) {
  const WeightsInPlace shared(writer_rotating_weights(a_filter_, false, kChecksum), Constants::kSeparate,
                              VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS);
  const velkor_nn_wide_iovec_t& weights = shared.options().args.at(0).payload.iovec;
  ASSERT_GE(weights.length, kSpilledBytes);
  OutputOver over(reinterpret_cast<void*>(weights.address), b_weights_);
  std::future<std::unique_ptr<LoadedGraph>> loading;
  const Probe queue_c([&](const Probe::Call&) {
    loading =
        std::async(std::launch::async, [&] { return std::make_unique<LoadedGraph>(shared.graph(), shared.options()); });
    EXPECT_EQ(loading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    expect_queueing_refused(over.c, over.bindings, "weights that graphs read in place", false);
  });
  const LoadedGraph x(writer_spilling_weights(a_weights_, kSpilledBytes, false, &queue_c).serialize());
  expect_gives(x, a_weights_.storage());
  const std::unique_ptr<LoadedGraph> g = loading.get();
  ASSERT_EQ(g->load_status(), 0) << log_.text();
  expect_gives(*g, rotated(a_filter_));
  expect_gives(*roots_.back(), a_weights_.storage());
  expect_gives(*g, rotated(a_filter_));
}

// C is queued under a root with its output bound over bytes that nobody reads or uses. Then G is loaded to read them in
// place, or B is given them as its spill/fill buffer: the root's execution, which would write them inside it with
// neither's turn, is refused, and forgets C; the bytes stay as they were, G gives what it makes of them, and the
// root's next execution runs without C.
TEST_F(SharedMemory, ARootIsRefusedAnExecutionWhoseQueuedOutputsReachWhatAGraphCameToReadSinceTheQueueing) {
  const WeightsInPlace shared(writer_rotating_weights(a_filter_, false, kChecksum), Constants::kSeparate,
                              VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS);
  const velkor_nn_wide_iovec_t& weights = shared.options().args.at(0).payload.iovec;
  ASSERT_GE(weights.length, kSpilledBytes);
  ByteVector buffer(kSpilledBytes, 0x5A), own(kSpilledBytes);
  const LoadedGraph b(writer_spilling_weights(b_weights_, kSpilledBytes, false).serialize(), spilling_into(own));
  const LoadedGraph root(writer_spilling_weights(a_weights_, kSpilledBytes, false).serialize());
  for (const bool by_load : {true, false}) {
    SCOPED_TRACE(by_load ? "a graph loaded to read them" : "a graph given them as its buffer");
    uint8_t* const bytes = by_load ? reinterpret_cast<uint8_t*>(weights.address) : buffer.data();
    const ByteVector before(bytes, bytes + kSpilledBytes);
    OutputOver over(bytes, b_weights_);
    ASSERT_EQ(velkor_nn_enqueue_subgraph(root.env(), root.handle(), over.c.handle(), 1, nullptr, 0,
                                         over.bindings.outputs.data(), 1),
              0)
        << log_.text();
    std::optional<LoadedGraph> g;
    if (by_load) {
      ASSERT_EQ(g.emplace(shared.graph(), shared.options()).load_status(), 0) << log_.text();
    } else {
      ASSERT_EQ(velkor_nn_set_shared_spillfill(b.env(), b.handle(), bytes, kSpilledBytes), 0) << log_.text();
    }
    EXPECT_EQ(root.execute().status, -1);
    EXPECT_TRUE(log_.contains(
        "Execution of graph " + std::to_string(id_of(root)) +
        " refused: a subgraph queued under it has outputs bound over " +
        (by_load ? "weights that graphs read in place" : "a buffer that graphs write as they execute") + "\n"))
        << log_.text();
    EXPECT_TRUE(ByteVector(bytes, bytes + kSpilledBytes) == before);
    if (g) expect_gives(*g, rotated(a_filter_));
    expect_gives(b, b_weights_.storage());
    expect_gives(root, a_weights_.storage());
  }
}

// C's output is bound over bytes that nobody reads or uses, and a root's execution runs C, which writes them. Then they
// are given back what they held, and G is loaded to read them in place. The root's next execution, which would run C
// again, is refused before C writes them, however C came to run: queued under a subgraph that is queued under the
// root; queued by the root's own loop, with the binding of its last queueing; or queued under the root over other
// bytes, then under another graph over these. The bytes stay as they were, G gives what it makes of them, and the
// root's next execution runs without C.
TEST_F(SharedMemory, ARootIsRefusedAnExecutionThatWouldRunASubgraphOverWhatAGraphCameToReadHoweverItWasQueued) {
  enum class Road { kUnderASubgraph, kByTheRootsLoop, kQueuedAgainElsewhere };
  for (const Road road : {Road::kUnderASubgraph, Road::kByTheRootsLoop, Road::kQueuedAgainElsewhere}) {
    SCOPED_TRACE(static_cast<int>(road));
    const WeightsInPlace shared(writer_rotating_weights(a_filter_, false, kChecksum), Constants::kSeparate,
                                VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS);
    const velkor_nn_wide_iovec_t& weights = shared.options().args.at(0).payload.iovec;
    ASSERT_GE(weights.length, kSpilledBytes);
    auto* const bytes = reinterpret_cast<uint8_t*>(weights.address);
    const ByteVector before(bytes, bytes + kSpilledBytes);
    const bool loops = road == Road::kByTheRootsLoop;
    const LoadedGraph root(loops ? looping_root()
                                 : writer_spilling_weights(a_weights_, kSpilledBytes, false).serialize());
    ASSERT_EQ(root.load_status(), 0) << log_.text();
    const LoadedGraph other(writer_spilling_weights(a_weights_, kSpilledBytes, false).serialize());
    OutputOver over(bytes, b_weights_);
    Bindings elsewhere = over.c.bind(), other_bindings = other.bind();
    const auto execute_root = [&](bool loops_over_c) {
      return (loops ? root.execute(looping(root, over.c, loops_over_c ? 1 : 0)) : root.execute()).status;
    };
    const auto queue = [&](const LoadedGraph& under, const LoadedGraph& subgraph, Bindings& bindings) {
      ASSERT_EQ(velkor_nn_enqueue_subgraph(under.env(), under.handle(), subgraph.handle(), 1, nullptr, 0,
                                           bindings.outputs.data(), 1),
                0)
          << log_.text();
    };
    const auto queue_c = [&] {
      switch (road) {
        case Road::kUnderASubgraph:
          queue(other, over.c, over.bindings);
          return queue(root, other, other_bindings);
        case Road::kByTheRootsLoop:
          return queue(root, over.c, over.bindings);
        case Road::kQueuedAgainElsewhere:
          queue(root, over.c, elsewhere);
          return queue(other, over.c, over.bindings);
      }
    };
    queue_c();
    ASSERT_EQ(execute_root(false), 0) << log_.text();
    ASSERT_TRUE(ByteVector(bytes, bytes + kSpilledBytes) == b_weights_.storage());
    std::copy(before.begin(), before.end(), bytes);
    if (!loops) queue_c();
    const LoadedGraph g(shared.graph(), shared.options());
    ASSERT_EQ(g.load_status(), 0) << log_.text();
    EXPECT_EQ(execute_root(true), -1);
    EXPECT_TRUE(log_.contains("Execution of graph " + std::to_string(id_of(root)) +
                              " refused: a subgraph queued under it has outputs bound over weights that graphs read "
                              "in place\n"))
        << log_.text();
    EXPECT_TRUE(ByteVector(bytes, bytes + kSpilledBytes) == before);
    expect_gives(g, rotated(a_filter_));
    EXPECT_EQ(execute_root(false), 0) << log_.text();
    EXPECT_TRUE(ByteVector(bytes, bytes + kSpilledBytes) == before);
  }
}

// A's spill/fill pool lies in a buffer of the caller's. Between A's spill and its fill, it is given another: from
// another thread the change waits for A's execution to end, and from an op of A it is refused, so A fills what it
// spilled, with the ledger on or off; A's next execution spills into the new buffer.
TEST_F(SharedMemory, ASpillFillBufferIsReplacedOnlyBetweenExecutions) {
  ByteVector buffer(kSpilledBytes), other(kSpilledBytes, 0xA5);
  for (const bool checked : {false, true}) {
    for (const bool from_inside : {false, true}) {
      SCOPED_TRACE(::testing::Message() << checked << ", " << from_inside);
      const SharedMemoryCheck check(checked);
      const LoadedGraph* replaced = nullptr;
      std::future<int32_t> replacing;
      const Probe replace([&](const Probe::Call&) {
        if (replaced == nullptr) return;
        const auto set = [&] {
          return velkor_nn_set_shared_spillfill(replaced->env(), replaced->handle(), other.data(), kSpilledBytes);
        };
        if (from_inside) {
          EXPECT_EQ(set(), -1);
          return;
        }
        replacing = std::async(std::launch::async, set);
        EXPECT_EQ(replacing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      });
      const LoadedGraph a(writer_spilling_weights(a_weights_, kSpilledBytes, false, &replace).serialize(),
                          {.options = {{"deser_share_spill_fill", "1"}},
                           .args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, buffer)}});
      ASSERT_EQ(a.load_status(), 0) << log_.text();
      replaced = &a;
      expect_gives(a, a_weights_.storage());
      replaced = nullptr;
      if (from_inside) {
        EXPECT_TRUE(log_.contains("Change of the spill/fill buffer of graph " + std::to_string(id_of(a)) +
                                  " refused: its own execution holds it\n"))
            << log_.text();
      } else {
        EXPECT_EQ(replacing.get(), 0) << log_.text();
      }
      std::ranges::fill(other, uint8_t{0xA5});
      expect_gives(a, a_weights_.storage());
      EXPECT_EQ(other == ByteVector(kSpilledBytes, 0xA5), from_inside);
    }
  }
}

// C's output is bound over the spill/fill buffer of A, which yields between its spill and its fill to whoever wants the
// VTCM. C, executed from another thread meanwhile, waits for A's execution to end: A fills back its own spill, and C's
// output is what C wrote, not A's spill brought back over it. From A's own op, C is refused, and so is C queued as a
// subgraph, whose outputs its root's execution would write.
TEST_F(SharedMemory, AnOutputBoundOverASpillFillBufferIsWrittenOnlyBetweenTheExecutionsThatSpillThere) {
  ByteVector buffer(kSpilledBytes);
  for (const bool checked : {false, true}) {
    for (const bool from_inside : {false, true}) {
      SCOPED_TRACE(::testing::Message() << checked << ", " << from_inside);
      const SharedMemoryCheck check(checked);
      OutputOver over(buffer.data(), b_weights_);
      bool write_next = false;
      std::future<int32_t> writing;
      const Probe write_over([&](const Probe::Call&) {
        if (!std::exchange(write_next, false)) return;
        if (from_inside) {
          EXPECT_EQ(over.c.execute(over.bindings), -1);
          return;
        }
        writing = execute_waiting(over.c, over.bindings);
      });
      const LoadedGraph a(writer_spilling_weights(a_weights_, kSpilledBytes, false, &write_over).serialize(),
                          {.options = {{"deser_share_spill_fill", "1"}},
                           .args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, buffer)}});
      ASSERT_EQ(a.load_status(), 0) << log_.text();
      write_next = true;
      expect_gives(a, a_weights_.storage());
      if (from_inside) continue;
      EXPECT_EQ(writing.get(), 0) << log_.text();
      EXPECT_TRUE(buffer == b_weights_.storage());
      expect_gives(a, a_weights_.storage());
      // A root's execution, to which A may have yielded.
      expect_queueing_refused(over.c, over.bindings, "a buffer that graphs write as they execute");
    }
  }
}

// A spills into a buffer of the caller's, over which C's output is bound. While C executes, B is given that buffer too,
// by a change of its spill/fill buffer or by its load, from another thread: the change, and the load, wait for C's
// execution to end, lest B's spills meet C's output there; then B and A each fill back what they spilled. So they do
// too where A is gone before C begins, and nobody used the buffer when C's write of it began.
TEST_F(SharedMemory, AGraphGivenABufferThatAWriteUnderWayReachesWaitsForTheWrite) {
  ByteVector buffer(kSpilledBytes), own(kSpilledBytes);
  const SerializedGraph b_graph = writer_spilling_weights(b_weights_, kSpilledBytes, false).serialize();
  const HostTensor written = HostTensor::random(kSpilledWeights, 33);
  for (const auto& [by_load, a_stays] : {std::pair{false, true}, {true, true}, {false, false}, {true, false}}) {
    SCOPED_TRACE(::testing::Message() << (by_load ? "loaded with it" : "changed to it")
                                      << (a_stays ? ", beside A" : ""));
    std::optional<LoadedGraph> a(std::in_place, writer_spilling_weights(a_weights_, kSpilledBytes, false).serialize(),
                                 spilling_into(buffer));
    ASSERT_EQ(a->load_status(), 0) << log_.text();
    if (!a_stays) a.reset();
    std::optional<LoadedGraph> b;
    if (!by_load) b.emplace(b_graph, spilling_into(own));
    std::future<int32_t> giving;
    const Probe give_b([&](const Probe::Call&) {
      giving = std::async(std::launch::async, [&] {
        if (!by_load) return velkor_nn_set_shared_spillfill(b->env(), b->handle(), buffer.data(), kSpilledBytes);
        return b.emplace(b_graph, spilling_into(buffer)).load_status();
      });
      // Given the time to land, it does not.
      EXPECT_EQ(giving.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    });
    const LoadedGraph c(writer_spilling_weights(written, kSpilledBytes, false, &give_b).serialize());
    Bindings bindings = c.bind();
    bindings.outputs.at(0).data = buffer.data();
    bindings.outputs.at(0).data_len = kSpilledBytes;
    ASSERT_EQ(c.execute(bindings), 0) << log_.text();
    ASSERT_EQ(giving.get(), 0) << log_.text();
    EXPECT_TRUE(buffer == written.storage());
    expect_gives(*b, b_weights_.storage());
    if (a) expect_gives(*a, a_weights_.storage());
  }
}

// C's output is bound over bytes that nobody reads or uses. From an op of C, whose write of them cannot end first, G is
// loaded to read them in place, or B is given them as its spill/fill buffer: both are refused, for the bytes would
// change under G or B with nothing to tell it, and neither is given them.
TEST_F(SharedMemory, AGraphGivenBytesThatItsOwnThreadsCallWritesIsRefusedThem) {
  const WeightsInPlace shared(writer_rotating_weights(a_filter_, false, kChecksum), Constants::kSeparate,
                              VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS);
  const velkor_nn_wide_iovec_t& given = shared.options().args.at(0).payload.iovec;
  ByteVector bytes(reinterpret_cast<const uint8_t*>(given.address),
                   reinterpret_cast<const uint8_t*>(given.address) + given.length);
  bytes.resize(std::max<size_t>(bytes.size(), kSpilledBytes));
  const LoadOptions reading_bytes{.options = shared.options().options,
                                  .args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, bytes)}};
  ByteVector own(kSpilledBytes);
  const LoadedGraph b(writer_spilling_weights(b_weights_, kSpilledBytes, false).serialize(), spilling_into(own));
  ASSERT_EQ(b.load_status(), 0) << log_.text();
  for (const bool by_load : {true, false}) {
    SCOPED_TRACE(by_load ? "a load" : "a change of buffer");
    std::optional<LoadedGraph> g;
    const Probe give([&](const Probe::Call&) {
      if (by_load) {
        EXPECT_NE(g.emplace(shared.graph(), reading_bytes).load_status(), 0);
      } else {
        EXPECT_EQ(velkor_nn_set_shared_spillfill(b.env(), b.handle(), bytes.data(), kSpilledBytes), -1);
      }
    });
    const LoadedGraph c(writer_spilling_weights(b_weights_, kSpilledBytes, false, &give).serialize());
    Bindings bindings = c.bind();
    bindings.outputs.at(0).data = bytes.data();
    bindings.outputs.at(0).data_len = kSpilledBytes;
    ASSERT_EQ(c.execute(bindings), 0) << log_.text();
    EXPECT_TRUE(log_.contains("graph " + std::to_string(id_of(c)) +
                              " writes, in the call that this thread works for, bytes that the graph would read in "
                              "place or use, and would not see that write\n"))
        << log_.text();
    EXPECT_TRUE(ByteVector(bytes.begin(), bytes.begin() + kSpilledBytes) == b_weights_.storage());
    expect_gives(b, b_weights_.storage());
    EXPECT_TRUE(own == b_weights_.storage());
  }
}

// P keeps its state in a buffer of the caller's and gives it twice, before and after an op in between. C's output is
// bound over that buffer: executed from another thread meanwhile, C waits for P's execution to end, so that P gives
// one state twice, and its next execution gives what C wrote.
TEST_F(SharedMemory, AnOutputBoundOverStateKeptInABufferOfTheCallersWaitsForTheGraphThatKeepsIt) {
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked);
    const SharedMemoryCheck check(checked);
    std::optional<OutputOver> over;
    std::future<int32_t> writing;
    bool write_next = true;
    const Probe write_over([&](const Probe::Call&) {
      if (!std::exchange(write_next, false)) return;
      writing = execute_waiting(over->c, over->bindings);
    });
    GraphWriter writer;
    const TensorId dims = writer.shape(kSpilledWeights.dims);
    const TensorId state = writer.declare_persistent_state(kSpilledWeights);
    writer.output(writer.op("*Input@t.s4*3.", kSpilledWeights, {state, dims, dims}));
    write_over.add_to(writer);
    writer.output(writer.op("*Input@t.s4*3.", kSpilledWeights, {state, dims, dims}));
    ByteVector buffer(writer.plan().pools.back().image.size());
    const LoadedGraph p(writer.serialize(), {.args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PLACEHOLDER_BUFFER, buffer)}});
    ASSERT_EQ(p.load_status(), 0) << log_.text();
    over.emplace(buffer.data(), b_weights_);

    const Execution run = p.execute();
    ASSERT_EQ(run.status, 0) << log_.text();
    EXPECT_TRUE(run.outputs.at(0).storage() == run.outputs.at(1).storage());
    EXPECT_EQ(writing.get(), 0) << log_.text();
    const Execution next = p.execute();
    ASSERT_EQ(next.status, 0) << log_.text();
    EXPECT_TRUE(next.outputs.at(0).storage() == b_weights_.storage());
  }
}

// G keeps its weights in VTCM and saves its VTCM in a buffer of the caller's when it yields. C's output is bound over
// that buffer: executed from another thread while G runs, C waits for G's execution to end, so that G never brings
// C's output back as the weights that it keeps, and C's output is what C wrote.
TEST_F(SharedMemory, AnOutputBoundOverABufferThatAGraphSavesItsVtcmInWaitsForTheGraph) {
  ByteVector backup(1 << 20);
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked);
    const SharedMemoryCheck check(checked);
    OutputOver over(backup.data(), b_weights_);
    bool write_next = true;
    std::future<int32_t> writing;
    const Probe write_over([&](const Probe::Call&) {
      if (!std::exchange(write_next, false)) return;
      writing = execute_waiting(over.c, over.bindings);
    });
    GraphWriter writer = writer_keeping_weights(a_weights_);
    write_over.add_to(writer);
    const LoadedGraph g(writer.serialize(),
                        {.args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF, backup)}});
    ASSERT_EQ(g.load_status(), 0) << log_.text();
    expect_gives(g, a_weights_.storage());
    EXPECT_EQ(writing.get(), 0) << log_.text();
    EXPECT_TRUE(std::equal(b_weights_.storage().begin(), b_weights_.storage().end(), backup.begin()));
    expect_gives(g, a_weights_.storage());
  }
}

// The weight-loading op reads what changes from one execution to the next, under a `Cw` record: the graph's input, or
// what an op made of it. It loads every time, and the ledger agrees.
TEST_F(SharedMemory, AKeptRangeIsLoadedEveryTimeFromWhatIsNotConstant) {
  for (const bool through_an_op : {false, true}) {
    SCOPED_TRACE(through_an_op);
    GraphWriter writer;
    writer.add_aux_record({aux_tag("Cw", true), {kSpilledBytes}});
    TensorId source = writer.input(kSpilledWeights);
    if (through_an_op) source = increment(writer, source, {}, "fB");
    writer.output(writer.op_with_outputs("ConvLayer.opt.weights_to_vtcm@FB.fB.",
                                         {{kSpilledWeights.as("FB"), {.offset = 0}}}, {source})[0]);
    const LoadedGraph graph(writer.serialize());
    const HostTensor first = HostTensor::random(kSpilledWeights, 41, 0, 200);
    const HostTensor second = HostTensor::random(kSpilledWeights, 42, 0, 200);
    for (const HostTensor* input : {&first, &second, &second, &first}) {
      const Execution run = graph.execute({*input});
      ASSERT_EQ(run.status, 0) << log_.text();
      ByteVector expected = input->storage();
      if (through_an_op) std::ranges::for_each(expected, [](uint8_t& code) { ++code; });
      EXPECT_EQ(run.outputs.at(0).storage(), expected);
    }
  }
}

// Graphs that share memory in every way that one environment lets them, driven at random from several threads at once:
// A and B read one buffer of weights in place, two tensors of it, and B is patched with one whole state of it after
// another; C's outputs are bound over the same buffer and write another, and so does an op of D, whose plan places its
// output there, where D reads it in place too; S and T spill into one buffer of the caller's
// and yield to each other, while S is given another buffer and back; the two cores of a split network pass data
// through theirs; P and Q, two programs of four subgraphs loaded from one blob, read one buffer of weights in place in
// their second and fourth, and Q is patched with one whole state of them after another. Every output is what its graph
// gives run alone on one whole state of the bytes that it reads: A's two tensors are of one state, S and T fill what
// they spilled, the network adds 2 to its input, and P and Q add the amounts of one state.
TEST_F(SharedMemory, GraphsThatShareMemoryGiveWhatEachGivesAloneWhateverRunsBesideThem) {
  const SharedMemoryCheck check(true);
  constexpr int kSteps = 40;
  const auto state = [](uint32_t seed) {
    ByteVector both = HostTensor::random(kSpilledWeights, seed).storage();
    const ByteVector second = HostTensor::random(kSpilledWeights, seed + 1).storage();
    both.insert(both.end(), second.begin(), second.end());
    return both;
  };
  // The states that patches give the buffer, and the last, which C's outputs write.
  const std::vector<ByteVector> states = {state(60), state(62), state(64), state(66)};
  const auto tensor = [&](size_t of, size_t which) {
    return HostTensor::from_storage(
        kSpilledWeights, ByteVector(states[of].begin() + static_cast<ptrdiff_t>(which * kSpilledBytes),
                                    states[of].begin() + static_cast<ptrdiff_t>((which + 1) * kSpilledBytes)));
  };
  std::vector<ByteVector> patches;
  for (size_t i = 0; i + 1 < states.size(); ++i) {
    patches.push_back(PatchWriter(kChecksum).replace_pool(1, states[i]).serialize());
  }

  const Probe nothing([](const Probe::Call&) {});
  const WeightsInPlace shared(writer_loading_twice(tensor(0, 0), tensor(0, 1), kChecksum, nothing),
                              Constants::kSeparate, VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS);
  const LoadedGraph a(shared.graph(), shared.options());
  const LoadedGraph b(shared.graph(), shared.options());
  const LoadedGraph c(writer_loading_twice(tensor(3, 0), tensor(3, 1), kChecksum, nothing).serialize());
  const TensorSpec both{"fB", {1, 1, 32, 256}};
  GraphWriter d_writer;
  d_writer.add_aux_record(checksum_record(kChecksum));
  const PoolId d_weights = d_writer.add_pool(PoolClass::kConstants, kPoolReplaceable);
  d_writer.constant(HostTensor::from_storage(both, states[0]), {.pool = d_weights, .offset = 0});
  d_writer.output(increment(
      d_writer, d_writer.op_with_outputs(signature("test::Increment", {"fB", "fB"}),
                                         {{both, {.pool = d_weights, .offset = 0}}}, {d_writer.input(both)})[0]));
  const WeightsInPlace d_alone(d_writer, Constants::kSeparate, VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS);
  const LoadedGraph d(d_alone.graph(), shared.options());
  ByteVector below_last = states[3];
  for (uint8_t& code : below_last) --code;
  const HostTensor d_input = HostTensor::from_storage(both, below_last);
  ByteVector spills(kSpilledBytes), other_spills(kSpilledBytes);
  const LoadOptions spilling{.options = {{"deser_share_spill_fill", "1"}},
                             .args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, spills)}};
  const LoadedGraph s(writer_spilling_weights(a_weights_, kSpilledBytes, false).serialize(), spilling);
  const LoadedGraph t(writer_spilling_weights(b_weights_, 0, true).serialize(), spilling);
  TwoCoreMemory network;
  const LoadedGraph core0 = network.load(TwoCoreMemory::adding_sender(), 0);
  const LoadedGraph core1 = network.load(TwoCoreMemory::adding_receiver(), 1);
  for (const LoadedGraph* graph : {&a, &b, &c, &d, &s, &t, &core0, &core1}) {
    ASSERT_EQ(graph->load_status(), 0) << log_.text();
  }
  const std::span<std::byte> weights = executor_of(a).graph().allocator().find_replaceable_mempool(1)->memory();

  const TensorSpec four_codes{"fB", {1, 1, 1, 4}};
  std::vector<GraphWriter> adders = {adder(1, four_codes), adder(10, four_codes), adder(0, four_codes),
                                     adder(100, four_codes)};
  ProgramWriter chain;
  for (uint32_t i = 0, in = chain.input(four_codes); i < adders.size(); ++i) {
    adders[i].add_aux_record(checksum_record(kChecksum + 1 + i));
    const uint32_t out = i + 1 < adders.size() ? chain.intermediate(four_codes) : chain.output(four_codes);
    chain.node(adders[i].serialize(i % 2 == 1 ? Encoding{.constants = Constants::kAppended} : Encoding{}), {in}, {out});
    in = out;
  }
  const SerializedProgram stored = chain.serialize_with_weights_apart();
  ByteVector program_weights = stored.weights;
  const velkor_nn_tagged_arg_t program_args[] = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, program_weights)};
  std::vector<ByteVector> intermediates(2, ByteVector(stored.buffer_size));
  VelkorNNGraph* programs[2] = {};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(gpe_deserialize_graph(a.env(), &programs[i], 0, stored.blob.data(), stored.blob.size(), nullptr, 0,
                                    program_args, 1, intermediates[i].data()),
              0)
        << log_.text();
  }
  const kivra::ScopeGuard delete_programs([&] {
    for (VelkorNNGraph* program : programs) EXPECT_EQ(gpe_delete(a.env(), program), 0);
  });
  const uint32_t interface = adders[0].serialize().interface_numbers.begin()->second;
  std::vector<ByteVector> program_patches;
  for (const uint8_t second : {10, 30}) {
    std::vector<ByteVector> parts;
    for (uint32_t i = 0; const uint8_t amount : {uint8_t{1}, second, uint8_t{0}, uint8_t(second == 10 ? 100 : 200)}) {
      parts.push_back(
          PatchWriter(kChecksum + 1 + i++).replace_pool(1, ByteVector{amount}).requantize(interface, {}).serialize());
    }
    program_patches.push_back(write_program_patch(parts));
  }
  // Whether a program added the amounts of one state to every code.
  const auto program_whole = [&](VelkorNNGraph* program) {
    Bindings io({HostTensor::from_codes(four_codes, {0, 0, 0, 0})}, {four_codes});
    const int32_t status = watched("execution of a program", [&] {
      return gpe_execute_novalidate(a.env(), program, io.inputs.data(), io.inputs.size(), io.outputs.data(),
                                    io.outputs.size());
    });
    if (status != 0) return false;
    const std::vector<double> codes = io.read_outputs()[0].codes();
    return std::ranges::all_of(codes, [&](double code) { return code == codes[0]; }) &&
           (codes[0] == 111 || codes[0] == 231);
  };

  // Whether A gave the two tensors of one state.
  const auto whole = [&](const Execution& run) {
    if (run.status != 0 || run.outputs.size() != 2) return false;
    for (size_t of = 0; of < states.size(); ++of) {
      if (run.outputs[0].storage() == tensor(of, 0).storage() && run.outputs[1].storage() == tensor(of, 1).storage()) {
        return true;
      }
    }
    return false;
  };
  const auto gives = [&](const LoadedGraph& graph, const HostTensor& weights) {
    const Execution run = watched("execution", [&] { return graph.execute(); });
    return run.status == 0 && run.outputs.at(0).storage() == weights.storage();
  };
  std::atomic<int> failures = 0;
  const auto expect = [&](bool held, const char* what) {
    if (!held) {
      ++failures;
      ADD_FAILURE() << what << "\n" << log_.text();
    }
  };
  const std::function<void(std::mt19937&)> roles[] = {
      [&](std::mt19937&) { expect(whole(watched("execution of A", [&] { return a.execute(); })), "A"); },
      [&](std::mt19937& random) {
        const ByteVector& patch = patches[random() % patches.size()];
        expect(
            watched("patch of B",
                    [&] { return velkor_nn_apply_graph_patch(b.env(), b.handle(), patch.data(), patch.size()); }) == 0,
            "patch of B");
        expect(whole(b.execute()), "B");
      },
      [&](std::mt19937&) {
        Bindings bindings = c.bind();
        for (size_t i = 0; i < 2; ++i) {
          bindings.outputs.at(i).data = weights.data() + i * kSpilledBytes;
          bindings.outputs.at(i).data_len = kSpilledBytes;
        }
        expect(watched("execution of C", [&] { return c.execute(bindings); }) == 0, "C over the weights");
      },
      [&](std::mt19937&) {
        expect(watched("execution of D", [&] { return d.execute({d_input}); }).status == 0, "D over the weights");
      },
      [&](std::mt19937& random) {
        ByteVector& next = random() % 2 ? spills : other_spills;
        expect(watched("change of S's buffer",
                       [&] {
                         return velkor_nn_set_shared_spillfill(s.env(), s.handle(), next.data(), kSpilledBytes);
                       }) == 0,
               "change of S's spill/fill buffer");
        expect(gives(s, a_weights_), "S");
      },
      [&](std::mt19937&) { expect(gives(t, b_weights_), "T"); },
      [&](std::mt19937&) {
        auto sending =
            std::async(std::launch::async, [&] { return watched("core 0", [&] { return core0.execute({kInput}); }); });
        const Execution run = watched("core 1", [&] { return core1.execute(); });
        expect(sending.get().status == 0 && run.status == 0 && run.outputs.at(0).storage() == input_plus(2),
               "the split network");
      },
      [&](std::mt19937&) { expect(program_whole(programs[0]), "P"); },
      [&](std::mt19937& random) {
        const ByteVector& patch = program_patches[random() % program_patches.size()];
        expect(watched("patch of Q",
                       [&] { return gpe_apply_graph_patch(a.env(), programs[1], patch.data(), patch.size()); }) == 0,
               "patch of Q");
        expect(program_whole(programs[1]), "Q");
      },
  };
  std::vector<std::thread> threads;
  for (uint32_t seed = 0; seed < 2 * std::size(roles); ++seed) {
    threads.emplace_back([&, seed] {
      std::mt19937 random(seed);
      for (int step = 0; step < kSteps && failures == 0; ++step) roles[(seed + random()) % std::size(roles)](random);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

// The ledger itself: told that another graph wrote over a spill before its fill, or over weights that constants were
// prepared from, it fails the execution that relies on them with a line that names the graph and the bytes; left
// alone, or turned off, it fails nothing.
TEST_F(SharedMemory, TheLedgerFailsAStaleFillAndStalePreparedConstants) {
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale);
    const SharedMemoryCheck check(true);
    std::span<const std::byte> spilled;
    const Probe write_over([&](const Probe::Call&) {
      if (stale) SharedMemoryLedger::instance().wrote(kPen, spilled, kStranger);
    });
    const LoadedGraph spilling(writer_spilling_weights(a_weights_, kSpilledBytes, false, &write_over).serialize());
    spilled = executor_of(spilling).graph().allocator().spill_fill();
    const Execution fill = spilling.execute();
    if (stale) {
      EXPECT_EQ(fill.status, -1);
      EXPECT_TRUE(log_.contains(std::to_string(id_of(spilling)) +
                                ": the fill of VTCM bytes 4096 to 8192 reads bytes 0 to 4096 of spill/fill pool 0, "
                                "which hold what graph 999 wrote, not this execution's spill\n"))
          << log_.text();
    } else {
      EXPECT_EQ(fill.status, 0);
      EXPECT_EQ(fill.outputs.at(0).storage(), a_weights_.storage());
    }

    const WeightsInPlace shared(writer_rotating_weights(a_filter_, true, kChecksum), Constants::kSeparate,
                                VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS);
    const LoadedGraph rotating(shared.graph(), shared.options());
    expect_gives(rotating, rotated(a_filter_));
    const std::span<const std::byte> weights =
        executor_of(rotating).graph().allocator().find_replaceable_mempool(1)->memory();
    if (stale) SharedMemoryLedger::instance().wrote(kPen, weights.subspan(256, 512), kStranger);
    const Execution prepared = rotating.execute();
    if (stale) {
      EXPECT_EQ(prepared.status, -1);
      EXPECT_THAT(log_.text(),
                  HasSubstr(std::to_string(id_of(rotating)) + ": constants were prepared from bytes 256 to "
                                                              "768 of pool "));
      EXPECT_THAT(log_.text(), HasSubstr(", which graph 999 has written since\n"));
    } else {
      EXPECT_EQ(prepared.status, 0);
    }
  }

  // Off, it records nothing and checks nothing.
  const SharedMemoryCheck off(false);
  std::span<const std::byte> spilled;
  const Probe write_over([&](const Probe::Call&) { SharedMemoryLedger::instance().wrote(kPen, spilled, kStranger); });
  const LoadedGraph spilling(writer_spilling_weights(a_weights_, kSpilledBytes, false, &write_over).serialize());
  spilled = executor_of(spilling).graph().allocator().spill_fill();
  expect_gives(spilling, a_weights_.storage());
}

// The same for a restore: while the graph has yielded to an outside client, the ledger is told that another graph wrote
// over what the graph saved, and the graph's execution fails as it takes the VTCM back.
TEST_F(SharedMemory, TheLedgerFailsARestoreOfASaveThatAnotherGraphWroteOver) {
  const SharedMemoryCheck check(true);
  std::span<const std::byte> saved;
  std::future<void> outside;
  const Probe yield([&](const Probe::Call& call) {
    outside = std::async(std::launch::async, [&] {
      sim::VtcmContender contender;
      EXPECT_TRUE(contender.acquire());
      SharedMemoryLedger::instance().wrote(kPen, saved.subspan(1024, 1024), kStranger);
      contender.release();
    });
    EXPECT_TRUE(eventually([&] { return kivra::Executor::of(call.graph).stop_word().has(kivra::StopWord::kYield); }));
  });
  GraphWriter writer = writer_keeping_weights(a_weights_);
  yield.add_to(writer);
  const LoadedGraph graph(writer.serialize());
  saved = executor_of(graph).vtcm_slice().save_buffer();
  EXPECT_EQ(graph.execute().status, -1);
  outside.get();
  EXPECT_TRUE(log_.contains(std::to_string(id_of(graph)) +
                            ": bytes 1024 to 2048 of the save buffer hold what graph 999 wrote, not what this "
                            "execution saved there\n"))
      << log_.text();
}

// The ledger's own arithmetic: a copy carries its source's contents along, at their offsets.
TEST(SharedMemoryLedger, ComparesWhatACopyCarriedWithItsSourceByteForByte) {
  SharedMemoryLedger& ledger = SharedMemoryLedger::instance();
  std::array<std::byte, 64> source{}, target{}, other{};
  ledger.wrote(kPen, source, 1, 5);
  EXPECT_TRUE(ledger.differs(target.data(), source.data(), 32));  // nothing known of the target
  ledger.copied(kPen, target.data(), source.data(), 32, 2, 6);
  EXPECT_FALSE(ledger.differs(target.data(), source.data(), 32));
  EXPECT_FALSE(ledger.differs(target.data() + 8, source.data() + 8, 16));
  EXPECT_TRUE(ledger.differs(target.data() + 8, source.data(), 16));  // the same contents at another offset
  EXPECT_FALSE(ledger.not_written_in({target.data(), 32}, 6));
  EXPECT_TRUE(ledger.not_written_in({target.data(), 33}, 6));

  // A copy of a copy is still the source's; a write in the middle shows where it lies.
  ledger.copied(kPen, other.data(), target.data(), 32, 3, 7);
  EXPECT_FALSE(ledger.differs(other.data(), source.data(), 32));
  const SharedMemoryLedger::Snapshot before = ledger.snapshot(source);
  ledger.wrote(kPen, std::span(source).subspan(10, 4), 4);
  const auto changed = ledger.changed_since(before, source);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->first, 10u);
  EXPECT_EQ(changed->end, 14u);
  EXPECT_EQ(changed->writer, 4u);
  const auto mismatch = ledger.differs(other.data(), source.data(), 32);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->first, 10u);
  EXPECT_EQ(mismatch->end, 14u);
  EXPECT_EQ(mismatch->writer, 3u);
  for (auto* bytes : {&source, &target, &other}) ledger.forget(*bytes);
  EXPECT_TRUE(ledger.differs(other.data(), source.data(), 1));
}

// A mismatch names the whole run that one graph changed, however earlier writes cut the records of those bytes: two
// executions of one graph, or whatever lay in a buffer of the caller's before it was given back and taken again.
TEST(SharedMemoryLedger, NamesTheWholeRunThatOneGraphChanged) {
  SharedMemoryLedger& ledger = SharedMemoryLedger::instance();
  std::array<std::byte, 96> bytes{};
  const std::span all(bytes);
  // Two executions of graph 1 leave two records.
  ledger.wrote(kPen, all.first(40), 1, 5);
  ledger.wrote(kPen, all.subspan(40), 1, 6);
  const auto unwritten = ledger.not_written_in(all, 8);
  ASSERT_TRUE(unwritten);
  EXPECT_EQ(unwritten->first, 0u);
  EXPECT_EQ(unwritten->end, 96u);
  EXPECT_EQ(unwritten->writer, 1u);

  const SharedMemoryLedger::Snapshot before = ledger.snapshot(all);
  ledger.wrote(kPen, all.subspan(20, 50), 7, 8);
  ledger.wrote(kPen, all.subspan(70, 10), 3, 9);
  const auto changed = ledger.changed_since(before, all);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->first, 20u);
  EXPECT_EQ(changed->end, 70u);  // not past the bytes that graph 3 wrote
  EXPECT_EQ(changed->writer, 7u);
  ledger.forget(all);
}

}  // namespace
}  // namespace vrek::testing
