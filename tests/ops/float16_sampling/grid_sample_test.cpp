#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "bilinear_model.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

// Runs a registered variant with each operand in the memory class that its signature names.
OpRun run_variant(const Variant& variant, const Dims& out, std::vector<HostTensor> inputs) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (variant.types.at(i + 1) != "t") inputs[i] = inputs[i].as(inputs[i].spec().as(variant.types[i + 1]));
  }
  return run_op(variant.signature, {{variant.types[0], out}}, inputs);
}

enum Mode { kZeros = 0, kBorder = 1, kReflection = 2 };

// The operands after the image and the grid: the align flag, then four integers (one unread, the padding mode, the
// lane controls, the table) or three (the padding mode, one unread or the lane controls, the table).
std::vector<HostTensor> operands(const HostTensor& image, const HostTensor& grid, bool aligned, int mode,
                                 bool four_integers) {
  const HostTensor table = Float16GridTable{image.dims()[2], image.dims()[1], aligned}.record();
  const HostTensor padding = HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(mode)});
  const HostTensor unread = HostTensor::from_values({"fi", {1, 1, 1, 1}}, {77});
  const HostTensor align = HostTensor::scalar(aligned ? 1.0f : 0.0f);
  if (four_integers) return {image, grid, align, unread, padding, unread, table};
  return {image, grid, align, padding, unread, table};
}

// Pixel positions in double precision, folded and clamped as each padding mode says.
double position(double g, int size, bool aligned) {
  return aligned ? (g + 1) * (size - 1) / 2 : (g + 1) * size / 2 - 0.5;
}

double padded(double p, int size, bool aligned, int mode) {
  if (mode == kReflection) {
    const double low = aligned ? 0 : -0.5, span = aligned ? size - 1 : size;
    const double u = std::fabs(p - low) / span, k = std::floor(u), e = (u - k) * span;
    p = (std::fmod(k, 2) != 0 ? span - e : e) + low;
  }
  if (mode != kZeros) p = std::clamp(p, 0.0, size - 1.0);
  return p;
}

double bilinear_model(const HostTensor& image, const HostTensor& grid, const Index& o, bool aligned, int mode) {
  const int height = int(image.dims()[1]), width = int(image.dims()[2]);
  const double x = padded(position(grid.value({o[0], o[1], o[2], 0}), width, aligned), width, aligned, mode);
  const double y = padded(position(grid.value({o[0], o[1], o[2], 1}), height, aligned), height, aligned, mode);
  return bilinear_at(image, o[0], x, y, o[3]);
}

TEST(GridSampleFp16, BilinearFormsAgreeWithADoubleModelInEveryPaddingAndDepth) {
  const std::vector<Variant> flat_forms = variants_matching(R"(GridSample(\.shortD|\.d16to32)?@.*)");
  const std::vector<Variant> blocked_forms = variants_matching(R"(GridSample\.(fp16\.largeact\.)?d32align\.hfcrt@.*)");
  ASSERT_EQ(flat_forms.size(), 24u);
  ASSERT_EQ(blocked_forms.size(), 16u);
  for (const uint32_t depth : {1u, 63u, 64u, 65u, 100u}) {
    const HostTensor image = HostTensor::random({"fe", {2, 5, 7, depth}}, depth, -1, 1);
    // 67 points, so that the last group of 64 is short; some lie well outside the image.
    const HostTensor grid = HostTensor::random({"fe", {2, 1, 67, 2}}, depth + 1, -1.4, 1.4);
    const HostTensor blocked = image.as({"ce", image.dims(), {}, {0, 2, 1, 0}});  // a column of padding in front
    const Dims out = {2, 1, 67, depth};
    for (const bool aligned : {false, true}) {
      for (const int mode : {kZeros, kBorder, kReflection}) {
        const OpRun flat = run_variant(flat_forms[0], out, operands(image, grid, aligned, mode, true));
        ASSERT_EQ(flat.status, 0);
        const double error =
            flat.output().largest_error([&](const Index& o) { return bilinear_model(image, grid, o, aligned, mode); });
        EXPECT_LE(error, 1.0 / 1024) << "depth " << depth << " mode " << mode << " aligned " << aligned;
        // Every other form and placement gives the same values, from flat or blocked images.
        const bool every_form = depth == 65 && !aligned;
        for (const Variant& form : flat_forms) {
          if (!every_form && &form != &flat_forms[1]) continue;
          EXPECT_EQ(run_variant(form, out, operands(image, grid, aligned, mode, true)).output().codes(),
                    flat.output().codes())
              << form.signature;
        }
        for (const Variant& form : blocked_forms) {
          if (!every_form && &form != &blocked_forms[0]) continue;
          EXPECT_EQ(run_variant(form, out, operands(blocked, grid, aligned, mode, false)).output().codes(),
                    flat.output().codes())
              << form.signature << " depth " << depth;
        }
      }
    }
  }
}

