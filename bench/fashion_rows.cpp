// The example's network, whole: one image through the API against the same network in oneDNN, and what a load of its
// context binary costs.
#include <algorithm>
#include <cmath>
#include <memory>

#include "bench/context_load.h"
#include "bench/onednn.h"
#include "examples/fashion/model.h"
#include "examples/fashion/network.h"
#include "examples/fashion/prepare.h"
#include "testing/api/api_client.h"
#include "testing/writer/host_tensor.h"

namespace vrek::bench {
namespace {

using dnnl::memory;

// Builds two contenders from the one trained model: a prepared context binary executed through
// ApiClient, and a chain of quantized oneDNN primitives that ends in a softmax. The API side loads
// once, runs once to check its scores, and then only executes. The oneDNN side takes its channel
// counts and weights from the model's layers. A second contest hands the same prepared binary to
// context_load.
constexpr int kSide = fashion::kImageSide;

const fashion::Model& model() {
  // The file is read on the first call only, and later calls get a reference to the same model.
  static const fashion::Model trained = fashion::read_model(FASHION_WEIGHTS);
  return trained;
}

// A pattern of gradients, the same for both contenders.
std::vector<float> image() {
  std::vector<float> pixels(kSide * kSide);
  // Values repeat every 101 pixels and stay within 0 and 1: pixel 3 gives 111 % 101 = 10, hence
  // 0.10.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>((i * 37 % 101) / 100.0);
  return pixels;
}

Contender time_through_api() {
  struct Loaded {
    std::vector<uint8_t> binary = fashion::prepare_context_binary(model());
    // The qualified name is needed because the member image hides the function of that name inside
    // the struct.
    std::vector<float> image = vrek::bench::image();
    std::array<float, fashion::kClassCount> scores = {};
    // Declared last, the client is destroyed first, while the binary and the buffers still exist.
    testing::ApiClient client{};
  };
  const std::shared_ptr<Loaded> loaded = std::make_shared<Loaded>();
  require(loaded->client.load(loaded->binary, fashion::kGraphName) == VREK_SUCCESS, "the network to load");

  // Both client tensors are views into the shared Loaded object, so it has to stay where it is for
  // as long as they are used; the closure's copy of the pointer sees to that.
  testing::ClientTensor in{
      VREK_DATATYPE_FLOAT_32, {1, kSide, kSide, 1}, std::as_writable_bytes(std::span(loaded->image))};
  testing::ClientTensor out{
      VREK_DATATYPE_FLOAT_32, {1, 1, 1, fashion::kClassCount}, std::as_writable_bytes(std::span(loaded->scores))};
  const Contender contender{[=]() mutable { require(loaded->client.execute(in, out) == VREK_SUCCESS, "success"); }};
  // One run before the contender is handed out fills the scores. They start at zero, so a run that
  // wrote nothing would fail the check on their sum.
  contender.run();
  double total = 0;
  for (float score : loaded->scores) total += score;
  require(std::abs(total - 1) < 0.01, "the scores to be probabilities");
  return contender;
}

// The trained weights as signed bytes around their zero offset, in the order in which they are stored.
std::vector<int8_t> signed_weights(const fashion::Layer& layer) {
  const int32_t offset = layer.weights.spec().quant.offset;
  std::vector<int8_t> weights;
  // A code of 200 with offset 128 becomes 72. With an offset other than 128 the difference can
  // leave the signed byte range, as 255 - 120 = 135 does, and is clamped, here to 127.
  for (double code : layer.weights.codes())
    weights.push_back(static_cast<int8_t>(std::clamp(code - offset, -128.0, 127.0)));
  return weights;
}

dnnl::post_ops relu() {
  dnnl::post_ops ops;
  // The first zero is the slope for negative inputs, which makes this a plain rather than a leaky
  // relu.
  ops.append_eltwise(1, dnnl::algorithm::eltwise_relu, 0, 0);
  return ops;
}

// The residual sum adds the pointwise convolution onto the features in place; the classifier is a 7x7 convolution of
// them, which sums the same products as a fully connected layer of the flattened features.
Contender time_in_onednn() {
  const fashion::Model& m = model();
  const int first = static_cast<int>(m.first.weights.dims()[3]);
  const int second = static_cast<int>(m.second.weights.dims()[3]);
  const int classes = static_cast<int>(fashion::kClassCount);

  const memory pixels_in = dnnl_operand(dnnl_activations(kSide, kSide, 1, memory::data_type::f32));
  const memory pixels = dnnl_operand(dnnl_activations(kSide, kSide, 1));
  const memory first_out = dnnl_operand(dnnl_activations(kSide, kSide, first));
  const memory first_pooled = dnnl_operand(dnnl_activations(kSide / 2, kSide / 2, first));
  const memory second_out = dnnl_operand(dnnl_activations(kSide / 2, kSide / 2, second));
  // Two poolings by 2 leave a quarter of the side, 28 to 14 to 7, and the classifier's filter of
  // kSide / 4 covers exactly that.
  const memory features = dnnl_operand(dnnl_activations(kSide / 4, kSide / 4, second));
  // The depthwise result needs memory of its own: the pointwise step still adds to the features,
  // so they must not be overwritten before it.
  const memory per_channel = dnnl_operand(features.get_desc());
  const memory logits = dnnl_operand(dnnl_activations(1, 1, classes, memory::data_type::f32));

  dnnl::post_ops sum;
  sum.append_sum();
  const DnnlConvolution convolutions[] = {
      {.filter = 3, .padding = 1, .post_ops = relu(), .weights = signed_weights(m.first)},
      {.filter = 3, .padding = 1, .post_ops = relu(), .weights = signed_weights(m.second)},
      {.filter = 3, .padding = 1, .groups = second, .post_ops = relu(), .weights = signed_weights(m.depthwise)},
      {.filter = 1, .post_ops = sum, .weights = signed_weights(m.pointwise)},
      {.filter = kSide / 4, .weights = signed_weights(m.classifier)},
  };
  // The order matters across runs as well as within one. The second pooling writes the features
  // anew before the pointwise step adds to them, so sums don't build up from run to run.
  return time_dnnl({
      dnnl_quantize(255, pixels_in, pixels),
      convolutions[0].step(pixels, first_out),
      dnnl_max_pool(2, first_out, first_pooled),
      convolutions[1].step(first_pooled, second_out),
      dnnl_max_pool(2, second_out, features),
      convolutions[2].step(features, per_channel),
      convolutions[3].step(per_channel, features),
      convolutions[4].step(features, logits),
      dnnl_softmax(logits),
  });
}

const RowGroup kRows(65, {
                             {"the example's network through the API", "oneDNN", target_for_build(1.0, 1.3),
                              [] {
                                // Both contenders are made inside the lambda, so the model is read
                                // and the network prepared only when the row is called for.
                                return Contest{time_through_api(), time_in_onednn()};
                              }},
                             {"load the example's context binary", "an empty context", 100,
                              [] { return context_load(fashion::prepare_context_binary(model())); }},
                         });

}  // namespace
}  // namespace vrek::bench
