// If and Loop in a root graph whose subgraphs note when they run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/counted_allocations.h"
#include "testing/op_statuses.h"
#include "tests/graph/exec/exec_fixtures.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const TensorSpec kOperand{"ff", {1, 1, 1, 1}};

HostTensor operand(double value) { return HostTensor::from_values(kOperand, {value}); }

// A root graph with one control-flow op on graph inputs, and three subgraphs that note their tags 1, 2 and 3.
class ControlFlow : public ::testing::Test {
 protected:
  // Builds a graph whose one op has no outputs. The subgraphs it can start are not part of it;
  // they are named at run time through operand values.
  SerializedGraph root_with(const char* signature, size_t inputs) {
    GraphWriter graph;
    std::vector<TensorId> operands;
    for (size_t i = 0; i < inputs; ++i) operands.push_back(graph.input(kOperand));
    graph.op_with_outputs(signature, {}, operands);
    return graph.serialize();
  }

  SerializedGraph noting(int32_t tag) {
    GraphWriter graph;
    note_.add_to(graph, tag);
    return graph.serialize();
  }

  // The offset of subgraph `tag` from the root.
  double offset(const LoadedGraph& root, int32_t tag) const {
    // Control-flow operands name a subgraph by its id less the root's. load_subgraphs must have
    // run first, since at() throws on an empty list.
    return static_cast<double>(id_of(*subgraphs_.at(tag - 1)) - id_of(root));
  }

  void load_subgraphs(const LoadedGraph& root) {
    // Loading in tag order puts tag t at position t - 1, which offset() relies on.
    for (int32_t tag = 1; tag <= 3; ++tag)
      subgraphs_.push_back(std::make_unique<LoadedGraph>(noting(tag), under_root(root)));
  }

  std::vector<int32_t> order_;
  // The callback appends during execution, so order_ lists the subgraphs in the order they ran
  // until a test clears it.
  const Probe note_{[this](const Probe::Call& call) { order_.push_back(call.tag); }};
  // Declared last and so destroyed first, while the probe and the list it writes to still exist.
  std::vector<std::unique_ptr<LoadedGraph>> subgraphs_;
};

TEST_F(ControlFlow, IfTakesABranchThenTheFollowOn) {
  const LoadedGraph root(root_with("If@t*4.", 4));
  load_subgraphs(root);
  struct Case {
    double condition;
    std::vector<int32_t> order;
  };
  const double nan = std::nan("");
  // The condition is a comparison with zero: -0.0 equals 0 and takes the second branch, while NaN
  // differs from 0 and takes the first. Subgraph 3 follows in either case.
  for (const Case& c : {Case{0.0, {2, 3}}, Case{-0.0, {2, 3}}, Case{nan, {1, 3}}, Case{-4, {1, 3}}}) {
    order_.clear();
    const Execution run = root.execute(
        {operand(c.condition), operand(offset(root, 1)), operand(offset(root, 2)), operand(offset(root, 3))});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(order_, ElementsAreArray(c.order)) << c.condition;
  }
  // Offsets are cut towards zero, and -1 names nothing.
  order_.clear();
  // Adding 0.9 to the offset still names subgraph 1, and -1.7 is cut to -1 where rounding down
  // would give -2. The follow-on of -1 is skipped, which leaves a single run.
  ASSERT_EQ(root.execute({operand(1), operand(offset(root, 1) + 0.9), operand(-1.7), operand(-1)}).status, 0);
  EXPECT_THAT(order_, ElementsAre(1));
  order_.clear();
  // Now the chosen branch is the -1.7, so neither it nor the follow-on runs, and the op still
  // succeeds.
  ASSERT_EQ(root.execute({operand(0), operand(offset(root, 1)), operand(-1.7), operand(-1)}).status, 0);
  EXPECT_THAT(order_, IsEmpty());
}

