/*
 * Lets tests set and see a graph's working memory by passing whole pools through the graph. The
 * constructor keeps the plan of the graph as given but loads an extended copy, which takes two
 * pool images in before its own ops and hands them out at the end. An execution appends the
 * starting images to the caller's inputs, splits the final ones off the outputs, checks the bytes
 * between tensors and stores the images in an Inspection, which gathers single tensors from them.
 * run_op and run_at_boundary build graphs of one op on top of this.
 */
#include "testing/harness/inspector.h"

#include <algorithm>
#include <stdexcept>

#include "graph/graph.h"
#include "platform/sanitizers.h"

#if VREK_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace vrek::testing {
namespace {

struct WorkingPool {
  PoolId id;
  const char* byte_type;
};

// with_pool_images, bind_over and execute_over match images to graph inputs and outputs by
// position, so all three go through the pools in this order.
constexpr WorkingPool kWorkingPools[] = {{PoolId::kVtcm, "FB"}, {PoolId::kMain, "fB"}};

// The whole pool as a single row of bytes: 4096 bytes become {1, 1, 1, 4096}.
TensorSpec image_spec(const GraphPlan& plan, const WorkingPool& pool) {
  return {pool.byte_type, {1, 1, 1, static_cast<uint32_t>(plan.pool(pool.id).image.size())}};
}

// Works on a copy, so the caller's graph gains no inputs or outputs.
GraphWriter with_pool_images(GraphWriter graph) {
  std::vector<PlannedOp>& ops = graph.plan().ops;
  const size_t own_ops = ops.size();
  std::vector<TensorId> images;
  for (const WorkingPool& pool : kWorkingPools)
    images.push_back(graph.input(image_spec(graph.plan(), pool), {.offset = 0}));
  // The ops for the images were appended, but the images must be in place before the graph's own
  // ops run. With 5 own ops, those from index 5 on move to the front in unchanged order. The
  // outputs are added after the rotation and stay behind the own ops, where they see the final
  // memory.
  std::rotate(ops.begin(), ops.begin() + own_ops, ops.end());
  for (TensorId image : images) graph.output(image);
  return graph;
}

// Takes the image by value because it paints over it: once the blocks of the pool's tensors are
// poison too, a byte of another value must lie outside them. This relies on the gaps having held
// poison before the run.
void check_gaps(const GraphPlan& plan, PoolId pool, ByteVector image) {
  for (const PlannedTensor& tensor : plan.tensors) {
    if (tensor.pool != pool) continue;
    for (uint32_t offset : tensor.block_offsets) std::fill_n(&image[offset], tensor.geometry.block_bytes(), kPoison);
  }
  const auto stray = std::ranges::find_if(image, [](uint8_t byte) { return byte != kPoison; });
  if (stray == image.end()) return;
  throw std::runtime_error("a write outside every tensor, at byte " + std::to_string(stray - image.begin()) +
                           " of pool " + std::to_string(static_cast<uint32_t>(pool)));
}

// Whether the sanitizer forbids some of these bytes: a test may fence off what lies between tensors, and then the
// sanitizer watches those bytes itself.
bool fenced(const void* base, size_t size) {
#if VREK_ADDRESS_SANITIZER
  return __asan_region_is_poisoned(const_cast<void*>(base), size) != nullptr;
#else
  static_cast<void>(base), static_cast<void>(size);
  return false;
#endif
}

}  // namespace

// Copying the blocks in the order of block_offsets makes them contiguous: with offsets 4096 and 0,
// the block at 4096 comes first.
HostTensor Inspection::operator[](TensorId id) const {
  const PlannedTensor& planned = plan_.tensor(id);
  const size_t block_bytes = planned.geometry.block_bytes();
  HostTensor tensor(planned.spec);
  auto next = tensor.storage().begin();
  for (uint32_t offset : planned.block_offsets) {
    next = std::copy_n(&plan_.pool(planned.pool).image[offset], block_bytes, next);
  }
  return tensor;
}

// plan_ leaves out the pool images, so its number of outputs is that of the graph's own, which is
// where execute_over splits them.
Inspector::Inspector(const GraphWriter& graph, LoadOptions options, const Encoding& encoding)
    : plan_(graph.plan()), loaded_(with_pool_images(graph).serialize(encoding), std::move(options)) {}

Bindings Inspector::bind(std::vector<HostTensor> inputs) const { return bind_over(plan_, std::move(inputs)); }

Bindings Inspector::bind_over(const GraphPlan& working, std::vector<HostTensor> inputs) const {
  for (const WorkingPool& pool : kWorkingPools) {
    // Compares sizes alone. That the tensors also sit at the same offsets is up to the caller, as
    // the gaps are checked against plan_.
    if (working.pool(pool.id).image.size() != plan_.pool(pool.id).image.size()) {
      throw std::invalid_argument("working memory of another layout");
    }
    // The images were declared after the graph's own inputs, so they go behind the caller's.
    inputs.push_back(HostTensor::from_storage(image_spec(working, pool), working.pool(pool.id).image));
  }
  return loaded_.bind(inputs);
}

