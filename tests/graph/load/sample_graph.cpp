/*
 * Supplies the small ops that the load tests run, the chain of sums they load, and the means to
 * damage a serialized graph. Static initializers register the ops, so a test can load them by
 * name. The SampleGraph constructor and works() share increment_at(), one for the constant and the
 * other for the expected output. To damage a graph, a test takes words_of() its bytes, changes a
 * word it has found, and hands the result of bytes_of() to expect_load().
 */
#include "tests/graph/load/sample_graph.h"

#include <algorithm>
#include <atomic>

#include "ops_framework/exclusive_state.h"
#include "ops_framework/op_registry.h"
#include "ops_framework/op_variants.h"
#include "tensors/tensor.h"

namespace vrek::testing {
namespace {

using kivra::GraphHandle, kivra::GraphStatus, kivra::ListType, kivra::OsS, kivra::Tensor, kivra::op;

GraphStatus sum(Tensor& out, const Tensor& a, const Tensor& b) {
  const auto has_elements = [&](const Tensor& tensor) {
    return !tensor.type().is_shape() && tensor.element_count() == out.element_count();
  };
  if (!has_elements(out) || !has_elements(a) || !has_elements(b)) return GraphStatus::ShapeMismatch;
  // Both inputs are read at i before out is written there, so out may share the blocks of a, as it
  // does in SampleGraph.
  for (size_t i = 0; i < out.element_count(); ++i) out.set_float(i, a.get_float(i) + b.get_float(i));
  return GraphStatus::Ok;
}

// Sees a new step size only by being compiled again.
float plan_step(Tensor&, const Tensor& in) { return in.interface_scale(); }

// The step is fixed when the op is compiled, but the offset is read on each run. Code 12 with step
// 0.5 and offset 4 gives 4.
void dequantize(const float& step, Tensor& out, const Tensor& in) {
  const auto* codes = static_cast<const uint8_t*>(in.raw_data());
  for (size_t i = 0; i < out.element_count(); ++i) out.set_float(i, step * (codes[i] - in.interface_offset()));
}

// The threads meet before and after they count themselves, which only works if all of them have an entry.
void count_threads(Tensor& out, OsS slice, GraphHandle& graph) {
  if (slice.slice_index() >= graph.thread_count(slice.list())) return;
  std::atomic_ref count(*static_cast<int32_t*>(out.raw_data()));
  // Zeroed before the threads meet, so no increment can come earlier and be lost.
  if (slice.list() == ListType::Main) count = 0;
  graph.exclusive_state().arrive();
  ++count;
  graph.exclusive_state().leave();
}

void keep(Tensor&) {}

constexpr kivra::OpVariant kVariants[] = {
    {op<sum>, {kSum}},
    {kivra::compiled_op<dequantize, plan_step>, {kPlannedDequantize}},
    {op<count_threads>, {kCountThreads}, kivra::op_flags::kExclusive},
    {op<keep>, {kPlaceholder}},
};
const kivra::OpRegistration kRegistration(kVariants);

class AbortLoadOp final : public kivra::MetaOpBase {
 public:
  // The constructor runs while the load reads the op's record, so the abort strikes in the middle
  // of that load.
  explicit AbortLoadOp(kivra::Deserz& reader) { velkor_nn_trigger_graph_init_abort(0, reader.read_u32()); }
  GraphStatus execute(GraphHandle&, OsS) const override { return GraphStatus::Ok; }
};
const bool kAbortRegistered = kivra::register_op_class<AbortLoadOp>(kAbortLoad);

class IdleOp final : public kivra::MetaOpBase {
 public:
  explicit IdleOp(kivra::Deserz&) {}
  // compile() yields kNoOp, so the op is meant to be dropped; this status gives it away if it runs
  // after all.
  GraphStatus execute(GraphHandle&, OsS) const override { return GraphStatus::Failed; }
  kivra::CompiledOp compile(GraphHandle&) const override { return kNoOp; }
};
const bool kIdleRegistered = kivra::register_op_class<IdleOp>(kIdle);

int increment_at(const Index& at) { return at[2] % 2; }

}  // namespace

// Codes are bytes with offset 10 and the largest input is -2, so a row that gains 1 a step reaches
// code 255 after 247 steps.
SampleGraph::SampleGraph(uint32_t step_count, uint32_t constant_flags) : steps(step_count) {
  if (constant_flags != 0) constant_pool = writer.add_pool(PoolClass::kConstants, constant_flags);
  const TensorId increment = writer.constant(HostTensor::from_formula(kCodes, increment_at), {.pool = constant_pool});
  TensorId total = writer.input(kCodes);
  for (uint32_t step = 0; step < steps; ++step) {
    // Built anew in each round because the third choice shares the blocks of the current total.
    // Steps 0, 1 and 2 give a flat, a scattered and a sharing sum, and step 3 is flat again.
    const OpOutput outputs[] = {
        {kCodes}, {kCodes.as("CB"), {.scattered = true}}, {kCodes.as("CB"), {.alias_of = total}}};
    total = writer.op_with_outputs(kSum, {outputs[step % 3]}, {total, increment}).front();
  }
  writer.output(total);
}

::testing::AssertionResult SampleGraph::works(const LoadedGraph& loaded) const {
  const HostTensor in = input();
  const Execution run = loaded.execute({in});
  if (run.status != 0)
    return ::testing::AssertionFailure() << "status " << run.status << ", load " << loaded.load_status();
  const double error =
      run.outputs[0].largest_error([&](const Index& at) { return in.value(at) + steps * increment_at(at); });
  return error == 0 ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "off by " << error;
}

Words words_of(const ByteVector& bytes) {
  WordStream stream;
  stream.put_bytes(bytes.data(), bytes.size());
  return stream.words();
}

ByteVector bytes_of(const Words& words) {
  WordStream stream;
  stream.put(words);
  return stream.bytes();
}

size_t find_word(const Words& words, uint32_t word) {
  const auto found = std::ranges::find(words, word);
  if (found == words.end()) throw std::runtime_error("no such word");
  return found - words.begin();
}

size_t find_aux_payload(const Words& words, uint16_t tag) {
  // The record opens with the tag above its complement: tag 0x1234 gives the word 0x1234EDCB. That
  // word and the one behind it are skipped.
  return find_word(words, uint32_t{tag} << 16 | (tag ^ 0xFFFF)) + 2;
}

void expect_load(const SerializedGraph& graph, const LoadOptions& options, int32_t status, const std::string& message) {
  SCOPED_TRACE(message);
  const LogCapture log;
  const LoadedGraph loaded(graph, options);
  EXPECT_EQ(loaded.load_status(), status);
  EXPECT_THAT(log.text(), ::testing::HasSubstr(message));
}

}  // namespace vrek::testing
