// Whatever scratch an op needs follows from the shapes of its graph, so it is made when the graph is compiled: once a
// graph has run, its executions allocate nothing, on any thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "sim/debug.h"
#include "testing/counted_allocations.h"
#include "testing/harness/loaded_graph.h"
#include "testing/layers/add.h"
#include "testing/layers/conv.h"
#include "testing/layers/depthwise.h"
#include "testing/layers/expert.h"
#include "testing/layers/format.h"
#include "testing/layers/max_pool.h"
#include "testing/layers/pad.h"
#include "testing/layers/quantize.h"
#include "testing/layers/softmax.h"
#include "testing/records/host_records.h"
#include "testing/records/rope_records.h"

namespace vrek::testing {
namespace {

// Runs a small convolution of the matrix unit and an op of several slices on the vector units' threads, so that the
// platform has made what it makes at their first use and the matrix unit is powered, as it stays for a while after
// an execution.
void warm_platform() {
  static const LoadedGraph warm = [] {
    const TensorSpec in{"CB", {1, 1, 1, 32}, {12, 0.05f}};
    const ConvLayer layer{HostTensor::random({"fB", {1, 1, 32, 32}, {128, 0.01f}}, 1), std::vector<float>(32, 0.25f),
                          in};
    GraphWriter graph;
    const TensorId convolved =
        conv(graph, graph.input(in), layer, load_to_vtcm(graph, as_constants(graph, run_preparation(in, layer))));
    graph.output(convolved);
    const HostTensor choices = HostTensor::from_values({"fi", {1, 1, 4, 2}}, {0, 1, 1, 0, 0, 1, 1, 0});
    graph.output(token_map(graph, graph.constant(choices), 2, 8, 3));
    return LoadedGraph(graph.serialize());
  }();
  Bindings bindings = warm.bind({HostTensor::random({"CB", {1, 1, 1, 32}, {12, 0.05f}}, 1)});
  EXPECT_EQ(warm.execute(bindings), 0);
}

enum class Counted { kLaterRuns, kEveryRun };

// What the executions after the first allocate, or all of them where every run is `Counted`; they all give the first's
// outputs. The graph is loaded as a host would load it, its pools left to the executions (an inspection would write
// them all anew on each). Ops that several worker threads take in turn need enough `runs` for each thread to have had
// them, unless all that they work in is made when the graph is compiled and every run is counted.
size_t allocations_of(const GraphWriter& graph, const std::vector<HostTensor>& inputs, int runs, Counted counted) {
  const LoadedGraph loaded(graph.serialize());
  Bindings bindings = loaded.bind(inputs);
  if (counted == Counted::kEveryRun) warm_platform();
  const size_t before_first = allocations;
  EXPECT_EQ(loaded.execute(bindings), 0);
  size_t allocated = counted == Counted::kEveryRun ? allocations - before_first : 0;
  const std::vector<HostTensor> first = bindings.read_outputs();
  const size_t before = allocations;
  for (int run = 0; run < runs; ++run) EXPECT_EQ(loaded.execute(bindings), 0);
  allocated += allocations - before;
  const std::vector<HostTensor> later = bindings.read_outputs();
  for (size_t i = 0; i < first.size(); ++i)
    EXPECT_TRUE(std::ranges::equal(first[i].storage(), later[i].storage())) << i;
  return allocated;
}

size_t later_allocations(const GraphWriter& graph, const std::vector<HostTensor>& inputs = {}, int runs = 3) {
  return allocations_of(graph, inputs, runs, Counted::kLaterRuns);
}

// The same from the first execution on.
size_t execution_allocations(const GraphWriter& graph, const std::vector<HostTensor>& inputs, int runs = 3) {
  return allocations_of(graph, inputs, runs, Counted::kEveryRun);
}

// A translated mask: all ones where a channel takes part, in runs that keep some depth blocks whole, some in part and
// some not at all.
HostTensor mask_of(const TensorSpec& spec, double all_ones) {
  HostTensor mask(spec);
  for_each_index(spec.dims, [&](const Index& i) {
    const int64_t block = i[3] / 32 + i[1] + i[2];
    const bool keeps = block % 3 == 0 || (block % 3 == 1 && i[3] % 5 != 0);
    mask.set_code(i, keeps ? all_ones : 0);
  });
  return mask;
}

TEST(SteadyState, MaskTablesAllocateNothing) {
  struct Case {
    const char* signature;
    std::vector<OpOutput> outputs;
    TensorSpec mask;
    double all_ones;
  };
  const Case cases[] = {
      {"MaskProcess@cH*2", {{{"cH", {1, 2, 4, 32}}}}, {"cH", {1, 2, 4, 1088}}, 65535},
      {"MaskProcess@cH.cB", {{{"cH", {1, 2, 8, 32}}}}, {"cB", {1, 2, 16, 160}}, 255},
      {"MaskProcess@w1H*2", {{{"w1H", {1, 2, 16, 32}}}}, {"w1H", {1, 2, 16, 160}}, 65535},
      {"MaskProcess.cache@CH.fi.CH*2",
       {{{"CH", {1, 2, 4, 32}}}, {{"fi", {1, 1, 1, 1}}}, {{"CH", {1, 2, 4, 64}}}},
       {"CH", {1, 2, 4, 160}},
       65535},
  };
  for (const Case& c : cases) {
    GraphWriter graph;
    // The mask comes in as an input: a preset would hold whatever its pool held, in a graph loaded as a host does.
    graph.op_with_outputs(c.signature, c.outputs, {graph.input(c.mask)});
    EXPECT_EQ(later_allocations(graph, {mask_of(c.mask, c.all_ones)}), 0u) << c.signature;
  }
}

// Poolings that the element-by-element loop serves, either as the op itself or where a kernel passes a case on: its
// distinct windows and their values are worked out in room that the plan holds.
TEST(SteadyState, ReferencePoolingAllocatesNothing) {
  struct Case {
    const char* signature;
    TensorSpec out;
    TensorSpec in;
    std::vector<Dims> shapes;
  };
  const Quantization codes{128, 0.02f};
  const Dims square3 = {1, 3, 3, 1}, by2 = {1, 2, 2, 1};
  const Case cases[] = {
      {"MaxPool_valid@ff*2.s4*2", {"ff", {1, 3, 3, 4}}, {"ff", {1, 7, 7, 4}}, {square3, by2}},
      {"MaxPool3d_valid@fB*2.s4*2",
       {"fB", {2, 2, 2, 5}, codes},
       {"fB", {4, 5, 5, 5}, codes},
       {{2, 2, 2, 1}, {2, 2, 2, 1}}},
      {"MaxPool_valid@cB*2.s4*2",
       {"cB", {1, 2, 2, 32}, codes},
       {"cB", {1, 17, 17, 32}, codes},
       {square3, {1, 8, 8, 1}}},
      {"AvgPool_same@ff*2.s4*2", {"ff", {1, 4, 4, 3}}, {"ff", {1, 7, 7, 3}}, {square3, by2}},
      {"AvgPool_with_pad@cB*2.s4*5",
       {"cB", {1, 4, 4, 32}, codes},
       {"cB", {1, 8, 8, 64}, codes},
       {square3, {1, 2, 2, 2}, {0, 1, 1, 0}, {0, 0, 0, 0}, {1, 9, 9, 32}}},
      {"AvgPool_with_pad@ce*2.s4*5",
       {"ce", {1, 3, 3, 32}},
       {"ce", {1, 6, 6, 32}},
       {{1, 5, 5, 1}, {1, 2, 2, 1}, {0, 2, 2, 0}, {0, 0, 0, 0}, {1, 10, 10, 32}}},
      {"MaxPool_valid@ce*2.s4*2", {"ce", {1, 1, 2, 32}}, {"ce", {1, 33, 34, 32}}, {{1, 33, 33, 1}, by2}},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    GraphWriter graph;
    std::vector<TensorId> operands = {graph.input(c.in)};
    for (const Dims& dims : c.shapes) operands.push_back(graph.shape(dims));
    graph.output(graph.op(c.signature, c.out, operands));
    EXPECT_EQ(later_allocations(graph, {HostTensor::random(c.in, seed++, -2, 2)}), 0u) << c.signature;
  }
}

// Ops whose steps follow from the shapes alone walk them where they stand, rather than listing them first: the copies
// of a folded image, the table rows of rotary embeddings (by sequence index and by position id) and the places of
// one-hot indices. Gathers and scatters read their indices, and the reference convolution its reals, into room that
// the plan holds; whole-tensor resizes find their taps there for whichever sampling their flags ask. Resizes whose taps
// follow from operands read as they run, the host's records or the cubic's parameter, work them out pixel by pixel,
// in room of their own or, for the windows of the anti-aliased form, room that the plan holds.
TEST(SteadyState, SteppedAndIndexedOpsAllocateNothing) {
  struct Case {
    const char* signature;
    TensorSpec out;
    std::vector<HostTensor> inputs;
  };
  const Quantization codes{3, 0.5f}, x{30000, 1.0f / 512}, table{32768, 1.0f / 16384}, rotated{31000, 1.0f / 512};
  const auto word = [](double value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {value}); };
  const HostTensor rope_in = HostTensor::random({"fH", {2, 2, 4, 32}, x}, 1);
  const HostTensor cosines = HostTensor::random({"fH", {2, 1, 4, 16}, table}, 2, -1, 1);
  const HostTensor sines = HostTensor::random({"fH", {2, 1, 4, 16}, table}, 3, -1, 1);
  HostTensor ids({"fi", {2, 1, 4, 1}});
  for_each_index(ids.dims(), [&](const Index& i) { ids.set_code(i, (i[0] + 3 * i[2]) % 4); });
  const HostTensor block = RopeParams16{x, table, table, rotated}.record().tensor();
  const SummedRows summed = SummedRows().sum({4, 6}).keep(1);
  const HostTensor gathered = HostTensor::random({"fB", {2, 3, 2, 8}, codes}, 6);
  const HostTensor depth_indices = HostTensor::from_codes({"fi", {1, 1, 1, 4}}, {0, 7, -5, 300});
  const HostTensor kept_rows = HostTensor::random({"fH", {1, 1, 2, 3}, codes}, 7);
  const HostTensor update_rows = HostTensor::random({"fH", {1, 1, 8, 3}, codes}, 8);
  const auto real = [](double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); };
  const HostTensor one_hot = HostTensor::from_codes({"fi", {1, 2, 3, 1}}, {0, 4, 5, -1, 2, 2});
  const HostTensor image = HostTensor::random({"ff", {1, 5, 6, 3}}, 11, -1, 1);
  const HostTensor filter = HostTensor::random({"ff", {2, 2, 3, 4}}, 12, -1, 1);
  const HostTensor channel_values = HostTensor::random({"ff", {1, 1, 1, 4}}, 13, 0, 2);
  const HostTensor stride = HostTensor::shape({1, 2, 1, 1});
  const HostTensor small_image = HostTensor::random({"ff", {2, 3, 4, 2}}, 14, -1, 1);
  const auto flag = [](int32_t value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(value)}); };
  const ResizeAxisRecord batch{.input_size = 2, .output_size = 3, .half_pixel = true};
  const ResizeAxisRecord height{.input_size = 3, .output_size = 5, .align_corners = true};
  const ResizeAxisRecord width{.input_size = 4, .output_size = 7, .half_pixel = true};
  const HostTensor records[] = {batch.record(), height.record(), width.record()};
  // Too wide a reach for the fixed-point window: the slice falls back to the float routine.
  const HostTensor wide = HostTensor::random({"fB", {1, 2, 300, 4}, codes}, 15);
  const ResizeAxisRecord two_rows{.input_size = 2, .output_size = 2}, across{.input_size = 300, .output_size = 90};
  const ResizeAxisRecord halves{.input_size = 3, .output_size = 2, .half_pixel = true};
  const ResizeAxisRecord quarters{.input_size = 4, .output_size = 2, .half_pixel = true};
  const HostTensor windows = resize_weights({{0.25, 0.5, 0.25}, {0.5, 0.25, 0.25}});
  const Case cases[] = {
      {"ResizeBilinear@t*4", {"ff", {3, 5, 7, 2}}, {small_image, flag(0), flag(1)}},
      {"ResizeNearestNeighbor@t*4", {"ff", {2, 6, 3, 2}}, {small_image, flag(1), flag(0)}},
      {"ResizeNear_slice@t*2.fi*2", {"ff", {2, 5, 7, 2}}, {small_image, records[1], records[2]}},
      {"ResizeNear_slice.5D@t*2.fi*3", {"ff", {3, 5, 7, 2}}, {small_image, records[0], records[1], records[2]}},
      {"ResizeTrilinear_slice@t*2.fi*3", {"ff", {3, 5, 7, 2}}, {small_image, records[0], records[1], records[2]}},
      {"ResizeBilinear_slice@fB*2.fi*2", {"fB", {1, 2, 90, 4}, codes}, {wide, two_rows.record(), across.record()}},
      {"ResizeBilinearAA_slice@t*2.fi*4",
       {"ff", {2, 2, 2, 2}},
       {small_image, halves.record(), quarters.record(), windows, windows}},
      {"ResizeCubic@t*5", {"ff", {2, 5, 7, 2}}, {small_image, real(-0.75), flag(0), flag(1)}},
      {"ConvLayer@ff*3.t*5",
       {"ff", {1, 2, 5, 4}},
       {image, filter, stride, channel_values, channel_values, stride, stride}},
      {"Onehot.fp16.tcm@ce.fi.t*4", {"ce", {2, 3, 1, 5}}, {one_hot, real(5), real(4), real(1.5), real(-0.25)}},
      {"space_rearrange@cB*2", {"cB", {1, 2, 8, 32}, codes}, {HostTensor::random({"cB", {1, 16, 1, 32}, codes}, 4)}},
      {"space_rearrange_ref@cB*2", {"cB", {1, 1, 8, 32}, codes}, {HostTensor::random({"cB", {1, 4, 1, 32}, codes}, 5)}},
      {"rope@fH*4.fi*4", {"fH", {2, 2, 4, 32}, rotated}, {rope_in, cosines, sines, word(0), word(0), word(32), block}},
      {"rope@fH*4.fi*4", {"fH", {2, 2, 4, 32}, rotated}, {rope_in, cosines, sines, ids, word(3), word(32), block}},
      {"Gather_FlatDepth@fB*2.fi*2", {"fB", {2, 3, 2, 4}, codes}, {gathered, word(3), depth_indices}},
      // Row 0 is data row 0 plus update rows 4 and 6; row 1 is data row 1.
      {"ScatterNDInverse_Add@fH*2.fi*3.fH",
       {"fH", {1, 1, 2, 3}, codes},
       {kept_rows, summed.updates().tensor(), summed.counts().tensor(), RecordWords().word(3).tensor(), update_rows}},
  };
  for (const Case& c : cases) {
    GraphWriter graph;
    std::vector<TensorId> operands;
    for (const HostTensor& input : c.inputs) operands.push_back(graph.constant(input));
    graph.output(graph.op(c.signature, c.out, operands));
    EXPECT_EQ(later_allocations(graph), 0u) << c.signature;
  }
}

