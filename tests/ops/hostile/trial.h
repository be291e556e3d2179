// One op with its operands, however badly they fit, and a run of it that notices any access outside them.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

struct Trial {
  std::string signature;
  size_t output_count;
  std::vector<HostTensor> operands;  // Outputs first.
  std::vector<TensorSpec> boundary;  // Each is declared as a graph input, a graph output and persistent state.
  OpOptions options = {};
  bool in_place = false;       // The first output shares the storage of the first input, if their sizes agree.
  uint32_t skew = 0;           // How many bytes past an aligned address each operand starts.
  uint8_t output_fill = 0;     // The byte that each output that shares no input's storage holds before the op runs.
  bool probe_outputs = false;  // Whether a run reads each output's elements as the op left them (see Outcome).
};

// Each op of a graph that works, with the operands that it had when it ran.
std::vector<Trial> trials_of(const GraphWriter& graph);

// Whether operand `operand` is an input that lies in working memory, which each execution binds afresh, rather than
// among the graph's constants.
bool in_working_memory(const Trial& trial, size_t operand);

// Whether the graph loaded and the op succeeded. A stray write throws; under the address sanitizer, any stray access
// ends the program.
bool succeeds(const Trial& trial);
// The status of that run.
int32_t status_of(const Trial& trial);

// The elements of one output within its dims, as the runtime addresses them, each element's bytes in row-major order.
struct ProbedOutput {
  std::vector<uint32_t> dims;
  size_t element_bytes = 0;
  std::vector<uint8_t> elements;
};

// That status, and the outputs as the run left them. Where the trial probes its outputs and the op succeeds, also each
// output's elements within its dims, found as the runtime finds them: the op may have set smaller dims than the graph
// gave the output.
struct Outcome {
  int32_t status;
  std::vector<HostTensor> outputs;
  std::vector<ProbedOutput> probed;
};
Outcome outcome_of(const Trial& trial);
// The outcome of `second` where the graph of `first` runs it, after running `first`: the two trials differ only in
// the values of operands that lie in working memory, which each execution binds afresh.
Outcome outcome_after(const Trial& first, const Trial& second);

// Shows each operand's words where it has no more than eight.
std::ostream& operator<<(std::ostream& out, const Trial& trial);

// Shows each operand's words where it has no more than `words_shown`.
std::ostream& describe(std::ostream& out, const Trial& trial, size_t words_shown);

}  // namespace vrek::testing
