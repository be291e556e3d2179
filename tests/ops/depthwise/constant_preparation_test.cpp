// The ops that prepare a depthwise filter from constants run when the graph is compiled and after a patch, and give the
// bytes that running them on every execution gives.
#include <gmock/gmock.h>
#include <velkor/velkor_nn.h>

#include <algorithm>

#include "testing/harness/loaded_graph.h"
#include "testing/layers/depthwise.h"
#include "testing/layers/format.h"
#include "testing/log_capture.h"
#include "testing/writer/patch_writer.h"

namespace vrek::testing {
namespace {

using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;

// The graph's checksum record and the patches made for it carry this same value, so both sides
// take it from here.
constexpr uint32_t kFilterChecksum = 0xD3A7;
// Ids from 2^32 up do not fit 32 bits: a trace that cut them to a word would report 0, 1, 2 and so
// on, and match none of the tagged ids.
constexpr uint64_t kFirstTaggedId = uint64_t{1} << 32;
// A 3x3 filter without padding leaves 4x4 of the 6x6 pixels, and 40 channels fill one group of 32
// and 8 places of a second, so a partly filled group is covered too.
const TensorSpec kFilterImage{"fB", {1, 6, 6, 40}, {120, 0.05f}};
const TensorSpec kFilterWeights{"fB", {3, 3, 40, 1}, {128, 0.02f}};

// One number seeds both the weights and the biases. The biases are kept as plain values because
// filter_value and bias_graph compute with them.
DepthwiseLayer filter_layer(uint32_t seed) {
  return {.weights = HostTensor::random(kFilterWeights, seed),
          .biases = HostTensor::random({"ff", {1, 1, 1, 40}}, seed + 1).values(),
          .output = {128, 0.05f}};
}

// Decides when the weights are known: fixed bytes, bytes that a patch may swap, or an input handed
// over with the image at each execution.
enum class WeightSource { kConstant, kReplaceable, kInput };

// bias_graph fills in just bytes and preparation_ids, so weights and convolution_id carry a
// meaning for the results of filter_graph alone.
struct FilterGraph {
  SerializedGraph bytes;
  TensorId weights;
  std::vector<uint64_t> preparation_ids;
  uint64_t convolution_id = 0;
};

// Image (and weights, from an input) to the layer's flat result, with an id in the trace for each op.
FilterGraph filter_graph(const DepthwiseLayer& layer, WeightSource source) {
  GraphWriter graph;
  const TensorId image = to_blocks(graph, graph.input(kFilterImage));
  TensorId weights;
  if (source == WeightSource::kInput) {
    weights = graph.input(layer.weights.spec());
  } else if (source == WeightSource::kReplaceable) {
    // The weights sit alone at offset 0 of their own pool, so a patch can pass a weight tensor's
    // storage as the whole content of that pool.
    weights =
        graph.constant(layer.weights, {.pool = graph.add_pool(PoolClass::kConstants, kPoolReplaceable), .offset = 0});
  } else {
    weights = graph.constant(layer.weights);
  }
  graph.output(to_flat(graph, depthwise(graph, image, layer, weights)));
  graph.add_aux_record(checksum_record(kFilterChecksum));

  FilterGraph result{.weights = weights};
  // Ids go onto the finished plan, once the layer and the layout conversions have added their ops,
  // and before serialize() writes them out. The op at index 4, say, gets 2^32 + 4.
  for (size_t i = 0; i < graph.plan().ops.size(); ++i) {
    PlannedOp& op = graph.plan().ops[i];
    op.options.id = kFirstTaggedId + i;
    if (op.signature.starts_with("DepthwiseConvLayer.opt.")) result.preparation_ids.push_back(*op.options.id);
    if (op.signature.starts_with("DepthwiseConv3x3Layer")) result.convolution_id = *op.options.id;
  }
  result.bytes = graph.serialize();
  return result;
}

// What a graph that prepares the weights on every execution gives.
ByteVector filter_result(const DepthwiseLayer& layer, const HostTensor& image) {
  // With the weights as an input, their preparation has to follow the call that brings them, so
  // this result cannot hold anything kept from an earlier preparation.
  const LoadedGraph every_time(filter_graph(layer, WeightSource::kInput).bytes);
  const Execution run = every_time.execute({image, layer.weights});
  // An ASSERT returns without a value and so cannot stand in a function that returns bytes; at(0)
  // then throws if a failed run left no output.
  EXPECT_EQ(run.status, 0);
  return run.outputs.at(0).storage();
}

// The layer in plain arithmetic: the channel's bias plus nine products, with the filter's corner
// on the output position, as there is no padding. Output row 3 reads image rows 3 to 5.
double filter_value(const HostTensor& image, const DepthwiseLayer& layer, const Index& at) {
  double sum = layer.biases[at[3]];
  for_each_index({3, 3}, [&](const Index& tap) {
    sum += image.value({0, at[1] + tap[0], at[2] + tap[1], at[3]}) * layer.weights.value({tap[0], tap[1], at[3], 0});
  });
  return sum;
}

TEST(PreparedConstants, RunOnceAndGiveTheBytesOfPreparingOnEveryExecution) {
  const DepthwiseLayer layer = filter_layer(7);
  const FilterGraph constant = filter_graph(layer, WeightSource::kConstant);
  const FilterGraph input = filter_graph(layer, WeightSource::kInput);
  // Guards the loop over these ids further down, which would pass without checking anything if
  // none had been collected.
  ASSERT_EQ(constant.preparation_ids.size(), 3u);
  const LoadedGraph once(constant.bytes);
  const LoadedGraph every_time(input.bytes);

  // The same two loaded graphs serve all three images, so what was prepared from the constants has
  // to survive from one execution to the next.
  for (const uint32_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    const HostTensor image = HostTensor::random(kFilterImage, seed);
    const Execution prepared = once.execute({image});
    ASSERT_EQ(prepared.status, 0);
    EXPECT_LE(prepared.outputs[0].largest_error([&](const Index& at) { return filter_value(image, layer, at); }), 0.8);
    const std::vector<uint64_t> ran = traced_op_ids(once);
    // Finding the convolution shows that the trace was recorded; without this, an empty trace
    // would satisfy the checks for missing ids.
    EXPECT_THAT(ran, Contains(constant.convolution_id));
    for (const uint64_t id : constant.preparation_ids) EXPECT_THAT(ran, Not(Contains(id)));

    // Weights that an op writes are no constants: their preparation stays in the lists.
    const Execution unprepared = every_time.execute({image, layer.weights});
    ASSERT_EQ(unprepared.status, 0);
    // Byte equality is stricter than the tolerance above: it also catches a preparation that
    // rounds differently when it runs ahead.
    EXPECT_EQ(prepared.outputs[0].storage(), unprepared.outputs[0].storage());
    EXPECT_THAT(traced_op_ids(every_time), IsSupersetOf(input.preparation_ids));
  }

  // Debugging shows every op on every execution.
  const LoadedGraph debugged(constant.bytes, {.options = {{"op_debug", "1"}}});
  const LogCapture quiet(VELKOR_LOG_ERROR);
  ASSERT_EQ(debugged.execute({HostTensor::random(kFilterImage, 1)}).status, 0);
  EXPECT_THAT(traced_op_ids(debugged), IsSupersetOf(constant.preparation_ids));
}

TEST(PreparedConstants, RunAgainAfterAPatchChangesTheirWeightsOrTheirQuantization) {
  const DepthwiseLayer layer = filter_layer(11);
  const FilterGraph replaceable = filter_graph(layer, WeightSource::kReplaceable);
  const LoadedGraph graph(replaceable.bytes);
  const HostTensor image = HostTensor::random(kFilterImage, 5);
  // The first preparation op must be missing from the trace of each run, before and after the
  // patches, so new bytes after a patch cannot come from that op running within the execution.
  const auto result = [&] {
    const Execution run = graph.execute({image});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(traced_op_ids(graph), Not(Contains(replaceable.preparation_ids.front())));
    return run.outputs.at(0).storage();
  };
  // The serialized patch is held in a local until the call has returned, since the call gets a
  // bare pointer and a size.
  const auto apply = [&](const PatchWriter& patch) {
    const ByteVector bytes = patch.serialize();
    return velkor_nn_apply_graph_patch(graph.env(), graph.handle(), bytes.data(), bytes.size());
  };
  ASSERT_EQ(result(), filter_result(layer, image));

  DepthwiseLayer patched = layer;
  // The biases stay those of the first layer, so any change in the result comes from the weights.
  patched.weights = HostTensor::random(kFilterWeights, 12);
  ASSERT_EQ(apply(PatchWriter(kFilterChecksum).replace_pool(1, patched.weights.storage())), 0);
  const ByteVector with_new_weights = result();
  // Shows that the old and new weights give different bytes, so the equality below cannot be met
  // by a preparation left over from before the patch.
  EXPECT_NE(with_new_weights, filter_result(layer, image));
  EXPECT_EQ(with_new_weights, filter_result(patched, image));

  // Another zero code, and the same step, so that the layer's scales stay those of the weights' first quantization.
  const Quantization requantized{100, kFilterWeights.quant.step};
  // The patch names the tensor by its interface number, which is looked up by the tensor id that
  // the graph writer gave out.
  const uint32_t interface = replaceable.bytes.interface_numbers.at(replaceable.weights);
  ASSERT_EQ(apply(PatchWriter(kFilterChecksum).requantize(interface, requantized)), 0);
  TensorSpec spec = kFilterWeights;
  spec.quant = requantized;
  // The codes are those the first patch put in, since the second patch builds on it and changes
  // only how they are read. Code 128 stood for 0 and now stands for (128 - 100) * 0.02 = 0.56.
  patched.weights = HostTensor::from_codes(spec, patched.weights.codes());
  const ByteVector requantized_result = result();
  EXPECT_NE(requantized_result, with_new_weights);
  EXPECT_EQ(requantized_result, filter_result(patched, image));
}

// Each value after the first changes one thing about the plain graph: where the weights come from,
// the pool the sums live in, or whether a second op writes over them.
enum class BiasPlacement { kPlain, kWeightsFromInput, kPersistentSums, kSumsStorageReused };

// The sums that start a filter's channels, from constant biases and scales, as a graph output. Where the storage of the
// sums is reused, a second conversion, of other biases, writes it after the first has been read.
FilterGraph bias_graph(const DepthwiseLayer& layer, BiasPlacement placement) {
  const std::string convert = "DepthwiseConvLayer.opt.convert_bias@fs.t.fB.ff.t*2";
  // The 40 channels are rounded up to two groups of 32, hence 64 sums.
  const TensorSpec sums{"fs", {1, 1, 1, 64}, {0, 0.001f}};
  GraphWriter graph;
  const TensorId weights =
      placement == BiasPlacement::kWeightsFromInput ? graph.input(kFilterWeights) : graph.constant(layer.weights);
  // A gain of 1 keeps the layer's biases and one of -1 negates them. The last two operands are the
  // zeros of the image and of the output; the latter, 2, over the scale of 0.5 adds 4 to the sum
  // of each of the 40 channels.
  const auto operands = [&](double bias_gain) {
    std::vector<double> biases = layer.biases;
    for (double& bias : biases) bias *= bias_gain;
    return std::vector{graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 40}}, biases)), weights,
                       graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 40}}, std::vector<double>(40, 0.5))),
                       graph.scalar(int32_t{120}), graph.scalar(2.0f)};
  };
  Placement where;
  if (placement == BiasPlacement::kPersistentSums) where.pool = graph.add_pool(PoolClass::kMain, kPoolPersistent);
  const TensorId first = graph.op_with_outputs(convert, {{sums, where}}, operands(1)).front();
  graph.output(first);
  // If both conversions ran just once, ahead of the executions, the shared storage would hold the
  // second one's sums and the first output would show those instead of its own.
  if (placement == BiasPlacement::kSumsStorageReused) {
    graph.output(graph.op_with_outputs(convert, {{sums, {.alias_of = first}}}, operands(-1)).front());
  }

  FilterGraph result;
  for (size_t i = 0; i < graph.plan().ops.size(); ++i) {
    PlannedOp& op = graph.plan().ops[i];
    op.options.id = kFirstTaggedId + i;
    // The exact signature matches one op, or two where the storage is reused, and the test then
    // expects both in the trace.
    if (op.signature == convert) result.preparation_ids.push_back(*op.options.id);
  }
  result.bytes = graph.serialize();
  return result;
}

