// Outputs whose sizes an op sets while the graph runs, as the caller of the runtime's functions receives them.
#include "testing/harness/inspector.h"
#include "tests/graph/exec/exec_fixtures.h"

namespace vrek::testing {
namespace {

const TensorSpec kFour{"fB", {1, 1, 1, 4}};
const TensorSpec kRow{"fB", {1, 1, 1, 3}};  // as `take_first` prepares its output

// The first n codes of the input, then the sizes that a later op finds that row to have.
SerializedGraph row_and_its_sizes() {
  GraphWriter graph;
  const TensorId row = take_first(graph, graph.input(kFour), 3);
  graph.output(row);
  graph.output(sizes_of(graph, row));
  return graph.serialize();
}

struct RowRun {
  int32_t status;
  std::vector<uint32_t> dims;  // of the row, as the output's record tells them
  ByteVector row;
  ByteVector sizes;  // that the later op found
};

RowRun run(const LoadedGraph& graph, const ByteVector& input) {
  Bindings bindings = graph.bind({HostTensor::from_storage(kFour, input)});
  const int32_t status = graph.execute(bindings);
  const velkor_nn_tensordef& row = bindings.outputs[0];
  const std::vector<HostTensor> outputs = bindings.read_outputs();
  return {status, {row.dims, row.dims + row.rank}, outputs[0].storage(), outputs[1].storage()};
}

TEST(OutputDims, ReachTheCallerAndTheOpsAfterTheOneThatSetThem) {
  const LoadedGraph graph(row_and_its_sizes());
  const ByteVector untouched = HostTensor(kRow).storage();  // what the caller's buffer starts with
  const auto written = [&](ByteVector codes) {
    codes.insert(codes.end(), untouched.begin() + static_cast<ptrdiff_t>(codes.size()), untouched.end());
    return codes;
  };

  const struct {
    ByteVector input;
    std::vector<uint32_t> dims;
    ByteVector row;
  } cases[] = {
      {{2, 7, 8, 9}, {1, 1, 1, 2}, {2, 7}},
      {{3, 7, 8, 9}, {1, 1, 1, 3}, {3, 7, 8}},  // the prepared shape
      {{1, 7, 8, 9}, {1, 1, 1, 1}, {1}},
      {{0, 7, 8, 9}, {1, 1, 1, 0}, {}},
  };
  for (const auto& [input, dims, row] : cases) {
    const RowRun result = run(graph, input);
    ASSERT_EQ(result.status, 0) << int{input[0]};
    EXPECT_EQ(result.dims, dims);
    EXPECT_EQ(result.row, written(row));
    EXPECT_EQ(result.sizes, ByteVector(dims.begin(), dims.end()));
  }
}

TEST(OutputDims, ThatDoNotFitFailOneExecutionAndLeaveTheGraphUsable) {
  const LogCapture log;
  const LoadedGraph graph(row_and_its_sizes());
  EXPECT_EQ(run(graph, {4, 7, 8, 9}).status, to_result(GraphStatus::ShapeMismatch));  // one more than prepared
  EXPECT_EQ(run(graph, {9, 7, 8, 9}).status, to_result(GraphStatus::BadInput));

  const RowRun next = run(graph, {2, 7, 8, 9});
  ASSERT_EQ(next.status, 0);
  EXPECT_EQ(next.dims, (std::vector<uint32_t>{1, 1, 1, 2}));
}

TEST(OutputDims, StartEachExecutionFromTheLoadedShapes) {
  const LogCapture log;
  const LoadedGraph graph(row_and_its_sizes());
  ASSERT_EQ(run(graph, {1, 7, 8, 9}).dims, (std::vector<uint32_t>{1, 1, 1, 1}));

  // This execution fails before anything sets the sizes, so the caller learns the prepared ones.
  const RowRun failed = run(graph, {9, 7, 8, 9});
  EXPECT_EQ(failed.status, to_result(GraphStatus::BadInput));
  EXPECT_EQ(failed.dims, (std::vector<uint32_t>{1, 1, 1, 3}));

  // The definitions of the outputs are those of the load, whatever an execution made of the sizes.
  ASSERT_EQ(run(graph, {2, 7, 8, 9}).status, 0);
  velkor_nn_output_def defs[2] = {};
  velkor_nn_get_defs_for_outputs(graph.env(), graph.handle(), defs);
  EXPECT_THAT(std::span(defs[0].max_sizes, 4), ElementsAre(1, 1, 1, 3));
}

// It goes out flat and row-major in the sizes that the op gave it.
TEST(OutputDims, DeliverATensorInBlocksInItsOwnSizes) {
  HostTensor in = HostTensor::random({"cB", {2, 9, 5, 35}, {}, {0, 1, 2, 0}}, 3);
  in.set_code({0, 0, 0, 0}, 4);
  GraphWriter graph;
  graph.output(take_rows(graph, graph.preset(in)));
  const Inspector inspector(graph);

  Bindings bindings = inspector.bind();
  ASSERT_EQ(inspector.loaded().execute(bindings), 0);
  EXPECT_THAT(std::span(bindings.outputs[0].dims, bindings.outputs[0].rank), ElementsAre(2, 4, 5, 35));
  const ByteVector delivered = bindings.read_outputs()[0].storage();
  for (int b = 0; b < 2; ++b) {
    for (int h = 0; h < 4; ++h) {
      for (int w = 0; w < 5; ++w) {
        for (int d = 0; d < 35; ++d) {
          const auto at = static_cast<size_t>(((b * 4 + h) * 5 + w) * 35 + d);
          ASSERT_EQ(delivered[at], in.code({b, h, w, d})) << b << h << w << d;
        }
      }
    }
  }
}

// A slice prepared to fill its destination from the origin goes out as a whole output does; one that fills a part
// keeps its place in the destination's prepared sizes, and the caller learns those.
TEST(OutputDims, ReachTheCallerThroughASliceThatFillsItsDestination) {
  const struct {
    Dims full, start;
    std::vector<uint32_t> dims;
    size_t at;  // where the two codes that the row keeps land
  } cases[] = {
      {{1, 1, 1, 3}, {0, 0, 0, 0}, {1, 1, 1, 2}, 0},
      {{1, 1, 1, 6}, {0, 0, 0, 2}, {1, 1, 1, 6}, 2},
  };
  for (const auto& [full, start, dims, at] : cases) {
    SCOPED_TRACE(::testing::PrintToString(start));
    GraphWriter graph;
    const TensorId selector = graph.declare_output({"fB", full});
    const TensorId row = take_first(graph, graph.input(kFour), 3);
    graph.op_with_outputs("*OutputSlice@fB.s4*3.", {}, {row, graph.shape(full), graph.shape(start), selector});
    const LoadedGraph loaded(graph.serialize());

    Bindings bindings = loaded.bind({HostTensor::from_storage(kFour, ByteVector{2, 7, 8, 9})});
    ASSERT_EQ(loaded.execute(bindings), 0);
    const velkor_nn_tensordef& delivered = bindings.outputs[0];
    EXPECT_EQ(std::vector<uint32_t>(delivered.dims, delivered.dims + delivered.rank), dims);
    ByteVector expected = HostTensor({"fB", full}).storage();
    expected[at] = 2;
    expected[at + 1] = 7;
    EXPECT_EQ(bindings.read_outputs()[0].storage(), expected);
  }
}

}  // namespace
}  // namespace vrek::testing
