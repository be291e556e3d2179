// The resizes that blend by the host's tables or by fixed phases, over the whole range of their encodings: the general
// flat bilinear resize, the anti-aliased reductions and the bicubic upscales, at input-to-output step ratios from 2^-20
// to 2^20, with the zero points at either end of the codes, against the blend of the real values worked in double
// precision by the positions and weights that each form states.
//
// The pixels hold the codes over their whole range, each pixel in another order, so that neighbours differ by up to
// the whole range. A blend rounded to the input's codes before its requantization may move by that rounding times
// the ratio.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace resize_forms {

const double kRatios[] = {0x1p-20, 0x1p-12, 0.77 * 0x1p-8, 0x1p-8, 0.1925, 1, 1.37, 63, 64, 0x1p7, 0x1p20};

// The input's zero and the output's, as shares of the top code.
struct Zeros {
  double in, out;
};
const Zeros kZeros[] = {{0, 0}, {0, 0.5}, {1, 0}, {1, 1}, {0.5, 1}};

// The encodings of a case: the output's step is the input's over the ratio.
struct Encodings {
  Quantization in, out;

  static Encodings of(double ratio, Zeros zeros, double top) {
    const auto zero = [&](double share) { return static_cast<int32_t>(std::nearbyint(share * top)); };
    const float in_step = 0.5f;
    return {{zero(zeros.in), in_step}, {zero(zeros.out), static_cast<float>(in_step / ratio)}};
  }
};

// An image whose pixels hold the codes over the whole range, each pixel in another order.
HostTensor image_of(const TensorSpec& spec, bool wide) {
  const Dims& d = spec.dims;
  return HostTensor::from_codes(spec, pixel_codes(codes_over_the_range(wide), d[0] * d[1] * d[2], d[3]));
}

// Checks every output code against the real value that `value(i)` gives, in the output's steps, allowing
// `rounding(value)` codes either way.
template <typename Value, typename Rounding>
std::string misses(const OpRun& run, const Quantization& out, double top, const Rounding& rounding_of,
                   const Value& value) {
  if (run.status != 0) return "status " + std::to_string(run.status);
  std::ostringstream wrong;
  int reported = 0;
  for_each_index(run.output().spec().dims, [&](const Index& i) {
    const double real = value(i), code = out.offset + real / out.step, found = run.output().code(i);
    const double rounding = rounding_of(real);
    const double low = std::clamp(std::ceil(code - rounding - 0.5), 0.0, top);
    const double high = std::clamp(std::floor(code + rounding + 0.5), 0.0, top);
    if ((found < low || found > high) && reported++ < 4) {
      wrong << "(" << i[1] << ", " << i[2] << ", " << i[3] << "): " << found << " for " << std::clamp(code, 0.0, top)
            << "; ";
    }
  });
  if (reported > 4) wrong << reported << " in all";
  return wrong.str();
}

// Calls check(ratio, zeros, n) for every case, n counting them.
template <typename Check>
void for_each_case(const Check& check) {
  size_t n = 0;
  for (const double ratio : kRatios) {
    for (const Zeros zeros : kZeros) check(ratio, zeros, n++);
  }
}

