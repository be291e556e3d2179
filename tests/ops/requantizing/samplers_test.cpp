// Grid samplers over the range of their encodings: every registered 8- and 16-bit grid sample, bilinear and nearest,
// at grid steps from 2^-20 to as far as the coordinate table's words reach, with the grid's zero at either end, in
// every padding mode with and without aligned corners, and with output encodings at step ratios from 2^-20 to 2^20
// to the input's, against ONNX's GridSample worked in double precision on the real values.
//
// The input's pixels hold the codes over their whole range, each pixel in another order, so that neighbours differ
// by up to the whole range. What the fixed-point positions may move is bounded by the model's values at the exact
// position moved by the table's precision: a 16-bit grid's position is good to a few 2^-16 of a pixel, an 8-bit
// grid's (outside reflection) to 2^-10, and the 8-bit blend weighs columns by 8 bits of the fraction.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace samplers {

using Padding = GridSampleTable::Padding;

// Where and how a grid samples: the image's sizes, the grid's encoding and the padding.
struct Geometry {
  uint32_t batches, height, width;
  float grid_step;  // Of a 16-bit grid.
  bool grid_zero_at_top;
  Padding padding;
  bool align_corners;
};

// The output's encoding against the input's: its step is the input's over the ratio.
struct Encoding {
  double ratio;
  double in_zero, out_zero;  // Shares of the top code.
};

constexpr double kTop = 1;
const Geometry kGeometries[] = {
    {1, 3, 5, 0x1p-15f, false, Padding::kZeros, false},
    {2, 3, 5, 0x1p-15f, true, Padding::kBorder, true},
    {1, 5, 3, 1.0f / 10000, false, Padding::kReflection, false},
    {1, 3, 5, 1.0f / 10000, true, Padding::kReflection, true},
    {1, 1, 1, 0x1p-15f, false, Padding::kZeros, false},
    {1, 3, 5, 0x1p-20f, true, Padding::kBorder, false},
    {1, 5, 3, 0.3f, false, Padding::kZeros, true},
};
const Encoding kSameEncoding{1, 0.5, 0.5};
const Encoding kEncodings[] = {
    {0x1p-20, 0, kTop}, {0.77 * 0x1p-8, kTop, 0.5}, {0.1925, kTop, 0}, {1, 0, kTop},
    {1.37, 0.5, 0},     {63, kTop, kTop},           {0x1p7, 0, 0.5},   {0x1p20, kTop, 0.5},
};

// An 8-bit grid's step is that of a 16-bit one times 256, so that it spans as much.
Quantization grid_quantization(const Geometry& geometry, bool wide_grid) {
  const float step = geometry.grid_step * (wide_grid ? 1 : 256);
  return {geometry.grid_zero_at_top ? (wide_grid ? 65535 : 255) : 0, std::min(step, 1.0f)};
}

// Grid codes for positions that reach every padding case: inside, past each edge, on pixel centres and far out, and
// the ends of the codes.
std::vector<double> grid_codes(const Quantization& grid, bool wide_grid) {
  const double top = wide_grid ? 65535 : 255;
  std::vector<double> codes;
  const double positions[][2] = {{-1.3, 0.2},  {-1, -1}, {-0.41, 0.77}, {0, 0},
                                 {0.37, -0.6}, {1, 1},   {1.2, -1.9},   {0.9, 0.1}};
  for (const auto& point : positions) {
    for (const double r : point) codes.push_back(std::clamp(std::nearbyint(r / grid.step) + grid.offset, 0.0, top));
  }
  for (const double code : {0.0, top, top, 0.0}) codes.push_back(code);
  return codes;
}

// One axis of ONNX's grid sample: a normalized value as a pixel coordinate, after the padding mode.
double pixel_coordinate(double r, double size, Padding padding, bool align) {
  double x = align ? (r + 1) / 2 * (size - 1) : ((r + 1) * size - 1) / 2;
  if (padding == Padding::kReflection) {
    const double low = align ? 0 : -0.5, span = align ? size - 1 : size;
    if (span == 0) return 0;
    const double distance = std::abs(x - low);
    const double turns = std::floor(distance / span), extra = distance - turns * span;
    x = low + (std::fmod(turns, 2) == 0 ? extra : span - extra);
  }
  if (padding != Padding::kZeros) x = std::clamp(x, 0.0, size - 1);
  return x;
}

