// Times ops where they really run: inside a loaded graph.
#pragma once

#include <functional>

#include "bench/row.h"
#include "testing/harness/inspector.h"

namespace vrek::bench {

// Times the last `op_count` ops of a graph whose operands are presets, constants or the results of earlier ops. One
// graph repeats them `repeats` times and another twice as often, and an op's time is what the second takes beyond the
// first. Both pay the overhead of an execution (the pools that every execution copies in and out among it) after a
// stream of the same ops, with the caches as such a stream leaves them; after a single op they were still warm, and
// the overhead looked smaller than it is. `check` sees what the second graph has computed. Ops that take far less
// than the overhead need more repeats to stand out of its noise. Where `inputs_of_repeat` is given, it answers the
// inputs of each repeat (0 up to twice `repeats`) of each timed op from that op's own inputs, so that the data can
// change from one run of an op to the next.
using RepeatInputs = std::function<std::vector<testing::TensorId>(int repeat, const std::vector<testing::TensorId>&)>;
Contender time_ops(const testing::GraphWriter& graph, const std::function<void(const testing::Inspection&)>& check,
                   size_t op_count = 1, const testing::LoadOptions& options = {}, int repeats = 32,
                   const RepeatInputs& inputs_of_repeat = {});

// One memcpy of that many bytes.
Contender time_memcpy(size_t bytes);

}  // namespace vrek::bench
