// Times ops where they really run: inside a loaded graph.
#pragma once

#include <functional>

#include "bench/row.h"
#include "testing/harness/inspector.h"

namespace vrek::bench {

// Times the last `op_count` ops of a graph whose operands are presets, constants or the results of earlier ops. They
// are repeated `repeats` times in a second graph, and what it takes to execute the first is the overhead. `check` sees
// what the second graph has computed. Ops that take far less than the overhead need more repeats to stand out of its
// noise. Where `inputs_of_repeat` is given, it answers the inputs of each repeat (0 to `repeats` - 1) of each timed op
// from that op's own inputs, so that the data can change from one run of an op to the next.
using RepeatInputs = std::function<std::vector<testing::TensorId>(int repeat, const std::vector<testing::TensorId>&)>;
Contender time_ops(const testing::GraphWriter& graph, const std::function<void(const testing::Inspection&)>& check,
                   size_t op_count = 1, const testing::LoadOptions& options = {}, int repeats = 32,
                   const RepeatInputs& inputs_of_repeat = {});

// One memcpy of that many bytes.
Contender time_memcpy(size_t bytes);

}  // namespace vrek::bench
