#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

TEST(BiasAdd, AddsTheBiasOfEachChannelEverywhere) {
  struct Case {
    std::string signature;
    TensorSpec in, bias, out;
  };
  const Case kCases[] = {
      {"BiasAdd@ff*2.t", {"ff", {2, 3, 4, 5}}, {"ff", {1, 1, 1, 5}}, {"ff", {2, 3, 4, 5}}},
      {"BiasAdd@ff*2.t", {"ff", {2, 3, 4, 5}}, {"fB", {1, 1, 1, 5}, {128, 0.25f}}, {"ff", {2, 3, 4, 5}}},
      {"BiasAdd@t*3", {"fB", {1, 5, 3, 7}, {100, 0.5f}}, {"ff", {1, 1, 1, 7}}, {"cH", {1, 5, 3, 7}, {30000, 0.01f}}},
      {"BiasAdd@t*3", {"ff", {1, 2, 2, 3}}, {"ff", {2, 2, 1, 3}}, {"ff", {1, 2, 2, 3}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case " << &c - kCases);
    const HostTensor in = HostTensor::random(c.in, 1), bias = HostTensor::random(c.bias, 2);
    const OpRun run = run_op(c.signature, {c.out}, {in, bias});
    ASSERT_EQ(run.status, 0);
    const double tolerance = c.out.type == "ff" ? 0 : 0.5;
    EXPECT_LE(run.output().largest_error([&](const Index& at) {
      return static_cast<double>(static_cast<float>(in.value(at)) + static_cast<float>(bias.value({0, 0, 0, at[3]})));
    }),
              tolerance);
  }
}

TEST(BiasAdd, RefusesABiasOfAnotherDepthAndAcceptsAnEmptyInput) {
  const TensorSpec in{"ff", {1, 2, 2, 4}};
  for (const std::string signature : {"BiasAdd@ff*2.t", "BiasAdd@t*3"}) {
    const OpRun wrong =
        run_op(signature, {in}, {HostTensor::random(in, 1), HostTensor::random({"ff", {1, 1, 1, 5}}, 2)});
    EXPECT_EQ(wrong.status, kShapeMismatch);
    EXPECT_EQ(std::count(wrong.output().storage().begin(), wrong.output().storage().end(), kPoison),
              static_cast<ptrdiff_t>(wrong.output().storage().size()));
    const TensorSpec empty{"ff", {1, 0, 2, 4}};
    EXPECT_EQ(run_op(signature, {empty}, {HostTensor(empty), HostTensor::random({"ff", {1, 1, 1, 4}}, 2)}).status, 0);
  }
}

}  // namespace
}  // namespace vrek::testing
