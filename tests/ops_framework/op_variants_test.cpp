/*
 * Registers a handful of small ops under signature patterns and runs them in graphs to check how
 * functions are matched to signatures and operands. Patterns expand into keys, a registration ties
 * each key to a function, and run_op or a loaded graph finds the function by key and passes it the
 * outputs, then the inputs. The ops write numbers that reveal operand order, slice count, plan or
 * chosen function, so a test reads the outcome from output values, the status or the captured log.
 * The registry is shared by all tests here, so op names must not collide between them.
 */
#include "ops_framework/op_variants.h"

#include <gmock/gmock.h>

#include <atomic>

#include "ops_framework/op_info.h"
#include "ops_framework/op_record.h"
#include "ops_framework/op_registry.h"
#include "ops_framework/op_signature.h"
#include "tensors/serial/deserializer.h"
#include "tensors/typed_tensor.h"
#include "testing/harness/inspector.h"
#include "testing/harness/loaded_graph.h"
#include "testing/log_capture.h"

namespace kivra {
namespace {

using namespace vrek::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

using Ints = FlatTensor<int32_t>;

// Writes its inputs' first elements as the digits of a number, so that their order shows.
int32_t digits(int32_t number, Inputs inputs) {
  // Starting from 1, inputs 2 and 3 give 10 * 1 + 2 = 12 and then 123. Swapped operands would give
  // 132, so single-digit inputs are needed for a readable result.
  for (const Tensor& input : inputs) number = 10 * number + static_cast<int32_t>(input.get_float(0));
  return number;
}

// Fixed parameters take the leading operands and the trailing list takes what is left, which may
// be nothing. The second output reports how many that was.
void two_outputs(Ints& first, Tensor& second, const Ints& input, Inputs rest) {
  first.data()[0] = digits(input.data()[0], rest);
  second.set_float(0, rest.size());
}

// The output list may be empty, in which case only the count is written. A negative first input
// reports failure through the status rather than by an exception.
GraphStatus fan_out(Ints& count, Outputs copies, const Tensor& first, TensorList<const Ints> rest) {
  count.data()[0] = static_cast<int32_t>(copies.size());
  for (Tensor& copy : copies) copy.set_float(0, digits(first.get_float(0), rest));
  return first.get_float(0) < 0 ? GraphStatus::Failed : GraphStatus::Ok;
}

// Each slice writes only the element of its own index, so slices share no element, and the output
// needs one element per slice. A 0 would mean that the slice saw no vtcm.
void note_slice(Ints& out, OsS slice, GraphHandle& graph) {
  out.data()[slice.slice_index()] = graph.vtcm().empty() ? 0 : slice.slice_count();
}

void throw_up(Tensor&) { throw std::runtime_error("indigestion"); }

// Counts calls of plan_doubling, including those that throw. It is global, so a test that reads it
// has to reset it first.
std::atomic<int> plans_made;

// The planner takes the op's operands and its return value is the plan, which follow_plan later
// receives ahead of those same operands.
std::vector<int32_t> plan_doubling(Ints&, const Tensor& constant) {
  ++plans_made;
  if (constant.get_float(0) < 0) throw std::runtime_error("no plan");
  return {2 * static_cast<int32_t>(constant.get_float(0))};
}

void follow_plan(const std::vector<int32_t>& plan, Ints& out, Inputs) { out.data()[0] = plan[0]; }

// Whether the graph holds the operand constant, as its planner saw it.
bool plan_constancy(Ints&, const Tensor& operand, const GraphHandle& graph) { return graph.holds_constant(operand); }

// Its plan is the plain bool that plan_constancy returned, so the output shows what was known at
// planning time, not at execution.
void report_constancy(const bool& constant, Ints& out, const Tensor&) { out.data()[0] = constant; }

void copy_number(Ints& out, const Ints& in) { out.data()[0] = in.data()[0]; }

// Answers which function ran.
template <int32_t kMark>
void mark(Ints& out, const Tensor&) {
  // Each mark is a separate instantiation and thus a different function to the registry, which
  // lets claims of the same key conflict.
  out.data()[0] = kMark;
}

// Row positions matter: a test expects the log to name the row of Throw as row 3, counted from 0.
// Insert new rows after it, or adjust that test.
constexpr OpVariant kVariants[] = {
    {op<two_outputs>, {"Two@fi.t.{f,F}i", "Two@fi.t.fi.ni.yfI", "Two@t*3"}, op_flags::kVector},
    {variadic_op<fan_out>, {"Fan@fi.t*.t.fi"}},
    {op<note_slice>, {"Slice@fi."}},
    {op<throw_up>, {"Throw@t"}},
    {compiled_op<follow_plan, plan_doubling>, {"Double@fi.t"}},
    {compiled_op<report_constancy, plan_constancy>, {"Constant@fi.t"}},
    {op<copy_number>, {"Prepare@fi*2"}, op_flags::kPreparesConstants},
};
// Must stay directly above the registration, because a test looks for this line number in the log.
const int kRegistrationLine = __LINE__ + 1;
const OpRegistration kRegistration(kVariants);

const TensorSpec kInt{"fi", {1, 1, 1, 1}};

HostTensor number(double value, const char* type = "fi") {
  return HostTensor::from_values({type, {1, 1, 1, 1}}, {value});
}

// A failed status is reported without stopping, so the values are still collected and compared.
// Only the first element of each output is kept.
std::vector<double> first_values(const OpRun& run) {
  EXPECT_EQ(run.status, 0);
  std::vector<double> values;
  for (const HostTensor& output : run.outputs) values.push_back(output.values()[0]);
  return values;
}

TEST(OpSignatures, PatternsExpandAndRunsMerge) {
  std::vector<std::string> keys;
  // Braces multiply out with the first group varying slowest, and $2 repeats the choice of the
  // second group, counting the one in the name. Parsing then merges equal neighbours: fB.fB*2
  // becomes fB*3, while the open-ended t* stays apart from the t beside it.
  for (const std::string& text : expand_signature_pattern("A{,.tcm}@{f,c}B.$2B*2.t.t*.t.t.")) {
    keys.push_back(OpSignature::parse(text).text());
  }
  EXPECT_THAT(keys,
              ElementsAre("A@fB*3.t.t*.t*2.", "A@cB*3.t.t*.t*2.", "A.tcm@fB*3.t.t*.t*2.", "A.tcm@cB*3.t.t*.t*2."));

  // These fail in parsing, as they are single signatures with a missing, unknown or malformed
  // part. The next list fails earlier, in expansion, over unclosed groups, references to no group,
  // bad repeat counts and badly placed brackets.
  for (const char* bad : {"A", "A@", "A@zz", "A@fB*x", "A@fB..t"}) {
    EXPECT_THROW(OpSignature::parse(bad), std::invalid_argument) << bad;
  }
  for (const char* bad :
       {"A@{f", "A@$1", "A@{t}$", "A@[f,F", "A@[f,F]i*0", "A@[f,F]i*x", "A@{[f,F]i,t}", "A@[f]{i,s}"}) {
    EXPECT_THROW(expand_signature_pattern(bad), std::invalid_argument) << bad;
  }
}

// A bracket is chosen anew for every operand it covers, unlike a brace, whose choice $1 can
// repeat. So [f,F]i*2 yields four signatures, the last operand varying fastest, and ten operands
// yield 2 to the power of 10, or 1024.
TEST(OpSignatures, PlacementsGiveEachOperandEachClass) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"A@[f,F]i*2.t", {"A@fi*2.t", "A@fi.Fi.t", "A@Fi.fi.t", "A@Fi*2.t"}},
      {"A@[c,C]B.{f,F}i.[c,C]B.",
       {"A@cB.fi.cB.", "A@cB.fi.CB.", "A@cB.Fi.cB.", "A@cB.Fi.CB.", "A@CB.fi.cB.", "A@CB.fi.CB.", "A@CB.Fi.cB.",
        "A@CB.Fi.CB."}},
      {"A@{c,w}B.[f,F]i.$1B", {"A@cB.fi.cB", "A@cB.Fi.cB", "A@wB.fi.wB", "A@wB.Fi.wB"}},
      {"A@[f,F,c]h", {"A@fh", "A@Fh", "A@ch"}},
  };
  for (const auto& [pattern, expected] : cases) {
    std::vector<std::string> keys;
    for (const std::string& text : expand_signature_pattern(pattern)) keys.push_back(OpSignature::parse(text).text());
    EXPECT_EQ(keys, expected) << pattern;
  }
  EXPECT_EQ(expand_signature_pattern("A@[f,F]i*10").size(), 1024u);
}