TEST(GridSampleFp16, WorkedPositions) {
  // Four columns 1, 2, 4, 8 in one row, each value in both channels.
  const HostTensor image = HostTensor::from_values({"fe", {1, 1, 4, 2}}, {1, 1, 2, 2, 4, 4, 8, 8});
  struct Case {
    double x, y;
    bool aligned;
    int mode;
    double expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {-0.875, 0, false, kZeros, 0.75},     // x' = -0.25: 0.75 of column 0, the rest from a zero beyond
      {-0.75, 0, false, kZeros, 1},         // x' = 0
      {-1.5, 0, false, kZeros, 0},          // more than a pixel outside
      {-1.5, 0, false, 3, 0},               // any other mode is zeros
      {-3, 0.5, false, kBorder, 1},         // left of the map: column 0
      {2.5, -7, true, kBorder, 8},          // right of it: the last column
      {-5.0 / 3, 0, true, kReflection, 2},  // x' = -1 reflects to column 1
      {5.0 / 3, 0, true, kReflection, 4},   // x' = 4 = W reflects to column W - 2
      {0, 0, true, kZeros, 3},              // x' = 1.5 between 2 and 4
  };
  for (const Case& c : cases) {
    const HostTensor grid = HostTensor::from_values({"fe", {1, 1, 1, 2}}, {c.x, c.y});
    const OpRun run =
        run_op("GridSample@fe*3.t.fi*4", {{"fe", {1, 1, 1, 2}}}, operands(image, grid, c.aligned, c.mode, true));
    ASSERT_EQ(run.status, 0);
    EXPECT_NEAR(run.output().value({0, 0, 0, 1}), c.expected, 2.0 / 1024) << "case " << &c - cases;
  }
  // A NaN flag aligns corners: x = 0 then lies at 1.5, between 2 and 4, rather than at 1.5 - 0.5 = 1.5 - half.
  std::vector<HostTensor> nan_flag =
      operands(image, HostTensor::from_values({"fe", {1, 1, 1, 2}}, {0, 0}), true, kZeros, true);
  nan_flag[2] = HostTensor::scalar(float(nan));
  EXPECT_EQ(run_op("GridSample@fe*3.t.fi*4", {{"fe", {1, 1, 1, 2}}}, nan_flag).output().value({0, 0, 0, 0}), 3);
}

TEST(GridSampleFp16, RefusesAGridThatDoesNotMatchTheOutput) {
  const HostTensor image = HostTensor::random({"fe", {1, 3, 3, 4}}, 1);
  const HostTensor grid = HostTensor::random({"fe", {1, 2, 2, 2}}, 2);
  EXPECT_EQ(run_op("GridSample@fe*3.t.fi*4", {{"fe", {1, 2, 3, 4}}}, operands(image, grid, true, 0, true)).status,
            kShapeMismatch);
  EXPECT_EQ(
      run_op("GridSample.nearest@fe*3.t.fi*3", {{"fe", {1, 2, 2, 5}}}, operands(image, grid, true, 0, false)).status,
      kShapeMismatch);
}

// Nearest pixels: channel 0 names the column, channel 1 holds a NaN pattern that must come through unchanged.
struct NearestCase {
  double x;
  uint32_t width;
  int mode;
  int version0, version1;  // the column each rule picks, -1 for zeros
};