// The input as real values, and its sample at a pixel coordinate: bilinear, or at the nearest pixel, halves to the
// even one; what lies outside is 0.
struct Image {
  std::vector<double> values;
  uint32_t height, width, depth;

  double at(uint32_t b, int64_t y, int64_t x, uint32_t c) const {
    if (y < 0 || x < 0 || y >= height || x >= width) return 0;
    return values[((b * height + y) * width + x) * depth + c];
  }

  double bilinear(uint32_t b, double y, double x, uint32_t c) const {
    const double x0 = std::floor(x), y0 = std::floor(y), fx = x - x0, fy = y - y0;
    const auto v = [&](double yy, double xx) { return at(b, static_cast<int64_t>(yy), static_cast<int64_t>(xx), c); };
    return (v(y0, x0) * (1 - fx) + v(y0, x0 + 1) * fx) * (1 - fy) +
           (v(y0 + 1, x0) * (1 - fx) + v(y0 + 1, x0 + 1) * fx) * fy;
  }

  double nearest(uint32_t b, double y, double x, uint32_t c) const {
    const auto index = [](double v) { return std::abs(v) < 1e9 ? static_cast<int64_t>(std::nearbyint(v)) : -1; };
    return at(b, index(y), index(x), c);
  }
};

// How one form takes its operands.
struct Form {
  size_t outputs;   // Its scratch output included.
  bool nearest;     // Else bilinear.
  bool blocked;     // A blocked input into slots of 32 channels.
  bool early_exit;  // Points outside the bounds give the zero point, in zeros padding.
};

Form form_of(const Variant& variant) {
  const std::string& s = variant.signature;
  const bool nearest = s.find("nearest") != s.npos, blocked = s.find("crouton") != s.npos;
  return {nearest && !blocked ? 1 : variant.types.size() - 7, nearest || blocked, blocked,
          s.find("early_exit") != s.npos};
}

HostTensor word(int32_t value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(value)}); }

// The codes that the output of a real value may take: its exact code, allowed `rounding` codes either way.
struct CodeRange {
  double low = 1e300, high = -1e300;

  void take(double code) { low = std::min(low, code), high = std::max(high, code); }
  bool holds(double found, double rounding, double top) const {
    return found >= std::clamp(std::ceil(low - rounding - 0.5), 0.0, top) &&
           found <= std::clamp(std::floor(high + rounding + 0.5), 0.0, top);
  }
};

// The input's encoding and the output's, at a step ratio and with zeros at shares of the top code.
struct Encodings {
  Quantization in, out;
  bool requantized;

  static Encodings of(const Encoding& encoding, double top) {
    const auto zero = [&](double share) { return static_cast<int32_t>(std::nearbyint(share * top)); };
    const float in_step = 0.5f, out_step = static_cast<float>(in_step / encoding.ratio);
    const Quantization in{zero(encoding.in_zero), in_step}, out{zero(encoding.out_zero), out_step};
    return {in, out, encoding.ratio != 1 || in.offset != out.offset};
  }
  double code(double value) const { return out.offset + value / out.step; }
};

