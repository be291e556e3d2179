#include "bench/onednn.h"

#include <algorithm>
#include <stdexcept>

namespace vrek::bench {

using dnnl::memory;

const dnnl::engine& dnnl_engine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

memory dnnl_operand(const memory::desc& description) {
  memory operand(description, dnnl_engine());
  const auto fill = [&]<typename T>(T*) {
    std::generate_n(static_cast<T*>(operand.get_data_handle()), description.get_size() / sizeof(T),
                    [count = 0]() mutable { return static_cast<T>(count++ % 61); });
  };
  if (description.data_type() == memory::data_type::f32) {
    fill(static_cast<float*>(nullptr));
  } else {
    fill(static_cast<uint8_t*>(nullptr));
  }
  return operand;
}

memory::desc dnnl_activations(int height, int width, int depth, memory::data_type type) {
  return {{1, depth, height, width}, type, memory::format_tag::nhwc};
}

DnnlStep DnnlConvolution::step(const memory& source, const memory& destination) const {
  const memory::dim inputs = source.get_desc().dims()[1];
  const memory::dim outputs = destination.get_desc().dims()[1];
  memory::dims weight_dims = {outputs / groups, inputs / groups, filter, filter};
  if (groups > 1) weight_dims.insert(weight_dims.begin(), groups);

  const dnnl::convolution_forward::desc operation(
      dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, source.get_desc(),
      {weight_dims, memory::data_type::s8, memory::format_tag::any},
      {{outputs}, memory::data_type::s32, memory::format_tag::x}, destination.get_desc(), {1, 1}, {padding, padding},
      {padding, padding});
  dnnl::primitive_attr attributes;
  attributes.set_output_scales(0, {1.0f / 4096});
  attributes.set_post_ops(post_ops);
  const dnnl::convolution_forward::primitive_desc chosen(operation, attributes, dnnl_engine());
  memory stored_weights = dnnl_operand(chosen.weights_desc());
  if (!weights.empty()) {
    const memory::desc given(weight_dims, memory::data_type::s8,
                             groups > 1 ? memory::format_tag::hwigo : memory::format_tag::hwio);
    if (given.get_size() != weights.size()) throw std::invalid_argument("weights do not fit the convolution");
    memory values(given, dnnl_engine(), const_cast<int8_t*>(weights.data()));
    dnnl::stream stream(dnnl_engine());
    dnnl::reorder(values, stored_weights).execute(stream, values, stored_weights);
    stream.wait();
  }
  return {dnnl::convolution_forward(chosen),
          {{DNNL_ARG_SRC, source},
           {DNNL_ARG_WEIGHTS, stored_weights},
           {DNNL_ARG_BIAS, dnnl_operand(chosen.bias_desc())},
           {DNNL_ARG_DST, destination}}};
}

DnnlStep dnnl_max_pool(int size, const memory& source, const memory& destination) {
  const dnnl::pooling_forward::desc operation(dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max,
                                              source.get_desc(), destination.get_desc(), {size, size}, {size, size},
                                              {0, 0}, {0, 0});
  return {dnnl::pooling_forward({operation, dnnl_engine()}), {{DNNL_ARG_SRC, source}, {DNNL_ARG_DST, destination}}};
}

DnnlStep dnnl_quantize(float scale, const memory& source, const memory& destination) {
  dnnl::primitive_attr attributes;
  attributes.set_output_scales(0, {scale});
  const dnnl::reorder::primitive_desc chosen(source, destination, attributes);
  return {dnnl::reorder(chosen), {{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, destination}}};
}

DnnlStep dnnl_softmax(const memory& values) {
  const dnnl::softmax_forward::desc operation(dnnl::prop_kind::forward_inference, values.get_desc(), 1);
  return {dnnl::softmax_forward({operation, dnnl_engine()}), {{DNNL_ARG_SRC, values}, {DNNL_ARG_DST, values}}};
}

DnnlStep dnnl_eltwise(dnnl::algorithm function, const memory& source, const memory& destination) {
  const dnnl::eltwise_forward::desc operation(dnnl::prop_kind::forward_inference, function, source.get_desc(), 0, 0);
  return {dnnl::eltwise_forward({operation, dnnl_engine()}), {{DNNL_ARG_SRC, source}, {DNNL_ARG_DST, destination}}};
}

Contender time_dnnl(std::vector<DnnlStep> steps) {
  return {[steps = std::move(steps), stream = dnnl::stream(dnnl_engine())]() mutable {
    for (const DnnlStep& step : steps) step.primitive.execute(stream, step.operands);
    stream.wait();
  }};
}

}  // namespace vrek::bench