TEST(GridSampleFp16, NearestRoundsHalvesAsEachVersionSays) {
  // Corners aligned, one row: x' = (x + 1) (W - 1) / 2 in float, then split.
  const NearestCase cases[] = {
      {0.00002, 6, kZeros, 2, 2},  // x' = 2.50005: a tie to both rules, the floor 2 is even
      {0.00004, 6, kZeros, 2, 3},  // 2.5001: a tie to float16 only
      {0x1p-13, 6, kZeros, 3, 3},  // 2.5 + 3.1e-4: above both
      {0.0, 6, kZeros, 3, 3},      // exactly 2.5 from a grid value of +0.0 rounds up
      {-0.0, 6, kZeros, 2, 2},     // but not from -0.0
      {-0.0, 8, kZeros, 4, 4},     // 3.5: the floor is odd
      {-1.1, 6, kZeros, 0, 0},     // x' = -0.25 still takes column 0
      {-1.25, 6, kZeros, -1, -1},  // -0.625: column -1, zeros
      {1.25, 6, kZeros, -1, -1},   // 5.625: column 6 = W, zeros
      {-9, 6, kBorder, 0, 0},      // border keeps every point on the map
      {9, 6, kBorder, 5, 5},
  };
  for (const NearestCase& c : cases) {
    HostTensor image({"fe", {1, 1, c.width, 2}});
    for (uint32_t x = 0; x < c.width; ++x) {
      image.set_value({0, 0, int(x), 0}, x + 1);
      image.set_code({0, 0, int(x), 1}, 0);
    }
    image.storage()[2 * 1 + 0] = 0x01;  // column 0, channel 1: the NaN 0x7E01
    image.storage()[2 * 1 + 1] = 0x7E;
    const HostTensor grid = HostTensor::from_values({"fe", {1, 1, 1, 2}}, {c.x, 0});
    const auto column = [](const OpRun& run) { return int(run.output().value({0, 0, 0, 0})) - 1; };
    const OpRun flat =
        run_op("GridSample.nearest@fe*3.t.fi*3", {{"fe", {1, 1, 1, 2}}}, operands(image, grid, true, c.mode, false));
    ASSERT_EQ(flat.status, 0);
    EXPECT_EQ(column(flat), c.version0) << "flat, case " << &c - cases;
    const HostTensor blocked = image.as({"ce", image.dims()});
    for (const auto& [form, expected] : {std::pair{"GridSample.nearest.hfcrt@fe.ce.fe.t.fi*3", c.version0},
                                         {"GridSample.nearest.hfcrt^010@fe.ce.fe.t.fi*3", c.version1}}) {
      const OpRun run = run_op(form, {{"fe", {1, 1, 1, 2}}}, operands(blocked, grid, true, c.mode, false));
      ASSERT_EQ(run.status, 0) << form;
      EXPECT_EQ(column(run), expected) << form << ", case " << &c - cases;
      if (expected == 0) {
        EXPECT_EQ(run.output().storage()[3], 0x7E) << "bits are copied";
      }
    }
  }
}

TEST(GridSampleFp16, NearestCopiesEveryChannelOfDeepPixels) {
  for (const uint32_t depth : {40u, 64u, 100u}) {
    const HostTensor image = HostTensor::random({"fe", {2, 9, 6, depth}}, depth, -8, 8);
    const HostTensor grid = HostTensor::random({"fe", {2, 3, 5, 2}}, depth + 3, -1.2, 1.2);
    const OpRun flat = run_op("GridSample.nearest.shortD@fe*3.t.fi*3", {{"fe", {2, 3, 5, depth}}},
                              operands(image, grid, false, 0, false));
    ASSERT_EQ(flat.status, 0);
    const double error = flat.output().largest_error([&](const Index& o) {
      // No rounding case is near a tie here; the model rounds halves to even.
      const double x = std::nearbyint(position(grid.value({o[0], o[1], o[2], 0}), 6, false));
      const double y = std::nearbyint(position(grid.value({o[0], o[1], o[2], 1}), 9, false));
      if (x < 0 || x > 5 || y < 0 || y > 8) return 0.0;
      return image.value({o[0], int(y), int(x), o[3]});
    });
    EXPECT_EQ(error, 0) << depth;
    const HostTensor blocked = image.as({"ce", image.dims(), {}, {0, 3, 2, 0}});
    for (const Variant& form : variants_matching(R"(GridSample\.nearest(\.shortD|\.hfcrt|\.hfcrt\^010)?@.*)")) {
      const bool blocks = form.signature.find("hfcrt") != std::string::npos;
      const OpRun run = run_variant(form, {2, 3, 5, depth}, operands(blocks ? blocked : image, grid, false, 0, false));
      EXPECT_EQ(run.output().codes(), flat.output().codes()) << form.signature;
    }
  }
}

}  // namespace
}  // namespace vrek::testing