std::string misses(const Variant& variant, const Geometry& geometry, const Encoding& encoding) {
  const Form form = form_of(variant);
  const bool wide = variant.types.at(form.outputs)[1] == 'H';
  const bool wide_grid = variant.types.at(form.outputs + 1)[1] == 'H';
  const double top = wide ? 65535 : 255;
  const std::vector<double> codes = codes_over_the_range(wide);
  const uint32_t depth = form.blocked ? 20 : static_cast<uint32_t>(codes.size());
  // Plain words are their own values: they sample under (0, 1), whatever the case's encoding.
  const Encodings encodings =
      variant.types.at(form.outputs).back() == 'i' ? Encodings{{0, 1}, {0, 1}, false} : Encodings::of(encoding, top);
  const HostTensor in = HostTensor::from_codes(
      variant.operand(form.outputs, {geometry.batches, geometry.height, geometry.width, depth}, encodings.in),
      pixel_codes(codes, geometry.batches * geometry.height * geometry.width, depth));
  const Quantization grid_quant = grid_quantization(geometry, wide_grid);
  const std::vector<double> gcodes = grid_codes(grid_quant, wide_grid);
  const auto points = static_cast<uint32_t>(gcodes.size() / 2);
  std::vector<double> all_codes;
  for (uint32_t b = 0; b < geometry.batches; ++b) all_codes.insert(all_codes.end(), gcodes.begin(), gcodes.end());
  const HostTensor grid = HostTensor::from_codes(
      variant.operand(form.outputs + 1, {geometry.batches, 1, points, 2}, grid_quant), all_codes);
  const GridSampleTable table{grid_quant,      wide_grid ? 16u : 8u,   geometry.width,
                              geometry.height, geometry.align_corners, geometry.padding};
  std::vector<HostTensor> inputs{in, grid, HostTensor::scalar(geometry.align_corners ? 1.0f : 0.0f)};
  if (!form.nearest || form.blocked) inputs.push_back(word(0));
  inputs.push_back(word(static_cast<int32_t>(geometry.padding)));
  inputs.push_back(word(0));
  inputs.push_back(table.record());
  const uint32_t out_depth = form.blocked ? 32 : depth;
  const TensorSpec out_spec = variant.operand(0, {geometry.batches, 1, points, out_depth}, encodings.out);
  const OpRun run = run_op(variant.signature, std::vector<TensorSpec>(form.outputs, out_spec), inputs);
  if (run.status != 0) return "status " + std::to_string(run.status);

  const Image image{in.values(), geometry.height, geometry.width, depth};
  const std::vector<double> got = run.output().codes();
  const double precise = wide_grid || geometry.padding == Padding::kReflection ? 8 : 80;
  const double dx = (precise + (wide || form.nearest ? 0 : 256)) * 0x1p-16, dy = precise * 0x1p-16;
  // Words are blended by three truncated sums of two products each, under near weights of 65535 - f: three units.
  const bool words = variant.types.at(form.outputs).back() == 'i';
  const double rounding = words && !form.nearest ? 3
                                                 : (form.nearest ? 0
                                                    : wide       ? 2
                                                                 : 1) *
                                                           encoding.ratio +
                                                       (encodings.requantized ? 1 : 0);
  std::ostringstream wrong;
  int reported = 0;
  for (uint32_t b = 0; b < geometry.batches; ++b) {
    for (uint32_t k = 0; k < points; ++k) {
      const double rx = grid_quant.step * (gcodes[2 * k] - grid_quant.offset);
      const double ry = grid_quant.step * (gcodes[2 * k + 1] - grid_quant.offset);
      const double x = pixel_coordinate(rx, geometry.width, geometry.padding, geometry.align_corners);
      const double y = pixel_coordinate(ry, geometry.height, geometry.padding, geometry.align_corners);
      for (uint32_t c = 0; c < out_depth; ++c) {
        const double found = got[(b * points + k) * out_depth + c];
        CodeRange range;
        if (c >= depth) {
          range.take(0);  // The slots past the input's channels hold code 0.
        } else {
          for (const double ex : {-dx, 0.0, dx}) {
            for (const double ey : {-dy, 0.0, dy}) {
              range.take(encodings.code(form.nearest ? image.nearest(b, y + ey, x + ex, c)
                                                     : image.bilinear(b, y + ey, x + ex, c)));
            }
          }
        }
        if (!range.holds(found, c >= depth ? 0 : rounding, top) && reported++ < 4) {
          wrong << "batch " << b << " point " << k << " (" << x << ", " << y << ") channel " << c << ": " << found
                << " for " << range.low << " to " << range.high << "; ";
        }
      }
    }
  }
  if (reported > 4) wrong << reported << " in all";
  return wrong.str();
}

