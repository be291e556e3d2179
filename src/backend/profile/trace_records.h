// What the graph runtime has recorded of the last execution of a graph or a program.
#pragma once

#include <velkor/velkor_nn.h>

#include <vector>

namespace vrek::daxel {

struct RunInfo {
  std::vector<velkor_nn_run_record_t> runs;  // oldest first
  std::vector<velkor_nn_yield_record_t> yields;
};

struct OpTrace {
  std::vector<traceevent> events;
  uint32_t executionThread = 0;
  // They let a reader place the library in memory.
  uint64_t referenceFunction = 0;
  uint64_t referenceString = 0;
};

// The ops that a node was split into differ only in the high half of their ids.
constexpr uint32_t nodeIdOf(uint64_t opId) { return static_cast<uint32_t>(opId); }

// The runtime also traces steps of its own, without a function. In place of an id, some of them have an address.
constexpr bool isOpEvent(const traceevent& event) { return event.function != 0 && nodeIdOf(event.op_id) != 0; }

// Right even if the counter wrapped in between.
constexpr uint32_t cyclesOf(const traceevent& event) { return event.end_cycles - event.start_cycles; }

}  // namespace vrek::daxel
