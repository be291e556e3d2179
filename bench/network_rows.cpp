// Whole graphs: work shared among the vector threads, and a stage of a residual network through both doors.
#include <memory>

#include "bench/conv_check.h"
#include "bench/onednn.h"
#include "bench/timed_ops.h"
#include "testing/api/api_client.h"
#include "testing/context/context_writer.h"
#include "testing/host/context.h"
#include "testing/layers/add.h"
#include "testing/layers/format.h"
#include "testing/layers/multiply.h"
#include "testing/layers/pad.h"

namespace vrek::bench {
namespace {

using namespace testing;

Contender time_products(const char* workers) {
  constexpr int kOps = 16;
  const TensorSpec spec{"CB", {1, 32, 32, 256}, {128, 1.0f / 128}};
  const HostTensor factor = HostTensor::random(spec, 1);
  GraphWriter graph;
  const TensorId in = graph.preset(factor);
  std::vector<TensorId> squares;
  for (int op = 0; op < kOps; ++op) {
    squares.push_back(multiply(graph, in, in, spec, {.list = RunList::kVector, .concurrent = op > 0}));
  }
  const auto check = [&](const Inspection& run) {
    const auto square = [&](const Index& index) { return factor.value(index) * factor.value(index); };
    for (TensorId result : squares) require(run[result].largest_error(square) <= 1, "squares within one code");
  };
  return time_ops(graph, check, kOps, {.options = {{"sorvik_threads", workers}}});
}

Contest four_workers() { return {time_products("4"), time_products("1")}; }

constexpr uint32_t kSide = 56;
constexpr uint32_t kDepth = 64;
constexpr char kStageName[] = "stage";

// Two residual blocks of two padded 3x3 convolutions each, from a flat input to a flat output.
class Stage {
 public:
  Stage() {
    for (uint32_t i = 0; i < 4; ++i) {
      const Activation activation = i % 2 == 0 ? Activation::kRelu : Activation::kNone;
      const ConvLayer layer{HostTensor::random({"fB", {3, 3, kDepth, kDepth}, {128, 1.0f / 2048}}, i),
                            std::vector<float>(kDepth, 0.1f),
                            activation == Activation::kRelu ? kRectified : kSigned,
                            {.activation = activation, .list = RunList::kMain}};
      convs_.push_back({layer, load_to_vtcm(graph_, as_constants(graph_, run_preparation(kRectified, layer)))});
    }
    keep_vtcm_resident(graph_);

    TensorId tensor = to_blocks(graph_, graph_.input(input.spec().as("FB")));
    for (size_t first = 0; first < convs_.size(); first += 2) {
      const TensorId residual = convolve(convs_[first + 1], convolve(convs_[first], tensor));
      // The sum's lowest code stands for zero, so saturation is its Relu.
      tensor = add(graph_, tensor, residual, kRectified);
    }
    graph_.output(tensor);

    ContextContents contents;
    contents.addGraph(kStageName, graph_.serialize({.constants = Constants::kAppended}));
    binary = makeContextBinary(contents);
    expected = checked_output();
  }

  inline static const TensorSpec kRectified{"CB", {1, kSide, kSide, kDepth}, {0, 1.0f / 32}};
  inline static const TensorSpec kSigned{"CB", {1, kSide, kSide, kDepth}, {128, 1.0f / 16}};

  HostTensor input = HostTensor::random(kRectified.as("fB"), 9, 0, 1);
  testing::ByteVector binary;
  testing::ByteVector expected;

 private:
  struct Conv {
    ConvLayer layer;
    ConvOperands operands;
    TensorId in{};
    TensorId out{};
  };

  TensorId convolve(Conv& step, TensorId tensor) {
    step.in = pad(graph_, tensor, Margins::all(1));
    return step.out = conv(graph_, step.in, step.layer, step.operands);
  }

  testing::ByteVector checked_output() const {
    const Inspection run = inspect(graph_, {input});
    require(run.status == 0, "the stage to execute");
    for (const Conv& step : convs_) check_conv(run[step.in], step.layer, run[step.out]);
    return run.outputs.front().storage();
  }

  GraphWriter graph_;
  std::vector<Conv> convs_;
};

Contender time_through_api(const Stage& stage) {
  struct Loaded {
    testing::ByteVector binary;
    GuardedBuffer in;
    GuardedBuffer out;
    ApiClient client{};
  };
  const std::shared_ptr<Loaded> loaded(
      new Loaded{stage.binary, GuardedBuffer(stage.input.storage()), GuardedBuffer(stage.input.storage())});
  require(loaded->client.load(loaded->binary, kStageName) == VREK_SUCCESS, "the stage to load");

  ClientTensor in{VREK_DATATYPE_UFIXED_POINT_8, stage.input.dims(), std::as_writable_bytes(loaded->in.bytes())};
  ClientTensor out{VREK_DATATYPE_UFIXED_POINT_8, stage.input.dims(), std::as_writable_bytes(loaded->out.bytes())};
  const Contender contender{[=]() mutable { require(loaded->client.execute(in, out) == VREK_SUCCESS, "success"); }};
  contender.run();
  require(std::ranges::equal(loaded->out.bytes(), stage.expected), "the API to give the checked output");
  return contender;
}

Contender time_through_transport(const Stage& stage) {
  struct Loaded {
    host::Context context;
    host::Execution execution = context.prepare(kStageName);
  };
  const std::shared_ptr<Loaded> loaded(new Loaded{host::Context(stage.binary)});
  std::ranges::copy(stage.input.storage(), loaded->execution.input<uint8_t>().begin());

  const Contender contender{[=] { host::require(loaded->execution.execute(), "the execution"); }};
  contender.run();
  require(std::ranges::equal(loaded->execution.output<uint8_t>(), stage.expected),
          "the transport to give the checked output");
  return contender;
}

// The second convolution of a block adds onto the block's input in place.
Contender time_stage_in_onednn() {
  const dnnl::memory trunk = dnnl_operand(dnnl_activations(kSide, kSide, kDepth));
  const dnnl::memory branch = dnnl_operand(trunk.get_desc());
  DnnlConvolution first{.filter = 3, .padding = 1};
  DnnlConvolution second{.filter = 3, .padding = 1};
  second.post_ops.append_sum();
  for (DnnlConvolution* each : {&first, &second}) each->post_ops.append_eltwise(1, dnnl::algorithm::eltwise_relu, 0, 0);
  return time_dnnl(
      {first.step(trunk, branch), second.step(branch, trunk), first.step(trunk, branch), second.step(branch, trunk)});
}

Contest stage_through_api() { return {time_through_api(Stage()), time_stage_in_onednn()}; }

Contest stage_through_transport() {
  const Stage stage;
  return {time_through_transport(stage), time_through_api(stage)};
}

const RowGroup kRows(60, {
                             {"independent vector ops, four workers", "one worker", 1.0 / 3, four_workers},
                             {"ResNet stage through the API", "oneDNN", target_for_build(1.0, 1.5), stage_through_api},
                             {"ResNet stage through the transport", "through the API", 1.1, stage_through_transport},
                         });

}  // namespace
}  // namespace vrek::bench
