/*
 * Points the graph's tensors straight at the caller's buffers, with no copy of the data.
 * Construction settles which outputs count, bind then compares counts and handles inputs before
 * outputs, and describe_outputs writes shapes back into the caller's records. The range queries
 * read the records and not the tensors' pointers, so they also work before bind. The spans refer
 * to the caller's arrays, which must outlive the binding.
 */
#include "runtime_api/io_binding.h"

#include <algorithm>

#include "graph/compression/pakrod.h"
#include "graph/env/environment.h"
#include "graph/graph.h"
#include "graph/memory/weight_writes.h"
#include "runtime_api/api_support.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

// Records are indexed in place through spans, so this size is the stride from one record to the
// next.
static_assert(sizeof(velkor_nn_wide_tensordef) == 72);

template <typename Record>
void* data_of(const Record& record) {
  return reinterpret_cast<void*>(record.data);
}

// A compressed frame's size comes from its surface, any other tensor's from its storage.
size_t required_bytes(const Tensor& tensor, const PakrodSurfaces& surfaces, size_t index) {
  return surfaces.is_frame(index) ? surfaces.expected_size(index) : tensor.total_storage_bytes();
}

// Only a short buffer is refused; a long one is logged and accepted. With 4096 bytes required,
// 4000 answers false, while 5000 logs and answers true.
bool input_is_long_enough(size_t index, uint64_t length, size_t required, bool is_frame) {
  if (length < required) {
    return KIVRA_FAIL(false, kApiSource, is_frame ? 957 : 968,
                      "Expected %zu bytes of data for %sinput %zu, but only found %" PRIu64 " bytes\n", required,
                      is_frame ? "Pakro Compressed " : "", index, length);
  }
  if (length > required && is_frame) {
    KIVRA_DEBUG(kApiSource, 962,
                "Warning: %" PRIu64
                " bytes of data Pakro Compressed input %zu passed in, but only %zu bytes expected\n",
                length, index, required);
  } else if (length > required) {
    KIVRA_DEBUG(kApiSource, 972,
                "Warning: Can only support %zu bytes of data for input %zu, but got %" PRIu64 " bytes\n", required,
                index, length);
  }
  return true;
}

}  // namespace

// Dropping the outputs lets such a part pass the count check in bind, which would otherwise
// refuse, say, 2 outputs given against 0 expected. Without several cores or VXUs the outputs stay,
// and bind refuses them.
template <typename Record>
IoBinding<Record>::IoBinding(Graph& graph, const VelkorNNEnv& env, const MultiCoreInfo& cores,
                             std::span<const Record> inputs, std::span<Record> outputs)
    : graph_(graph), inputs_(inputs), outputs_(outputs) {
  // Every part of a split network is given the network's outputs, whether or not it produces any.
  if (graph.io().outputs().empty() && (cores.enabled || env.num_vxus() > 1)) outputs_ = {};
}

template <typename Record>
GraphStatus IoBinding<Record>::bind(Validation validation) const {
  const GraphIo& io = graph_.io();
  KIVRA_DEBUG(kApiSource, 1113, "outputs ptr: %zu elements n_out=%zu\n", outputs_.size(), io.outputs().size());
  // Must come before the loops below, which use one index for both the caller's records and the
  // graph's tensors.
  if (inputs_.size() != io.inputs().size() || outputs_.size() != io.outputs().size()) {
    return KIVRA_FAIL(GraphStatus::Failed, kApiSource, 1124,
                      "Execute with %zu in, %zu out; graph expects %zu in and %zu out\n", inputs_.size(),
                      outputs_.size(), io.inputs().size(), io.outputs().size());
  }
  KIVRA_DEBUG(kApiSource, 937, "inputs ptr: %zu elements n_in=%zu\n", inputs_.size(), io.inputs().size());

  // Inputs go first, so when one of them fails no output record has been touched and
  // data_valid_len still holds what the caller left there.
  if (const GraphStatus status = bind_inputs(validation); failed(status)) {
    return KIVRA_FAIL(status, kApiSource, 1130, "Error with setting up inputs\n");
  }
  if (const GraphStatus status = bind_outputs(validation); failed(status)) {
    return KIVRA_FAIL(status, kApiSource, 1136, "Error with setting up outputs\n");
  }
  return GraphStatus::Ok;
}

