/*
 * Checks the grid samplers: bilinear forms against an integer model, nearest forms against
 * expected pixels, and both against operands or indices out of range. For the bilinear sweep,
 * bilinear_forms() lists the signatures, run_form() moves image and grid into the memory class a
 * signature asks for, and GridModel recomputes each output code from the words of the same
 * GridSampleTable. The table, the grid quantization and the image sizes must therefore describe
 * the same case. Comparisons are mostly exact, so a changed rounding step shows up as a failure.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"

namespace vrek::testing {
namespace {

using Padding = GridSampleTable::Padding;

HostTensor word(int32_t value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(value)}); }

// The operands after the output that every coordinate-table form takes: image, grid, align flag, an unread word, the
// padding mode, the lane controls of the gathering forms (which the samplers need not read) and the table.
std::vector<HostTensor> table_operands(const HostTensor& in, const HostTensor& grid, const GridSampleTable& table) {
  // Operators read these by position, so the order is fixed. Lane controls are built only for
  // depths 1 to 64; for other depths, such as the 100 in the sweep, a zero word keeps the later
  // operands in place.
  const uint32_t depth = in.spec().dims[3];
  return {in,
          grid,
          HostTensor::scalar(table.align_corners ? 1.0f : 0.0f),
          word(0),
          word(static_cast<int32_t>(table.padding)),
          depth >= 1 && depth <= 64 ? HostTensor(GridSampleLanes{depth}.record()) : word(0),
          table.record()};
}

// A grid's codes at plain positions r in −1 to 1 (x, y per point).
HostTensor grid_of(const TensorSpec& spec, const std::vector<double>& positions) {
  // With step 1/16384 and offset 32768, the position -0.5 becomes code 32768 - 8192 = 24576. Other
  // positions land on the nearest code, so tests that need exact pixels choose theirs to fit the
  // step.
  std::vector<double> codes;
  for (const double r : positions) codes.push_back(std::nearbyint(r / spec.quant.step) + spec.quant.offset);
  return HostTensor::from_codes(spec, codes);
}

// The bilinear sampler worked in plain integers from the table's words, one point and channel at a time.
struct GridModel {
  // Held by reference, so the image must outlive the model.
  const HostTensor& in;
  std::vector<int64_t> w;  // The table's words.
  Padding padding;
  int bits;  // Of the codes.
  int grid_bits;

  // Wraps nothing: values past 32 bits stick at the limit, so a position far outside stays on its
  // own side of the image.
  static int64_t sat32(int64_t v) { return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }

  // The code is centred on the middle of its range, not on the grid's zero point; the offset word
  // has to account for any difference. The scale is read in two ways: 8-bit grids without
  // reflection use the product as it is, the others double it and round away 16 bits. The table
  // must have been built for the same bits and padding mode.
  int64_t position(int64_t code, int64_t scale, int64_t offset) const {
    const int64_t centred = code - (grid_bits == 16 ? 32768 : 128);
    if (grid_bits == 8 && padding != Padding::kReflection) return sat32(scale * centred + offset);
    return sat32(((2 * scale * centred + 32768) >> 16) + offset);
  }

  // Index and fraction after the padding mode.
  std::pair<int64_t, int64_t> axis(int64_t p, int64_t size, int origin, int span, int high) const {
    if (padding == Padding::kReflection) {
      // The distance from the origin counts image spans in its upper half and the part of a span
      // in its lower half. Bit 16 thus tells odd spans, which run down from the high word, from
      // even ones, which run up from word 11.
      const int64_t d = std::llabs(p - w[origin]) & 0xFFFFFFFF;
      const int64_t e = ((d & 0xFFFF) * w[span]) >> 3;
      p = (d >> 16) & 1 ? w[high] - e : sat32(w[11] + e);
    }
    // The shift acts as a floor for negative positions too: -16384, a quarter pixel left of the
    // image, gives index -1 and fraction 49152, or three quarters.
    int64_t index = static_cast<int16_t>(static_cast<uint32_t>(p) >> 16), fraction = p & 0xFFFF;
    // Border and reflection pin the index to the image and clear the fraction, so the neighbour
    // beyond the last pixel gets no weight. With zero padding the index is left outside for
    // corner() to handle.
    if (padding != Padding::kZeros) {
      if (index < 0) index = 0, fraction = 0;
      if (index >= size - 1) index = size - 1, fraction = 0;
    }
    return {index, fraction};
  }

  int64_t sample(int b, int64_t gx, int64_t gy, int c) const {
    const int64_t height = in.spec().dims[1], width = in.spec().dims[2];
    // The numbers pick table words: 0 and 1 scale and shift x, 2 and 3 do so for y, and the last
    // three of each call serve reflection alone.
    const auto [x0, fx] = axis(position(gx, w[0], w[1]), width, 8, 12, 15);
    const auto [y0, fy] = axis(position(gy, w[2], w[3]), height, 9, 13, 16);
    const auto corner = [&](int64_t x, int64_t y) -> int64_t {
      // Outside pixels read as the zero point, a real 0, and not as code 0.
      if (x < 0 || x >= width || y < 0 || y >= height) return in.spec().quant.offset;
      return static_cast<int64_t>(in.code({b, int(y), int(x), c}));
    };
    const int64_t p00 = corner(x0, y0), p10 = corner(x0 + 1, y0), p01 = corner(x0, y0 + 1),
                  p11 = corner(x0 + 1, y0 + 1);
    // A full weight of 65536 does not fit in 16 bits, so it is capped one lower. This affects
    // results and must not be tidied away.
    const int64_t wy = std::min<int64_t>(65536 - fy, 65535);
    if (bits == 8) {
      // The 8-bit path cuts the horizontal weight to 8 bits but keeps 16 for the vertical one.
      // Codes 100 and 200 at fx = 32768 give wx = 128 and a row value of 38400, which is 150 in
      // 1/256 of a code; with fy = 0 the capped weight makes it 38399, and the last rounding
      // returns 150.
      const int64_t wx = fx >> 8;
      const int64_t top = p00 * (256 - wx) + p10 * wx, bottom = p01 * (256 - wx) + p11 * wx;
      const int64_t v = std::min<int64_t>((top * wy + bottom * fy + 32768) >> 16, 65535);
      return std::min<int64_t>((v + 128) >> 8, 255);
    }
    const int64_t wx = std::min<int64_t>(65536 - fx, 65535);
    // Each row is rounded to 16 bits before the vertical blend, so the capped weights can cost one
    // code per pass: 40000 exactly on a pixel becomes 39999 and then 39998. Blending all four
    // corners at once would not reproduce this.
    const auto round = [](int64_t v) { return std::min<int64_t>((v + 32768) >> 16, 65535); };
    return round(round(p00 * wx + p10 * fx) * wy + round(p01 * wx + p11 * fx) * fy);
  }
};

std::vector<int64_t> words_of(const GridSampleTable& table) {
  const HostTensor words = table.record();
  std::vector<int64_t> result;
  // Copies 17 words because the model reads up to index 16.
  for (int i = 0; i < 17; ++i) result.push_back(static_cast<int64_t>(words.code({0, 0, 0, i})));
  return result;
}

// One signature to run. early_exit limits the padding modes it is compared in, and scratch_outputs
// counts the extra outputs between the result and the image operand.
struct Form {
  std::string signature;
  bool early_exit;
  size_t scratch_outputs;
};

// Every bilinear form of one element width, all through one sampler: plain and early exit, main memory and VTCM.
std::vector<Form> bilinear_forms(char code) {
  std::vector<Form> forms;
  const std::string c(1, code);
  for (const char* memory : {"f", "F"}) {
    const std::string m = memory;
    for (const char* name : {"GridSample", "GridSample.shortD", "GridSample.d16to32", "GridSample.d32"}) {
      forms.push_back({std::string(name) + "@" + m + c + "*3.t.fi*4", false, 0});
      forms.push_back({std::string(name) + ".early_exit@" + m + c + "*3.t.fi*4", true, 0});
    }
    // These take one more tensor than the forms above, *4 instead of *3, for the extra output.
    for (const char* name : {"GridSample_Scratch.shortD", "GridSample_double_buffer.shortD"}) {
      forms.push_back({std::string(name) + "@" + m + c + "*4.t.fi*4", false, 1});
      forms.push_back({std::string(name) + ".early_exit@" + m + c + "*4.t.fi*4", true, 1});
    }
  }
  // The byte forms cover the mixes of memory class for image and grid; the 16-bit ones add a
  // single mix, with only the image in f.
  if (code == 'B') {
    for (const char* name : {"GridSample.bilinear.u8.d32to64", "GridSample.u8.d64"}) {
      for (const char* operands : {"fB*3", "FB*3", "fB*2.FB", "FB*2.fB"}) {
        forms.push_back({std::string(name) + "@" + operands + ".t.fi*4", false, 0});
      }
    }
  } else {
    forms.push_back({"GridSample@FH.fH.FH.t.fi*4", false, 0});
    forms.push_back({"GridSample.early_exit@FH.fH.FH.t.fi*4", true, 0});
  }
  return forms;
}

// The same codes in the memory class that a signature gives each operand.
HostTensor placed(const HostTensor& tensor, char memory) {
  std::string type = tensor.spec().type;
  // Only the first letter of the type changes. The tensor is rebuilt from its codes, so the result
  // does not depend on how either class lays out its bytes.
  type[0] = memory;
  std::vector<double> codes;
  for_each_index(tensor.spec().dims, [&](const Index& i) { codes.push_back(tensor.code(i)); });
  return HostTensor::from_codes(tensor.spec().as(type), codes);
}

// The first letter of each operand's code in a signature, runs expanded.
std::string memory_classes(const std::string& signature) {
  std::string classes;
  const std::string codes = signature.substr(signature.find('@') + 1);
  for (size_t at = 0; at < codes.size();) {
    // The last code has no dot after it, so the end of the string stands in. The loop then stops,
    // as the next start lies past the end.
    const size_t end = std::min(codes.find('.', at), codes.size());
    const std::string code = codes.substr(at, end - at);
    const size_t star = code.find('*');
    const int count = star == std::string::npos ? 1 : std::stoi(code.substr(star + 1));
    classes.append(count, code[0]);
    at = end + 1;
  }
  return classes;
}

// Operands are taken by value because image and grid are replaced here. The rest stay where the
// caller built them.
OpRun run_form(const Form& form, const TensorSpec& out, std::vector<HostTensor> operands) {
  const std::string classes = memory_classes(form.signature);
  const size_t outputs_count = 1 + form.scratch_outputs;
  // The extra outputs copy the spec of the result, including its memory class.
  std::vector<TensorSpec> outputs(outputs_count, out.as(std::string(1, classes[0]) + out.type.substr(1)));
  // In the class string the operands follow the outputs, so the image sits at index 1, or at 2
  // when there is a scratch output.
  for (size_t i = 0; i < 2; ++i) operands[i] = placed(operands[i], classes[outputs_count + i]);
  return run_op(form.signature, outputs, operands);
}

// Grid positions that reach every padding case: inside, past each edge, on pixel centres and far outside.
std::vector<double> spread_positions(int points, uint32_t seed) {
  std::vector<double> positions;
  uint32_t state = seed;
  for (int i = 0; i < 2 * points; ++i) {
    state = state * 1664525 + 1013904223;
    // The upper 24 bits of the state divided by 2^24 lie in 0 to 1, with 1 excluded, so positions
    // run from -1.6 up to just under 1.6. The same seed gives the same grid.
    positions.push_back(-1.6 + 3.2 * (state >> 8) / double(1 << 24));
  }
  return positions;
}

TEST(GridSampleBilinear, EveryFormMatchesTheIntegerModelInEveryPaddingMode) {
  // Steps of a power of two put every position on a whole 1/256 of a pixel; the others reach the roundings of the
  // 16-bit product and the truncated 8-bit horizontal weight.
  for (const auto& [code, bits, step] : {std::tuple{'H', 16, 1.0f / 16384}, std::tuple{'B', 8, 1.0f / 64},
                                         std::tuple{'H', 16, 1.0f / 10000}, std::tuple{'B', 8, 1.0f / 50}}) {
    const Quantization grid_quant{bits == 16 ? 32768 : 128, step};
    for (const uint32_t depth : {1u, 3u, 7u, 20u, 100u}) {
      const TensorSpec in_spec{std::string("f") + code, {2, 5, 6, depth}, {bits == 16 ? 30000 : 100, 0.1f}};
      const TensorSpec grid_spec{std::string("f") + code, {2, 3, 5, 2}, grid_quant};
      const TensorSpec out_spec{std::string("f") + code, {2, 3, 5, depth}, in_spec.quant};
      const HostTensor in = HostTensor::random(in_spec, depth);
      // Two batches of 3 by 5 points, with two coordinates each.
      const HostTensor grid = grid_of(grid_spec, spread_positions(2 * 15, depth));
      for (const Padding padding : {Padding::kZeros, Padding::kBorder, Padding::kReflection}) {
        for (const bool align : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << code << " depth " << depth << " padding " << int(padding) << " align " << align);
          // The table takes width before height, 6 then 5, the reverse of the tensor's dimension
          // order.
          const GridSampleTable table{grid_quant, uint32_t(bits), 6, 5, align, padding};
          const GridModel model{in, words_of(table), padding, bits, bits};
          const std::vector<HostTensor> operands = table_operands(in, grid, table);
          for (const Form& form : bilinear_forms(code)) {
            if (form.early_exit && padding != Padding::kZeros) continue;  // Sampled only inside the bounds.
            const OpRun run = run_form(form, out_spec, operands);
            ASSERT_EQ(run.status, 0) << form.signature;
            for_each_index(out_spec.dims, [&](const Index& i) {
              const int64_t expected = model.sample(i[0], int64_t(grid.code({i[0], i[1], i[2], 0})),
                                                    int64_t(grid.code({i[0], i[1], i[2], 1})), i[3]);
              // A fatal assertion in a lambda leaves only that call, so one wrong form can report
              // many elements.
              ASSERT_EQ(run.output().code(i), expected) << form.signature << " at " << i[0] << i[1] << i[2] << i[3];
            });
          }
        }
      }
    }
  }
}

TEST(GridSampleBilinear, EarlyExitGivesTheZeroPointOutsideItsBoundsInAnyPaddingMode) {
  // Grid zero point 32768, step 1/16384, a 4 × 4 image: the bounds are 12288 and 61440.
  const Quantization grid_quant{32768, 1.0f / 16384};
  const TensorSpec in_spec{"fH", {1, 4, 4, 2}, {1000, 0.5f}};
  // Lower bound: code 12288 is r = -20480/16384 = -1.25, which on four unaligned pixels is x = 2 *
  // -1.25 + 1.5 = -1. The first point is one code below it and the second exactly on it, so the
  // bound itself counts as inside.
  const TensorSpec grid_spec{"fH", {1, 1, 3, 2}, grid_quant};
  const TensorSpec out_spec{"fH", {1, 1, 3, 2}, in_spec.quant};
  const HostTensor in = HostTensor::from_formula(in_spec, [](const Index& i) { return 5000 + 100 * i[2] + i[3]; });
  // The third point lies inside along x but past the upper bound along y.
  const HostTensor grid = HostTensor::from_codes(grid_spec, {12287, 32768, 12288, 32768, 32768, 61441});
  const GridSampleTable table{grid_quant, 16, 4, 4, false, Padding::kBorder};
  for (const char* form : {"GridSample.early_exit@fH*3.t.fi*4", "GridSample.d32.early_exit@FH*3.t.fi*4"}) {
    const OpRun run = run_form({form, true, 0}, out_spec, table_operands(in, grid, table));
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().code({0, 0, 0, 0}), 1000) << form;
    EXPECT_EQ(run.output().code({0, 0, 0, 1}), 1000) << form;
    // The second point is sampled: border padding holds it on column 0, row 1.5 between equal rows.
    EXPECT_NE(run.output().code({0, 0, 1, 0}), 1000) << form;
    EXPECT_EQ(run.output().code({0, 0, 2, 0}), 1000) << form;
    EXPECT_EQ(run.output().code({0, 0, 2, 1}), 1000) << form;
  }
  // The same operands through a form without the early exit show that the zero point above comes
  // from the bounds and not from the padding.
  const OpRun plain = run_op("GridSample@fH*3.t.fi*4", {out_spec}, table_operands(in, grid, table));
  EXPECT_NE(plain.output().code({0, 0, 0, 0}), 1000);  // Border padding alone would sample it.
}

TEST(GridSampleBilinear, IntegerValuesTruncateEachProduct) {
  const TensorSpec in_spec{"fi", {1, 2, 2, 3}};
  // All values are equal, so a blend with exact weights would return 1000. A weight just under
  // one, truncated once along each axis, takes it to 999 and then 998.
  const HostTensor in = HostTensor::from_codes(in_spec, std::vector<double>(12, 1000));
  const Quantization grid_quant{32768, 1.0f / 16384};
  const TensorSpec grid_spec{"fH", {1, 1, 2, 2}, grid_quant};
  // Pixel centres (0, 0) and, far outside, a point whose corners read 0.
  const GridSampleTable table{grid_quant, 16, 2, 2, false, Padding::kZeros};
  const HostTensor grid = grid_of(grid_spec, {-0.5, -0.5, -1.99, -1.99});
  const OpRun run =
      run_op("GridSample.bilinear.i32@fi*2.fH.t.fi*4", {{"fi", {1, 1, 2, 3}}}, table_operands(in, grid, table));
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().values(), ::testing::ElementsAre(998, 998, 998, 0, 0, 0));
}

TEST(GridSampleBilinear, RefusesOperandsThatDoNotCoverTheOutput) {
  const Quantization grid_quant{32768, 1.0f / 16384};
  const GridSampleTable table{grid_quant, 16, 4, 4, false, Padding::kZeros};
  const TensorSpec out_spec{"fH", {2, 2, 2, 4}};
  const HostTensor grid = HostTensor::random({"fH", {2, 2, 2, 2}, grid_quant}, 1);
  struct Case {
    const char* what;
    HostTensor in, grid;
  };
  // A single batch of image or grid is not repeated over the two output batches, and a grid larger
  // than the output is refused as well as one that is too small.
  const Case cases[] = {
      {"one input batch", HostTensor::random({"fH", {1, 4, 4, 4}}, 2), grid},
      {"another depth", HostTensor::random({"fH", {2, 4, 4, 3}}, 2), grid},
      {"one grid batch", HostTensor::random({"fH", {2, 4, 4, 4}}, 2),
       HostTensor::random({"fH", {1, 2, 2, 2}, grid_quant}, 1)},
      {"another grid size", HostTensor::random({"fH", {2, 4, 4, 4}}, 2),
       HostTensor::random({"fH", {2, 2, 3, 2}, grid_quant}, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_op("GridSample@fH*3.t.fi*4", {out_spec}, table_operands(c.in, c.grid, table)).status, kShapeMismatch)
        << c.what;
  }
  // The forms that keep their working space in VTCM say which sizes they found: another depth, or fewer output
  // batches than the grid holds, which the other forms accept.
  const HostTensor two_grids = HostTensor::random({"FH", {2, 2, 2, 2}, grid_quant}, 1);
  for (const auto& [out_dims, found] :
       {std::pair{Dims{2, 2, 2, 16},
                  "Input size is [2, 4, 4, 8], Grid size is [2, 2, 2, 2] and Output size is "
                  "[2, 2, 2, 16]"},
        std::pair{Dims{1, 2, 2, 8},
                  "Input size is [2, 4, 4, 8], Grid size is [2, 2, 2, 2] and Output size is "
                  "[1, 2, 2, 8]"}}) {
    const LogCapture log;
    const TensorSpec out{"FH", out_dims};
    // The output spec is given twice because this form also writes a scratch tensor.
    const OpRun run = run_op("GridSample_Scratch.shortD@FH*4.t.fi*4", {out, out},
                             table_operands(HostTensor::random({"FH", {2, 4, 4, 8}}, 2), two_grids, table));
    EXPECT_EQ(run.status, kShapeMismatch) << found;
    EXPECT_TRUE(log.contains(std::string("grid_sample:1064::ERROR:Wrong dimensions. ") + found)) << found;
  }
}

// The nearest pixel of a 16-bit grid over a W × H image, from the plain formula.
TEST(GridSampleNearest, CopiesTheNearestPixelAndHalvesGoToEven) {
  const Quantization grid_quant{32768, 1.0f / 16384};
  const TensorSpec in_spec{"fH", {1, 1, 6, 3}, {777, 1}};
  const HostTensor in = HostTensor::from_formula(in_spec, [](const Index& i) { return 40000 + 10 * i[2] + i[3]; });
  // With W = 6, aligned corners, pixel x sits at r = x / 2.5 − 1: x = 2.5, 3.5, 5.6 (rounds to 6, outside) and 0.
  const TensorSpec grid_spec{"fH", {1, 1, 4, 2}, grid_quant};
  const HostTensor grid = grid_of(grid_spec, {0.0, -1, 0.4, -1, 1.24, -1, -1, -1});
  const GridSampleTable table{grid_quant, 16, 6, 1, true, Padding::kZeros};
  // These forms take one word fewer than table_operands() supplies: there are no lane controls, so
  // the list is written out.
  const std::vector<HostTensor> operands{in, grid, HostTensor::scalar(1.0f), word(0), word(0), table.record()};
  for (const char* form : {"GridSample.nearest@fH*3.t.fi*3", "GridSample.nearest.shortD@FH*3.t.fi*3"}) {
    const OpRun run = run_form({form, false, 0}, {"fH", {1, 1, 4, 3}, in_spec.quant}, operands);
    ASSERT_EQ(run.status, 0);
    // The 2.5 must give pixel 2 and the 3.5 pixel 4; rounding halves up would turn the first into
    // 3. The outside point reads as a real 0, which is code 777 here.
    EXPECT_THAT(run.output().values(),
                ::testing::ElementsAre(40020, 40021, 40022, 40040, 40041, 40042, 0, 0, 0, 40000, 40001, 40002))
        << form;
  }
}

TEST(GridSampleNearest, BlockedInputsFillSlotsOfThirtyTwoChannels) {
  const Quantization grid_quant{128, 1.0f / 64};
  const TensorSpec in_spec{"CB", {2, 3, 3, 20}, {9, 1}};
  const HostTensor in = HostTensor::from_formula(in_spec, [](const Index& i) { return 100 * i[0] + 10 * i[2] + i[3]; });
  const TensorSpec grid_spec{"FB", {2, 1, 2, 2}, grid_quant};
  // Pixel (1, 1) of each batch, and a point far outside.
  const HostTensor grid = HostTensor::from_codes(grid_spec, {128, 128, 0, 0, 128, 128, 0, 0});
  const GridSampleTable table{grid_quant, 8, 3, 3, false, Padding::kZeros};
  // The output has 32 channels for an image of 20, so the last 12 belong to no input channel.
  const OpRun run = run_op("GridSample.nearest.crouton@FB.CB.FB.t.fi*4", {{"FB", {2, 1, 2, 32}, in_spec.quant}},
                           table_operands(in, grid, table));
  ASSERT_EQ(run.status, 0);
  for (int b = 0; b < 2; ++b) {
    for (int c = 0; c < 32; ++c) {
      // Codes are compared, not values, because two kinds of empty differ: a point outside the
      // image gives the zero point, 9, in the 20 real channels, while the 12 unused ones hold code
      // 0. Grid code 128 is r = 0, the middle column, hence the 10.
      EXPECT_EQ(run.output().code({b, 0, 0, c}), c < 20 ? 100 * b + 10 + c + 9 : 0) << b << " " << c;
      EXPECT_EQ(run.output().code({b, 0, 1, c}), c < 20 ? 9 : 0) << b << " " << c;
    }
  }
}

TEST(GridSampleNearest, EveryBlockedFormReadsItsCellOrder) {
  struct Case {
    const char* signature;
    std::string out, in, grid;
    int32_t zero;  // Of the input; plain integers pad with 0.
  };
  const Case cases[] = {
      {"GridSample.nearest.crouton@FH.CH.FH.t.fi*4", "FH", "CH", "FH", 300},
      {"GridSample.crouton.u8.u16@FB.CB.FH.t.fi*4", "FB", "CB", "FH", 9},
      {"GridSample.nearest.crouton.i32@fi.ci.fB.t.fi*4", "fi", "ci", "fB", 0},
      {"GridSample.nearest.crouton.i32@fi.ci.fH.t.fi*4", "fi", "ci", "fH", 0},
  };
  for (const Case& c : cases) {
    // The second letter of the grid type sets the zero point and step, and the bit count given to
    // the table has to agree with them.
    const bool wide_grid = c.grid[1] == 'H';
    const Quantization grid_quant{wide_grid ? 32768 : 128, wide_grid ? 1.0f / 16384 : 1.0f / 64};
    const TensorSpec in_spec{c.in, {2, 3, 5, 20}, {c.zero, 1}};
    // Row, column, channel and batch all enter the value, so cells read in the wrong order change
    // the result. Pixel (2, 1) contributes 20 + 1 = 21, the constant expected below.
    const HostTensor in =
        HostTensor::from_formula(in_spec, [](const Index& i) { return 100 * i[0] + 10 * i[2] + i[1] + i[3]; });
    // The centre pixel (2, 1) of each batch, and a point far outside.
    const double centre = grid_quant.offset, far = 0;
    const HostTensor grid = HostTensor::from_codes({c.grid, {2, 1, 2, 2}, grid_quant},
                                                   {centre, centre, far, far, centre, centre, far, far});
    const GridSampleTable table{grid_quant, wide_grid ? 16u : 8u, 5, 3, false, Padding::kZeros};
    const OpRun run = run_op(c.signature, {{c.out, {2, 1, 2, 32}, in_spec.quant}}, table_operands(in, grid, table));
    ASSERT_EQ(run.status, 0) << c.signature;
    for (int b = 0; b < 2; ++b) {
      for (int ch = 0; ch < 32; ++ch) {
        EXPECT_EQ(run.output().code({b, 0, 0, ch}), ch < 20 ? 100 * b + 21 + ch + c.zero : 0) << c.signature;
        EXPECT_EQ(run.output().code({b, 0, 1, ch}), ch < 20 ? c.zero : 0) << c.signature;
      }
    }
  }
}

TEST(GridSampleNearest, StaticIndicesOutsideTheImageGiveTheZeroPoint) {
  const TensorSpec in_spec{"FB", {1, 2, 2, 4}, {42, 1}};
  const HostTensor in = HostTensor::from_formula(in_spec, [](const Index& i) { return 10 * (2 * i[1] + i[2]) + i[3]; });
  // An index counts pixels row by row within one batch: 3 is row 1, column 1 of the 2 by 2 image,
  // while -1 and 4 fall just outside on either side.
  const HostTensor indices = HostTensor::from_codes({"fi", {1, 1, 3, 1}}, {3, -1, 4});
  const OpRun run =
      run_op("GridSample.nearest.static.opt@FB*2.fi", {{"FB", {1, 1, 3, 4}, in_spec.quant}}, {in, indices});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().values(), ::testing::ElementsAre(30, 31, 32, 33, 0, 0, 0, 0, 0, 0, 0, 0));

  // A table of an entry for every point of every batch gives each batch its own; a shorter one serves them all.
  const TensorSpec two_spec{"FB", {2, 2, 2, 4}, {42, 1}};
  const HostTensor two =
      HostTensor::from_formula(two_spec, [](const Index& i) { return 100 * i[0] + 10 * (2 * i[1] + i[2]) + i[3]; });
  const TensorSpec two_out{"FB", {2, 1, 3, 4}, two_spec.quant};
  const OpRun each = run_op("GridSample.nearest.static.opt@FB*2.fi", {two_out},
                            {two, HostTensor::from_codes({"fi", {2, 1, 3, 1}}, {3, -1, 4, 0, 1, 2})});
  ASSERT_EQ(each.status, 0);
  EXPECT_THAT(each.output().values(),
              ::testing::ElementsAre(30, 31, 32, 33, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                     100, 101, 102, 103, 110, 111, 112, 113, 120, 121, 122, 123));
  // With three entries for six output points the second batch starts the table again, and index 3
  // then means its own last pixel, 130 and not 30.
  const OpRun shared = run_op("GridSample.nearest.static.opt@FB*2.fi", {two_out}, {two, indices});
  ASSERT_EQ(shared.status, 0);
  EXPECT_THAT(shared.output().values(), ::testing::ElementsAre(30, 31, 32, 33, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                               130, 131, 132, 133, 0, 0, 0, 0, 0, 0, 0, 0));
}

}  // namespace
}  // namespace vrek::testing