// A line that an op logs on every run, as a reshape between two scales does, reaches the platform's output as it
// stands.
TEST(SteadyState, LoggedLinesAllocateNothing) {
  size_t lines = 0;
  const sim::DebugSink previous = sim::set_debug_sink([&](const sim::DebugLine&) { ++lines; });
  GraphWriter graph;
  const TensorSpec in{"cB", {1, 2, 3, 32}, {3, 0.5f}};
  graph.output(graph.op("Reshape@fB.cB", {"fB", {1, 2, 3, 32}, {3, 0.25f}}, {graph.input(in)}));
  EXPECT_EQ(later_allocations(graph, {HostTensor::random(in, 1)}), 0u);
  EXPECT_EQ(lines, 4u);
  sim::set_debug_sink(previous);
}

// A small image classifier like the example's: convolutions whose weights stay in VTCM, loaded before any activation
// is placed, pooling, a depthwise convolution, a residual sum and a softmax. Their biases are corrected for the zero
// offset of the activations. Every execution gives the same scores, and none allocates, the first one included.
TEST(SteadyState, AClassifierAllocatesNothing) {
  const Quantization pixels{0, 1.0f / 255}, features{12, 0.05f};
  GraphWriter graph;
  struct ResidentConv {
    ConvLayer layer;
    ConvOperands operands;
  };
  const auto resident = [&](const Quantization& in, Dims filter, uint32_t side, uint32_t seed) {
    const ConvLayer layer{HostTensor::random({"fB", filter, {128, 0.01f}}, seed),
                          std::vector<float>(filter[3], 0.25f),
                          {"CB", {1, side, side, filter[3]}, features},
                          {.activation = Activation::kRelu, .list = RunList::kMain}};
    return ResidentConv{layer, load_to_vtcm(graph, as_constants(graph, run_preparation({"CB", {}, in}, layer)))};
  };
  const ResidentConv convs[] = {resident(pixels, {3, 3, 1, 32}, 16, 1), resident(features, {3, 3, 32, 64}, 8, 2),
                                resident(features, {1, 1, 64, 64}, 4, 4)};
  keep_vtcm_resident(graph);
  const auto convolve = [&](const ResidentConv& step, TensorId input) {
    return conv(graph, input, step.layer, step.operands);
  };
  const auto padded = [&](TensorId tensor) { return pad(graph, tensor, Margins::all(1)); };
  const Dims image_dims = {1, 16, 16, 1};
  const TensorId image = to_blocks(graph, quantize(graph, graph.input({"ff", image_dims}), {"fB", image_dims, pixels}));
  const TensorId first = max_pool(graph, convolve(convs[0], padded(image)), 2, 2);
  const TensorId second = max_pool(graph, convolve(convs[1], padded(first)), 2, 2);
  const DepthwiseLayer per_channel{.weights = HostTensor::random({"fB", {3, 3, 64, 1}, {128, 0.02f}}, 3),
                                   .biases = std::vector<double>(64, 0.1),
                                   .output = features,
                                   .relu = true};
  const TensorId residual = convolve(convs[2], depthwise(graph, padded(second), per_channel));
  const TensorId sum = add(graph, second, residual, {"CB", {1, 4, 4, 64}, features});
  graph.output(to_flat(graph, softmax(graph, sum)));
  EXPECT_EQ(execution_allocations(graph, {HostTensor::random({"ff", image_dims}, 4, 0, 1)}), 0u);
}

