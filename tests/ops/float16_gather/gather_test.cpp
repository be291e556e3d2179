#include <gmock/gmock.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

// Data [1, 3, 5, 2] gathered along axis 2: three outer steps, slices of two values (4 bytes), 20 bytes apart.
const TensorSpec kData{"fe", {1, 3, 5, 2}};

HostTensor data() {
  return HostTensor::from_formula(kData, [](const Index& i) { return 100 * i[1] + 10 * i[2] + i[3] + 0.5; });
}

HostTensor words(const std::vector<double>& values) {
  return HostTensor::from_values({"fi", {1, 1, 1, uint32_t(values.size())}}, values);
}

HostTensor plan(uint32_t count, uint32_t outer = 3, uint32_t stride = 20, uint32_t invalid = 0) {
  return words({double(count), 4, double(outer), double(stride), 0, double(invalid)});
}

OpRun gather(const std::string& signature, const std::vector<double>& indices, const HostTensor& the_plan) {
  const std::string out_type = signature.find("@F") != std::string::npos ? "Fe" : "fe";
  const std::string in_type =
      signature.find("@fe.Fe") != std::string::npos || signature.find("@Fe*2") != std::string::npos ? "Fe" : "fe";
  return run_op(signature, {{out_type, {1, 3, uint32_t(indices.size()), 2}}},
                {data().as(kData.as(in_type)), words({2}), words(indices), the_plan});
}

TEST(GatherFp16, NegativeIndicesCountFromTheEndOnEveryPlacement) {
  const std::vector<double> indices = {-1, -5, 2, 2, 0};
  for (const char* signature : {"Gather.fp16@fe*2.fi*3", "Gather.fp16.tcm.io@Fe*2.fi*3", "Gather.fp16.tcm.i@fe.Fe.fi*3",
                                "Gather.fp16.tcm.o@Fe.fe.fi*3", "Gather.fp16.tcm.i@Fe*2.fi*3"}) {
    const OpRun run = gather(signature, indices, plan(5));
    ASSERT_EQ(run.status, 0) << signature;
    const HostTensor in = data();
    EXPECT_EQ(run.output().largest_error([&](const Index& o) {
      const int k = int(indices[o[2]]);
      return in.value({0, o[1], k < 0 ? k + 5 : k, o[3]});
    }),
              0)
        << signature;
  }
}

TEST(GatherFp16, AnIndexOutsideTheAxisAnswersBadInputAndSaysWhich) {
  struct Case {
    double bad;
    const char* line;
  };
  const Case cases[] = {
      {5, "Gather index: 5 is larger than input dim: 2 size: 5"},
      {-6, "Gather index: 4294967295 is larger than input dim: 2 size: 5"},
  };
  for (const Case& c : cases) {
    const LogCapture log(VELKOR_LOG_ERROR);
    const OpRun run = gather("Gather.fp16@fe*2.fi*3", {3, c.bad, 1}, plan(3));
    EXPECT_EQ(run.status, kBadInput);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

TEST(GatherFp16, OneOuterStepTakesMoreIndicesThanOneReadOfThem) {
  // Axis 1 of [1, 3, 5, 2]: one outer step, slices of 5 x 2 values (20 bytes), and 70 indices from -3 to 2.
  std::vector<double> indices;
  for (int i = 0; i < 70; ++i) indices.push_back(i % 6 - 3);
  const OpRun run = run_op("Gather.fp16@fe*2.fi*3", {{"fe", {1, 70, 5, 2}}},
                           {data(), words({1}), words(indices), words({70, 20, 1, 60, 0, 0})});
  ASSERT_EQ(run.status, 0);
  const HostTensor in = data();
  EXPECT_EQ(run.output().largest_error([&](const Index& o) {
    const int k = int(indices[o[1]]);
    return in.value({0, k < 0 ? k + 3 : k, o[2], o[3]});
  }),
            0);
}

TEST(GatherFp16, RefusesPlansThatAreInvalidOrLeaveTheTensors) {
  const auto untouched = [](const OpRun& run) {
    return std::ranges::all_of(run.output().storage(), [](uint8_t byte) { return byte == kPoison; });
  };
  {
    const LogCapture log(VELKOR_LOG_ERROR);
    const OpRun run = gather("Gather.fp16@fe*2.fi*3", {0, 1}, plan(2, 3, 20, 1));
    EXPECT_EQ(run.status, kBadInput);
    EXPECT_TRUE(untouched(run));
    EXPECT_TRUE(log.contains("Gather could not generate valid parameters!")) << log.text();
  }
  const std::pair<HostTensor, int32_t> cases[] = {
      {plan(2, 4), kShapeMismatch},                         // a fourth outer step past the data and the output
      {plan(3), kShapeMismatch},                            // more indices than the list holds
      {plan(2, 3, 24), kShapeMismatch},                     // a stride past the data
      {words({2, 4, 3}), kShapeMismatch}, {plan(2, 0), 0},  // no outer step: nothing to do
  };
  for (const auto& [the_plan, status] : cases) {
    const OpRun run = gather("Gather.fp16@fe*2.fi*3", {0, 1}, the_plan);
    EXPECT_EQ(run.status, status) << &the_plan - &cases[0].first;
    EXPECT_TRUE(untouched(run));
  }
  // An output with room for a third slice does not let the plan read past the two indices.
  const OpRun past_list =
      run_op("Gather.fp16@fe*2.fi*3", {{"fe", {1, 3, 3, 2}}}, {data(), words({2}), words({0, 1}), plan(3)});
  EXPECT_EQ(past_list.status, kShapeMismatch);
  const OpRun bad_axis =
      run_op("Gather.fp16@fe*2.fi*3", {{"fe", {1, 3, 2, 2}}}, {data(), words({4}), words({0, 1}), plan(2)});
  EXPECT_EQ(bad_axis.status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