// Every coordinate-table form, in the geometries with the input's encoding and in the first with the others. The
// early-exit bounds do not follow the padding mode, so those forms run zeros padding alone.
void check_table_forms(const Variant& variant) {
  const Form form = form_of(variant);
  for (const Geometry& geometry : kGeometries) {
    if (form.early_exit && geometry.padding != Padding::kZeros) continue;
    EXPECT_EQ(misses(variant, geometry, kSameEncoding), "")
        << variant.signature << " grid step " << geometry.grid_step << " padding " << int(geometry.padding)
        << " aligned " << geometry.align_corners;
  }
  for (const Encoding& encoding : kEncodings) {
    EXPECT_EQ(misses(variant, kGeometries[0], encoding), "")
        << variant.signature << " ratio " << encoding.ratio << " zeros " << encoding.in_zero << ", "
        << encoding.out_zero;
  }
}

// The forms that sample plain words by a grid of codes: every geometry, whose grids take their encodings over the
// codes' range (zeros at both ends, steps from 2^-20 to 0.3).
void check_word_forms(const Variant& variant) {
  for (const Geometry& geometry : kGeometries) {
    EXPECT_EQ(misses(variant, geometry, kSameEncoding), "")
        << variant.signature << " grid step " << geometry.grid_step << " padding " << int(geometry.padding)
        << " aligned " << geometry.align_corners;
  }
}

// Picks at source pixels that the host worked out, y × W + x, some outside the image.
void check_static_indices(const Variant& variant) {
  const std::vector<double> codes = codes_over_the_range(false);
  const auto depth = static_cast<uint32_t>(codes.size());
  const std::vector<double> indices{0, 14, -1, 15, 7, 3, 2147483647};
  for (const Encoding& encoding : kEncodings) {
    const Encodings encodings = Encodings::of(encoding, 255);
    const HostTensor in =
        HostTensor::from_codes(variant.operand(1, {1, 3, 5, depth}, encodings.in), pixel_codes(codes, 15, depth));
    const auto points = static_cast<uint32_t>(indices.size());
    const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 1, points, depth}, encodings.out)},
                             {in, HostTensor::from_codes(variant.operand(2, {1, 1, points, 1}), indices)});
    ASSERT_EQ(run.status, 0) << variant.signature;
    const std::vector<double> got = run.output().codes(), values = in.values();
    int wrong = 0;
    for (uint32_t k = 0; k < points; ++k) {
      const bool inside = indices[k] >= 0 && indices[k] < 15;
      for (uint32_t c = 0; c < depth; ++c) {
        CodeRange range;
        range.take(encodings.code(inside ? values[size_t(indices[k]) * depth + c] : 0));
        if (!range.holds(got[k * depth + c], encodings.requantized ? 1 : 0, 255) && wrong++ < 4) {
          ADD_FAILURE() << variant.signature << " ratio " << encoding.ratio << " index " << indices[k] << " channel "
                        << c << ": " << got[k * depth + c] << " for " << range.low;
        }
      }
    }
  }
}

// The coordinate table of a volume: x and y as for an image, z as the x of an image as wide as the volume is deep.
HostTensor volume_table(const Quantization& grid, const Geometry& g, uint32_t planes) {
  const HostTensor image = GridSampleTable{grid, 16, g.width, g.height, g.align_corners, g.padding}.record();
  const HostTensor along_z = GridSampleTable{grid, 16, planes, 1, g.align_corners, g.padding}.record();
  std::vector<double> words;
  for (int k = 0; k < 17; ++k) words.push_back(image.code({0, 0, 0, k}));
  words.push_back(along_z.code({0, 0, 0, 15}));
  words[4] = along_z.code({0, 0, 0, 0}), words[5] = along_z.code({0, 0, 0, 1});
  words[10] = along_z.code({0, 0, 0, 8}), words[14] = along_z.code({0, 0, 0, 12});
  return HostTensor::from_codes({"fi", {1, 1, 1, 18}}, words);
}