// The general flat resize, by the host's tables or, in its ".non.tcm" form, by the records alone: 8-bit pixels of 4
// channels and rows of another even depth, an image of 3 x 5 to 4 x 9.
void check_general_flat(const Variant& variant) {
  const size_t first_input = variant.types.size() - 5;
  for (const uint32_t depth : {4u, 6u}) {
    const ResizeAxisRecord height{.input_size = 3, .output_size = 4, .table_words = true};
    const ResizeAxisRecord width{.input_size = 5, .output_size = 9};
    for_each_case([&](double ratio, Zeros zeros, size_t) {
      const Encodings e = Encodings::of(ratio, zeros, 255);
      const HostTensor in = image_of(variant.operand(first_input, {1, 3, 5, depth}, e.in), false);
      const TensorSpec out_spec = variant.operand(0, {1, 4, 9, depth}, e.out);
      const OpRun run = run_op(
          variant.signature, std::vector<TensorSpec>(first_input, out_spec),
          {in, height.record(), width.record(), BilinearTables::rows(height), BilinearTables::columns(width, depth)});
      const auto axis = [](const ResizeAxisRecord& record, int o, uint32_t size) {
        const double position = std::clamp(std::ldexp(double(record.position(uint32_t(o))), -32), 0.0, size - 1.0);
        const auto low = static_cast<int>(position);
        return std::tuple{low, std::min<int>(low + 1, int(size) - 1), position - low};
      };
      const auto value = [&](const Index& i) {
        const auto [y0, y1, fy] = axis(height, i[1], 3);
        const auto [x0, x1, fx] = axis(width, i[2], 5);
        const auto v = [&](int y, int x) { return in.value({0, y, x, i[3]}); };
        return (v(y0, x0) * (1 - fx) + v(y0, x1) * fx) * (1 - fy) + (v(y1, x0) * (1 - fx) + v(y1, x1) * fx) * fy;
      };
      EXPECT_EQ(misses(
                    run, e.out, 255, [&](double) { return 1 + ratio; }, value),
                "")
          << variant.signature << " depth " << depth << " ratio " << ratio << " zeros " << zeros.in << ", "
          << zeros.out;
    });
  }
}

// Byte weights of the 2F taps of every output along an axis of `inputs`: a tent over the taps that lie in the input,
// summing to 256, none on those past it.
std::vector<uint8_t> reduction_weights(int factor, uint32_t outputs, uint32_t inputs) {
  std::vector<uint8_t> bytes;
  for (uint32_t o = 0; o < outputs; ++o) {
    std::vector<double> tent(2 * factor);
    for (int i = 0; i < 2 * factor; ++i) tent[i] = factor * o + i < inputs ? (i + 1) * (2 * factor - i) : 0;
    double total = 0;
    for (const double t : tent) total += t;
    std::vector<uint8_t> row;
    int sum = 0;
    for (const double t : tent) sum += row.emplace_back(static_cast<uint8_t>(std::floor(256 * t / total)));
    row[factor - 1] += static_cast<uint8_t>(256 - sum);
    bytes.insert(bytes.end(), row.begin(), row.end());
  }
  return bytes;
}

// The anti-aliased reductions by 2, 4 and 8: output (y, x) weighs rows F y + i and columns F x + j by the tables'
// bytes, in units of 2^-16 truncated, so the blend may fall short of the model by a code.
void check_antialiased(const Variant& variant) {
  for (const int factor : {2, 4, 8}) {
    const uint32_t out_size = factor == 8 ? 1 : 3, in_size = factor * out_size;
    const ResizeAxisRecord axis{.input_size = in_size, .output_size = out_size, .half_pixel = true};
    const std::vector<uint8_t> bytes = reduction_weights(factor, out_size, in_size);
    const HostTensor table = HostTensor::from_storage({"fi", {1, 1, 1, uint32_t(bytes.size() / 4)}}, bytes);
    for_each_case([&](double ratio, Zeros zeros, size_t) {
      const Encodings e = Encodings::of(ratio, zeros, 255);
      const HostTensor in = image_of(variant.operand(1, {1, in_size, in_size, 40}, e.in), false);
      const OpRun run = run_op(variant.signature, {variant.operand(0, {1, out_size, out_size, 40}, e.out)},
                               {in, axis.record(), axis.record(), table, table});
      const auto value = [&](const Index& o) {
        double sum = 0;
        for (int i = 0; i < 2 * factor; ++i) {
          for (int j = 0; j < 2 * factor; ++j) {
            const int y = factor * o[1] + i, x = factor * o[2] + j;
            const double weight = bytes[2 * factor * o[1] + i] * bytes[2 * factor * o[2] + j] * 0x1p-16;
            if (weight != 0) sum += weight * in.value({0, y, x, o[3]});
          }
        }
        return sum;
      };
      EXPECT_EQ(misses(
                    run, e.out, 255, [&](double) { return 1 + ratio; }, value),
                "")
          << variant.signature << " factor " << factor << " ratio " << ratio << " zeros " << zeros.in << ", "
          << zeros.out;
    });
  }
}

