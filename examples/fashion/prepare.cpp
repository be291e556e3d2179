/*
 * Turns the trained model into an 8-bit graph, serializes it, and wraps it in a context binary.
 * write_graph first creates the convolutions with their resident weights, then chains the
 * operations from the image to the softmax. The public functions differ only in which form they
 * hand out: the graph's bytes, the context binary, or both as files.
 */
#include "examples/fashion/prepare.h"

#include "testing/context/context_writer.h"
#include "testing/layers/add.h"
#include "testing/layers/conv.h"
#include "testing/layers/depthwise.h"
#include "testing/layers/format.h"
#include "testing/layers/max_pool.h"
#include "testing/layers/pad.h"
#include "testing/layers/quantize.h"
#include "testing/layers/softmax.h"
#include "testing/whole_file.h"

namespace fashion {
namespace {

using namespace vrek::testing;

// A stored 0 stands for 0 and 255 for 1, so the pixel range uses all 8 bits.
constexpr Quantization kPixels{0, 1.0f / 255};

// A convolution whose weights have been prepared on the host and stay in VTCM between executions.
class ResidentConv {
 public:
  // The side is that of the output, not of the padded input. Members are initialized in the order
  // of their declaration, and operands_ is computed from layer_, so layer_ has to be declared
  // before it.
  ResidentConv(GraphWriter& graph, const Layer& trained, Quantization input, uint32_t side, Activation activation)
      : graph_(graph),
        layer_{trained.weights,
               trained.biases,
               {"CB", {1, side, side, trained.weights.dims()[3]}, trained.output},
               {.activation = activation, .list = RunList::kMain}},
        operands_(load_to_vtcm(graph, as_constants(graph, run_preparation({"CB", {}, input}, layer_)))) {}

  TensorId operator()(TensorId input) const { return conv(graph_, input, layer_, operands_); }

 private:
  // Not owned: the graph must outlive this object, whose every call uses it.
  GraphWriter& graph_;
  ConvLayer layer_;
  ConvOperands operands_;
};

// The classifier sums the flattened features, pixel by pixel and channel by channel: the products of a convolution as
// large as the features, whose weights lie in the same order. As such it reads the features as they lie.
Layer as_convolution(const Layer& classifier, const Dims& features) {
  const HostTensor& weights = classifier.weights;
  // Features of {1, 7, 7, 64} turn weights of {1, 1, 3136, 10} into {7, 7, 64, 10}: 31,360
  // elements either way, so the storage is taken over unchanged.
  const TensorSpec spec{"fB", {features[1], features[2], features[3], weights.dims()[3]}, weights.spec().quant};
  return {HostTensor::from_storage(spec, weights.storage()), classifier.biases, classifier.output};
}

// The layers are so small that handing them to worker threads would cost more than it saves.
GraphWriter write_graph(const Model& model) {
  GraphWriter graph;
  const ResidentConv first(graph, model.first, kPixels, kImageSide, Activation::kRelu);
  // Pooling and padding lie between the two convolutions, yet the input is still described by the
  // quantization of the first one's output.
  const ResidentConv second(graph, model.second, model.first.output, kImageSide / 2, Activation::kRelu);
  const ResidentConv pointwise(graph, model.pointwise, model.depthwise.output, kImageSide / 4, Activation::kNone);
  const Dims features_dims = {1, kImageSide / 4, kImageSide / 4, model.second.weights.dims()[3]};
  const ResidentConv classifier(graph, as_convolution(model.classifier, features_dims), model.sum, 1,
                                Activation::kNone);
  keep_vtcm_resident(graph);

  const DepthwiseLayer per_channel{.weights = model.depthwise.weights,
                                   .biases = {model.depthwise.biases.begin(), model.depthwise.biases.end()},
                                   .output = model.depthwise.output,
                                   .relu = true};
  // A 3 × 3 filter takes one pixel off each edge, so a margin of 1 keeps the side: 28 grows to 30
  // and comes back to 28.
  const auto padded = [&](TensorId tensor) { return pad(graph, tensor, Margins::all(1)); };
  const auto halved = [&](TensorId tensor) { return max_pool(graph, tensor, 2, 2); };

  const Dims image_dims = {1, kImageSide, kImageSide, 1};
  const TensorId image =
      to_blocks(graph, quantize(graph, graph.input({"ff", image_dims}), {"fB", image_dims, kPixels}));
  // Read from the inside out, the side goes from 28 to 14 in the first halving and to 7 in the
  // second.
  const TensorId features = halved(second(padded(halved(first(padded(image))))));
  const TensorId residual = pointwise(depthwise(graph, padded(features), per_channel));
  // The pointwise filter is 1 × 1 and needs no margin, so both operands are {1, 7, 7, 64}. The sum
  // has a quantization of its own, the one for which the classifier was prepared above.
  const TensorId sum = add(graph, features, residual, {"CB", graph.spec(features).dims, model.sum});
  const TensorId logits = classifier(sum);
  graph.output(softmax(graph, to_flat(graph, logits)));
  return graph;
}

SerializedGraph serialized(const Model& model) {
  return write_graph(model).serialize({.constants = Constants::kAppended});
}

std::vector<uint8_t> context_binary_of(const SerializedGraph& graph) {
  ContextContents contents;
  // classify_through_api looks the graph up by this name, from its own copy of the constant; the
  // two must agree.
  contents.addGraph(kGraphName, graph);
  return makeContextBinary(contents);
}

}  // namespace

std::vector<uint8_t> serialize_graph(const Model& model) { return serialized(model).graph; }

std::vector<uint8_t> prepare_context_binary(const Model& model) { return context_binary_of(serialized(model)); }

void save_prepared(const Model& model, const std::filesystem::path& folder) {
  // Serialized once, so that both files hold the same graph, and before the folder is made, so
  // that a failure here leaves no folder behind.
  const SerializedGraph graph = serialized(model);
  std::filesystem::create_directories(folder);
  write_whole_file(folder / kBinaryFile, context_binary_of(graph));
  write_whole_file(folder / kGraphFile, graph.graph);
}

}  // namespace fashion
