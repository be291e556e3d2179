/*
 * Writes tensors to graph outputs whole, by window and through persistent state, and checks what
 * arrives. deliver_slice builds a graph with one op in which the declared output, its described
 * size and the start are separate, so a test can describe a destination that the buffer does not
 * match. Its destination is flat whatever the layout of the slice, and comparing the whole buffer
 * makes a stray write show up.
 */
#include <gtest/gtest.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

constexpr int32_t kFailed = -1;

// The element is the last letter of the type, so CH and W1H both give fH; padding and quantization
// are dropped.
TensorSpec flat_spec(const TensorSpec& like, const Dims& dims) {
  return {std::string(dims.size() == 5 ? "f5" : "f") + like.type.back(), dims};
}

// Delivers `slice` to `start` of an output that is declared with the sizes `declared` and described as `full`.
Inspection deliver_slice(const HostTensor& slice, const Dims& full, const Dims& start, const Dims& declared) {
  GraphWriter graph;
  const TensorId selector = graph.declare_output(flat_spec(slice.spec(), declared));
  graph.op_with_outputs("*OutputSlice@" + slice.spec().type + (full.size() == 5 ? ".s5*2.s4." : ".s4*3."), {},
                        {graph.preset(slice, {.scattered = true}), graph.shape(full), graph.shape(start), selector});
  return inspect(graph);
}

TEST(Output, DeliversEveryTypeFlat) {
  GraphWriter graph;
  std::vector<HostTensor> tensors;
  for (const char family : {'f', 'F', 'c', 'C'}) {
    const bool blocked = family == 'c' || family == 'C';
    for (const char element : std::string_view(blocked ? "BbHhsegi" : "BHbhsilfeg")) {
      const Dims pad = family == 'C' ? Dims{0, 11, 3, 0} : Dims{};
      // The running count gives each tensor its own seed. Outputs are added in the same order,
      // which lets the loop at the end pair them by position.
      tensors.push_back(HostTensor::random({{family, element}, {2, 9, 5, 35}, {}, pad}, tensors.size()));
      graph.output(graph.preset(tensors.back(), {.scattered = true}));
    }
  }
  const Inspection run = inspect(graph);
  ASSERT_EQ(run.status, 0);
  for (size_t i = 0; i < tensors.size(); ++i)
    EXPECT_EQ(run.outputs[i].codes(), tensors[i].codes()) << tensors[i].spec().type;
}

TEST(OutputSlice, WritesItsWindowAndNothingElse) {
  struct Case {
    TensorSpec slice;
    Dims full, start;
  };
  // The last slice has no batches, so it must succeed and write nothing although its start of 9
  // lies outside the output. Rows of 65536 bytes are the first whose stride exceeds 16 bits.
  const Case cases[] = {
      {{"fB", {2, 3, 5, 7}}, {3, 6, 5, 7}, {1, 2, 0, 0}},            // whole planes
      {{"FH", {2, 3, 2, 7}}, {2, 6, 5, 7}, {0, 2, 3, 0}},            // whole rows
      {{"fl", {2, 3, 2, 4}}, {2, 6, 5, 7}, {0, 3, 1, 2}},            // parts of rows
      {{"fB", {1, 1, 3, 10}}, {1, 1, 3, 65536}, {0, 0, 0, 65526}},   // a stride beyond 16 bits
      {{"F5e", {2, 2, 3, 2, 3}}, {2, 3, 4, 5, 6}, {0, 1, 1, 2, 3}},  // partial along every axis
      {{"cB", {2, 9, 10, 40}, {}, {0, 3, 5, 0}}, {2, 12, 12, 50}, {0, 1, 2, 9}},
      {{"CH", {1, 9, 6, 64}, {}, {0, 8, 4, 0}}, {1, 12, 6, 64}, {0, 3, 0, 0}},  // whole blocks of padding
      {{"Cs", {1, 3, 3, 33}, {}, {0, 7, 1, 0}}, {2, 3, 4, 33}, {1, 0, 1, 0}},
      {{"W1H", {2, 2, 35, 104}, {}, {0, 1, 3, 0}}, {2, 3, 40, 110}, {0, 1, 4, 5}},
      {{"fB", {0, 3, 5, 7}}, {1, 3, 5, 7}, {9, 0, 0, 0}},
  };
  for (const auto& [spec, full, start] : cases) {
    const HostTensor slice = HostTensor::random(spec, 5);
    // A fresh tensor has to hold the same fill as an output before the run, so that bytes outside
    // the window can be compared too.
    HostTensor expected(flat_spec(spec, full));
    for_each_index(spec.dims, [&](const Index& index) {
      Index to = index;
      for (size_t axis = 0; axis < start.size(); ++axis) to[axis] += start[axis];
      expected.set_code(to, slice.code(index));
    });
    const Inspection run = deliver_slice(slice, full, start, full);
    ASSERT_EQ(run.status, 0) << spec.type;
    EXPECT_TRUE(run.outputs[0].storage() == expected.storage()) << spec.type;
  }
}