// Stops at the first input that does not fit. Tensors handled before it keep their new addresses,
// since nothing is rolled back.
template <typename Record>
GraphStatus IoBinding<Record>::bind_inputs(Validation validation) const {
  const bool validates = validation == Validation::SizesAndRanks;
  const PakrodSurfaces surfaces(graph_.options(), true);
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const Record& record = inputs_[i];
    Tensor& tensor = *graph_.io().inputs()[i];
    // Under Validation::Skip the required size is not even computed.
    if (validates &&
        !input_is_long_enough(i, record.data_len, required_bytes(tensor, surfaces, i), surfaces.is_frame(i))) {
      return GraphStatus::BufferTooSmall;
    }

    const auto address = reinterpret_cast<size_t>(data_of(record));
    // A null address is refused under either validation mode.
    if (address == 0) {
      return KIVRA_FAIL(GraphStatus::Failed, kApiSource, 997, "Invalid coded_addr=0x%zx for input tensor[%zu]!\n",
                        address, i);
    }
    KIVRA_VERBOSE(kApiSource, 1000, "tensors_in[%zu] uncoded_addr=0x%012zx coded_addr=0x%zx\n", i, address, address);
    tensor.set_raw_data_despite_danger(data_of(record));

    // Compares the number of dimensions only, not their extents.
    if (validates && record.rank != tensor.rank()) {
      return KIVRA_FAIL(GraphStatus::Failed, kApiSource, 1007,
                        "Provided rank of %u for Input[%zu] does not match expected rank of %zu\n", record.rank, i,
                        tensor.rank());
    }
  }
  // Runs after the loop, once every input tensor has its address.
  if (surfaces.enabled() && !surfaces.setup(inputs_.size())) {
    return KIVRA_FAIL(GraphStatus::Failed, kApiSource, 1022, "Error setting up Pakro-D Input surfaces\n");
  }
  return GraphStatus::Ok;
}

// Goes on after a short buffer, so that the caller learns the size of every output.
template <typename Record>
GraphStatus IoBinding<Record>::bind_outputs(Validation validation) const {
  const PakrodSurfaces surfaces(graph_.options(), false);
  GraphStatus status = GraphStatus::Ok;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    Record& record = outputs_[i];
    Tensor& tensor = *graph_.io().outputs()[i];
    const size_t required = required_bytes(tensor, surfaces, i);
    // Written before the length check and in both modes, so the record of a short buffer also
    // carries the size it needs.
    record.data_valid_len = static_cast<decltype(record.data_valid_len)>(required);
    // With outputs that need 100, 200 and 300 bytes and buffers of 100, 50 and 300, the second is
    // skipped and keeps its tensor's old address, the third is still bound, and the answer is
    // BufferTooSmall.
    if (validation == Validation::SizesAndRanks && record.data_len < required) {
      status = KIVRA_FAIL(GraphStatus::BufferTooSmall, kApiSource, 1057,
                          "Need %zu bytes of data for output %zu, but only found %" PRIu64 " bytes\n", required, i,
                          uint64_t{record.data_len});
      continue;
    }

    const auto address = reinterpret_cast<size_t>(data_of(record));
    KIVRA_VERBOSE(kApiSource, 1081, "tensors_out[%zu] coded_addr=0x%zx\n", i, address);
    // Unlike a short buffer, a null one ends the loop at once: Failed replaces an earlier
    // BufferTooSmall, and later records get no data_valid_len.
    if (address == 0) {
      return KIVRA_FAIL(GraphStatus::Failed, kApiSource, 1083, "Invalid coded_addr=0x%zx for output tensor[%zu]!\n",
                        address, i);
    }
    tensor.set_raw_data_despite_danger(data_of(record));
  }
  // Left out after a short buffer, because that output's tensor was not given an address.
  if (!failed(status) && !outputs_.empty() && surfaces.enabled() && !surfaces.setup(outputs_.size())) {
    return KIVRA_FAIL(GraphStatus::Failed, kApiSource, 1096, "Error setting up Pakro-D Output surfaces\n");
  }
  return status;
}

// The smaller count keeps output_bytes within both lists even when bind has not yet compared them.
template <typename Record>
size_t IoBinding<Record>::output_count() const {
  return std::min(outputs_.size(), graph_.io().outputs().size());
}

// Needs an index below output_count. A null buffer gives an empty span. Otherwise the longer of
// the two lengths is taken, so a record that says 100 bytes for a tensor of 160 yields 160, and an
// overlap with the last 60 is still found.
template <typename Record>
std::span<const std::byte> IoBinding<Record>::output_bytes(size_t index) const {
  const auto* data = static_cast<const std::byte*>(data_of(outputs_[index]));
  if (data == nullptr) return {};
  return {data, std::max<size_t>(outputs_[index].data_len, graph_.io().outputs()[index]->total_storage_bytes())};
}

template <typename Record>
bool IoBinding<Record>::writes_into(std::span<const std::byte> bytes) const {
  for (size_t i = 0; i < output_count(); ++i) {
    if (overlap(output_bytes(i), bytes)) return true;
  }
  return false;
}

// Call only once the counts are known to match, as bind checks: the loop indexes the graph's
// outputs by the caller's count. Entries of dims past the rank keep their old values.
template <typename Record>
void IoBinding<Record>::describe_outputs() const {
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Tensor& tensor = *graph_.io().outputs()[i];
    std::ranges::copy(tensor.dims(), outputs_[i].dims);
    outputs_[i].rank = static_cast<uint32_t>(tensor.rank());
    outputs_[i].dtype = static_cast<uint32_t>(tensor.dtype());
  }
}

// The header declares these two instantiations extern and the bodies are here, so a further record
// type needs a line here and one there.
template class IoBinding<velkor_nn_tensordef>;
template class IoBinding<velkor_nn_wide_tensordef>;

}  // namespace kivra
