// Weights that graphs keep in VTCM between their executions: those of a program's nodes, and random sequences of
// executions of programs, subgraphs and graphs beside them, with every skipped load checked.

#include <deque>
#include <future>
#include <random>

#include "graph/exec/executor.h"
#include "sim/compute_resource.h"
#include "testing/harness/shared_memory_check.h"
#include "testing/harness/transfer_log.h"
#include "testing/ops/gate.h"
#include "testing/writer/patch_writer.h"
#include "tests/graph/exec/shared_memory_graphs.h"
#include "tests/programs/program_fixture.h"

namespace vrek::testing {
namespace {

const TensorSpec kWeights{"fB", {1, 1, 16, 256}};
constexpr uint32_t kChecksum = 0xC0FFEE;

struct Keeping {
  bool input = true;
  bool replaceable = false;
  const Probe* after_load = nullptr;
};

// Gives the weights that it loads into the start of its VTCM, and keeps there for its next execution.
GraphWriter keeping(const HostTensor& weights, const Keeping& how = {}) {
  GraphWriter graph;
  if (how.input) graph.input(kCodes);
  graph.add_aux_record({aux_tag("Cw", true), {static_cast<uint32_t>(weights.storage().size())}});
  graph.add_aux_record(checksum_record(kChecksum));
  const Placement place = how.replaceable
                              ? Placement{.pool = graph.add_pool(PoolClass::kConstants, kPoolReplaceable), .offset = 0}
                              : Placement{};
  graph.output(graph.op_with_outputs("ConvLayer.opt.weights_to_vtcm@FB.fB.", {{kWeights.as("FB"), {.offset = 0}}},
                                     {graph.constant(weights, place)})[0]);
  if (how.after_load) how.after_load->add_to(graph);
  return graph;
}

using ProgramWeights = ProgramTest;

// Each node loads its weights into the same bytes, which the root's next execution finds overwritten by the last.
TEST_F(ProgramWeights, OfTheRootAreLoadedAgainWhereAnotherNodeWroteOverThem) {
  for (const size_t nodes : {1, 2, 3}) {
    SCOPED_TRACE(nodes);
    ProgramWriter writer;
    const uint32_t in = writer.input(kCodes);
    std::vector<HostTensor> weights;
    for (size_t i = 0; i < nodes; ++i) {
      weights.push_back(HostTensor::random(kWeights, static_cast<uint32_t>(10 + i)));
      writer.node(keeping(weights.back()).serialize(), {in}, {writer.output(kWeights)});
    }
    ASSERT_EQ(load(writer.serialize()), 0) << log_.text();
    for (int run = 0; run < 3; ++run) {
      Bindings io({HostTensor::from_codes(kCodes, {0, 1, 2, 3})}, std::vector(nodes, kWeights));
      ASSERT_EQ(execute(io), 0) << log_.text();
      const std::vector<HostTensor> outputs = io.read_outputs();
      for (size_t i = 0; i < nodes; ++i) EXPECT_EQ(outputs[i].storage(), weights[i].storage()) << run << ", " << i;
    }
  }
}

// Random sequences over a program, two graphs of one context group whose windows overlap, a root with a subgraph
// that is executed directly and queued, a graph of another environment, two graphs of reservations of their own that
// spill into one buffer, and two that prepare constants from weights that they read in place from one buffer; with
// yields to an outside client and between the spilling graphs between spill and fill, another client between
// executions, aborts, patches of either graph that reads the weights in place, and retention. Every execution gives
// the weights that it would give freshly loaded, and the shared memory ledger checks every read that relies on what
// shared memory held before: every skipped load, fill, restore and every use of prepared constants.
class KeptWeightsSequences : public ProgramTest {
 protected:
  KeptWeightsSequences() { sim::set_vtcm_scribbling(true); }
  ~KeptWeightsSequences() override { sim::set_vtcm_scribbling(false); }

  static void outside_turn() {
    sim::VtcmContender contender;
    EXPECT_TRUE(contender.acquire());
    contender.release();
  }

  static HostTensor weights(uint32_t seed) { return HostTensor::random(kWeights, seed); }

  // A graph and the weights it gives now.
  struct Kept {
    std::unique_ptr<LoadedGraph> graph;
    HostTensor weights;
  };