constexpr int kThreadedRuns = 16;

// The convolutions of the matrix unit keep their widened weights, the widened or copied codes of their input and the
// steps of their tiles in room that their job takes when the graph is compiled, for its sizes: even the first
// execution allocates nothing, on whichever matrix thread it runs. Depending on the build, the 8-bit ones widen their
// weights and codes (small weights also as bytes, a picture's taps folded with its channel) or copy their codes as
// bytes, and the ungrouped 16-bit ones widen their weights or copy their codes as planes.
TEST(SteadyState, MatrixConvolutionsAllocateNothing) {
  struct Case {
    const char* name;
    Dims filter;
    bool has_16_bits;
    uint32_t side;
    uint32_t groups = 1;
    double weight_reach = 0;  // as a real value, or the whole range of codes if 0
  };
  const Case cases[] = {
      {"8-bit codes through several taps", {3, 3, 64, 64}, false, 18},
      {"8-bit codes through several taps with small weights", {3, 3, 64, 64}, false, 18, 1, 0.3},
      {"8-bit codes through one tap", {1, 1, 96, 96}, false, 16},
      {"8-bit picture", {3, 3, 1, 32}, false, 18},
      {"8-bit codes in groups", {3, 3, 16, 64}, false, 18, 4},
      {"16-bit codes and weights", {3, 3, 64, 64}, true, 18},
      {"16-bit codes and weights in groups", {3, 3, 16, 64}, true, 18, 4},
      {"16-bit codes and weights in groups of 8", {3, 3, 8, 64}, true, 18, 8},
  };
  for (const Case& c : cases) {
    const char* const activations = c.has_16_bits ? "CH" : "CB";
    const Quantization codes{c.has_16_bits ? 30000 : 12, 0.05f};
    const TensorSpec in{activations, {1, c.side, c.side, c.filter[2] * c.groups}, codes};
    const TensorSpec weights{c.has_16_bits ? "fH" : "fB", c.filter, {c.has_16_bits ? 32768 : 128, 0.01f}};
    const ConvLayer layer{c.weight_reach != 0 ? HostTensor::random(weights, 3, -c.weight_reach, c.weight_reach)
                                              : HostTensor::random(weights, 3),
                          std::vector<float>(c.filter[3], 0.25f),
                          {activations, {1, c.side - c.filter[0] + 1, c.side - c.filter[1] + 1, c.filter[3]}, codes},
                          {.groups = c.groups}};
    GraphWriter graph;
    graph.output(
        conv(graph, graph.input(in), layer, load_to_vtcm(graph, as_constants(graph, run_preparation(in, layer)))));
    EXPECT_EQ(execution_allocations(graph, {HostTensor::random(in, 4)}, kThreadedRuns), 0u) << c.name;
  }
}

