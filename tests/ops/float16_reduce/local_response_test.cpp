/*
 * Checks float16 local response normalization against the formula in double, where an element is
 * scaled by a power of the sum of squares around it. Across channels a single op does the work.
 * Over height and width two ops share it: the first sums squares along the height into a 32-bit
 * intermediate, and the second takes that and the original input, sums along the width and scales.
 * The flat and the blocked layout run the same cases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/writer/graph_writer.h"
#include "tests/ops/float16_reduce/float16_fixtures.h"

namespace vrek::testing {
namespace {

// The result is x * (bias + alpha * sum)^-beta. The sum covers 2 * radius + 1 elements along an
// axis, and alpha multiplies it as it is, without dividing by the window size.
struct Lrn {
  double alpha, beta, bias;
  int radius;
};

std::vector<double> lrn_values(const Dims& dims, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-3, 3);
  std::vector<double> x(size_t{dims[0]} * dims[1] * dims[2] * dims[3]);
  for (double& v : x) v = half_value(half_bits(value(random)));
  return x;
}

// The window along one axis (or two, one after the other) in double.
std::vector<double> exact_lrn(const Dims& dims, const std::vector<double>& x, const Lrn& p, bool across_channels) {
  std::vector<double> out(x.size());
  const auto at = [&](int b, int h, int w, int d) {
    // Neighbours outside the tensor count as 0, so a window at an edge has fewer terms and is not
    // scaled up to make up for it.
    if (h < 0 || w < 0 || d < 0 || h >= int(dims[1]) || w >= int(dims[2]) || d >= int(dims[3])) return 0.0;
    return x[((size_t(b) * dims[1] + h) * dims[2] + w) * dims[3] + d];
  };
  size_t i = 0;
  for_each_index(dims, [&](const Index& c) {
    double sum = 0;
    for (int k = -p.radius; k <= p.radius; ++k) {
      if (across_channels) {
        sum += at(c[0], c[1], c[2], c[3] + k) * at(c[0], c[1], c[2], c[3] + k);
      } else {
        // Over height and width the window is a square: radius 4 takes in 9 * 9 = 81 places of one
        // channel.
        for (int j = -p.radius; j <= p.radius; ++j) sum += std::pow(at(c[0], c[1] + k, c[2] + j, c[3]), 2);
      }
    }
    out[i] = x[i] * std::pow(p.bias + p.alpha * sum, -p.beta);
    ++i;
  });
  return out;
}

// The order is that of the operands in the signatures, three floats and then the integer radius;
// callers append the list after the input.
std::vector<HostTensor> parameters(const Lrn& p) {
  return {one_float(p.alpha), one_float(p.beta), one_float(p.bias), int_list({p.radius})};
}

TEST(Float16LocalResponse, AcrossChannelsMatchesTheFormula) {
  // Radius 0 leaves the element alone in its window, and 40 reaches past both ends at depths 1 and
  // 33. With alpha 0 the sum drops out and x is scaled by 2^-0.75 throughout.
  const Lrn settings[] = {{1e-4, 0.75, 1, 2}, {0.5, 0.5, 2, 0}, {0.1, 0.75, 1, 40}, {0, 0.75, 2, 3}};
  for (const uint32_t depth : {1u, 33u, 64u, 100u}) {
    for (const Lrn& p : settings) {
      for (const char* type : {"Fe", "Ce"}) {
        const TensorSpec spec{type, {1, 2, 3, depth}};
        const std::vector<double> x = lrn_values(spec.dims, depth);
        std::vector<HostTensor> inputs = {padded_with_nan(spec, x)};
        for (const HostTensor& t : parameters(p)) inputs.push_back(t);
        const std::string signature = std::string("LrnAccChannelImp.fp16.tcm@") + type + "*2.ff*3.fi";
        const OpRun run = run_op(signature, {spec}, inputs);
        ASSERT_EQ(run.status, 0) << signature;
        expect_within_two_units(words_of(run.output()), exact_lrn(spec.dims, x, p, true),
                                signature + " depth " + std::to_string(depth) + " radius " + std::to_string(p.radius));
      }
    }
  }
}

TEST(Float16LocalResponse, HeightThenWidthMatchesTheFormula) {
  // Radius 4 is wider than the three columns of the second shape, so the window is cut at both
  // sides at once.
  const Lrn settings[] = {{1e-3, 0.75, 1, 1}, {0.2, 0.5, 1, 0}, {0.05, 0.75, 2, 4}};
  for (const bool blocked : {false, true}) {
    for (const Dims& dims : {Dims{1, 5, 7, 33}, Dims{2, 9, 3, 1}}) {
      for (const Lrn& p : settings) {
        const TensorSpec spec{blocked ? "Ce" : "Fe", dims};
        const TensorSpec sums_spec{blocked ? "Ci" : "Fi", dims};
        const std::vector<double> x = lrn_values(dims, dims[1] + p.radius);
        GraphWriter graph;
        const TensorId in = graph.constant(padded_with_nan(spec, x));
        const TensorId radius = graph.constant(int_list({p.radius}));
        const TensorId sums =
            graph.op(std::string("SummationAlongHeight.fp16.tcm@") + (blocked ? "Ci.Ce" : "Fi.Fe") + ".fi", sums_spec,
                     {in, radius});
        // The input is needed a second time because the sums no longer hold the x that gets
        // scaled. Both ops must be given the same radius, or the window would not be square.
        const TensorId out = graph.op(
            std::string("SummationAlongWidth.fp16.tcm@") + (blocked ? "Ce*2.Ci" : "Fe*2.Fi") + ".ff*3.fi", spec,
            {in, sums, graph.constant(one_float(p.alpha)), graph.constant(one_float(p.beta)),
             graph.constant(one_float(p.bias)), radius});
        graph.output(out);
        const Inspection run = inspect(graph);
        ASSERT_EQ(run.status, 0);
        expect_within_two_units(words_of(run.outputs.at(0)), exact_lrn(dims, x, p, false),
                                std::string(blocked ? "blocked" : "flat") + " radius " + std::to_string(p.radius));
      }
    }
  }
}

TEST(Float16LocalResponse, RefusesRowSumsOfAnotherShape) {
  // The depth of the sums is 3 against 4 in the input; the other dimensions agree.
  const TensorSpec spec{"Fe", {1, 2, 2, 4}};
  std::vector<HostTensor> inputs = {padded_with_nan(spec, std::vector<double>(16, 1.0)),
                                    HostTensor(TensorSpec{"Fi", {1, 2, 2, 3}})};
  for (const HostTensor& t : parameters({1, 1, 1, 1})) inputs.push_back(t);
  EXPECT_EQ(run_op("SummationAlongWidth.fp16.tcm@Fe*2.Fi.ff*3.fi", {spec}, inputs).status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
