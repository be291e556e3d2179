// A convolution whose weights, scales and biases a graph prepares from constants gives, with that preparation run once
// when the graph is compiled, the bytes of one whose host prepared them.
#include <gmock/gmock.h>
#include <velkor/velkor_nn.h>

#include <algorithm>

#include "testing/harness/loaded_graph.h"
#include "testing/layers/format.h"
#include "testing/writer/patch_writer.h"
#include "tests/ops/conv/conv_case.h"

namespace vrek::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

constexpr uint64_t kFirstConvOpId = uint64_t{1} << 32;

// The ops of a convolution's preparation that depend on nothing but the layer's constants.
bool prepares_constants(const std::string& signature) {
  constexpr const char* kNames[] = {"conv_scale_from_weights@",
                                    "invscale_to_qi32@",
                                    "convert_weights_to_signed@",
                                    "combine_scales@",
                                    "scale_convert@",
                                    "convert_bias@",
                                    "bias_weight_update@",
                                    "bias_scale_shuff@",
                                    "Params@",
                                    "Controls@"};
  return std::ranges::any_of(kNames, [&](const char* name) { return signature.find(name) != std::string::npos; });
}

struct TracedConv {
  SerializedGraph bytes;
  std::vector<uint64_t> preparation_ids;
};

// A flat input to the layer's flat result. `on_host` has the preparation run ahead, in a graph of its own.
TracedConv traced_conv(const ConvProblem& problem, bool on_host) {
  GraphWriter graph;
  const TensorSpec& blocks = problem.in.spec();
  const TensorId in = to_blocks(graph, graph.input({"fB", blocks.dims, blocks.quant}));
  const TensorId out = on_host ? conv(graph, in, problem.layer,
                                      load_to_vtcm(graph, as_constants(graph, run_preparation(blocks, problem.layer))))
                               : conv(graph, in, problem.layer);
  graph.output(to_flat(graph, out));
  TracedConv result;
  for (size_t i = 0; i < graph.plan().ops.size(); ++i) {
    PlannedOp& op = graph.plan().ops[i];
    op.options.id = kFirstConvOpId + i;
    if (prepares_constants(op.signature)) result.preparation_ids.push_back(*op.options.id);
  }
  result.bytes = graph.serialize();
  return result;
}

TEST(PreparedConvConstants, RunOnceAndGiveTheBytesOfAHostsPreparation) {
  const ConvCase cases[] = {
      {"3x3", {"CB", {1, 10, 10, 32}, {128, 0.05f}}, {3, 3, 32, 32}},
      {"1x1 relu", {"CB", {1, 8, 8, 64}, {120, 0.04f}}, {1, 1, 64, 32}, {.activation = Activation::kRelu}},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ConvProblem problem(c);
    const TracedConv in_graph = traced_conv(problem, false);
    ASSERT_GE(in_graph.preparation_ids.size(), 5u);
    const LoadedGraph prepared_once(in_graph.bytes);
    const LoadedGraph prepared_on_host(traced_conv(problem, true).bytes);
    const HostTensor flat = problem.in.as({"fB", problem.in.dims(), problem.in.spec().quant});
    for (int run = 0; run < 2; ++run) {
      const Execution once = prepared_once.execute({flat});
      ASSERT_EQ(once.status, 0);
      const std::vector<uint64_t> ran = traced_op_ids(prepared_once);
      for (const uint64_t id : in_graph.preparation_ids) EXPECT_THAT(ran, Not(Contains(id)));
      const Execution host = prepared_on_host.execute({flat});
      ASSERT_EQ(host.status, 0);
      EXPECT_EQ(once.outputs[0].storage(), host.outputs[0].storage());
      EXPECT_LE(once.outputs[0].largest_error(problem.formula()), 1.0);
    }
  }
}

// Where the prepared operands stay in VTCM from one execution to the next, a patch of the weights' zero code alone
// prepares them again, and the executions after it read those, not the ones that the last execution left behind.
TEST(PreparedConvConstants, ThatStayInVtcmArePreparedAgainAfterAPatchOfQuantization) {
  constexpr uint32_t kChecksum = 0x5CA1E;
  const ConvProblem problem({"3x3", bytes({1, 5, 5, 32}), {3, 3, 32, 32}});
  GraphWriter graph;
  const TensorId filter = graph.constant(problem.layer.weights);
  const ConvOperands operands = load_to_vtcm(graph, prepare_conv(graph, problem.in.spec(), problem.layer, filter));
  keep_vtcm_resident(graph);
  const TensorId in = graph.op("ConvLayer.opt.activations_to_vtcm@CB.fB.", problem.in.spec(),
                               {graph.input(problem.in.spec().as("fB"))});
  graph.output(conv(graph, in, problem.layer, operands));
  graph.add_aux_record(checksum_record(kChecksum));
  const SerializedGraph bytes = graph.serialize();
  const LoadedGraph loaded(bytes);
  const auto result = [&] {
    const Execution run = loaded.execute({problem.in});
    EXPECT_EQ(run.status, 0);
    return run.outputs.at(0);
  };
  const HostTensor before = result();
  EXPECT_LE(before.largest_error(problem.formula()), 1);

  ConvProblem requantized = problem;
  TensorSpec weights = problem.layer.weights.spec();
  weights.quant.offset = 100;
  requantized.layer.weights = HostTensor::from_codes(weights, problem.layer.weights.codes());
  const ByteVector patch =
      PatchWriter(kChecksum).requantize(bytes.interface_numbers.at(filter), weights.quant).serialize();
  ASSERT_EQ(velkor_nn_apply_graph_patch(loaded.env(), loaded.handle(), patch.data(), patch.size()), 0);
  for (int execution = 0; execution < 2; ++execution) {
    EXPECT_LE(result().largest_error(requantized.formula()), 1) << "execution " << execution;
  }
}

}  // namespace
}  // namespace vrek::testing
