/*
 * Pairs small kernels with functions that append them to a graph. The kernels are listed with
 * their signatures in one table, which a static object registers, and the builders name the same
 * signatures, so a change to one needs the same change to the other. Numbers that steer a kernel,
 * such as a status or a duration, travel as scalar inputs. Probes go the same way: the graph holds
 * a slot number, and the kernel looks up the live object in a shared table.
 */
#include "testing/ops/test_ops.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace vrek::testing {
namespace {

using namespace kivra;
using Codes = FlatTensor<uint8_t>;
using Number = TensorOf<int32_t>;

// Not locked, since a lock would order the ops that call probes and so hide the engine's races.
std::array<const Probe*, 16> probes;

// Only the element counts have to agree, not the shapes. The cast wraps, so code 255 becomes 0.
GraphStatus run_increment(Codes& out, const Codes& in, OsS slice) {
  if (out.element_count() != in.element_count()) return GraphStatus::ShapeMismatch;
  for (const size_t i : slice_range(in.element_count(), slice)) out.data()[i] = static_cast<uint8_t>(in.data()[i] + 1);
  return GraphStatus::Ok;
}

// The result reaches run_add as its first argument, and run_add leaves the amount tensor itself
// unread. An empty tensor counts as 0, which turns the op into a copy.
uint8_t plan_amount(Codes&, const Codes&, const Codes& amount) {
  return amount.elements().empty() ? 0 : *amount.data();
}

GraphStatus run_add(const uint8_t& amount, Codes& out, const Codes& in, const Codes&) {
  if (out.element_count() != in.element_count()) return GraphStatus::ShapeMismatch;
  // Wraps modulo 256: code 250 with amount 10 gives 4.
  std::ranges::transform(in.elements(), out.data(), [=](uint8_t code) { return static_cast<uint8_t>(code + amount); });
  return GraphStatus::Ok;
}

// Both outputs must hold as many codes as the input, since the codes pass through all of the
// scratch before any reaches the result.
GraphStatus run_reverse(Codes& out, Codes& scratch, const Codes& in) {
  if (out.element_count() != in.element_count() || scratch.element_count() != in.element_count()) {
    return GraphStatus::ShapeMismatch;
  }
  std::ranges::copy(in.elements(), scratch.data());
  std::ranges::reverse_copy(scratch.elements(), out.data());
  return GraphStatus::Ok;
}

// The first n codes, n being the first code, as a row of n.
GraphStatus run_take_first(Codes& out, const Codes& in) {
  // The first code is both the count and part of the result: 3, 9, 8, 7 gives 3, 9, 8. An empty
  // input counts as 0 and gives an empty row.
  const uint32_t count = in.element_count() == 0 ? 0 : in.data()[0];
  // Has to come before the copy, which would otherwise read past the input's end.
  if (count > in.element_count()) return GraphStatus::BadInput;
  const uint32_t sizes[] = {1, 1, 1, count};
  if (!out.set_dims(sizes)) return GraphStatus::ShapeMismatch;
  std::copy_n(in.data(), count, out.data());
  return GraphStatus::Ok;
}

// The first n rows of every batch, n being the first code, of a tensor in blocks.
GraphStatus run_take_rows(CroutonTensor<uint8_t>& out, const CroutonTensor<uint8_t>& in) {
  const Dims4 dims = get_dims_4d(in);
  // The count is checked first because an empty tensor has no element at 0, 0, 0, 0 to read.
  const uint32_t rows = in.element_count() == 0 ? 0 : *static_cast<const uint8_t*>(in.element_addr(0, 0, 0, 0));
  if (rows > dims[kHeight]) return GraphStatus::BadInput;
  const uint32_t sizes[] = {dims[kBatch], rows, dims[kWidth], dims[kDepth]};
  if (!out.set_dims(sizes)) return GraphStatus::ShapeMismatch;
  // Goes through the address of each element, as consecutive elements of a tensor in blocks need
  // not be neighbours in memory.
  for (Coord b = 0; b < dims[kBatch]; ++b) {
    for (Coord h = 0; h < rows; ++h) {
      for (Coord w = 0; w < dims[kWidth]; ++w) {
        for (Coord d = 0; d < dims[kDepth]; ++d) {
          *static_cast<uint8_t*>(out.element_addr(b, h, w, d)) =
              *static_cast<const uint8_t*>(in.element_addr(b, h, w, d));
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// The output needs one code per axis. A size is cut to its low byte, so 300 reads as 44.
GraphStatus run_sizes(Codes& out, const Codes& in) {
  if (out.element_count() != in.rank()) return GraphStatus::ShapeMismatch;
  for (size_t i = 0; i < in.rank(); ++i) out.data()[i] = static_cast<uint8_t>(in.dim(i));
  return GraphStatus::Ok;
}

void run_nothing(const Number&) {}
// The number is cast unchecked, so whatever the graph carries is what the engine gets as a status.
GraphStatus run_fail(const Number& status) { return static_cast<GraphStatus>(*status.data()); }
void run_throw(const Number&) { throw std::runtime_error("thrown by a test op"); }
void run_sleep(const Number& duration) { std::this_thread::sleep_for(std::chrono::microseconds(*duration.data())); }

// A number outside the table, negative ones included, makes at() throw. An empty slot, as a
// destroyed probe leaves it, makes the op do nothing.
void run_probe(const Number& number, const Number& tag, OsS slice, GraphHandle& graph) {
  if (const Probe* probe = probes.at(static_cast<size_t>(*number.data()))) (*probe)({*tag.data(), slice, graph});
}

// $1 repeats the letter chosen in the braces, which ties an input's memory to the output's.
// Increment has two separate choices instead, so its result may lie in the other memory.
constexpr OpVariant kVariants[] = {
    {op<run_increment>, {"test::Increment@{f,F}B.{f,F}B"}, op_flags::kVector},
    {compiled_op<run_add, plan_amount>, {"test::AddCompiled@{f,F}B.$1B.fB"}},
    {op<run_reverse>, {"test::Reverse@{f,F}B.FB.$1B"}},
    {op<run_take_first>, {"test::TakeFirst@fB*2"}},
    {op<run_take_rows>, {"test::TakeRows@cB*2"}},
    {op<run_sizes>, {"test::Sizes@fB*2"}},
    {op<run_nothing>, {"test::Nothing@ni"}},
    {op<run_fail>, {"test::Fail@ni"}},
    {op<run_throw>, {"test::Throw@ni"}},
    {op<run_sleep>, {"test::Sleep@ni"}},
    {op<run_probe>, {"test::Probe@ni*2"}},
};
// Its constructor runs with the program's static initialization, so no builder has to register
// anything.
const OpRegistration kRegistration(kVariants);

void add_with_number(GraphWriter& graph, const std::string& name, int32_t number, OpOptions options) {
  graph.op_with_outputs(name + "@ni", {}, {graph.scalar(number)}, std::move(options));
}

}  // namespace

// A given type replaces only the type; the other properties come from the input's spec.
TensorId increment(GraphWriter& graph, TensorId in, OpOptions options, const std::string& type) {
  const TensorSpec spec = graph.spec(in);
  const TensorSpec result = type.empty() ? spec : spec.as(type);
  return graph.op(signature("test::Increment", {result.type, spec.type}), result, {in}, std::move(options));
}

TensorId add_compiled(GraphWriter& graph, TensorId in, TensorId amount, OpOptions options) {
  const TensorSpec spec = graph.spec(in);
  return graph.op(signature("test::AddCompiled", {spec.type, spec.type, "fB"}), spec, {in, amount}, std::move(options));
}

// The constant is a single code at offset 0 of its pool, so a replacement for the pool has the
// amount as its first byte.
GraphWriter adder(double amount, const TensorSpec& codes) {
  GraphWriter graph;
  const PoolId pool = graph.add_pool(PoolClass::kConstants, kPoolReplaceable);
  const TensorId constant =
      graph.constant(HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {amount}), {.pool = pool, .offset = 0});
  graph.output(add_compiled(graph, graph.input(codes), constant));
  return graph;
}

// Only the first output is handed back; the scratch tensor's id is dropped, so no other op can
// read it.
TensorId reverse_through_scratch(GraphWriter& graph, TensorId in, OpOptions options) {
  const TensorSpec spec = graph.spec(in);
  const std::string reverse = signature("test::Reverse", {spec.type, "FB", spec.type});
  return graph.op_with_outputs(reverse, {spec, spec.as("FB")}, {in}, std::move(options)).front();
}

TensorId take_first(GraphWriter& graph, TensorId in, uint32_t most, OpOptions options) {
  return graph.op("test::TakeFirst@fB*2", {"fB", {1, 1, 1, most}}, {in}, std::move(options));
}

TensorId take_rows(GraphWriter& graph, TensorId in, OpOptions options) {
  return graph.op("test::TakeRows@cB*2", graph.spec(in), {in}, std::move(options));
}

// The rank is fixed when the graph is built, while the sizes are read at run time. An input of
// four axes gives a row of four codes.
TensorId sizes_of(GraphWriter& graph, TensorId in, OpOptions options) {
  const auto rank = static_cast<uint32_t>(graph.spec(in).dims.size());
  return graph.op("test::Sizes@fB*2", {"fB", {1, 1, 1, rank}}, {in}, std::move(options));
}

void do_nothing(GraphWriter& graph, OpOptions options) {
  add_with_number(graph, "test::Nothing", 0, std::move(options));
}

void fail_with(GraphWriter& graph, GraphStatus status, OpOptions options) {
  add_with_number(graph, "test::Fail", static_cast<int32_t>(status), std::move(options));
}

void throw_exception(GraphWriter& graph, OpOptions options) {
  add_with_number(graph, "test::Throw", 0, std::move(options));
}

void sleep_for(GraphWriter& graph, int32_t microseconds, OpOptions options) {
  add_with_number(graph, "test::Sleep", microseconds, std::move(options));
}

// Takes the first free slot. With all 16 taken, find gives the end, number 16, and at() throws
// std::out_of_range. The table has no lock, so probes must be created and destroyed one at a time.
Probe::Probe(std::function<void(const Call&)> callback)
    : callback_(std::move(callback)),
      number_(static_cast<int32_t>(std::ranges::find(probes, nullptr) - probes.begin())) {
  probes.at(static_cast<size_t>(number_)) = this;
}

// Frees the slot for the next probe, which then gets the same number.
Probe::~Probe() { probes[static_cast<size_t>(number_)] = nullptr; }

void Probe::add_to(GraphWriter& graph, int32_t tag, OpOptions options) const {
  graph.op_with_outputs("test::Probe@ni*2", {}, {graph.scalar(number_), graph.scalar(tag)}, std::move(options));
}

}  // namespace vrek::testing
