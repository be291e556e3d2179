// The generic forms of these ops give their output the sizes of the result, within the storage that the graph
// prepared for it: a larger output reaches the caller in the result's sizes, and one too small is refused.
#include <gmock/gmock.h>

#include <numeric>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

HostTensor reals(Dims dims, const std::vector<double>& values) { return HostTensor::from_values({"ff", dims}, values); }

struct Delivered {
  int32_t status;
  Dims dims;
  ByteVector bytes;
};

// Executes the graph through the public door, and reads its first output as the caller finds it.
Delivered deliver(const GraphWriter& graph) {
  const Inspector inspector(graph);
  Bindings bindings = inspector.bind();
  const int32_t status = inspector.loaded().execute(bindings);
  const velkor_nn_tensordef& delivered = bindings.outputs[0];
  return {status, Dims(delivered.dims, delivered.dims + delivered.rank), bindings.read_outputs()[0].storage()};
}

Delivered run_into(const std::string& signature, const TensorSpec& out, const std::vector<HostTensor>& inputs,
                   bool variadic) {
  GraphWriter graph;
  std::vector<TensorId> operands;
  for (const HostTensor& input : inputs) operands.push_back(graph.preset(input));
  graph.output(graph.op(signature, out, operands, {.variadic = variadic}));
  return deliver(graph);
}

TEST(GenericSizes, TheGenericFormsGiveALargerOutputTheSizesOfTheirResult) {
  const HostTensor image = HostTensor::random({"ff", {1, 2, 3, 2}}, 1);
  // Before and after along each axis: the result is 1 x 3 x 5 x 4.
  const HostTensor pads = reals({1, 1, 4, 2}, {0, 0, 1, 0, 0, 2, 1, 1});
  const HostTensor indices = HostTensor::from_values({"fi", {1, 2, 3, 1}}, {0, 4, 5, 2, -1, 1});
  const HostTensor filter = HostTensor::random({"ff", {2, 1, 40, 1}}, 2);
  struct Case {
    std::string signature;
    std::vector<HostTensor> inputs;
    Dims result;
    std::vector<TensorSpec> larger;
    TensorSpec smaller;
    bool variadic = false;
  };
  const Quantization quant{100, 0.05f};
  const Case kCases[] = {
      {"Pad@t*3",
       {image, pads},
       {1, 3, 5, 4},
       {{"ff", {2, 3, 5, 4}}, {"cB", {1, 4, 6, 4}, quant}},
       {"cB", {1, 3, 4, 4}, quant}},
      {"Pad_value@t*4",
       {image, pads, HostTensor::scalar(-2.5f)},
       {1, 3, 5, 4},
       {{"ff", {1, 1, 1, 64}}},
       {"ff", {1, 3, 5, 3}}},
      {"Concat@t*4",
       {HostTensor::scalar(2), image, HostTensor::random({"ff", {1, 2, 1, 2}}, 4)},
       {1, 2, 4, 2},
       {{"ff", {1, 4, 4, 4}}, {"cH", {1, 2, 5, 3}, quant}},
       {"ff", {1, 1, 1, 15}},
       true},
      {"VREK_OneHot@t.fi.t*4",
       {indices, reals({1, 1, 1, 1}, {5}), reals({1, 1, 1, 1}, {1}), reals({1, 1, 1, 1}, {1}),
        reals({1, 1, 1, 1}, {0})},
       {5, 2, 3, 1},
       {{"ff", {5, 4, 4, 2}}, {"cB", {6, 2, 3, 1}, {0, 1}}},
       {"cB", {5, 2, 2, 1}, {0, 1}}},
      {"Transpose@t*3",
       {image, reals({1, 1, 1, 4}, {3, 2, 1, 0})},
       {2, 3, 2, 1},
       {{"ff", {2, 3, 2, 2}}, {"cB", {2, 4, 2, 1}, quant}},
       {"ff", {1, 1, 1, 11}}},
      {"Softmax@t*3",
       {image, HostTensor::scalar(1.0f)},
       {1, 2, 3, 2},
       {{"ff", {1, 3, 3, 8}}, {"cH", {1, 2, 4, 2}, {0, 1.0f / 65536}}},
       {"ff", {1, 2, 2, 2}}},
      {"DepthwiseConvLayer.opt.conv_weights@t*2",
       {filter},
       {2, 1, 32, 40},
       {{"ff", {2, 1, 32, 48}}},
       {"ff", {2, 1, 30, 40}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.signature);
    for (const TensorSpec& out : c.larger) {
      SCOPED_TRACE(out.type + ::testing::PrintToString(out.dims));
      // What the op gives into an output of the result's sizes, which it could always take.
      const OpRun exact = run_op(c.signature, {{out.type, c.result, out.quant}}, c.inputs, {.variadic = c.variadic});
      ASSERT_EQ(exact.status, 0);
      Delivered delivered = run_into(c.signature, out, c.inputs, c.variadic);
      EXPECT_EQ(delivered.status, 0);
      if (delivered.status != 0) continue;
      EXPECT_EQ(delivered.dims, c.result);
      // Delivered flat and row-major in those sizes.
      const TensorSpec flat{out.type[0] == 'c' ? "f" + out.type.substr(1) : out.type, c.result, out.quant};
      delivered.bytes.resize(Geometry(flat).storage_bytes());
      EXPECT_EQ(HostTensor::from_storage(flat, delivered.bytes).codes(), exact.output().codes());
    }
    SCOPED_TRACE(c.smaller.type + ::testing::PrintToString(c.smaller.dims));
    const Delivered refused = run_into(c.signature, c.smaller, c.inputs, c.variadic);
    EXPECT_EQ(refused.status, kShapeMismatch);
    EXPECT_EQ(std::count(refused.bytes.begin(), refused.bytes.end(), kPoison),
              static_cast<ptrdiff_t>(refused.bytes.size()));
  }
}

// The stack is a graph output of five axes, which goes out through a window: the caller is told the stacked sizes and
// finds the three parts one after another, however large the output was prepared.
TEST(GenericSizes, TheReferenceStackGivesALargerOutputTheStackedSizes) {
  std::vector<HostTensor> parts = {HostTensor::scalar(0)};
  std::vector<double> expected;
  for (int k = 1; k <= 3; ++k) {
    std::vector<double> values(12);
    std::iota(values.begin(), values.end(), 100.0 * k);
    parts.push_back(reals({2, 1, 2, 3}, values));
    expected.insert(expected.end(), values.begin(), values.end());
  }
  const Dims stacked = {3, 2, 1, 2, 3};
  for (const Dims& prepared : {stacked, Dims{4, 2, 2, 2, 3}, Dims{2, 2, 1, 2, 3}}) {
    SCOPED_TRACE(::testing::PrintToString(prepared));
    GraphWriter graph;
    std::vector<TensorId> operands;
    for (const HostTensor& input : parts) operands.push_back(graph.preset(input));
    graph.output(graph.op("ConcatDim@t*4", {"f5f", prepared}, operands, {.variadic = true}));
    Delivered delivered = deliver(graph);
    if (prepared[0] < 3) {
      EXPECT_EQ(delivered.status, kShapeMismatch);
      continue;
    }
    ASSERT_EQ(delivered.status, 0);
    EXPECT_EQ(delivered.dims, stacked);
    delivered.bytes.resize(expected.size() * sizeof(float));
    EXPECT_EQ(HostTensor::from_storage({"f5f", stacked}, delivered.bytes).codes(), expected);
  }
}

}  // namespace
}  // namespace vrek::testing