void Inspector::read_pools_in_place(GraphPlan& plan) const {
  const kivra::Graph& graph = *kivra::Graph::from_handle(loaded_.handle());
  for (const WorkingPool& pool : kWorkingPools) {
    const kivra::PoolExtent extent = graph.allocator().pool(static_cast<uint32_t>(pool.id));
    ByteVector& image = plan.pool(pool.id).image;
    if (extent.base == nullptr || extent.size < image.size()) throw std::logic_error("a working pool without memory");
    const auto* bytes = reinterpret_cast<const uint8_t*>(extent.base);
    if (!fenced(bytes, image.size())) {
      std::copy_n(bytes, image.size(), image.begin());
      check_gaps(plan_, pool.id, image);
      continue;
    }
    // Reading the fenced bytes would itself set off the sanitizer, so just the tensors' blocks are
    // copied, and the gaps keep what `plan` came with.
    for (const PlannedTensor& tensor : plan.tensors) {
      if (tensor.pool != pool.id) continue;
      for (uint32_t offset : tensor.block_offsets) {
        std::copy_n(bytes + offset, tensor.geometry.block_bytes(), image.begin() + offset);
      }
    }
  }
}

Inspection Inspector::execute(std::vector<HostTensor> inputs) const { return execute_over(plan_, std::move(inputs)); }

Inspection Inspector::execute_over(const GraphPlan& working, std::vector<HostTensor> inputs) const {
  Bindings bindings = bind_over(working, std::move(inputs));
  // Braces evaluate from left to right, so the graph has run before its outputs are read.
  Execution execution{loaded_.execute(bindings), bindings.read_outputs()};

  Inspection inspection;
  inspection.status = execution.status;
  inspection.plan_ = working;
  const auto first_image = execution.outputs.begin() + plan_.outputs.size();
  // With 3 own outputs, 0 to 2 go to the caller, 3 is the image of VTCM and 4 that of the main
  // pool.
  inspection.outputs.assign(execution.outputs.begin(), first_image);
  if (execution.status != 0) {
    // A failed execution hands out no outputs, so its working memory is read where the graph keeps it.
    if (loaded_.load_status() == 0) read_pools_in_place(inspection.plan_);
    // After a failed load the images are still the starting ones from `working`.
    return inspection;
  }

  auto image = first_image;
  for (const WorkingPool& pool : kWorkingPools) {
    // check_gaps paints over a copy, so the image moved out next still holds its tensors.
    check_gaps(plan_, pool.id, image->storage());
    inspection.plan_.pool(pool.id).image = std::move(image++->storage());
  }
  return inspection;
}

OpRun run_op(const std::string& signature, const std::vector<TensorSpec>& outputs,
             const std::vector<HostTensor>& inputs, const OpOptions& options) {
  GraphWriter graph;
  std::vector<TensorId> operands;
  for (const HostTensor& input : inputs) operands.push_back(graph.preset(input, {.scattered = true}));
  const std::vector<TensorId> results =
      graph.op_with_outputs(signature, {outputs.begin(), outputs.end()}, operands, options);
  const Inspection inspection = inspect(graph);

  for (size_t i = 0; i < inputs.size(); ++i) {
    // A tensor in no pool has no bytes in the images to compare.
    const bool has_storage = graph.plan().tensor(operands[i]).pool != PoolId::kNone;
    if (has_storage && inspection[operands[i]].storage() != inputs[i].storage()) {
      throw std::runtime_error(signature + " changed its input " + std::to_string(i));
    }
  }
  OpRun run{inspection.status};
  for (TensorId result : results) run.outputs.push_back(inspection[result]);
  return run;
}

OpRun run_at_boundary(const std::string& signature, const std::vector<TensorSpec>& outputs,
                      const std::vector<HostTensor>& operands, const std::vector<HostTensor>& sources,
                      const std::vector<TensorSpec>& destinations, LoadOptions load, const OpOptions& options) {
  GraphWriter graph;
  for (const HostTensor& source : sources) graph.declare_input(source.spec());
  std::vector<TensorId> ids;
  for (const HostTensor& operand : operands) ids.push_back(graph.preset(operand));
  for (const TensorSpec& destination : destinations) ids.push_back(graph.declare_output(destination));
  const std::vector<TensorId> results =
      graph.op_with_outputs(signature, {outputs.begin(), outputs.end()}, ids, options);

  const Inspection inspection = Inspector(graph, std::move(load)).execute(sources);
  OpRun run{inspection.status};
  for (const TensorId result : results) run.outputs.push_back(inspection[result]);
  // With one result and two destinations, outputs[0] is the op's and outputs[1] and [2] are the
  // graph's.
  run.outputs.insert(run.outputs.end(), inspection.outputs.begin(), inspection.outputs.end());
  return run;
}

}  // namespace vrek::testing