TEST(OpRegistration, RefusesRowsThatDoNotFitOrAreTaken) {
  const LogCapture log;
  // Each row breaks one rule. Operand numbers in the messages count outputs and inputs separately,
  // so ci, the fourth operand of its signature, is input 1. In the planner's case follow_plan
  // itself would accept zero inputs, but plan_doubling needs one.
  const std::tuple<const OpFunction&, const char*, const char*> cases[] = {
      {op<two_outputs>, "X@fi.t", "takes more operands"},
      {op<throw_up>, "X@t*2", "takes fewer operands"},
      {op<two_outputs>, "X@ff.t.fi", "refuses output 0"},
      {variadic_op<fan_out>, "X@fi.t*.t.ci", "refuses input 1"},
      {op<fan_out>, "X@fi.t*.t.fi", "needs a variadic op"},
      {variadic_op<fan_out>, "X@fi.t*2", "list of outputs"},
      {compiled_op<follow_plan, plan_doubling>, "X@fi", "the planner takes more"},
      {op<note_slice>, "Throw@t", "duplicate op key Throw@t"},
  };
  for (const auto& [function, signature, message] : cases) {
    const OpVariant rows[] = {{function, {signature}}};
    EXPECT_THAT([&] { OpRegistration{rows}; }, ThrowsMessage<std::exception>(HasSubstr(message))) << signature;
  }
  // The same function may claim its key again, so repeating the whole table is no duplicate.
  EXPECT_NO_THROW(OpRegistration{kVariants});
}

