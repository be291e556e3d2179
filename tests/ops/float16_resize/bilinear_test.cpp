#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

// Each axis of a resize as the host describes it, and what the model makes of it.
enum class Rule {
  kPosition,  // input position offset + o x scale, split into two neighbours clamped to the input
  kCopy,      // the pixel at offset + 2 o, columns on the even one of their pair
};

struct ResizeCase {
  Dims in, out;
  int half_pixel;
  float hs, ho, ws, wo;
  Rule rule;
};

std::vector<HostTensor> resize_inputs(const HostTensor& image, const ResizeCase& c, int align_corners = 0) {
  return {image,
          HostTensor::scalar(float(align_corners)),
          HostTensor::scalar(float(c.half_pixel)),
          HostTensor::scalar(c.hs),
          HostTensor::scalar(c.ho),
          HostTensor::scalar(c.ws),
          HostTensor::scalar(c.wo)};
}

struct Neighbours {
  int first, second;
  double weight;
};

// The general path's positions carry a bias of 2^-22 pixels; the whole-ratio cases are exact anyway.
Neighbours neighbours(double offset, double scale, int o, int size) {
  const double at = std::max(offset + 0x1p-22 + o * scale, 0.0);
  const int first = std::min(int(std::floor(at)), size - 1);
  return {first, std::min(first + 1, size - 1), at - std::floor(at)};
}

double resize_model(const HostTensor& image, const ResizeCase& c, const Index& o) {
  const int height = int(c.in[1]), width = int(c.in[2]);
  if (c.rule == Rule::kCopy) {
    const int row = std::min(int(c.ho) + 2 * o[1], height - 1), column = std::min(int(c.wo) + 2 * o[2], width - 1);
    return image.value({o[0], row, column & ~1, o[3]});
  }
  const Neighbours y = neighbours(c.ho, c.hs, o[1], height), x = neighbours(c.wo, c.ws, o[2], width);
  const auto at = [&](int row, int column) { return image.value({o[0], row, column, o[3]}); };
  const double top = at(y.first, x.first) * (1 - x.weight) + at(y.first, x.second) * x.weight;
  const double bottom = at(y.second, x.first) * (1 - x.weight) + at(y.second, x.second) * x.weight;
  return top * (1 - y.weight) + bottom * y.weight;
}

TEST(ResizeBilinearFp16, EveryCaseAgreesWithItsPositionsAndWeights) {
  const ResizeCase cases[] = {
      {{1, 4, 5, 40}, {1, 16, 20, 40}, 0, 0.25f, 0, 0.25f, 0, Rule::kPosition},  // x4
      {{1, 4, 5, 40}, {1, 7, 20, 40}, 0, 0.25f, 2, 0.25f, 0, Rule::kPosition},   // a band of it from input row 2
      {{2, 5, 6, 32}, {2, 10, 12, 32}, 0, 0.5f, 0, 0.5f, 0, Rule::kPosition},    // x2
      {{1, 4, 5, 40}, {1, 8, 10, 40}, 0, 0.5f, 0, 0.5f, 0, Rule::kPosition},     // x2, the last column alone
      {{2, 5, 6, 32}, {2, 10, 12, 32}, 1, 0.5f, -0.25f, 0.5f, -0.25f, Rule::kPosition},    // x2, half-pixel centres
      {{2, 5, 6, 32}, {2, 4, 12, 32}, 1, 0.5f, 1.75f, 0.5f, -0.25f, Rule::kPosition},      // a band of it
      {{1, 3, 2, 16}, {1, 24, 16, 16}, 0, 0.125f, 0, 0.125f, 0, Rule::kPosition},          // x8
      {{1, 6, 9, 33}, {1, 3, 5, 33}, 0, 2, 0, 2, 0, Rule::kCopy},                          // x1/2
      {{1, 7, 9, 33}, {1, 3, 4, 33}, 0, 2, 1, 2, 3, Rule::kCopy},                          // the same, offset
      {{1, 5, 7, 48}, {1, 8, 9, 48}, 1, 0.7f, -0.2f, 0.8f, -0.35f, Rule::kPosition},       // general, clamped at 0
      {{1, 5, 6, 24}, {1, 10, 12, 24}, 0, 0.5f, 0, 0.5f, 0.25f, Rule::kPosition},          // x2 but wo != 0: general
      {{1, 5, 6, 24}, {1, 10, 20, 24}, 0, 0.5f, 0, 0.25f, 0, Rule::kPosition},             // mixed scales: general
      {{1, 5, 6, 24}, {1, 10, 20, 24}, 1, 0.5f, -0.25f, 0.25f, -0.375f, Rule::kPosition},  // the same, half-pixel
      {{1, 5, 6, 24}, {1, 12, 9, 24}, 0, 0.45f, 0, 0.7f, 0, Rule::kPosition},              // the last rows repeat
  };
  const char* signatures[] = {"ResizeBilinear.fp16@ce*2.t*6", "ResizeBilinear.fp16.tcm@Ce*2.t*6",
                              "ResizeBilinear.fp16^010@ce*2.t*6", "ResizeBilinear.fp16.tcm^010@Ce*2.t*6"};
  // Images that start on an odd column, and on an even one, as whole words of column pairs.
  const std::pair<Dims, Dims> pads[] = {
      {{0, 2, 1, 0}, {0, 1, 3, 0}}, {{0, 2, 2, 0}, {0, 1, 0, 0}}, {{0, 2, 2, 0}, {0, 1, 1, 0}}};
  for (const ResizeCase& c : cases) {
    const HostTensor image = HostTensor::random({"ce", c.in}, c.in[3], -4, 4);
    for (const auto& [in_pad, out_pad] : pads) {
      for (const char* signature : signatures) {
        const std::string type = std::string(signature).find(".tcm") != std::string::npos ? "Ce" : "ce";
        const OpRun run =
            run_op(signature, {{type, c.out, {}, out_pad}}, resize_inputs(image.as({type, c.in, {}, in_pad}), c));
        ASSERT_EQ(run.status, 0) << signature;
        const double error = run.output().largest_error([&](const Index& o) { return resize_model(image, c, o); });
        EXPECT_LE(error, c.rule == Rule::kCopy ? 0 : 4.0 / 1024) << signature << " case " << &c - cases;
      }
    }
  }
}

