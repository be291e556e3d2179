// Work areas: made with an op's plan, kept from one execution to the next, split among slices, and made again after a
// patch.
#include "ops_framework/work_area.h"

#include <gmock/gmock.h>

#include <cstring>

#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"
#include "testing/counted_allocations.h"
#include "testing/harness/loaded_graph.h"
#include "testing/log_capture.h"
#include "testing/writer/graph_writer.h"
#include "testing/writer/patch_writer.h"

namespace kivra {
namespace {

using namespace vrek::testing;

using Codes = FlatTensor<uint8_t>;
constexpr size_t kReportedSlices = 4;

// Sums `times` copies of the input, which each slice lays out in its own part first. The report holds the parts, the
// items of each, and the address of each slice's part.
struct RepeatPlan {
  WorkArea<uint8_t> copies;
  uint8_t times;
};

RepeatPlan plan_repeat(Codes&, FlatTensor<int64_t>&, const Codes& in, const Codes& times, OsS slices) {
  const uint8_t count = *times.data();
  return {WorkArea<uint8_t>(in.element_count() * count, slices), count};
}

GraphStatus run_repeat(const RepeatPlan& plan, Codes& out, FlatTensor<int64_t>& report, const Codes& in, const Codes&,
                       OsS slice) {
  const std::span<uint8_t> part = plan.copies.part(slice);
  const size_t count = in.element_count();
  if (part.size() != count * plan.times || slice.slice_index() >= kReportedSlices) return GraphStatus::BufferTooSmall;
  for (size_t copy = 0; copy < plan.times; ++copy) std::memcpy(part.data() + copy * count, in.data(), count);
  for (const size_t i : slice_range(count, slice)) {
    uint8_t sum = 0;
    for (size_t copy = 0; copy < plan.times; ++copy) sum = static_cast<uint8_t>(sum + part[copy * count + i]);
    out.data()[i] = sum;
  }
  if (is_first_slice(slice)) {
    report.data()[0] = plan.copies.parts();
    report.data()[1] = static_cast<int64_t>(plan.copies.items_per_part());
  }
  report.data()[2 + slice.slice_index()] = reinterpret_cast<intptr_t>(part.data());
  return GraphStatus::Ok;
}

// A constant made from another, as the graph prepares it once rather than on every execution.
GraphStatus run_double(Codes& out, const Codes& in) {
  if (out.element_count() != in.element_count()) return GraphStatus::ShapeMismatch;
  for (size_t i = 0; i < in.element_count(); ++i) out.data()[i] = static_cast<uint8_t>(2 * in.data()[i]);
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {compiled_op<run_repeat, plan_repeat>, {"area_test::Repeat@fB.fl.fB*2"}},
    {op<run_double>, {"area_test::Double@fB*2"}, op_flags::kPreparesConstants},
};
const OpRegistration kRegistration(kVariants);

constexpr uint32_t kChecksum = 0xA4EA;
const TensorSpec kCodes{"fB", {1, 1, 3, 100}};

struct Report {
  int64_t parts;
  int64_t items;
  std::vector<int64_t> addresses;
};

// The count of copies is a replaceable constant, or twice one where `doubled`.
class WorkAreas : public ::testing::Test {
 protected:
  explicit WorkAreas(uint32_t slices = 3, bool doubled = false) : slices_(slices) {
    const PoolId pool = graph_.add_pool(PoolClass::kConstants, kPoolReplaceable);
    const TensorSpec count{"fB", {1, 1, 1, 1}};
    const TensorId times = graph_.constant(HostTensor::from_codes(count, {2}), {.pool = pool, .offset = 0});
    const std::vector<TensorId> outputs = graph_.op_with_outputs(
        "area_test::Repeat@fB.fl.fB*2", {kCodes, TensorSpec{"fl", {1, 1, 1, 2 + kReportedSlices}}},
        {graph_.input(kCodes), doubled ? graph_.op("area_test::Double@fB*2", count, {times}) : times},
        {.list = RunList::kVector, .slices = slices});
    for (const TensorId output : outputs) graph_.output(output);
    graph_.add_aux_record(checksum_record(kChecksum));
    const SerializedGraph serialized = graph_.serialize();
    loaded_.emplace(serialized);
  }

  // Checks the sums, and answers the report.
  Report run(int times) const {
    const Execution run = loaded_->execute({input_});
    EXPECT_EQ(run.status, 0);
    ByteVector expected = input_.storage();
    for (uint8_t& code : expected) code = static_cast<uint8_t>(code * times);
    EXPECT_EQ(run.outputs[0].storage(), expected);

    std::vector<int64_t> words(2 + kReportedSlices);
    std::memcpy(words.data(), run.outputs[1].storage().data(), words.size() * sizeof(int64_t));
    return {words[0], words[1], {words.begin() + 2, words.begin() + 2 + slices_}};
  }