  // Answers whether the execution found its weights kept.
  bool expect_gives(const Kept& kept) {
    const size_t loads = loads_.count_into(sim::vtcm());
    const Execution run = kept.graph->execute();
    EXPECT_EQ(run.status, 0) << log_.text();
    if (run.status == 0) {
      EXPECT_EQ(run.outputs.at(0).storage(), kept.weights.storage());
    }
    return loads_.count_into(sim::vtcm()) == loads;
  }

  void expect_program_gives(const std::vector<HostTensor>& nodes) {
    Bindings io({HostTensor::from_codes(kCodes, {0, 1, 2, 3})}, std::vector(nodes.size(), kWeights));
    ASSERT_EQ(execute(io), 0) << log_.text();
    const std::vector<HostTensor> outputs = io.read_outputs();
    for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(outputs[i].storage(), nodes[i].storage());
  }

  const SharedMemoryCheck check_{true};
  const TransferLog loads_;
};

TEST_F(KeptWeightsSequences, NeverGiveWeightsThatAreNotTheGraphs) {
  constexpr int kRounds = 400;
  const std::vector<HostTensor> program_weights = {weights(30), weights(31)};
  ProgramWriter program;
  const uint32_t in = program.input(kCodes);
  for (const HostTensor& node : program_weights) {
    program.node(keeping(node).serialize(), {in}, {program.output(kWeights)});
  }
  ASSERT_EQ(load(program.serialize()), 0) << log_.text();

  bool abort_next = false;
  const LoadedGraph* aborting = nullptr;
  const Probe abort([&](const Probe::Call&) {
    if (std::exchange(abort_next, false)) velkor_nn_trigger_graph_abort(aborting->env(), aborting->handle());
  });
  bool yield_next = false;
  std::future<void> outside;
  const Probe yield([&](const Probe::Call& call) {
    if (!std::exchange(yield_next, false)) return;
    outside = std::async(std::launch::async, outside_turn);
    EXPECT_TRUE(eventually([&] { return kivra::Executor::of(call.graph).stop_word().has(kivra::StopWord::kYield); }));
  });

  const optionpair megabyte{"vtcm_total_mb", "1"}, group{"vtcm_ctx_grp", "3"}, shifted{"vtcm_offset", "32"};
  const HostTensor patched[] = {weights(40), weights(41)};
  std::deque<Kept> graphs;  // which keeps their places as it grows
  const auto add = [&](const HostTensor& w, const Keeping& how, LoadOptions options) -> Kept& {
    Kept& kept = graphs.emplace_back(Kept{nullptr, w});
    kept.graph = std::make_unique<LoadedGraph>(keeping(w, how).serialize(), std::move(options));
    EXPECT_EQ(kept.graph->load_status(), 0) << log_.text();
    return kept;
  };
  Kept& grouped = add(patched[0], {.input = false, .replaceable = true}, {.options = {megabyte, group}});
  Kept& beside = add(weights(51), {.input = false, .after_load = &abort}, {.options = {megabyte, group, shifted}});
  aborting = beside.graph.get();
  Kept& root = add(weights(52), {.input = false, .after_load = &yield}, {.options = {megabyte}});
  LoadOptions under{.options = {{"vtcm_offset", "1024"}},
                    .args = {{.tag = VELKOR_NN_ARG_TAG_ROOT_GRAPH,
                              .payload = {.iovec = {reinterpret_cast<uintptr_t>(root.graph->handle())}}}}};
  Kept& subgraph = add(weights(53), {.input = false}, std::move(under));
  Kept& elsewhere = add(weights(54), {.input = false}, {.environment = std::make_shared<Environment>()});

  ByteVector spill_buffer(kSpilledBytes);
  const LoadOptions spilling{.options = {{"deser_share_spill_fill", "1"}},
                             .args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, spill_buffer)}};
  const auto add_spilling = [&](const HostTensor& w, uint32_t fill_at, const Probe* between) -> Kept& {
    Kept& kept = graphs.emplace_back(Kept{nullptr, w});
    kept.graph =
        std::make_unique<LoadedGraph>(writer_spilling_weights(w, fill_at, true, between).serialize(), spilling);
    EXPECT_EQ(kept.graph->load_status(), 0) << log_.text();
    return kept;
  };
  bool yield_to_spiller = false;
  const Kept* yielded_to = nullptr;
  std::future<bool> yielded_run;
  const Probe spill_yield([&](const Probe::Call& call) {
    if (!std::exchange(yield_to_spiller, false)) return;
    yielded_run = std::async(std::launch::async, [&] {
      const Execution run = yielded_to->graph->execute();
      return run.status == 0 && run.outputs.at(0).storage() == yielded_to->weights.storage();
    });
    EXPECT_TRUE(eventually([&] { return kivra::Executor::of(call.graph).stop_word().has(kivra::StopWord::kYield); }));
  });
  Kept& spiller = add_spilling(weights(60), 0, &spill_yield);
  yielded_to = &add_spilling(weights(61), kSpilledBytes, nullptr);