TEST_F(ControlFlow, LoopRunsItsBodyThenTheFollowOn) {
  const LoadedGraph root(root_with("Loop@t*3.", 3));
  load_subgraphs(root);
  const double nan = std::nan("");
  struct Case {
    double count;
    std::vector<int32_t> order;
  };
  // The count is cut towards zero, so 3.9 gives three runs. Zero, negative and NaN counts give
  // none, but the follow-on still runs once.
  for (const Case& c : {Case{3, {1, 1, 1, 2}}, Case{3.9, {1, 1, 1, 2}}, Case{0, {2}}, Case{-5, {2}}, Case{nan, {2}}}) {
    order_.clear();
    ASSERT_EQ(root.execute({operand(c.count), operand(offset(root, 1)), operand(offset(root, 2))}).status, 0);
    EXPECT_THAT(order_, ElementsAreArray(c.order)) << c.count;
  }
  // A body of -1 runs nothing.
  order_.clear();
  ASSERT_EQ(root.execute({operand(3), operand(-1), operand(offset(root, 2))}).status, 0);
  EXPECT_THAT(order_, ElementsAre(2));
}

TEST_F(ControlFlow, OperandsAreRealValues) {
  GraphWriter graph;
  const TensorSpec coded{"fB", {1, 1, 1, 1}, {128, 0.5f}};
  const TensorId count = graph.input(coded), body = graph.input(kOperand), follow_on = graph.input(kOperand);
  graph.op_with_outputs("Loop@t*3.", {}, {count, body, follow_on});
  const LoadedGraph root(graph.serialize());
  load_subgraphs(root);
  // 130 at zero 128 and step 0.5 is 1.0: one iteration.
  ASSERT_EQ(root.execute({HostTensor::from_codes(coded, {130}), operand(offset(root, 3)), operand(-1)}).status, 0);
  // Reading the raw code as the count would have run the body 130 times.
  EXPECT_THAT(order_, ElementsAre(3));
}

// An operand without elements has no value: the op fails before it queues anything.
TEST_F(ControlFlow, AnEmptyOperandIsRefused) {
  // The third axis of 0 leaves the tensor without elements although its rank and type are in
  // order.
  const TensorSpec empty{"fB", {1, 3, 0, 3}, {128, 0.5f}};
  for (const auto& [signature, inputs] : {std::pair{"If@t*4.", 4}, std::pair{"Loop@t*3.", 3}}) {
    // Each operand is emptied in turn, the follow-on included, so a check that came only after the
    // body had been queued would show up in order_.
    for (int position = 0; position < inputs; ++position) {
      GraphWriter graph;
      std::vector<TensorId> operands;
      for (int i = 0; i < inputs; ++i) operands.push_back(graph.input(i == position ? empty : kOperand));
      graph.op_with_outputs(signature, {}, operands);
      const LoadedGraph root(graph.serialize());
      load_subgraphs(root);
      std::vector<HostTensor> values;
      for (int i = 0; i < inputs; ++i) values.push_back(i == position ? HostTensor(empty) : operand(1));
      order_.clear();
      EXPECT_EQ(root.execute(values).status, kBadInput) << signature << " operand " << position;
      EXPECT_THAT(order_, IsEmpty());
      // load_subgraphs appends, so the next round needs an empty list. Clearing here also releases
      // the subgraphs before the root they were loaded under.
      subgraphs_.clear();
    }
  }
}

TEST_F(ControlFlow, AMillionIterationsInConstantMemory) {
  const LoadedGraph root(root_with("Loop@t*3.", 3));
  size_t runs = 0;
  // A separate probe that just counts: note_ would grow order_ with each run, and those
  // allocations would spoil the measurement.
  const Probe counting([&](const Probe::Call&) { ++runs; });
  GraphWriter counted;
  counting.add_to(counted);
  const LoadedGraph body(counted.serialize(), under_root(root));
  Bindings bindings =
      root.bind({operand(1'000'000), operand(static_cast<double>(id_of(body) - id_of(root))), operand(-1)});
  // The first execution is a warm-up, so memory set aside once and then reused does not count
  // against the second.
  ASSERT_EQ(root.execute(bindings), 0);
  const size_t before = allocations;
  // Only the second execution is to be counted, so the million runs of the warm-up are dropped.
  runs = 0;
  ASSERT_EQ(root.execute(bindings), 0);
  EXPECT_EQ(allocations - before, 0u);
  EXPECT_EQ(runs, 1'000'000u);
}

}  // namespace
}  // namespace vrek::testing