// The bicubic upscales by 2 and 4 of 16-bit blocks, asymmetric or by half-pixel centres, for parameters of either sign
// and beyond 1, against ONNX's cubic with the taps clamped to the edges. The fixed-point phases floor each blend, and
// the requantizing multiplier keeps 15 bits.
void check_cubic(const Variant& variant) {
  const bool flagged = variant.types.size() == 9;
  const auto word = [](int32_t value) { return HostTensor::scalar(value); };
  for (const int factor : {2, 4}) {
    for (const bool centres : flagged ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
      // Each case takes one of the parameters in turn.
      for_each_case([&](double ratio, Zeros zeros, size_t n) {
        const float parameters[] = {-0.75f, -0.5f, 0.5f, -2.5f};
        const float a = parameters[n % std::size(parameters)];
        const Encodings e = Encodings::of(ratio, zeros, 65535);
        const uint32_t rows = 3, columns = 5;
        const HostTensor in = image_of(variant.operand(1, {1, rows, columns, 3}, e.in), true);
        const TensorSpec out_spec = variant.operand(0, {1, factor * rows, factor * columns, 3}, e.out);
        const HostTensor scale = HostTensor::scalar(1.0f / float(factor));
        std::vector<HostTensor> inputs{in, word(0)};
        if (flagged) inputs.insert(inputs.end(), {word(0), word(centres ? 1 : 0)});
        inputs.insert(inputs.end(), {scale, word(0), scale, HostTensor::scalar(a)});
        const OpRun run = run_op(variant.signature, {out_spec}, inputs);
        const auto kernel = [&](double d) {
          d = std::abs(d);
          return d <= 1 ? ((a + 2) * d - (a + 3)) * d * d + 1 : d < 2 ? ((a * d - 5 * a) * d + 8 * a) * d - 4 * a : 0;
        };
        const auto position = [&](int o) { return centres ? (o + 0.5) / factor - 0.5 : double(o) / factor; };
        const auto value = [&](const Index& i) {
          const double y = position(i[1]), x = position(i[2]);
          double sum = 0;
          for (int r = int(std::floor(y)) - 1; r <= int(std::floor(y)) + 2; ++r) {
            for (int c = int(std::floor(x)) - 1; c <= int(std::floor(x)) + 2; ++c) {
              const Index at{0, std::clamp(r, 0, int(rows) - 1), std::clamp(c, 0, int(columns) - 1), i[3]};
              sum += kernel(r - y) * kernel(c - x) * in.value(at);
            }
          }
          return sum;
        };
        // Each floor of a blend loses up to a code, which the next blend weighs by up to its weights' magnitudes. The
        // multiplier, ratio x 32768 up to 1 and 15 bits above, is good to half a unit.
        const double floors = 2 + 2 * std::abs(a);
        const auto rounding = [&](double real) {
          const double multiplier =
              ratio <= 1 ? std::abs(real) / e.in.step * 0x1p-16 : std::abs(real) / e.out.step * 0x1p-15;
          return floors * ratio + 1 + multiplier;
        };
        EXPECT_EQ(misses(run, e.out, 65535, rounding, value), "")
            << variant.signature << " factor " << factor << " a " << a << " centres " << centres << " ratio " << ratio
            << " zeros " << zeros.in << ", " << zeros.out;
      });
    }
  }
}

const VariantFamily kResizeFamilies[] = {
    {"GeneralFlatResizes", "ResizeBilinear_general_slice_flat(\\.non\\.tcm|_scratch)?@.*", check_general_flat},
    {"AntiAliasedResizes", "ResizeBilinearAA_slice_special@.*", check_antialiased},
    {"CubicResizes", "ResizeCubic_special(\\.tcm)?@.*", check_cubic},
};
const TableRows kTableRows(kResizeFamilies);

class ResizeForms : public ::testing::TestWithParam<const VariantFamily*> {};

TEST_P(ResizeForms, FollowTheBlendAtEveryStepRatio) { check_every_variant(*GetParam()); }

INSTANTIATE_TEST_SUITE_P(Families, ResizeForms, ::testing::ValuesIn(each_row(kResizeFamilies)), RowName());

}  // namespace resize_forms
}  // namespace vrek::testing