  const auto filter = [](uint32_t seed) { return HostTensor::random(kTurnedWeights, seed); };
  const WeightsInPlace turning(writer_rotating_weights(filter(70), true, kChecksum), Constants::kSeparate,
                               VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS);
  Kept* turners[2];
  for (Kept*& turner : turners) {
    turner = &graphs.emplace_back(Kept{std::make_unique<LoadedGraph>(turning.graph(), turning.options()),
                                       HostTensor::from_storage(kTurnedWeights, rotated(filter(70)))});
    EXPECT_EQ(turner->graph->load_status(), 0) << log_.text();
  }
  const HostTensor turned[] = {filter(70), filter(71)};
  size_t turned_now = 0;

  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    int kept_loads = 0;
    size_t patch = 0;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
      switch (std::uniform_int_distribution(0, 15)(random)) {
        case 0:
          expect_program_gives(program_weights);
          break;
        case 1: {
          Bindings b = subgraph.graph->bind();
          ASSERT_EQ(velkor_nn_enqueue_subgraph(root.graph->env(), root.graph->handle(), subgraph.graph->handle(), 1,
                                               nullptr, 0, b.outputs.data(), 1),
                    0);
          expect_gives(root);
          EXPECT_EQ(b.read_outputs()[0].storage(), subgraph.weights.storage());
          break;
        }
        case 2:
          yield_next = true;
          kept_loads += expect_gives(root);
          outside.get();
          break;
        case 3:
          abort_next = true;
          EXPECT_EQ(beside.graph->execute().status, kAborted);
          break;
        case 4:
          outside_turn();
          break;
        case 5: {
          patch ^= 1;
          const ByteVector bytes = PatchWriter(kChecksum).replace_pool(1, patched[patch].storage()).serialize();
          const LoadedGraph& target = *grouped.graph;
          ASSERT_EQ(velkor_nn_apply_graph_patch(target.env(), target.handle(), bytes.data(), bytes.size()), 0);
          grouped.weights = patched[patch];
          break;
        }
        case 6: {
          // Kept idle, the VTCM would keep the graph of the other environment waiting.
          const LoadedGraph& target = *grouped.graph;
          ASSERT_EQ(velkor_nn_set_retention_mode(target.env(), target.handle(), 1), 0);
          kept_loads += expect_gives(grouped);
          kept_loads += expect_gives(grouped);
          EXPECT_EQ(velkor_nn_cached_release_explicit(target.env(), target.handle()), 0);
          ASSERT_EQ(velkor_nn_set_retention_mode(target.env(), target.handle(), 0), 0);
          break;
        }
        case 12:
          yield_to_spiller = true;
          expect_gives(spiller);
          EXPECT_TRUE(yielded_run.get());
          break;
        case 13: {
          // Either graph may patch the weights that both read in place.
          turned_now ^= 1;
          const ByteVector bytes = PatchWriter(kChecksum).replace_pool(1, turned[turned_now].storage()).serialize();
          const LoadedGraph& target = *turners[std::uniform_int_distribution<size_t>(0, 1)(random)]->graph;
          ASSERT_EQ(velkor_nn_apply_graph_patch(target.env(), target.handle(), bytes.data(), bytes.size()), 0);
          for (Kept* turner : turners)
            turner->weights = HostTensor::from_storage(kTurnedWeights, rotated(turned[turned_now]));
          break;
        }
        default: {
          Kept* const plain[] = {&grouped, &beside, &root, &subgraph, &elsewhere, &spiller, turners[0], turners[1]};
          kept_loads += expect_gives(*plain[std::uniform_int_distribution<size_t>(0, 7)(random)]);
        }
      }
    }
    EXPECT_GT(kept_loads, 0);
  }

  // Alone, a graph never loads its weights again.
  expect_gives(elsewhere);
  for (int run = 0; run < 20; ++run) EXPECT_TRUE(expect_gives(elsewhere)) << run;
}

}  // namespace
}  // namespace vrek::testing