// Volumes of three planes: the trilinear blend of the fixed-point forms, and the real-valued form's trilinear and
// nearest samples, each at every geometry in the input's encoding and at every encoding in the first geometry.
void check_volumes(const Variant& variant) {
  const bool wide = variant.types.at(1)[1] == 'H', fixed = variant.types.size() == 8;
  const double top = wide ? 65535 : 255;
  const std::vector<double> codes = codes_over_the_range(wide);
  const auto depth = static_cast<uint32_t>(codes.size());
  constexpr uint32_t kPlanes = 3;
  const auto run_case = [&](const Geometry& geometry, const Encoding& encoding, int64_t mode) {
    const Encodings encodings = Encodings::of(encoding, top);
    const Quantization grid_quant = grid_quantization(geometry, variant.types.at(2)[1] == 'H');
    const uint32_t pixels = kPlanes * geometry.height * geometry.width;
    const HostTensor in =
        HostTensor::from_codes(variant.operand(1, {kPlanes, geometry.height, geometry.width, depth}, encodings.in),
                               pixel_codes(codes, pixels, depth));
    std::vector<double> gcodes = grid_codes(grid_quant, variant.types.at(2)[1] == 'H');
    const auto points = static_cast<uint32_t>(gcodes.size() / 2);
    std::vector<double> triples;
    for (uint32_t k = 0; k < points; ++k) {
      triples.insert(triples.end(), {gcodes[2 * k], gcodes[2 * k + 1], gcodes[(2 * k + 3) % gcodes.size()]});
    }
    const HostTensor grid = HostTensor::from_codes(variant.operand(2, {1, 1, points, 3}, grid_quant), triples);
    std::vector<HostTensor> inputs{in, grid, HostTensor::scalar(geometry.align_corners ? 1.0f : 0.0f)};
    if (fixed) {
      inputs.insert(inputs.end(), {word(0), word(static_cast<int32_t>(geometry.padding)), word(0),
                                   volume_table(grid_quant, geometry, kPlanes)});
    } else {
      inputs.insert(inputs.end(), {word(static_cast<int32_t>(mode)), word(static_cast<int32_t>(geometry.padding))});
    }
    const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 1, points, depth}, encodings.out)}, inputs);
    ASSERT_EQ(run.status, 0) << variant.signature;
    const std::vector<double> got = run.output().codes(), values = in.values();
    const auto at = [&](int64_t z, int64_t y, int64_t x, uint32_t c) {
      if (z < 0 || z >= kPlanes || y < 0 || y >= geometry.height || x < 0 || x >= geometry.width) return 0.0;
      return values[((z * geometry.height + y) * geometry.width + x) * depth + c];
    };
    const double d = (fixed ? 8 : 1) * 0x1p-16, rounding = fixed ? 3 * encoding.ratio + 1 : 1;
    int wrong = 0;
    for (uint32_t k = 0; k < points; ++k) {
      const auto coordinate = [&](size_t axis, double size) {
        const double r = grid_quant.step * (triples[3 * k + axis] - grid_quant.offset);
        return pixel_coordinate(r, size, geometry.padding, geometry.align_corners);
      };
      const double x = coordinate(0, geometry.width), y = coordinate(1, geometry.height), z = coordinate(2, kPlanes);
      for (uint32_t c = 0; c < depth; ++c) {
        CodeRange range;
        for (const double e : {-d, 0.0, d}) {
          if (mode != 0) {
            const auto index = [](double v) { return static_cast<int64_t>(std::nearbyint(v)); };
            range.take(encodings.code(at(index(z + e), index(y + e), index(x + e), c)));
            continue;
          }
          const double xs = x + e, ys = y - e, zs = z + e;
          const double x0 = std::floor(xs), y0 = std::floor(ys), z0 = std::floor(zs);
          double value = 0;
          for (int corner = 0; corner < 8; ++corner) {
            const int sx = corner & 1, sy = corner >> 1 & 1, sz = corner >> 2;
            const double weight =
                (sx ? xs - x0 : 1 - (xs - x0)) * (sy ? ys - y0 : 1 - (ys - y0)) * (sz ? zs - z0 : 1 - (zs - z0));
            value += weight * at(int64_t(z0) + sz, int64_t(y0) + sy, int64_t(x0) + sx, c);
          }
          range.take(encodings.code(value));
        }
        const double found = got[k * depth + c];
        if (!range.holds(found, rounding, top) && wrong++ < 4) {
          ADD_FAILURE() << variant.signature << " mode " << mode << " grid step " << grid_quant.step << " padding "
                        << int(geometry.padding) << " ratio " << encoding.ratio << " point " << k << " (" << x << ", "
                        << y << ", " << z << ") channel " << c << ": " << found << " for " << range.low << " to "
                        << range.high;
        }
      }
    }
  };
  for (const int64_t mode : fixed ? std::vector<int64_t>{0} : std::vector<int64_t>{0, 1}) {
    for (const Geometry& geometry : kGeometries) run_case(geometry, kSameEncoding, mode);
    for (const Encoding& encoding : kEncodings) run_case(kGeometries[0], encoding, mode);
  }
}