TEST(PreparedConstants, StayInTheListsWhereRunningThemOnceCouldChangeAResult) {
  const DepthwiseLayer layer = filter_layer(3);
  const FilterGraph plain_bytes = bias_graph(layer, BiasPlacement::kPlain);
  const LoadedGraph plain(plain_bytes.bytes);
  const Execution expected = plain.execute();
  ASSERT_EQ(expected.status, 0);
  // Shows that this very op does leave the lists when nothing stands in the way, so its presence
  // in the cases below is due to the placement.
  EXPECT_THAT(traced_op_ids(plain), Not(Contains(plain_bytes.preparation_ids.at(0))));
  DepthwiseLayer negated = layer;
  for (double& bias : negated.biases) bias = -bias;
  const Execution expected_negated = LoadedGraph(bias_graph(negated, BiasPlacement::kPlain).bytes).execute();
  // Were the two sets of sums equal, the reuse case could not tell a first output that had been
  // overwritten from a correct one.
  ASSERT_NE(expected.outputs[0].storage(), expected_negated.outputs[0].storage());

  const std::pair<BiasPlacement, const char*> cases[] = {
      {BiasPlacement::kWeightsFromInput, "weights from an input"},
      {BiasPlacement::kPersistentSums, "sums in a persistent pool"},
      {BiasPlacement::kSumsStorageReused, "the sums' storage reused"},
  };
  for (const auto& [placement, name] : cases) {
    SCOPED_TRACE(name);
    const FilterGraph written = bias_graph(layer, placement);
    const LoadedGraph graph(written.bytes);
    // The second run starts from storage as the first left it; with reuse, that is the negated
    // sums, so stale contents would show here.
    for (int run = 0; run < 2; ++run) {
      const Execution execution =
          placement == BiasPlacement::kWeightsFromInput ? graph.execute({layer.weights}) : graph.execute();
      ASSERT_EQ(execution.status, 0);
      EXPECT_EQ(execution.outputs[0].storage(), expected.outputs[0].storage());
      if (placement == BiasPlacement::kSumsStorageReused) {
        EXPECT_EQ(execution.outputs.at(1).storage(), expected_negated.outputs[0].storage());
      }
      EXPECT_THAT(traced_op_ids(graph), IsSupersetOf(written.preparation_ids));
    }
  }
}

}  // namespace
}  // namespace vrek::testing
