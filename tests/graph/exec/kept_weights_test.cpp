// Weights that an execution leaves in VTCM for the next: when the next trusts them, and the check of what it skips.

#include <future>

#include "sim/compute_resource.h"
#include "testing/harness/shared_memory_check.h"
#include "testing/harness/transfer_log.h"
#include "testing/writer/patch_writer.h"
#include "tests/graph/exec/exec_fixtures.h"
#include "tests/graph/exec/shared_memory_graphs.h"

namespace vrek::testing {
namespace {

const TensorSpec kWeights{"fB", {1, 1, 16, 256}};
constexpr uint32_t kWeightBytes = 4096;

class KeptWeights : public ::testing::Test {
 protected:
  KeptWeights() { sim::set_vtcm_scribbling(true); }
  ~KeptWeights() override { sim::set_vtcm_scribbling(false); }

  // Whether the graph gives its weights, and whether it loaded them to do so.
  struct Run {
    bool gives_weights;
    bool loaded;
    bool operator==(const Run&) const = default;
  };
  Run run(const LoadedGraph& graph, const HostTensor& weights) const {
    const size_t before = loads_.count_into(sim::vtcm());
    const Execution execution = graph.execute();
    return {execution.status == 0 && execution.outputs.at(0).storage() == weights.storage(),
            loads_.count_into(sim::vtcm()) != before};
  }

  static constexpr Run kLoaded{true, true};
  static constexpr Run kKept{true, false};

  const LogCapture log_;
  const TransferLog loads_;
  const HostTensor weights_ = HostTensor::random(kWeights, 21);
  const HostTensor others_ = HostTensor::random(kWeights, 22);
};

// R keeps its weights at the start of its reservation, and S, loaded under it, loads its own at some offset. After an
// execution of R that ran S, R loads its weights again wherever S's slice reached them.
TEST_F(KeptWeights, OfARootAreLoadedAgainWhereASubgraphThatItRanWroteOverThem) {
  for (const uint32_t offset : {0u, 1024u, 8192u}) {
    SCOPED_TRACE(offset);
    const LoadedGraph root(keeping_weights(weights_), {.options = {{"vtcm_total_mb", "1"}}});
    const std::string offset_text = std::to_string(offset);
    LoadOptions under = under_root(root);
    under.options = {{"vtcm_offset", offset_text.c_str()}};
    const LoadedGraph subgraph(keeping_weights(others_), under);
    EXPECT_EQ(run(root, weights_), kLoaded);
    EXPECT_EQ(run(root, weights_), kKept);

    Bindings b = subgraph.bind();
    ASSERT_EQ(
        velkor_nn_enqueue_subgraph(root.env(), root.handle(), subgraph.handle(), 1, nullptr, 0, b.outputs.data(), 1),
        0);
    EXPECT_TRUE(run(root, weights_).gives_weights);
    EXPECT_EQ(b.read_outputs()[0].storage(), others_.storage());
    EXPECT_EQ(run(root, weights_), offset < kWeightBytes ? kLoaded : kKept);
  }
}

// S keeps its weights and is executed directly; the second time an outside client keeps the VTCM that S gave up to
// it for longer than S waits, so that execution fails. S then runs queued under its root.
TEST_F(KeptWeights, OfAGraphWhoseExecutionLostTheVtcmAreNotTrustedAfterwards) {
  const LoadedGraph root(add_two(), {.options = {{"vtcm_total_mb", "1"}, {"vtcm_offset", "65536"}}});
  bool contend = false;
  std::future<void> outside;
  const Probe keep_the_vtcm([&](const Probe::Call& call) {
    if (!std::exchange(contend, false)) return;
    outside = std::async(std::launch::async, [] {
      sim::VtcmContender contender;
      EXPECT_TRUE(contender.acquire());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      contender.release();
    });
    EXPECT_TRUE(eventually([&] { return kivra::Executor::of(call.graph).stop_word().has(kivra::StopWord::kYield); }));
  });
  GraphWriter writer = writer_keeping_weights(weights_);
  keep_the_vtcm.add_to(writer);
  LoadOptions under = under_root(root);
  under.options = {{"vtcm_request_timeout", "1000"}};
  const LoadedGraph subgraph(writer.serialize(), under);

  EXPECT_EQ(run(subgraph, weights_), kLoaded);
  contend = true;
  EXPECT_EQ(subgraph.execute().status, to_result(GraphStatus::VtcmNotReacquired));
  outside.get();

  Bindings b = subgraph.bind();
  ASSERT_EQ(
      velkor_nn_enqueue_subgraph(root.env(), root.handle(), subgraph.handle(), 1, nullptr, 0, b.outputs.data(), 1), 0);
  ASSERT_EQ(root.execute({kInput}).status, 0);
  EXPECT_EQ(b.read_outputs()[0].storage(), weights_.storage());
}

// A and B are one graph over one buffer of weights, used in place. A patch of B gives both new weights.
TEST_F(KeptWeights, PatchedThroughAnotherGraphThatReadsThemInPlaceAreLoadedAgain) {
  constexpr uint32_t kChecksum = 0xC0DE;
  const struct {
    Constants constants;
    velkor_nn_arg_tag_t tag;
  } cases[] = {{Constants::kSeparate, VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS},
               {Constants::kNamed, VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED}};
  for (const auto& [constants, tag] : cases) {
    SCOPED_TRACE(tag);
    GraphWriter writer = writer_keeping_weights(weights_, true);
    writer.add_aux_record(checksum_record(kChecksum));
    const WeightsInPlace shared(writer, constants, tag);
    const LoadedGraph a(shared.graph(), shared.options());
    const LoadedGraph b(shared.graph(), shared.options());
    ASSERT_EQ(a.load_status(), 0) << log_.text();
    EXPECT_EQ(run(a, weights_), kLoaded);
    EXPECT_EQ(run(a, weights_), kKept);

    const ByteVector patch = PatchWriter(kChecksum).replace_pool(1, others_.storage()).serialize();
    ASSERT_EQ(velkor_nn_apply_graph_patch(b.env(), b.handle(), patch.data(), patch.size()), 0) << log_.text();
    EXPECT_EQ(run(a, others_), kLoaded);
    EXPECT_EQ(run(a, others_), kKept);
    EXPECT_EQ(run(b, others_), kLoaded);
  }
}

// Weights that somebody overwrote behind the library's back: the check finds them at the next execution.
TEST_F(KeptWeights, ThatAreNotWhatTheSkippedLoadWouldHaveWrittenFailTheExecutionWhereChecked) {
  for (const bool checked : {false, true}) {
    const SharedMemoryCheck check(checked);
    const LoadedGraph graph(keeping_weights(weights_));
    EXPECT_EQ(run(graph, weights_), kLoaded);
    executor_of(graph).vtcm()[3000] ^= std::byte{1};
    const Execution stale = graph.execute();
    if (checked) {
      EXPECT_EQ(stale.status, -1);
      EXPECT_TRUE(log_.contains("graph:") && log_.contains(std::to_string(id_of(graph)) +
                                                           ": weights kept in VTCM at bytes 0 to 4096 of the graph's "
                                                           "slice are not those that the skipped load would have "
                                                           "written\n"))
          << log_.text();
      // Nothing is kept from a failed execution.
      EXPECT_EQ(run(graph, weights_), kLoaded);
    } else {
      EXPECT_EQ(stale.status, 0);
      EXPECT_NE(stale.outputs.at(0).storage(), weights_.storage());
    }
  }
}

}  // namespace
}  // namespace vrek::testing
