// The graph that the load tests share, and helpers to load and damage it.
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "testing/harness/loaded_graph.h"
#include "testing/log_capture.h"
#include "testing/writer/graph_writer.h"

namespace vrek::testing {

constexpr int32_t kBadData = 95;

// Every op of these tests but the boundary ops.
inline constexpr char kSum[] = "Sum@t*3";
inline constexpr char kPlannedDequantize[] = "PlannedDequantize@t*2";
inline constexpr char kCountThreads[] = "CountThreads@fi.";
inline constexpr char kPlaceholder[] = "modified_placeholder_for_tests@t";
inline constexpr char kIdle[] = "@Idle";
inline constexpr char kAbortLoad[] = "@AbortLoad";  // Its record is the id of the load to abort.

inline const TensorSpec kCodes{"fB", {1, 2, 3, 4}, {10, 1}};

// Adds the same constant to its input `steps` times. The sums are in turn flat, scattered over VTCM, and in the blocks
// of the sum before, so the records refer to earlier tensors, shapes, interfaces and block tables.
struct SampleGraph {
  explicit SampleGraph(uint32_t step_count = 3, uint32_t constant_flags = 0);

  HostTensor input() const {
    return HostTensor::from_formula(kCodes, [](const Index& at) { return at[3] - 5; });
  }
  // Whether the graph loaded, runs, and gives the right output.
  ::testing::AssertionResult works(const LoadedGraph& loaded) const;

  uint32_t steps;
  GraphWriter writer;
  PoolId constant_pool = PoolId::kConstants;
};

Words words_of(const ByteVector& bytes);
ByteVector bytes_of(const Words& words);

// The index of the first such word; it must be there.
size_t find_word(const Words& words, uint32_t word);
// The index of the first payload word of an aux record.
size_t find_aux_payload(const Words& words, uint16_t tag);

// Loads with logging captured, and checks the status and that the log holds `message`.
void expect_load(const SerializedGraph& graph, const LoadOptions& options, int32_t status, const std::string& message);

}  // namespace vrek::testing
