// Weights that the nodes of a program keep in VTCM between its executions.

#include "testing/harness/kept_weights_check.h"
#include "tests/programs/program_fixture.h"

namespace vrek::testing {
namespace {

const TensorSpec kWeights{"fB", {1, 1, 16, 256}};

// Gives the weights that it loads into the start of its VTCM, and keeps there for its next execution.
GraphWriter keeping(const HostTensor& weights) {
  GraphWriter graph;
  graph.input(kCodes);
  graph.add_aux_record({aux_tag("Cw", true), {static_cast<uint32_t>(weights.storage().size())}});
  graph.output(graph.op_with_outputs("ConvLayer.opt.weights_to_vtcm@FB.fB.", {{weights.spec().as("FB"), {.offset = 0}}},
                                     {graph.constant(weights)})[0]);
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

}  // namespace
}  // namespace vrek::testing
