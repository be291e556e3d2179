// The shared memory of one execution of a graph: its tensors, and the three areas that describe them. It is set up once
// and can be executed any number of times, by any road.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <vector>

#include "testing/host/stub.h"

namespace vrek::testing::host {

struct TensorShape {
  std::vector<uint32_t> dims;
  size_t bytes;  // of one batch
};

struct ExecutionPlan {
  uint64_t contextId = 1;
  uint64_t graphId = 1;
  std::vector<TensorShape> inputs = {};
  std::vector<TensorShape> outputs = {};
  uint32_t batches = 1;
  uint64_t variant = 0;

  uint32_t profileLevel = 0;
  uint32_t profiledOps = 0;  // room in the profile, in units of 16 bytes
  uint32_t optraceBytes = 0;

  // For the multi-core road; the priority queues carry their own.
  uint64_t inferenceId = 0;
  bool abortable = false;

  bool shortRecords = false;
  bool reservedTensors = false;  // mapped only while the graph runs; needs a context that was made from a binary
};

struct Areas {
  Area inputs;
  Area inouts;
  Area outputs;
};

class Execution {
 public:
  explicit Execution(const ExecutionPlan& plan);

  // All batches of a tensor, one after the other, as elements of what the tensor holds: input<float>() for floats,
  // input<uint8_t>() for 8-bit codes. There is no default, so that floats are never copied into bytes one by one.
  template <typename Element>
  std::span<Element> input(size_t index = 0) const {
    return elements<Element>(inputs_.at(index));
  }
  template <typename Element>
  std::span<Element> output(size_t index = 0) const {
    return elements<Element>(outputs_.at(index));
  }

  // The synchronous road. With `handOff`, the polling thread of the priority is woken afterwards.
  uint32_t execute(bool handOff = false, uint32_t priority = 100) const;

  Areas areas() const { return {inputsArea_.area(), inoutsArea_.area(), outputsArea_.area()}; }
  std::span<uint8_t> inputsArea() const { return inputsArea_.bytes(); }
  std::span<uint8_t> profile() const { return inoutsArea_.bytes(); }
  std::span<uint8_t> outputsArea() const { return outputsArea_.bytes(); }

  // The sizes that the record of an output gives it: those of the plan, until an execution returns others.
  std::vector<uint32_t> outputDims(size_t index = 0) const;

 private:
  // Buffers are mapped at page boundaries, so any element is aligned. Throws std::invalid_argument if the tensor's size
  // is no whole number of elements.
  template <typename Element>
  static std::span<Element> elements(const MappedBuffer& buffer) {
    static_assert(std::is_trivially_copyable_v<Element>);
    if (buffer.size() % sizeof(Element) != 0) throw std::invalid_argument("a tensor of another element size");
    return {reinterpret_cast<Element*>(buffer.data()), buffer.size() / sizeof(Element)};
  }

  std::vector<MappedBuffer> inputs_;
  std::vector<MappedBuffer> outputs_;
  MappedBuffer inputsArea_;
  MappedBuffer inoutsArea_;
  MappedBuffer outputsArea_;
  size_t recordSize_;
};

uint32_t execute(const Areas& areas, bool handOff = false, uint32_t priority = 100);

}  // namespace vrek::testing::host