TEST(OpRegistration, NamesBothClaimsOfATakenSignature) {
  const LogCapture log;
  const OpVariant rows[] = {{op<throw_up>, {"Unclaimed@t"}}, {op<note_slice>, {"Throw@t"}}};
  // Must stay directly above the registration it points at. The message counts rows from 0, so row
  // 1 is the second row of this table.
  const int line = __LINE__ + 1;
  EXPECT_THROW(OpRegistration{rows}, std::runtime_error);
  const std::string file = "tests/ops_framework/op_variants_test.cpp:";
  const std::string sources = file + std::to_string(line) + " row 1, which " + file +
                              std::to_string(kRegistrationLine) + " row 3 registered first";
  EXPECT_TRUE(log.contains("op [[Throw@t]] has duplication " + sources)) << log.text();
}

TEST(OpRegistration, FallbacksYieldToEveryOtherClaim) {
  // The firm claim comes after the fallbacks in one case, and before them in the other.
  const OpVariant fallbacks_first[] = {{op<mark<1>>, {}, 0, {"Early@[f,F]i.t"}}};
  const OpVariant firm_later[] = {{op<mark<2>>, {"Early@Fi.t"}}};
  const OpVariant firm_first[] = {{op<mark<2>>, {"Late@fi.t"}}, {op<mark<1>>, {"Late@Fi.t"}, 0, {"Late@[f,F]i.t"}}};
  for (const auto& table : {std::span<const OpVariant>(fallbacks_first), std::span<const OpVariant>(firm_later),
                            std::span<const OpVariant>(firm_first)}) {
    EXPECT_NO_THROW(OpRegistration{table});
  }
  const std::pair<const char*, int> marks[] = {
      {"Early@fi.t", 1}, {"Early@Fi.t", 2}, {"Late@fi.t", 2}, {"Late@Fi.t", 1}};
  for (const auto& [signature, function] : marks) {
    const TensorSpec out{std::string(std::string_view(signature).substr(std::string_view(signature).find('@') + 1, 2)),
                         {1, 1, 1, 1}};
    EXPECT_THAT(first_values(run_op(signature, {out}, {number(0)})), ElementsAre(function)) << signature;
  }

  // Two fallbacks of different functions leave no one to yield, and a package, which may go again, takes none.
  const LogCapture log;
  const OpVariant rival[] = {{op<mark<3>>, {}, 0, {"Early@fi.t"}}};
  EXPECT_THAT([&] { OpRegistration{rival}; }, ThrowsMessage<std::exception>(HasSubstr("duplicate op key Early@fi.t")));
  const int package = 0;
  EXPECT_THAT(
      [&] {
        deserialize_op_register("Early@fi.t", {nullptr, &package}, std::make_shared<int>(), {"package p"});
      },
      ThrowsMessage<std::exception>(HasSubstr("duplicate op key Early@fi.t package p, which")));
  // The refused claims must leave the earlier one in place, so mark<1> still answers.
  EXPECT_THAT(first_values(run_op("Early@fi.t", {kInt}, {number(0)})), ElementsAre(1));
}

