// The reference unary ops, every variant, against the functions computed in double precision and against worked values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"
#include "tests/ops/unary/codes.h"

namespace vrek::testing {
namespace {

// Checks each unary op by running its registered variants and comparing the output with a value
// worked out in double precision or written by hand. A table pairs op names with exact functions
// and tolerances; it drives the parameterized tests, and the later tests look functions up in it
// by name. Signature patterns built from those names pick the variants, input tensors are built
// and run, and near() judges float results. Quantized results are compared as integer codes,
// mostly against code_of(), which turns an exact value into the code expected for it.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Function {
  const char* name;
  double (*exact)(double x);
  // 0 asks for the nearest float to the exact value, which near() grants as half a unit.
  int ulps;  // how far the float result may lie from the exact one
};

// The names serve as signature prefixes and as test name suffixes, so they must match the
// registered ops and hold only letters, digits and underscores. Log sends negative input to
// -infinity, where std::log would give NaN. Round_te takes ties to even through nearbyint, which
// follows the current rounding mode, by default to nearest even.
const Function kFunctions[] = {
    {"Exp", [](double x) { return std::exp(x); }, 1},
    {"Abs", [](double x) { return std::fabs(x); }, 0},
    {"Neg", [](double x) { return -x; }, 0},
    {"LogicalNot", [](double x) { return x == 0 ? 1.0 : 0.0; }, 0},
    {"Sqrt", [](double x) { return std::sqrt(x); }, 1},
    {"Ceil", [](double x) { return std::ceil(x); }, 0},
    {"Floor", [](double x) { return std::floor(x); }, 0},
    {"Round_afz", [](double x) { return std::round(x); }, 0},
    {"Round_te", [](double x) { return std::nearbyint(x); }, 0},
    {"Tanh", [](double x) { return std::tanh(x); }, 2},
    {"Sigmoid", [](double x) { return 1 / (1 + std::exp(-x)); }, 3},
    {"Reciprocal", [](double x) { return 1 / x; }, 1},
    {"RSqrt", [](double x) { return 1 / std::sqrt(x); }, 2},
    {"HardSwish", [](double x) { return x * std::clamp(x + 3, 0.0, 6.0) / 6; }, 2},
    {"Log", [](double x) { return x <= 0 ? -kInf : std::log(x); }, 1},
    {"Sin", [](double x) { return std::sin(x); }, 1},
    {"Cos", [](double x) { return std::cos(x); }, 1},
};

// Whether a float result lies within `ulps` units in the last place of the exact value, NaNs and infinities alike.
bool near(double result, double exact, int ulps) {
  // NaN has to be settled first: it fails every comparison below, so a correct NaN result would be
  // reported as wrong.
  if (std::isnan(exact)) return std::isnan(result);
  // Beyond the float range the function overflows to an infinity.
  if (std::isinf(static_cast<float>(exact))) return result == static_cast<float>(exact);
  // 0.0 == -0.0 holds, so the sign is compared on its own; without it Ceil(-0.5) could give 0
  // instead of -0.
  if (exact == 0) return result == exact && std::signbit(result) == std::signbit(exact);
  const float nearest = static_cast<float>(exact);
  // The spacing is taken from the float nearest to the exact value, going away from zero: 2^-23 at
  // 1.0. An exact value too small for a float has nearest 0 and the least subnormal as its unit,
  // so a result of 0 passes.
  const double ulp = std::nextafter(std::fabs(nearest), INFINITY) - std::fabs(nearest);
  return std::fabs(result - exact) <= std::max(ulps, 1) * ulp * (ulps == 0 ? 0.5 : 1.0);
}

// The float variants and the untyped one on float tensors; the untyped one also on blocks of 16-bit codes.
std::vector<Variant> float_variants(const Function& function) {
  return variants_matching((std::string(function.name) + "@([fF]f|t)\\*2").c_str());
}

// An untyped variant names no element type, so it is run on plain float tensors here.
TensorSpec float_spec(const Variant& variant, Dims dims) {
  return {variant.types[0] == "t" ? "ff" : variant.types[0], std::move(dims)};
}

class Unary : public ::testing::TestWithParam<Function> {};

TEST_P(Unary, FloatsFollowTheExactFunction) {
  const Function& function = GetParam();
  const std::vector<Variant> variants = float_variants(function);
  const std::string name = function.name;
  // The count guards the loops below, which would pass without checking anything if the pattern
  // matched no variant.
  EXPECT_EQ(variants.size(), name == "Exp" || name == "Sqrt" ? 2u : 3u);
  const double kSpecial[] = {0.0, -0.0, kInf, -kInf, kNaN, 0.5, -0.5, 1.5, -2.5, 3.0, -3.0, 1e-30, 100.0, -100.0};
  // Odd sizes, so that the walk meets partial groups of rows, columns and channels.
  for (const Dims& dims : {Dims{1, 9, 3, 33}, Dims{2, 3, 5, 7}}) {
    for (const Variant& variant : variants) {
      SCOPED_TRACE(variant.signature + " " + std::to_string(dims[3]));
      const TensorSpec spec = float_spec(variant, dims);
      const auto in = HostTensor::from_formula(spec, [&](const Index& i) {
        // The factors 9, 5 and 33 are at least as large as the matching extents of both shapes, so
        // no two elements share a position. Multiples of 5 take a special value in turn: position
        // 20 gives kSpecial[4], the NaN.
        const int position = ((i[0] * 9 + i[1]) * 5 + i[2]) * 33 + i[3];
        if (position % 5 == 0) return kSpecial[(position / 5) % std::size(kSpecial)];
        return std::ldexp(std::sin(position * 12.9898) * 1000.0, -(position % 7));  // about -16 to 16
      });
      const OpRun run = run_op(variant.signature, {spec}, {in});
      ASSERT_EQ(run.status, 0);
      // The inputs are read back from the tensor, so the exact function gets the stored number and
      // not the double from the formula, which a float may not hold exactly.
      const std::vector<double> given = in.values(), results = run.output().values();
      ASSERT_EQ(results.size(), spec.element_count());
      for (size_t i = 0; i < given.size(); ++i) {
        ASSERT_TRUE(near(results[i], function.exact(given[i]), function.ulps))
            << given[i] << " gives " << results[i] << ", not " << function.exact(given[i]);
      }
    }
  }
}

TEST_P(Unary, RefusesOtherShapesAndWritesNothing) {
  const Function& function = GetParam();
  for (const Variant& variant : variants_matching((std::string(function.name) + "@.*").c_str())) {
    SCOPED_TRACE(variant.signature);
    const TensorSpec in = variant.types[1] == "t" ? TensorSpec{"ff", {1, 2, 3, 4}} : variant.operand(1, {1, 2, 3, 4});
    TensorSpec out = in;
    // Both shapes have 24 elements, so comparing element counts alone would not refuse this
    // output.
    out.dims = {1, 2, 4, 3};
    const OpRun run = run_op(variant.signature, {out}, {HostTensor::random(in, 1)});
    EXPECT_EQ(run.status, kShapeMismatch);
    EXPECT_TRUE(std::ranges::all_of(run.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
  }
  const LogCapture log;
  // Input and output share this five-dimensional spec, so rank is the sole ground for refusal. The
  // status equals that of unequal shapes; the log text tells the two apart.
  const auto deep = HostTensor::random({"f5f", {1, 2, 1, 2, 2}}, 2);
  const OpRun run = run_op(std::string(function.name) + "@t*2", {deep.spec()}, {deep});
  EXPECT_EQ(run.status, kShapeMismatch);
  EXPECT_TRUE(std::ranges::all_of(run.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
  EXPECT_TRUE(log.contains("rank not 4")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Functions, Unary, ::testing::ValuesIn(kFunctions),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The name must be in kFunctions, because the search result is dereferenced directly.
const Function& function_named(const std::string& name) {
  return *std::ranges::find_if(kFunctions, [&](const Function& f) { return f.name == name; });
}

// Values that the functions are known to take, bit for bit, on every float variant.
TEST(UnaryValues, WorkedExamples) {
  struct Case {
    const char* op;
    std::vector<double> in, out;
  };
  // Signs of zero and infinity matter here: the root of -0 is -0, so its reciprocal is -infinity.
  // HardSwish of -infinity multiplies it by a clamped 0, which is NaN, while +infinity is
  // multiplied by 6 and stays infinite.
  const Case kCases[] = {
      {"Round_te", {0.5, 1.5, 2.5, -0.5, 3.5, -2.5}, {0, 2, 2, -0.0, 4, -2}},
      {"Round_afz", {0.5, 1.5, 2.5, -0.5, -2.5}, {1, 2, 3, -1, -3}},
      {"Log", {0, -0.0, -1, 1}, {-kInf, -kInf, -kInf, 0}},
      {"Sqrt", {-1, -0.0, 4}, {kNaN, -0.0, 2}},
      {"RSqrt", {0, -0.0, -1, 4}, {kInf, -kInf, kNaN, 0.5}},
      {"Reciprocal", {-0.0, 0, kInf, -kInf}, {-kInf, kInf, 0, -0.0}},
      {"Sigmoid", {50, 0, -0.0, kInf, -kInf, kNaN}, {1, 0.5, 0.5, 1, 0, kNaN}},
      {"HardSwish", {-3, -5, 0, 3, kInf, -kInf}, {-0.0, -0.0, 0, 3, kInf, kNaN}},
      // The product is rounded before the division: x (t / 6) would give 0.43166667, 0.75166666 and 0.58500004.
      {"HardSwish", {0.7, 1.1, 0.9}, {0.43166664242744446, 0.7516667246818542, 0.5849999785423279}},
      {"LogicalNot", {-0.0, 0, kNaN, 1e-30, -2}, {1, 1, 0, 0, 0}},
      {"Ceil", {-0.5, 0.5}, {-0.0, 1}},
      {"Floor", {0.5, -0.5}, {0, -1}},
  };
  for (const Case& example : kCases) {
    for (const Variant& variant : float_variants(function_named(example.op))) {
      SCOPED_TRACE(variant.signature);
      const TensorSpec spec = float_spec(variant, {1, 1, 1, static_cast<uint32_t>(example.in.size())});
      const OpRun run = run_op(variant.signature, {spec}, {HostTensor::from_values(spec, example.in)});
      ASSERT_EQ(run.status, 0);
      const std::vector<double> results = run.output().values();
      for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_TRUE(near(results[i], example.out[i], 0)) << example.in[i] << " gives " << results[i];
      }
    }
  }
  // e^-50 / (1 + e^-50), about 1.9e-22.
  const TensorSpec spec{"ff", {1, 1, 1, 1}};
  // Computing this as 1 - sigmoid(50) would give 0 in float. The bound of 1e-28 is about 5e-7 of
  // the result, a few float units.
  const double small = run_op("Sigmoid@ff*2", {spec}, {HostTensor::from_values(spec, {-50})}).output().values()[0];
  EXPECT_NEAR(small, std::exp(-50.0), 1e-28);
}

// Only the sign bit changes: a NaN keeps its payload.
TEST(UnaryValues, AbsAndNegTouchOnlyTheSign) {
  const std::vector<uint32_t> words = {0x7FC01234, 0xFF800001, 0x80000000, 0x7F800000, 0xBF800000};
  const TensorSpec spec{"ff", {1, 1, 1, 5}};
  // The words go in and come out as raw storage, since a NaN never compares equal to itself and a
  // conversion to double may alter its bits.
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  for (const char* signature : {"Abs@ff*2", "Abs@Ff*2", "Neg@ff*2", "Neg@Ff*2"}) {
    // Both op names have three letters, so index 4 is the first type letter.
    const bool abs = signature[0] == 'A';
    TensorSpec typed = spec;
    typed.type = signature[4] == 'F' ? "Ff" : "ff";
    const OpRun run = run_op(signature, {typed}, {HostTensor::from_storage(typed, bytes)});
    ASSERT_EQ(run.status, 0);
    const std::vector<uint32_t> results = run.output().storage_as<uint32_t>();
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(results[i], abs ? words[i] & 0x7FFFFFFF : words[i] ^ 0x80000000) << signature << " " << i;
    }
  }
}

// The code that an encoding gives for a real value: to nearest, ties to even, saturated; NaN gives 0.
double code_of(double value, Quantization quant, double top) {
  if (std::isnan(value)) return 0;
  // The offset is added before rounding, so the parity of the sum decides a tie: 2.5 goes to 2,
  // but 2.5 + 1 goes to 4. Clamping comes last: tanh of input code 65535 in the test below rounds
  // to 65536 and is stored as 65535.
  return std::clamp(std::nearbyint(value / quant.step + quant.offset), 0.0, top);
}

// Every 16-bit code through tanh, sigmoid, sine and cosine, in each layout and memory, and in the untyped variant.
TEST(UnaryCodes, EverySixteenBitCodeFollowsTheExactFunction) {
  struct Case {
    const char* op;
    Quantization in, out;
  };
  // The sine and cosine inputs span one period, from -pi to just under pi. Their output step
  // covers -2 to 2, so no result saturates: cos(0) is 16384 + 32768 = 49152.
  const Case kCases[] = {
      {"Tanh", {32768, 1.0f / 4096}, {32768, 1.0f / 32768}},
      {"Sigmoid", {32768, 1.0f / 4096}, {0, 1.0f / 65536}},
      {"Sin", {32768, static_cast<float>(M_PI / 32768)}, {32768, 1.0f / 16384}},
      {"Cos", {32768, static_cast<float>(M_PI / 32768)}, {32768, 1.0f / 16384}},
  };
  for (const Case& example : kCases) {
    const Function& function = function_named(example.op);
    const auto variants = variants_matching((std::string(example.op) + "@([fFcC]H|t)\\*2").c_str());
    EXPECT_EQ(variants.size(), 5u);
    for (const Variant& variant : variants) {
      SCOPED_TRACE(variant.signature);
      const std::string type = variant.types[0] == "t" ? "cH" : variant.types[0];
      // The fourth field is set for the c and C types on the input alone; the output spec below
      // leaves it out, so the two specs differ there.
      const TensorSpec in{
          type, {1, 16, 64, 64}, example.in, type[0] == 'c' || type[0] == 'C' ? Dims{0, 1, 2, 3} : Dims{}};
      TensorSpec out{type, in.dims, example.out};
      // The shape has 65,536 elements, one for each code, and the loop below relies on element c
      // holding code c.
      const std::vector<double> all = every_code(65536);
      const HostTensor input = HostTensor::from_codes(in, all);
      const OpRun run = run_op(variant.signature, {out}, {input});
      ASSERT_EQ(run.status, 0);
      const std::vector<double> results = run.output().codes();
      double worst = 0;
      for (size_t c = 0; c < all.size(); ++c) {
        const double x = static_cast<double>(example.in.step) * (static_cast<double>(c) - example.in.offset);
        // Keeping the maximum reports one worst distance for each variant instead of a failure for
        // each code.
        worst = std::max(worst, std::fabs(results[c] - code_of(function.exact(x), example.out, 65535)));
      }
      EXPECT_LE(worst, 1.0);
    }
  }
}

TEST(UnaryCodes, EveryEightBitCodeOfExp) {
  const Quantization in{128, 1.0f / 16}, out{3, 1.0f / 8};
  for (const char* signature : {"Exp@fB*2", "Exp@cB*2", "Exp@t*2"}) {
    const std::string type = signature[4] == 'c' || signature[4] == 't' ? "cB" : "fB";
    const TensorSpec spec{type, {1, 2, 8, 16}, in};
    const std::vector<double> all = every_code(256);
    const OpRun run = run_op(signature, {{type, spec.dims, out}}, {HostTensor::from_codes(spec, all)});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> results = run.output().codes();
    for (size_t c = 0; c < all.size(); ++c) {
      // The 128 and 16 repeat the input encoding above and must change with it. Code 183 gives
      // e^3.4375 and is stored as 252; from code 184 on the result saturates at 255.
      const double expected = code_of(std::exp((static_cast<double>(c) - 128) / 16), out, 255);
      EXPECT_LE(std::fabs(results[c] - expected), 1.0) << signature << " code " << c;
    }
  }
}

// Worked stores: the code of 1.0 is the reciprocal step plus the zero offset, rounded once and then to even; an
// infinity stores the top code or 0, and NaN stores 0.
TEST(UnaryCodes, ResultsWithoutAFiniteValue) {
  struct Case {
    const char* signature;
    Quantization in, out;
    double code, expected;
  };
  // The expected codes are written out because code_of() divides in double: 1 / 0.4f is then just
  // under 2.5, and the second case would give 3, not 4. The offset of 200 separates a NaN, stored
  // as 0, from a real 0, stored as 200. The last case is 1 / 1.0, two steps above 200.
  const Case kCases[] = {
      {"Exp@fB*2", {100, 0.5f}, {0, 0.4f}, 100, 2},    // 1 / 0.4 is 2.5 in float, which goes to even
      {"Exp@fB*2", {100, 0.5f}, {1, 0.4f}, 100, 4},    // 3.5 goes to 4
      {"Exp@cB*2", {0, 1.0f}, {0, 1.0f}, 255, 255},    // e^255 overflows
      {"Log@t*2", {7, 0.25f}, {200, 0.5f}, 7, 0},      // ln 0 = -infinity
      {"Sqrt@t*2", {7, 0.25f}, {200, 0.5f}, 3, 0},     // the root of -1 is NaN
      {"RSqrt@t*2", {7, 0.25f}, {200, 0.5f}, 7, 255},  // 1 / sqrt(0) = +infinity
      {"Reciprocal@t*2", {7, 0.25f}, {200, 0.5f}, 11, 202},
  };
  for (const Case& example : kCases) {
    // Index 4 is the type letter only after a three-letter name; in Sqrt@ it is the @ and in
    // Reciprocal a p, which rightly fall to fB. A new op with a c at that place would get cB.
    const std::string type = example.signature[4] == 'c' ? "cB" : "fB";
    const TensorSpec in{type, {1, 1, 1, 1}, example.in};
    const OpRun run =
        run_op(example.signature, {{type, in.dims, example.out}}, {HostTensor::from_codes(in, {example.code})});
    ASSERT_EQ(run.status, 0);
    // Equality is needed here, as a tolerance of one code would hide a tie rounded the wrong way.
    EXPECT_EQ(run.output().codes()[0], example.expected) << example.signature << " " << example.code;
  }
}

}  // namespace
}  // namespace vrek::testing