TEST(OutputSlice, RefusesAWindowThatLeavesTheBuffer) {
  const Dims declared = {1, 6, 5, 7};
  for (const char* type : {"fH", "cH"}) {
    const HostTensor slice = HostTensor::random({type, {1, 3, 5, 7}}, 6);
    // The first window needs columns 1 to 7 where the last is 6. The second describes 2100
    // elements over a buffer of 210. The third starts at 2^15 * 2^48 = 2^63 elements, or 2^64
    // bytes, which wraps to 0 in 64 bits.
    for (const auto& [full, start] : {std::pair<Dims, Dims>{declared, {0, 3, 0, 1}},
                                      {{1, 6, 5, 70}, {0, 0, 0, 0}},
                                      {{1, 1 << 16, 1 << 16, 1 << 16}, {1 << 15, 0, 0, 0}}}) {
      const Inspection run = deliver_slice(slice, full, start, declared);
      EXPECT_EQ(run.status, kFailed);
      // A refusal must leave the buffer as it was, with no part of the window written.
      EXPECT_EQ(run.outputs[0].storage(), HostTensor(flat_spec(slice.spec(), declared)).storage());
    }
  }
}

TEST(Output, FailsWithoutADestinationThatFits) {
  struct Case {
    const char* type;
    uint32_t output;
    Dims full;
    const char* message;
  };
  // The tensor has 32 bytes and the declared output 31, and output 7 does not exist. In the last
  // case the described size of two elements would fit, so the tensor's own size has to be checked
  // as well.
  const Case cases[] = {
      {"fB", 7, {1, 2, 2, 8}, "output:303::ERROR:bad output select in output_via_dma.\n"},
      {"cB", 7, {1, 2, 2, 8}, "output:54::ERROR:bad input in out_via_tiles.\n"},
      {"fB", 0, {1, 2, 2, 8}, "outside its destination"},
      {"cB", 0, {1, 2, 2, 8}, "outside its destination"},
      {"cB", 0, {2, 1, 1, 1}, "outside its destination"},
  };
  for (const Case& c : cases) {
    GraphWriter graph;
    graph.declare_output({"fB", {1, 1, 1, 31}});
    const TensorId tensor = graph.variable({c.type, {1, 2, 2, 8}});
    graph.op_with_outputs(signature("*Output", {c.type, "s4", "s4", ""}), {},
                          {tensor, graph.shape(c.full), graph.shape({0, 0, 0, c.output})});
    const LogCapture log;
    EXPECT_EQ(inspect(graph).status, kFailed);
    EXPECT_TRUE(log.contains(c.message)) << log.text();
  }
}

TEST(PersistentState, CarriesATensorToTheNextExecution) {
  const TensorSpec spec{"fH", {1, 2, 3, 4}};
  GraphWriter graph;
  const TensorId dims = graph.shape(spec.dims);
  const TensorId state = graph.declare_persistent_state(spec);
  // The read is added before the write, and the second execution must return what the first one
  // stored, not its own input.
  graph.output(graph.op("*Input@t.s4*3.", spec, {state, dims, dims}));
  graph.op_with_outputs("*Output@fH.s4*2.", {}, {graph.input(spec), dims, state});

  const LoadedGraph loaded(graph.serialize());
  const HostTensor first = HostTensor::random(spec, 7);
  ASSERT_EQ(loaded.execute({first}).status, 0);
  EXPECT_EQ(loaded.execute({HostTensor::random(spec, 8)}).outputs[0].codes(), first.codes());
}

}  // namespace
}  // namespace vrek::testing