TEST(OpRecords, CarryTheirListIdAndCheckpoints) {
  // A name is spelled out, length first, where it first occurs; the later constants do not repeat
  // it. The id spans two words, low word first: 1 and 2 give 0x200000001. Gate and done follow
  // only if the record has them.
  const Words words = {0x00000000, 5,      0x736E6F43, 0x74,   1,      2, 3,
                       4,          /**/ 0, 2,          0x696E, 0,      9,     // A "Const" with gate and done.
                       0x50000000, 5,      0,          /**/ 0, 0,      9,     // Neither, on the vector list.
                       0xA0000000, 6,      0,          7,      /**/ 0, 0, 9,  // Done only, on the matrix list.
                       0xF0000000, 8,      0,          9,      /**/ 0, 0, 9,  // Gate only, on the last list.
                       0x00000001, 1,      'X'};
  const LogCapture log;
  Crate crate;
  Deserializer reader(std::as_bytes(std::span(words)), crate);
  // An absent gate reads as 0 and an absent done as -1, as the second record shows with neither.
  const std::tuple<uint64_t, int, int, ListType> expected[] = {{0x200000001, 3, 4, ListType::Main},
                                                               {5, 0, -1, ListType::Vector},
                                                               {6, 0, 7, ListType::Matrix},
                                                               {8, 9, -1, ListType::Eltwise}};
  for (const auto& fields : expected) {
    const OpRecord record = read_op_record(reader);
    EXPECT_EQ(std::tuple(record.extra.id, record.extra.gate, record.extra.done, record.list), fields);
    EXPECT_TRUE(record.op->is_const());
    EXPECT_EQ(record.op->get_input_output(0, false)->get_float(0), 9);
  }
  // The fifth record names an op that was not registered, which throws and leaves the name in the
  // log.
  EXPECT_THROW(read_op_record(reader), std::runtime_error);
  EXPECT_TRUE(log.contains("op [[X]] not found"));
}

TEST(OpRecords, OfDummiesAreTheirOutputsBackToBack) {
  // The name "@DummyOp2" and an id, then two int32 scalars, of which the first introduces the type code "ni".
  const Words words = {0x10000000, 9, 0x6D754440, 0x704F796D, '2', 1, 0, /**/ 0, 2, 0x696E, 0, 8, /**/ 0, 0, 9};
  Crate crate;
  Deserializer reader(std::as_bytes(std::span(words)), crate);
  const Op& dummy = *read_op_record(reader).op;
  EXPECT_EQ(dummy.num_inputs_outputs(), (OperandCounts{.outputs = 2}));
  EXPECT_EQ(dummy.get_input_output(1, false)->get_float(0), 9);
  // Outputs are numbered from 0, and asking for one past the last gives null rather than an
  // exception.
  EXPECT_EQ(dummy.get_input_output(2, false), nullptr);
  EXPECT_EQ(dummy.flags(), 0x1000);

  clear_pkg_op_info();
  // Clearing the package entries must not remove the dummy's own. The lookup goes by the dynamic
  // type of the op behind the reference, and a type without an entry gives an empty result.
  EXPECT_EQ(op_info_map_lookup(typeid(dummy)).value().name, "@DummyOp2");
  EXPECT_FALSE(op_info_map_lookup(typeid(int)));
}

TEST(TypicalOps, GetTheirOperandsInOrder) {
  // The single input goes to the fixed parameter, so the list is empty: the digits are just 7 and
  // the count is 0.
  EXPECT_THAT(first_values(run_op("Two@fi.t.Fi", {kInt, kInt}, {number(7, "Fi")})), ElementsAre(7, 0));
  EXPECT_THAT(
      first_values(run_op("Two@fi.t.fi.ni.yfI", {kInt, kInt}, {number(1), HostTensor::scalar(2), number(3, "ff")})),
      ElementsAre(123, 2));
  // Three slices need three output elements, and each writes the slice count into its own.
  EXPECT_THAT(
      run_op("Slice@fi.", {{"fi", {1, 1, 1, 3}}}, {}, {.list = RunList::kVector, .slices = 3}).output().values(),
      ElementsAre(3, 3, 3));
}

TEST(TypicalOps, FailTheLoadWithAnOperandOfAnotherType) {
  const std::tuple<const char*, std::vector<HostTensor>, const char*> cases[] = {
      {"Two@fi.t.fi", {number(1, "Fi")}, "type Fi as input 0"},
      {"Two@fi.t.fi.ni.yfI", {number(1), HostTensor::scalar(2), number(3, "fB")}, "type fB as input 2"},
      {"Two@t*3", {number(1, "ff")}, "type ff as input 0"},  // The signature allows it, but not the function.
  };
  for (const auto& [signature, inputs, message] : cases) {
    // A fresh capture per case keeps one case's message from satisfying the next.
    const LogCapture log;
    EXPECT_NE(run_op(signature, {kInt, kInt}, inputs).status, 0);
    EXPECT_THAT(log.text(), HasSubstr(message));
  }
}

