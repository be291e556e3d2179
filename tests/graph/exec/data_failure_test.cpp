// A value that other ops computed fails the execution that it is part of, and the graph runs again next time.
#include "ops_framework/execution_failure.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"
#include "tests/graph/exec/exec_fixtures.h"

namespace vrek::testing {
namespace {

using kivra::FlatTensor;
using kivra::NegativeIndices;
using ::testing::Not;

// Row `index` (along the width) of a table of rows of codes, where a negative index counts from the end. One op answers
// a status; the other finds the row in a function that throws, as a walker does.
std::optional<size_t> row_of(const FlatTensor<uint8_t>& table, const FlatTensor<int32_t>& index) {
  const std::optional<int64_t> value = kivra::try_scalar<int64_t>(index);
  return value ? kivra::resolve_index(*value, table.dim(kivra::kWidth), NegativeIndices::FromEnd) : std::nullopt;
}

void copy_row(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& table, size_t row) {
  const size_t depth = table.dim(kivra::kDepth);
  std::copy_n(table.data() + row * depth, depth, out.data());
}

GraphStatus take_row_or_answer(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& table,
                               const FlatTensor<int32_t>& index) {
  const std::optional<size_t> row = row_of(table, index);
  if (!row) return GraphStatus::BadInput;
  copy_row(out, table, *row);
  return GraphStatus::Ok;
}

void take_row_or_throw(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& table, const FlatTensor<int32_t>& index) {
  const std::optional<size_t> row = row_of(table, index);
  if (!row) kivra::fail_execution(GraphStatus::BadInput, "index outside the table");
  copy_row(out, table, *row);
}

constexpr kivra::OpVariant kVariants[] = {
    {kivra::op<take_row_or_answer>, {"exec_test::TakeRow@fB*2.fi"}},
    {kivra::op<take_row_or_throw>, {"exec_test::TakeRowOrThrow@fB*2.fi"}},
};
const kivra::OpRegistration kRegistration(kVariants);

const TensorSpec kTable{"fB", {1, 1, 4, 8}};
const TensorSpec kRow{"fB", {1, 1, 1, 8}};
const TensorSpec kIndex{"fi", {1, 1, 1, 1}};

ByteVector row_of_table(const HostTensor& table, size_t row) {
  const ByteVector& codes = table.storage();
  return {codes.begin() + static_cast<ptrdiff_t>(row * 8), codes.begin() + static_cast<ptrdiff_t>(row * 8 + 8)};
}

TEST(DataFailures, FailOneExecutionWithAStatusAndTheNextOneRuns) {
  const HostTensor table = HostTensor::random(kTable, 7);
  for (const std::string op : {"exec_test::TakeRow", "exec_test::TakeRowOrThrow"}) {
    for (const RunList list : {RunList::kMain, RunList::kVector}) {
      SCOPED_TRACE(op + " on list " + std::to_string(static_cast<int>(list)));
      GraphWriter graph;
      const TensorId rows = graph.input(kTable);
      graph.output(graph.op(op + "@fB*2.fi", kRow, {rows, graph.input(kIndex)}, {.list = list}));
      const LoadedGraph loaded(graph.serialize());

      const LogCapture log;
      // Row index, and the row that comes out, or nothing where the execution fails.
      const std::vector<std::pair<int32_t, std::optional<size_t>>> runs = {{2, 2},  {4, {}},         {1, 1}, {-5, {}},
                                                                           {-1, 3}, {INT32_MIN, {}}, {0, 0}};
      for (const auto& [index, row] : runs) {
        const Execution run = loaded.execute({table, HostTensor::from_codes(kIndex, {double(index)})});
        if (row) {
          ASSERT_EQ(run.status, 0) << index;
          EXPECT_EQ(run.outputs[0].storage(), row_of_table(table, *row)) << index;
        } else {
          EXPECT_EQ(run.status, to_result(GraphStatus::BadInput)) << index;
        }
      }
      EXPECT_THAT(log.text(), Not(HasSubstr("Exception during execution")));
    }
  }
}

// The status comes back as thrown, except that a failure never reads as success.
TEST(DataFailures, AnswerTheStatusThatWasThrown) {
  const LogCapture log;
  for (const auto& [thrown, answered] :
       {std::pair(GraphStatus::ValueMismatch, to_result(GraphStatus::ValueMismatch)), std::pair(GraphStatus::Ok, -1)}) {
    bool armed = true;
    const Probe fail([&](const Probe::Call&) {
      if (std::exchange(armed, false)) kivra::fail_execution(thrown, "no such position");
    });
    const LoadedGraph graph(add_two([&](GraphWriter& g) { fail.add_to(g, 0, kOnVector); }));
    EXPECT_EQ(graph.execute({kInput}).status, answered);
    expect_adds(graph, 2);
  }
}

}  // namespace
}  // namespace vrek::testing
