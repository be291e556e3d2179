// A host with a few small graphs. All of them take four codes and give four codes.
#pragma once

#include <gmock/gmock.h>
#include <vrek/profile.h>

#include <cinttypes>
#include <cstdio>
#include <future>
#include <semaphore>

#include "formats/context_blob/context_metadata.h"
#include "sim/compute_resource.h"
#include "sim/mapping.h"
#include "sim/optional.h"
#include "sim/threads.h"
#include "testing/host/requests.h"
#include "testing/host/roads.h"
#include "tests/platform/eventually.h"
#include "tests/programs/program_fixture.h"

namespace vrek::testing::host {

using ::testing::Not;

inline const TensorShape kShape{{1, 1, 1, 4}, 4};

// What a road answers a request with that its close left unrun, and a message that does not fit its record.
inline constexpr uint32_t kNotRun = VREK_GRAPH_ERROR_ABORTED;
inline constexpr uint32_t kDoesNotFit = VREK_COMMON_ERROR_INVALID_ARGUMENT;

inline ByteVector copyOf(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

template <typename T = uint64_t>
T fieldAt(std::span<const uint8_t> bytes, size_t offset) {
  return loadAt<T>(bytes, offset).value();
}

template <typename T>
void setField(std::span<uint8_t> bytes, size_t offset, T value) {
  kivra::store_unaligned(&bytes[offset], value);
}

// Its input is {0, 1, 2, 3}, then {10, 11, 12, 13} and so on for further batches.
inline Execution prepare(ExecutionPlan plan = {}) {
  if (plan.inputs.empty()) plan.inputs = {kShape};
  if (plan.outputs.empty()) plan.outputs = {kShape};
  Execution execution(plan);
  for (size_t i = 0; i < execution.input<uint8_t>().size(); ++i) execution.input<uint8_t>()[i] = i / 4 * 10 + i % 4;
  return execution;
}

// What a graph adds to its input, or minus the status of a failure.
inline int64_t amountAdded(ExecutionPlan plan = {}) {
  const Execution execution = prepare(std::move(plan));
  const uint32_t status = execution.execute();
  return status ? -int64_t{status} : execution.output<uint8_t>()[3] - 3;
}

// Of graphs whose ids count from 1.
inline ByteVector metadataOf(size_t graphCount, Vrek_Priority_t priority = VREK_PRIORITY_DEFAULT) {
  daxel::blob::ContextMetadata context;
  for (uint64_t id = 1; id <= graphCount; ++id)
    context.graphs.push_back({.name = "graph" + std::to_string(id), .id = id, .priority = priority});
  ByteVector block;
  require(serializeContextMetadata(context, block), "writing metadata");
  return block;
}

// Beside the sum, it gives four codes that it reads from its weights as it runs.
inline SerializedGraph weighted(double amount, Constants constants) {
  GraphWriter graph = adder(amount);
  graph.output(graph.constant(HostTensor::from_codes(kCodes, {5, 6, 7, 8})));
  return graph.serialize({.constants = constants});
}

// A graph that adds 1, and stops in the middle of each execution until it is let through.
class GatedGraph {
 public:
  GatedGraph() {
    GraphWriter graph;
    const TensorId in = graph.input(kCodes);
    probe_.add_to(graph);
    graph.output(increment(graph, in));
    blob = graph.serialize().graph;
  }

  // Fails the test, rather than wait for ever, when no execution comes.
  void awaitArrival() {
    if (!arrived_.try_acquire_for(std::chrono::seconds(20))) ADD_FAILURE() << "no execution reached the gate";
  }
  void letThrough(int executions = 1) { open_.release(executions); }

  ByteVector blob;

 private:
  std::counting_semaphore<> arrived_{0};
  std::counting_semaphore<> open_{0};
  Probe probe_{[this](const Probe::Call&) {
    arrived_.release();
    open_.acquire();
  }};
};

// Loads an auxiliary graph, and answers its id, or 0 where the load answers a status.
inline uint64_t loadAux(const ByteVector& serialized, uint32_t status = 0, size_t room = 8) {
  const MappedBuffer buffer(serialized);
  ByteVector response(room);
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_AUX_GRAPH_DESERIALIZE).cells(buffer.size(), buffer.address()), {}, response),
            status);
  return status == 0 ? fieldAt(response, 0) : 0;
}

