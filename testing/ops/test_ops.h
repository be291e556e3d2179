// Ops that are simple to predict and that each put one feature of the engine to work. The functions here add them to a
// graph. Tensors are flat and of bytes, in main memory or in VTCM, and the arithmetic is on their codes and wraps.
#pragma once

#include <cstdint>
#include <functional>

#include "ops_framework/executable.h"
#include "testing/writer/graph_writer.h"

namespace vrek::testing {

// Adds 1 to every code. It may be cut into slices. The result has the type `type`, by default that of `in`.
TensorId increment(GraphWriter& graph, TensorId in, OpOptions options = {}, const std::string& type = {});

// Adds the first code of the constant `amount`, which it reads when it is compiled.
TensorId add_compiled(GraphWriter& graph, TensorId in, TensorId amount, OpOptions options = {});

// A graph that adds `amount` to every code of its input of `codes`: `amount` is the first replaceable pool, which a
// patch of that pool and of the op's quantization changes.
GraphWriter adder(double amount, const TensorSpec& codes);

// Reverses the codes, by way of a scratch output in VTCM.
TensorId reverse_through_scratch(GraphWriter& graph, TensorId in, OpOptions options = {});

// The first n codes of `in`, n being its first code, as a row whose length it sets as it runs. The row was prepared
// with `most` codes; a larger n fails the execution with ShapeMismatch, and one beyond `in` with BadInput.
TensorId take_first(GraphWriter& graph, TensorId in, uint32_t most, OpOptions options = {});

// The same for the rows of a tensor of type "cB": its result, prepared as large as `in`, has n rows.
TensorId take_rows(GraphWriter& graph, TensorId in, OpOptions options = {});

// The sizes of `in` as it finds them when it runs, one code each.
TensorId sizes_of(GraphWriter& graph, TensorId in, OpOptions options = {});

void do_nothing(GraphWriter& graph, OpOptions options = {});
void fail_with(GraphWriter& graph, kivra::GraphStatus status, OpOptions options = {});
void throw_exception(GraphWriter& graph, OpOptions options = {});
void sleep_for(GraphWriter& graph, int32_t microseconds, OpOptions options = {});

// An op that calls back into the test, on whichever thread runs it. It must outlive the executions that reach it.
class Probe {
 public:
  struct Call {
    int32_t tag;
    kivra::OsS slice;
    kivra::GraphHandle& graph;
  };

  explicit Probe(std::function<void(const Call&)> callback);
  Probe(const Probe&) = delete;
  ~Probe();

  // The tag tells the callback which of the probe's ops is calling.
  void add_to(GraphWriter& graph, int32_t tag = 0, OpOptions options = {}) const;

  void operator()(const Call& call) const { callback_(call); }

 private:
  std::function<void(const Call&)> callback_;
  int32_t number_;
};

}  // namespace vrek::testing