// Deformable attention: each query sums bilinear samples of the value image at its locations, weighed by attention
// weights that sum to one, as after a softmax (steps of 1/255, or 1/65280 for 16-bit weights, zero 0), and its sum
// is requantized once. Codes 0 to 255 of a location span 1.6 times the image about its centre, so that some samples
// fall outside; a query none of whose samples touches the image gives the output's zero. Within 1.5 codes and the
// share of the sum of codes that the weights' 15 bits leave.
void check_deformable_attention(const Variant& variant) {
  const bool wide_weights = variant.types.at(4) == "FH";
  const uint32_t height = 3, width = 5, depth = 33, levels = 3, queries = 5;
  const auto axis = [](double size) {
    return std::pair<double, double>(std::round(65536 * size / 160), std::round(65536 * (size / 2 - 0.5)));
  };
  const auto [xs, xo] = axis(width);
  const auto [ys, yo] = axis(height);
  const std::vector<double> words{xs, xo, ys, yo};
  const double unit = wide_weights ? 65280 : 255;
  std::vector<double> shares;
  for (uint32_t q = 0; q < queries; ++q) {
    double left = unit;
    for (uint32_t l = 0; l < levels; ++l) {
      const double share = l + 1 == levels ? left : std::floor(left * ((7 * q + 3 * l) % 10) / 15.0);
      shares.push_back(share);
      left -= share;
    }
  }
  std::vector<double> attention(levels * queries);
  for (uint32_t q = 0; q < queries; ++q) {
    for (uint32_t l = 0; l < levels; ++l) attention[l * queries + q] = shares[q * levels + l];
  }
  const HostTensor weights =
      HostTensor::from_codes({variant.types.at(4), {1, levels, queries, 1}, {0, float(1 / unit)}}, attention);
  std::vector<double> location_codes;
  for (uint32_t k = 0; k < 2 * levels * queries; ++k) location_codes.push_back(double((k * 97 + 11) % 256));
  location_codes[0] = 0, location_codes[1] = 255;
  const HostTensor locations = HostTensor::from_codes({"FB", {1, levels, queries, 2}}, location_codes);
  for (const Encoding& encoding : kEncodings) {
    const Encodings e = Encodings::of(encoding, 255);
    // Channel 0 holds the value's zero throughout, so that its every sum is 0 whatever the ratio.
    std::vector<double> codes = pixel_codes(codes_over_the_range(false), height * width, depth);
    for (size_t k = 0; k < codes.size(); k += depth) codes[k] = e.in.offset;
    const HostTensor value = HostTensor::from_codes({"FB", {1, height, width, depth}, e.in}, codes);
    const TensorSpec out_spec{"FB", {1, 1, queries, depth}, e.out};
    const LogCapture log;
    const OpRun run = run_op(variant.signature, {out_spec, {"FB", {1, 1, 1, 256}}},
                             {value, locations, weights, HostTensor::from_codes({"fi", {1, 1, 1, 4}}, words)});
    // The sum's multiplier holds 16 bits of the ratio of the value's step times the weights' to the output's.
    const double units = wide_weights ? 0x1p24 : 0x1p16;
    const bool held =
        std::floor(units * double(e.in.step) * double(weights.spec().quant.step) / double(e.out.step) + 0.5) < 65536;
    if (!held) {
      EXPECT_EQ(run.status, kUnsupported) << variant.signature << " ratio " << encoding.ratio;
      EXPECT_TRUE(log.contains("grid_sample:1612::ERROR:fused_deform_attn: the sum's multiplier")) << log.text();
      continue;
    }
    ASSERT_EQ(run.status, 0) << variant.signature;
    int wrong = 0;
    for_each_index(out_spec.dims, [&](const Index& i) {
      double sum = 0;
      bool touches = false;
      for (uint32_t l = 0; l < levels; ++l) {
        const Index entry{0, int(l), i[2], 0};
        const double x = (words[0] * (locations.code(entry) - 128) + words[1]) / 65536;
        const double y = (words[2] * (locations.code({0, int(l), i[2], 1}) - 128) + words[3]) / 65536;
        const double x0 = std::floor(x), y0 = std::floor(y), fx = x - x0, fy = y - y0;
        const auto at = [&](double xk, double yk) {
          const bool inside = xk >= 0 && xk < width && yk >= 0 && yk < height;
          touches = touches || inside;
          return inside ? value.value({0, int(yk), int(xk), i[3]}) : 0.0;
        };
        sum += weights.value(entry) * ((1 - fx) * (1 - fy) * at(x0, y0) + fx * (1 - fy) * at(x0 + 1, y0) +
                                       (1 - fx) * fy * at(x0, y0 + 1) + fx * fy * at(x0 + 1, y0 + 1));
      }
      // The sum of codes that the weights multiply, outside corners reading the zero, in output steps.
      const double codes_sum = sum / e.out.step + e.in.offset * encoding.ratio;
      CodeRange range;
      range.take(touches ? e.code(sum) : e.out.offset);
      const double found = run.output().code(i);
      // The weights keep 15 bits of the bilinear factors, which may move the sum of codes by as many parts.
      if (!range.holds(found, 1 + std::abs(codes_sum) * 0x1p-14, 255) && wrong++ < 4) {
        ADD_FAILURE() << variant.signature << " ratio " << encoding.ratio << " zeros " << encoding.in_zero << ", "
                      << encoding.out_zero << " query " << i[2] << " channel " << i[3] << ": " << found << " for "
                      << range.low;
      }
    });
  }
}