  // New constants alone: the ops that planned from them plan again.
  int32_t patch(uint8_t times) const {
    const ByteVector patch = PatchWriter(kChecksum).replace_pool(1, ByteVector{times}).serialize();
    return velkor_nn_apply_graph_patch(loaded_->env(), loaded_->handle(), patch.data(), patch.size());
  }

  const uint32_t slices_;
  const HostTensor input_ = HostTensor::random(kCodes, 3);
  GraphWriter graph_;
  std::optional<LoadedGraph> loaded_;
};

// Each slice has a part of its own, which does not overlap another and stays where it is.
void expect_apart(const Report& report, size_t items) {
  std::vector<int64_t> sorted = report.addresses;
  std::ranges::sort(sorted);
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(sorted[i] % detail::WorkBytes::kPartAlignment, 0);
    EXPECT_GE(sorted[i] - (i > 0 ? sorted[i - 1] : sorted[i] - static_cast<int64_t>(items)),
              static_cast<int64_t>(items));
  }
}

TEST_F(WorkAreas, StayInPlaceFromOneExecutionToTheNextAndAllocateNothing) {
  const Report first = run(2);
  EXPECT_EQ(first.parts, 3);
  EXPECT_EQ(first.items, 600);
  expect_apart(first, 600);

  Bindings bindings = loaded_->bind({input_});
  const size_t before = allocations;
  for (int execution = 0; execution < 20; ++execution) ASSERT_EQ(loaded_->execute(bindings), 0);
  EXPECT_EQ(allocations - before, 0u);
  EXPECT_EQ(run(2).addresses, first.addresses);
}

TEST_F(WorkAreas, AreMadeAgainForWhatAPatchChanged) {
  EXPECT_EQ(run(2).items, 600);
  const LogCapture log;
  ASSERT_EQ(patch(5), 0) << log.text();
  const Report patched = run(5);
  EXPECT_EQ(patched.parts, 3);
  EXPECT_EQ(patched.items, 1500);
  expect_apart(patched, 1500);
  EXPECT_EQ(run(5).addresses, patched.addresses);

  ASSERT_EQ(patch(0), 0);
  EXPECT_EQ(run(0).items, 0);
}

class PreparedWorkAreas : public WorkAreas {
 protected:
  PreparedWorkAreas() : WorkAreas(3, true) {}
};

// The count reaches the op through one that prepares constants, which runs again after the patch before the op plans.
TEST_F(PreparedWorkAreas, AreMadeAgainFromWhatTheConstantsThatAPatchChangedMake) {
  EXPECT_EQ(run(4).items, 1200);
  const LogCapture log;
  ASSERT_EQ(patch(3), 0) << log.text();
  EXPECT_EQ(run(6).items, 1800);
}

TEST(WorkArea, GivesEachSliceItsOwnZeroedPartOrAllOfOneShared) {
  struct Case {
    WorkArea<uint32_t> area;
    uint32_t parts;
    bool shared;
  };
  Case cases[] = {
      {WorkArea<uint32_t>(10, OsS(0, 3)), 3, false}, {WorkArea<uint32_t>(32, OsS(0, 2)), 2, false},
      {WorkArea<uint32_t>(10, OsS()), 1, true},      {WorkArea<uint32_t>(10), 1, true},
      {WorkArea<uint32_t>(0, OsS(0, 4)), 4, false},
  };
  for (Case& c : cases) {
    const size_t items = c.area.items_per_part();
    EXPECT_EQ(c.area.parts(), c.parts);
    for (uint32_t index = 0; index < 4; ++index) {
      const OsS slice(index, 4);
      if (!c.shared && index >= c.parts) {
        EXPECT_THROW(c.area.part(slice), std::out_of_range);
        continue;
      }
      const std::span<uint32_t> part = c.area.part(slice);
      ASSERT_EQ(part.size(), items);
      const bool untouched = !c.shared || index == 0;
      EXPECT_TRUE(!untouched || std::ranges::all_of(part, [](uint32_t item) { return item == 0; }));
      std::ranges::fill(part, index + 1);
    }
    // A part that another slice overwrote would not hold its own slice's number.
    for (uint32_t index = 0; index < (c.shared ? 1 : c.parts); ++index) {
      const std::span<uint32_t> part = c.area.part(OsS(index, 4));
      const uint32_t expected = c.shared ? 4 : index + 1;
      EXPECT_TRUE(std::ranges::all_of(part, [&](uint32_t item) { return item == expected; })) << index;
      EXPECT_TRUE(items == 0 || is_aligned(part.data(), detail::WorkBytes::kPartAlignment));
    }
  }
  EXPECT_THROW(WorkArea<uint64_t>(SIZE_MAX / 4, OsS(0, 2)), std::length_error);
}

}  // namespace
}  // namespace kivra