inline Request runAux(uint64_t id, Area input, Area output) {
  return Request(FLAT_DATA_TYPE_AUX_GRAPH_EXECUTE).cells(id, input.address, input.size, output.address, output.size);
}

// The asynchronous road accepts each priority only once. These lie far from those that damaged requests name.
inline uint32_t freshPriority() {
  static uint32_t last = 0x5EED0000;
  return ++last;
}

// Places in the areas of a plan with one input and one output and no reserved tensors: the execute record and the
// input's record in the inputs area, the output's record in the outputs area, and cells of a tensor's long record.
namespace area_places {
inline constexpr size_t kExecuteRecord = 16;
inline constexpr size_t kRecordFormat = kExecuteRecord + 24;
inline constexpr size_t kTimeout = kExecuteRecord + 32;
inline constexpr size_t kBatchCount = kExecuteRecord + 40;
inline constexpr size_t kInputCount = kExecuteRecord + 88;
inline constexpr size_t kInputRecord = kInputCount + 8;
inline constexpr size_t kOutputRecord = 16;
inline constexpr size_t kRank = 56;
inline constexpr size_t kAddress = 64;
inline constexpr size_t kBytesPerBatch = 72;
}  // namespace area_places

// One of each road of execution, set up, as a function of the areas: method 7, the priority queues, polling, the fast
// queue and a core's queue.
class EveryRoad {
 public:
  static constexpr size_t kFastQueue = 3;

  std::span<const std::function<uint32_t(const Areas&)>> roads() const { return roads_; }

 private:
  PriorityQueue queue_{freshPriority()};
  Polling polling_;
  FastQueue fast_;
  MultiCoreQueue core_;
  const std::function<uint32_t(const Areas&)> roads_[5] = {
      [](const Areas& areas) { return execute(areas); },
      [this](const Areas& areas) { return queue_.execute(areas); },
      [this](const Areas& areas) { return polling_.execute(areas); },
      [this](const Areas& areas) { return fast_.execute(areas); },
      [this](const Areas& areas) { return core_.execute(areas); },
  };
};

// A test loads into context 1, and must leave nothing behind once that is freed.
class SkelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(freeContext(1, {1, 2, 3}), 0u);
    EXPECT_EQ(sim::window_use(), windowAtStart_);
    EXPECT_EQ(sim::resource_use().contexts, 0);
  }

  ::testing::AssertionResult logged(const std::string& piece) const {
    return log_.contains(piece) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << log_.text();
  }

  // Frees the graphs that the log says were loaded since it was cleared, under whichever ids their requests gave them.
  void freeWhatWasLoaded() {
    const std::string text = log_.text();
    for (size_t at = 0; (at = text.find("in graph info, velkor", at + 1)) != std::string::npos;) {
      uint64_t contextId = 0;
      uint64_t graphId = 0;
      ASSERT_EQ(
          std::sscanf(&text[text.rfind(", context id", at)],
                      ", context id %" SCNu64 ", VREK graph id %*u, velkor graph id %" SCNu64, &contextId, &graphId),
          2);
      EXPECT_EQ(freeContext(contextId, {graphId}), 0u);
    }
  }

  uint32_t loadAdder(GraphRequest request = {}) const {
    request.blob = addsSeven_;
    return request.load();
  }

  LogCapture log_{VELKOR_LOG_WARNING, VREK_LOG_LEVEL_VERBOSE};
  const ByteVector addsSeven_ = adder(7).serialize().graph;
  const sim::WindowUse windowAtStart_ = sim::window_use();
};

}  // namespace vrek::testing::host