const VariantFamily kSamplerFamilies[] = {
    {"BilinearGridSamples",
     "GridSample(\\.shortD|\\.d16to32|\\.d32|\\.bilinear\\.u8\\.d32to64|\\.u8\\.d64)?(\\.early_exit)?@[fF][BH].*|"
     "GridSample_(Scratch|double_buffer)\\.shortD(\\.early_exit)?@.*",
     check_table_forms},
    {"NearestGridSamples", "GridSample\\.nearest(\\.shortD)?@[fF][BH].*", check_table_forms},
    {"BlockedGridSamples",
     "GridSample\\.nearest\\.crouton@F[BH]\\.C[BH]\\.F[BH]\\.t\\.fi\\*4|GridSample\\.crouton\\.u8\\.u16@.*",
     check_table_forms},
    {"WordGridSamples", "GridSample\\.(bilinear|nearest(\\.crouton)?)\\.i32@.*", check_word_forms},
    {"StaticIndices", "GridSample\\.nearest\\.static\\.opt@.*", check_static_indices},
    {"Volumes", "GridSample5D\\.reduced(\\.d1|\\.u16|\\.u16\\.tcm)?@[fF][BH].*", check_volumes},
    {"DeformableAttention", "fused_deform_attn@.*", check_deformable_attention},
};
const TableRows kTableRows(kSamplerFamilies);

class Samplers : public ::testing::TestWithParam<const VariantFamily*> {};

TEST_P(Samplers, FollowOnnxAtEveryGridStepAndEncoding) { check_every_variant(*GetParam()); }

INSTANTIATE_TEST_SUITE_P(Families, Samplers, ::testing::ValuesIn(each_row(kSamplerFamilies)), RowName());

}  // namespace samplers
}  // namespace vrek::testing