// The projections of an expert, 8-bit and 4-bit weights, on as many tokens as fill several tiles.
TEST(SteadyState, ExpertProjectionsAllocateNothing) {
  const TensorSpec in{"CH", {1, 16, 8, 64}, {32768, 1.0f / 1024}};
  for (const uint32_t bits : {8u, 4u}) {
    const HostTensor weights = HostTensor::from_formula({"fB", {1, 1, 64, 96}}, [&](const Index& i) {
      const int w = int((i[2] * 7 + i[3] * 13) % 15) - 7;
      return bits == 8 ? 128 + 9 * w : (w & 0xF);
    });
    const ExpertProjection projection{weights,
                                      bits == 8 ? 1.0f / 256 : 1.0f / 32,
                                      std::vector<float>(96, 0.5f),
                                      {"CH", {1, 16, 8, 96}, {30000, 1.0f / 64}},
                                      bits};
    GraphWriter graph;
    graph.output(project(graph, graph.input(in), graph.constant(HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {100})),
                         projection));
    EXPECT_EQ(execution_allocations(graph, {HostTensor::random(in, 5)}, kThreadedRuns), 0u) << bits << "-bit weights";
  }
}

// A layer of experts as a host writes it: the token map of a router's choices, and for each expert the gather of its
// tokens, its projections, swish, their product and the scatter of its output, the 4-bit form in several slices.
// The table of swish is made when the graph is compiled, and remade in place only when its record changes.
TEST(SteadyState, AnExpertLayerAllocatesNothing) {
  constexpr uint32_t kTokens = 128, kTopK = 2, kExperts = 4, kRowLength = 320;
  const TensorSpec in{"CH", {1, 8, 16, 64}, {32768, 1.0f / 1024}};
  const Quantization projected{32768, 1.0f / 64};
  std::vector<double> choices, weights;
  for (uint32_t i = 0; i < kTokens * kTopK; ++i) {
    choices.push_back(i * 5 % 7 % kExperts);
    weights.push_back(i % 2 == 0 ? 40000 : 25536);
  }
  for (const auto& [bits, slices] : {std::pair{8u, 1u}, std::pair{4u, 3u}}) {
    const auto projection = [&](uint32_t inputs, uint32_t outputs, uint32_t seed) {
      const HostTensor codes = HostTensor::from_formula({"fB", {1, 1, inputs, outputs}}, [&](const Index& i) {
        const int w = int((i[2] * 7 + i[3] * 13 + seed) % 15) - 7;
        return bits == 8 ? 128 + 9 * w : (w & 0xF);
      });
      return ExpertProjection{codes,
                              bits == 8 ? 1.0f / 256 : 1.0f / 32,
                              std::vector<float>(outputs, 0.1f),
                              {"CH", {1, 8, 16, outputs}, projected},
                              bits};
    };
    GraphWriter graph;
    const TensorId input = graph.input(in);
    const TensorId map =
        token_map(graph, graph.constant(HostTensor::from_values({"fi", {1, 1, kTokens, kTopK}}, choices)), kExperts,
                  kRowLength, slices);
    std::vector<ScatteredExpert> outputs;
    for (uint32_t e = 0; e < kExperts; ++e) {
      const ExpertTokens tokens = expert_tokens(graph, map, int32_t(e), kRowLength);
      const TensorSpec hidden{"CH", {1, 8, 16, 96}, projected};
      const ExpertChain chain{
          projection(64, 96, e), projection(64, 96, e + 5), projection(96, 64, e + 11), hidden, hidden, slices};
      outputs.push_back({expert(graph, input, tokens, int32_t(e), chain, in), tokens});
    }
    graph.output(scatter_experts(
        graph, {"CH", {1, 8, 16, 64}, projected},
        graph.constant(HostTensor::from_codes({"fH", {1, 1, kTokens, kTopK}, {0, 1.0f / 65536}}, weights)),
        graph.constant(token_layout(kTokens)), outputs, false, slices));
    EXPECT_EQ(execution_allocations(graph, {HostTensor::random(in, 6, -2, 2)}, kThreadedRuns), 0u)
        << bits << "-bit weights";
  }
}

}  // namespace
}  // namespace vrek::testing
