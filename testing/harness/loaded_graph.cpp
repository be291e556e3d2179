/*
 * Wraps the runtime's C interface in objects that release what they hold: an environment, a loaded
 * graph and the buffers of one execution. A LoadedGraph loads guarded copies of the graph and its
 * weights, and keeps a failed load's status instead of throwing. Executing binds the inputs, runs
 * the graph and reads the outputs back, which also checks the guard bytes.
 */
#include "testing/harness/loaded_graph.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "runtime_api/owned_graphs.h"

namespace vrek::testing {
namespace {

std::shared_ptr<Environment> shared_environment() {
  static std::mutex mutex;
  // Being weak, it lets the environment close with its last user, and the next call opens another.
  // The lock keeps two threads from opening one each.
  static std::weak_ptr<Environment> current;
  const std::lock_guard lock(mutex);
  std::shared_ptr<Environment> environment = current.lock();
  if (!environment) current = environment = std::make_shared<Environment>();
  return environment;
}

}  // namespace

Environment::Environment(const char* uri) {
  // A constructor that throws gets no destructor call, so a failed open is never followed by a
  // close.
  if (velkor_nn_open(uri, &handle_) != 0) throw std::runtime_error("cannot open an environment");
}

Environment::~Environment() { velkor_nn_close(handle_); }

// Stores the address without copying, so the buffer must outlive the argument's use.
velkor_nn_tagged_arg_t buffer_arg(velkor_nn_arg_tag_t tag, std::span<const uint8_t> buffer) {
  return {.tag = tag, .payload = {.iovec = {reinterpret_cast<uintptr_t>(buffer.data()), buffer.size()}}};
}

Bindings::Bindings(const std::vector<HostTensor>& input_data, std::vector<TensorSpec> output_specs)
    : output_specs_(std::move(output_specs)) {
  // Outputs go first so that output i has buffers_[i], as read_outputs expects.
  for (const TensorSpec& spec : output_specs_) outputs.push_back(bind(HostTensor(spec)));
  for (const HostTensor& tensor : input_data) inputs.push_back(bind(tensor));
}

std::vector<HostTensor> Bindings::read_outputs() const {
  // Covers the input buffers too.
  if (!std::ranges::all_of(buffers_, &GuardedBuffer::guards_are_intact)) {
    throw std::runtime_error("the execution wrote outside the caller's buffers");
  }
  std::vector<HostTensor> tensors;
  for (const TensorSpec& spec : output_specs_) {
    tensors.push_back(HostTensor::from_storage(spec, buffers_[tensors.size()].bytes()));
  }
  return tensors;
}

velkor_nn_tensordef Bindings::bind(const HostTensor& tensor) {
  // The buffer holds a copy, so the tensor may be a temporary. The record keeps an address, which
  // relies on the bytes staying in place when buffers_ grows and moves its elements.
  const GuardedBuffer& buffer = buffers_.emplace_back(tensor.storage());
  return {.rank = static_cast<uint32_t>(tensor.dims().size()), .data = buffer.data(), .data_len = buffer.size()};
}

LoadedGraph::LoadedGraph(const SerializedGraph& graph, LoadOptions options)
    : environment_(options.environment ? options.environment : shared_environment()),
      graph_(graph.graph),
      weights_(graph.weights),
      input_specs_(graph.inputs),
      output_specs_(graph.outputs),
      owner_(options.owner) {
  // Arguments for the constants go behind the caller's and point into graph_ or weights_, which
  // live as long as this object.
  std::vector<velkor_nn_tagged_arg_t>& args = options.args;
  std::span<const uint8_t> serialized = graph_.bytes();
  switch (graph.constants) {
    case Constants::kInline:
      break;
    case Constants::kAppended:
      // The graph itself travels in the argument, and the exchange leaves `serialized` empty, so
      // the load gets a size of 0.
      args.push_back(buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SINGLE_BUF, std::exchange(serialized, {})));
      break;
    case Constants::kSeparate:
      args.push_back(buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, weights_.bytes()));
      break;
    case Constants::kNamed:
      args.push_back(buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED, weights_.bytes()));
      break;
  }
  load_status_ = kivra::deserialize_graph(owner_, env(), &handle_, options.id, serialized.data(), serialized.size(),
                                          options.options.data(), options.options.size(), args.data(), args.size());
}

LoadedGraph::~LoadedGraph() {
  // Runs before the members are destroyed, so the graph goes before its buffers and the
  // environment. It must name the owner that it was loaded for.
  if (handle_) kivra::delete_graph(owner_, handle_);
}

Execution LoadedGraph::execute(const std::vector<HostTensor>& inputs) const {
  Bindings bindings = bind(inputs);
  // After a failed load nothing runs, and the outputs read back as they started.
  const int32_t status = execute(bindings);
  return {status, bindings.read_outputs()};
}

int32_t LoadedGraph::execute(Bindings& bindings) const {
  if (load_status_ != 0) return load_status_;
  return velkor_nn_execute(env(), handle_, bindings.inputs.data(), bindings.inputs.size(), bindings.outputs.data(),
                           bindings.outputs.size());
}

Bindings LoadedGraph::bind(const std::vector<HostTensor>& inputs) const {
  std::vector<HostTensor> flat = inputs;
  // Inputs beyond the graph's specs pass through unconverted, so a test can hand over too many.
  for (size_t i = 0; i < std::min(flat.size(), input_specs_.size()); ++i) {
    const bool is_blocked = flat[i].geometry().kind() == Geometry::Kind::kBlocked;
    if (is_blocked) flat[i] = flat[i].as(input_specs_[i]);
  }
  return {flat, output_specs_};
}

std::vector<uint64_t> traced_op_ids(const LoadedGraph& graph) {
  uint32_t count = 0;
  uint32_t thread = 0;
  // Asks for the number of events first, to size the vector that the second call fills.
  if (velkor_nn_get_trace_info_size(graph.env(), graph.handle(), &count, &thread, nullptr, nullptr) != 0) {
    throw std::runtime_error("the graph gives no size of its trace");
  }
  std::vector<traceevent> events(count);
  if (velkor_nn_get_trace_info(graph.env(), graph.handle(), events.data(), count) != 0) {
    throw std::runtime_error("the graph gives no trace");
  }
  std::vector<uint64_t> ids;
  for (const traceevent& event : events) ids.push_back(event.op_id);
  return ids;
}

}  // namespace vrek::testing