TEST(TypicalOps, FailTheExecutionByThrowingOnAnyThread) {
  // The exception has to end in a nonzero status on the vector list as well as on the main one,
  // with its text in the log.
  for (const RunList list : {RunList::kMain, RunList::kVector}) {
    const LogCapture log;
    EXPECT_NE(run_op("Throw@t", {kInt}, {}, {.list = list}).status, 0);
    EXPECT_THAT(log.text(), HasSubstr("indigestion"));
  }
}

TEST(VariadicOps, TakeListsOnBothSidesAndCheckThem) {
  const LogCapture log;
  const auto fan = [](std::vector<TensorSpec> outputs, std::vector<HostTensor> inputs) {
    return run_op("Fan@fi.t*.t.fi", outputs, inputs, {.variadic = true});
  };
  EXPECT_THAT(first_values(fan({kInt}, {number(1)})), ElementsAre(0));
  // The ff input is accepted because the first parameter is a plain Tensor. Three outputs are the
  // count and two copies, hence 2 and twice 123.
  EXPECT_THAT(first_values(fan({kInt, kInt, kInt}, {number(1, "ff"), number(2), number(3)})), ElementsAre(2, 123, 123));

  // Without inputs there is nothing for the op's first input. The next two cases fail over an ff
  // in the list of Ints and over the Failed status that a negative first input returns.
  EXPECT_NE(fan({kInt}, {}).status, 0);
  EXPECT_TRUE(log.contains("VariadicOp inputs/outputs mismatch"));
  EXPECT_NE(fan({kInt}, {number(1), number(2), number(3, "ff")}).status, 0);
  EXPECT_TRUE(log.contains("type ff as input 2"));
  EXPECT_NE(fan({kInt}, {number(-1)}).status, 0);
  EXPECT_TRUE(log.contains("Fatal error in call_with_parms function"));
}

TEST(CompiledOps, PlanOnceAndAgainOnRecompilation) {
  GraphWriter graph;
  const TensorId doubled = graph.op("Double@fi.t", kInt, {graph.constant(number(21))});
  // The reset comes before the graph is loaded, so that the count covers a plan made at any point
  // from loading on.
  plans_made = 0;
  const Inspector inspector(graph);
  for (int run = 0; run < 2; ++run) EXPECT_THAT(inspector.execute()[doubled].values(), ElementsAre(42));
  EXPECT_EQ(plans_made, 1);

  for (int pass = 0; pass < 2; ++pass)
    velkor_nn_trigger_recompile(inspector.loaded().env(), inspector.loaded().handle());
  // One plan served both executions, and the two recompilations add one each. The count is read
  // before the next execution, so recompiling itself makes the new plan.
  EXPECT_EQ(plans_made, 3);
  EXPECT_THAT(inspector.execute()[doubled].values(), ElementsAre(42));
}

// A plan may rest on the graph's constants and on what ops made of them when it was compiled, but not on an input, nor
// on working memory that an execution may fill otherwise, nor on what ops made of an input.
TEST(CompiledOps, KnowWhichOperandsTheGraphHoldsConstant) {
  GraphWriter graph;
  const auto prepared = [&](TensorId from) { return graph.op("Prepare@fi*2", kInt, {from}); };
  // Braced elements are evaluated in order, so the input behind the third operand is the graph's
  // first and receives 8, while the fourth operand receives 9.
  const TensorId operands[] = {graph.constant(number(5)), prepared(graph.constant(number(6))),
                               prepared(graph.input(kInt)), graph.input(kInt), graph.variable(kInt)};
  for (const TensorId operand : operands) graph.output(graph.op("Constant@fi.t", kInt, {operand}));
  // Not in the inspector, which runs every op on every execution.
  const Execution run = LoadedGraph(graph.serialize()).execute({number(8), number(9)});
  ASSERT_EQ(run.status, 0);
  std::vector<double> constant;
  for (const HostTensor& answer : run.outputs) constant.push_back(answer.values()[0]);
  // The answers follow the order of the operands: the constant and what Prepare made of a constant
  // count as constant, the other three do not.
  EXPECT_THAT(constant, ElementsAre(1, 1, 0, 0, 0));
}

TEST(CompiledOps, FailTheExecutionIfPlanningThrows) {
  const LogCapture log;
  // The constant -1 makes plan_doubling throw, and the run must return a failed status instead of
  // letting the exception escape.
  EXPECT_NE(run_op("Double@fi.t", {kInt}, {HostTensor::scalar(-1)}).status, 0);
  EXPECT_TRUE(log.contains("no plan"));
}

}  // namespace
}  // namespace kivra