TEST(ResizeBilinearFp16, OnePixelFillsTheOutput) {
  const HostTensor image = HostTensor::random({"ce", {2, 1, 1, 20}}, 4, -4, 4);
  const ResizeCase c{{2, 1, 1, 20}, {2, 3, 5, 20}, 0, 0.7f, 0.3f, 0.2f, -1, Rule::kPosition};
  const OpRun run = run_op("ResizeBilinear.fp16@ce*2.t*6", {{"ce", c.out}}, resize_inputs(image, c));
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([&](const Index& o) { return image.value({o[0], 0, 0, o[3]}); }), 0);
}

TEST(ResizeBilinearFp16, PositionsThatShouldBeWholeAreNotReadFromTheRowBelow) {
  // 10 x 0.7f is 6.99999988: without the bias output row 10 would take a share of 1.2e-7 of input row 6, which holds
  // infinities here, and be infinite.
  HostTensor image = HostTensor::random({"ce", {1, 12, 3, 8}}, 9, -1, 1);
  for (int x = 0; x < 3; ++x) {
    for (int d = 0; d < 8; ++d) image.set_value({0, 6, x, d}, std::numeric_limits<double>::infinity());
  }
  const ResizeCase c{{1, 12, 3, 8}, {1, 11, 3, 8}, 0, 0.7f, 0, 1, 0, Rule::kPosition};
  const OpRun run = run_op("ResizeBilinear.fp16@ce*2.t*6", {{"ce", c.out}}, resize_inputs(image, c));
  ASSERT_EQ(run.status, 0);
  for (int d = 0; d < 8; ++d) EXPECT_TRUE(std::isfinite(run.output().value({0, 10, 1, d}))) << d;
}

TEST(ResizeBilinearFp16, RefusesBothAlignedCornersAndHalfPixelCentres) {
  const HostTensor image = HostTensor::random({"ce", {1, 4, 4, 8}}, 1);
  const ResizeCase c{{1, 4, 4, 8}, {1, 8, 8, 8}, 1, 0.5f, 0, 0.5f, 0, Rule::kPosition};
  EXPECT_EQ(run_op("ResizeBilinear.fp16@ce*2.t*6", {{"ce", c.out}}, resize_inputs(image, c, 1)).status, kUnsupported);
}

TEST(ResizeBilinearFp16, FlatUpscalesWithHalfPixelCentresFromTheirGlobalRow) {
  struct FlatCase {
    Dims in, out;
    int row_offset;
  };
  const FlatCase cases[] = {
      {{2, 4, 5, 3}, {2, 8, 10, 3}, 0},     // x2
      {{2, 4, 5, 3}, {2, 5, 10, 3}, 3},     // a band from global row 3
      {{1, 3, 4, 70}, {1, 12, 16, 70}, 0},  // x4, where the output is four times as wide
      {{1, 3, 4, 70}, {1, 6, 16, 70}, 3},
  };
  for (const FlatCase& c : cases) {
    const HostTensor image = HostTensor::random({"fe", c.in}, c.in[3], -4, 4);
    const double scale = c.out[2] == 4 * c.in[2] ? 0.25 : 0.5;
    for (const char* signature : {"ResizeBilinear.fp16.flat@fe*2.t*3", "ResizeBilinear.fp16.flat.tcm@Fe*2.t*3"}) {
      const std::string type = std::string(signature).find(".tcm") != std::string::npos ? "Fe" : "fe";
      const OpRun run = run_op(signature, {{type, c.out}},
                               {image.as({type, c.in}), HostTensor::scalar(1.0f), HostTensor::scalar(0.0f),
                                HostTensor::scalar(float(c.row_offset))});
      ASSERT_EQ(run.status, 0) << signature;
      const double error = run.output().largest_error([&](const Index& o) {
        const auto split = [&](int at, int size) {
          const double position = (at + 0.5) * scale - 0.5, first = std::floor(position);
          return Neighbours{std::clamp(int(first), 0, size - 1), std::clamp(int(first) + 1, 0, size - 1),
                            position - first};
        };
        const Neighbours y = split(o[1] + c.row_offset, int(c.in[1])), x = split(o[2], int(c.in[2]));
        const auto at = [&](int row, int column) { return image.value({o[0], row, column, o[3]}); };
        return (at(y.first, x.first) * (1 - x.weight) + at(y.first, x.second) * x.weight) * (1 - y.weight) +
               (at(y.second, x.first) * (1 - x.weight) + at(y.second, x.second) * x.weight) * y.weight;
      });
      EXPECT_LE(error, 4.0 / 1024) << signature << " case " << &c - cases;
    }
  }
}

}  // namespace
}  // namespace vrek::testing
