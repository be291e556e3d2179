// The staged layer normalizations, as a host would chain them, against a double-precision model of the normalization,
// with the words of their intermediate tensors read back; the named entries on blocks built by hand; and the reference
// ops against double precision.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "kernels/extended_float.h"
#include "ops/norm/norm_kernels.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

uint32_t word_at(const HostTensor& t, int row, int word) {
  return static_cast<uint32_t>(static_cast<int64_t>(t.code({0, 0, row, word})));
}

size_t token8(int h, int w) { return 64 * (w / 8) + 8 * h + w % 8; }
size_t token16(int h, int w) { return 32 * (w / 4) + 4 * h + w % 4; }

// The 8-bit normalize in plain integers: ((64 x - 64 mean) gamma << e) m / 2^16, rounded off six bits, plus beta,
// saturated; the shifted product saturates to 32 bits.
int64_t normalized_code8(int x, int16_t neg_mean, int64_t m, int64_t e, int64_t g, int64_t b) {
  const auto centred = static_cast<int16_t>(64 * x + neg_mean);
  const int64_t p = centred * g;
  const int64_t scaled = e < 0 ? p >> -e : std::clamp<int64_t>(p << std::min<int64_t>(e, 31), INT32_MIN, INT32_MAX);
  const int64_t product = (scaled * m) >> 16;
  return std::clamp<int64_t>(b + ((product + 32) >> 6), 0, 255);
}

struct Chain {
  const char* name;
  bool wide;
  bool reshaped;
  bool compat;
  Dims dims;
  Dims pad = {};
  int split = 0;  // channels of a first moments tensor, the rest in a second
};

// Everything the chains share: the input, gamma and beta, and what the model makes of them.
struct Problem {
  Chain chain;
  TensorSpec in_spec;
  HostTensor in;
  HostTensor gamma_codes;   // quantized gamma for the fixed forms
  HostTensor gamma_values;  // the same as floats for the older forms
  HostTensor beta_codes, beta_values;
  Quantization out_quant;
  float eps = 1e-3f;

  explicit Problem(const Chain& c)
      : chain(c),
        in_spec{c.wide ? "cH" : "cB", c.dims, c.wide ? Quantization{30000, 0.0005f} : Quantization{128, 0.05f}, c.pad},
        in(HostTensor::random(in_spec, 21)),
        gamma_codes(HostTensor::random({"fB", {1, 1, 1, c.dims[3]}, {100, 0.01f}}, 22, 0.6, 1.4)),
        gamma_values(HostTensor::from_values({"ff", {1, 1, 1, c.dims[3]}}, gamma_codes.values())),
        beta_codes(HostTensor::random({c.wide ? "fB" : "ff", {1, 1, 1, c.dims[3]}, {128, 0.01f}}, 23, -1.0, 1.0)),
        beta_values(HostTensor::from_values({"ff", {1, 1, 1, c.dims[3]}}, beta_codes.values())),
        out_quant(c.wide ? Quantization{32768, 0.0002f} : Quantization{120, 0.03f}) {}

  // The input's channels from `first` on, `count` of them.
  HostTensor channels(int first, int count) const {
    TensorSpec spec = in_spec;
    spec.dims[3] = count;
    spec.pad = {};
    return HostTensor::from_formula(spec, [&](const Index& i) { return in.value({i[0], i[1], i[2], i[3] + first}); });
  }

  // The mean and the reciprocal deviation of each token, in codes.
  std::vector<std::pair<double, double>> statistics() const {
    const uint32_t height = chain.dims[1], width = chain.dims[2], depth = chain.dims[3];
    std::vector<std::pair<double, double>> tokens;
    for (uint32_t h = 0; h < height; ++h) {
      for (uint32_t w = 0; w < width; ++w) {
        double mean = 0, spread = 0;
        for (uint32_t d = 0; d < depth; ++d) mean += in.code({0, int(h), int(w), int(d)}) / depth;
        for (uint32_t d = 0; d < depth; ++d) spread += std::pow(in.code({0, int(h), int(w), int(d)}) - mean, 2) / depth;
        const double step = in_spec.quant.step;
        tokens.emplace_back(mean, 1 / std::sqrt(spread + eps / (step * step)));
      }
    }
    return tokens;
  }

  double expected(const Index& at, const std::pair<double, double>& token) const {
    const double gamma = gamma_values.value({0, 0, 0, at[3]}), beta = beta_values.value({0, 0, 0, at[3]});
    const double y =
        beta / out_quant.step + out_quant.offset + (in.code(at) - token.first) * token.second * gamma / out_quant.step;
    return std::clamp(y, 0.0, chain.wide ? 65535.0 : 255.0);
  }
};

struct ChainRun {
  Inspection inspection;
  std::vector<TensorId> moments;
  TensorId values, gamma, beta, out;
};

ChainRun run_chain(const Problem& p) {
  const Chain& c = p.chain;
  const uint32_t width = c.dims[2], depth = c.dims[3];
  const uint32_t tokens = c.wide ? (c.reshaped ? 32 * ((width + 3) / 4) : (width + 31) / 32 * 32)
                                 : (c.reshaped ? 64 * ((width + 7) / 8) : (width + 31) / 32 * 32);
  const uint32_t moment_rows = c.wide ? 3 : 2;
  GraphWriter graph;
  ChainRun run;
  const TensorId input = graph.preset(p.in);
  const std::string moments_op = std::string(c.wide ? "layernorm_q16_2d_moments" : "layernorm_2d_moments") +
                                 (c.reshaped ? "_reshaped" : "") + (c.wide ? "@fi.cH" : "@fi.cB");
  if (c.split == 0) {
    run.moments.push_back(graph.op(moments_op, {"fi", {1, 1, moment_rows, tokens}}, {input}));
  } else {
    for (const auto& [first, count] : {std::pair<int, int>{0, c.split}, {c.split, int(depth) - c.split}}) {
      run.moments.push_back(
          graph.op(moments_op, {"fi", {1, 1, moment_rows, tokens}}, {graph.preset(p.channels(first, count))}));
    }
  }
  const TensorId eps = graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {p.eps}));
  const TensorId count = graph.scalar(int32_t(depth));
  const TensorId s_in = graph.scalar(p.in_spec.quant.step), s_out = graph.scalar(p.out_quant.step);
  const TensorId z_out = graph.scalar(p.out_quant.offset);
  std::vector<TensorId> value_inputs;
  std::string values_op;
  const uint32_t value_words = c.reshaped || (c.wide && !c.compat) ? tokens : 32 * tokens;
  if (c.compat) {
    values_op = std::string(c.wide ? "layernorm_q16_2d_va_normvals" : "layernorm_2d_quant_va_normvals") +
                (c.reshaped ? (c.wide ? "_reshaped_sorvik" : "_reshaped") : "") + "@fi.t.ni.nf*2.fi*2";
    value_inputs = {eps, count, s_in, graph.scalar(7.0f)};
  } else {
    values_op = std::string(c.wide ? "layernorm_q16_va_normvals_fixedpoint" : "layernorm_2d_quant_va_normvals") +
                (c.wide ? "" : (c.reshaped ? "_reshaped.fixed" : ".fixed")) + "@fi.t.ni.nf*3.fi*2";
    value_inputs = {eps, count, s_in, s_out, graph.scalar(0.01f)};
  }
  value_inputs.insert(value_inputs.end(), run.moments.begin(), run.moments.end());
  run.values = graph.op(values_op, {"fi", {1, 1, c.compat ? 2u : 3u, value_words}}, value_inputs, {.variadic = true});

  const uint32_t groups = (depth + 31) / 32;
  std::string normalize_op;
  if (c.compat) {
    run.gamma = graph.op("layernorm_2d_adjust_gamma@fi.ff.nf", {"fi", {1, 1, 1, depth}},
                         {graph.constant(p.gamma_values), s_out});
    run.beta = graph.op("layernorm_2d_adjust_beta@fi.ff.ni.nf", {"fi", {1, 1, 1, depth}},
                        {graph.constant(p.beta_values), z_out, s_out});
    normalize_op = std::string(c.wide ? "layernorm_q16_2d_normalize" : "layernorm_2d_normalize") +
                   (c.reshaped ? "_reshaped" : "") + (c.wide ? "@cH*2.fi*3" : "@cB*2.fi*3");
  } else if (c.wide) {
    run.gamma =
        graph.op("layernorm_2d_adjust_gamma_q16@fh.fB", {"fh", {1, 1, 1, 2 * depth}}, {graph.constant(p.gamma_codes)});
    run.beta = graph.op("layernorm_2d_adjust_beta_q16@fi.fB.ni.nf", {"fi", {1, 1, 1, depth}},
                        {graph.constant(p.beta_codes), z_out, s_out});
    normalize_op = "layernorm_q16_2d_normalize_fixedpoint@cH*2.fi.fh.fi";
  } else {
    run.gamma = graph.op("layernorm_2d_adjust_gamma_fixedpoint@fh.fB", {"fh", {1, 1, 2, 64 * groups}},
                         {graph.constant(p.gamma_codes)});
    run.beta = graph.op("layernorm_2d_adjust_beta_fixedpoint@fi.t.ni.nf", {"fi", {1, 1, 4, 32 * groups}},
                        {graph.constant(p.beta_codes), z_out, s_out});
    normalize_op =
        std::string("layernorm_2d_normalize") + (c.reshaped ? "_reshaped" : "") + "_fixedpoint@cB*2.fi.fh.fi";
  }
  run.out =
      graph.op(normalize_op, {p.in_spec.type, c.dims, p.out_quant, c.pad}, {input, run.values, run.gamma, run.beta});
  graph.output(run.out);
  run.inspection = inspect(graph);
  return run;
}

TEST(LayerNorm, ChainsTrackTheModelAndLeaveTheStatedWords) {
  const Chain chains[] = {
      {"8-bit plain", false, false, false, {1, 1, 37, 40}},
      {"8-bit reshaped", false, true, false, {1, 5, 13, 40}, {0, 1, 2, 0}},
      {"8-bit reshaped, two moments tensors", false, true, false, {1, 8, 16, 768}, {}, 300},
      {"8-bit plain, older form", false, false, true, {1, 1, 70, 40}},
      {"8-bit reshaped, older form", false, true, true, {1, 3, 9, 768}, {}, 256},
      {"16-bit plain", true, false, false, {1, 1, 4, 40}},
      {"16-bit reshaped", true, true, false, {1, 5, 10, 40}, {0, 1, 1, 0}},
      {"16-bit reshaped, two moments tensors", true, true, false, {1, 8, 6, 768}, {}, 100},
      {"16-bit plain, older form", true, false, true, {1, 1, 7, 40}},
      {"16-bit reshaped, older form", true, true, true, {1, 6, 9, 64}},
      {"16-bit reshaped, older form, padded", true, true, true, {1, 4, 6, 768}, {0, 2, 1, 0}},
  };
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    const Problem p(c);
    const ChainRun run = run_chain(p);
    ASSERT_EQ(run.inspection.status, 0);
    const HostTensor out = run.inspection[run.out];
    const int height = c.dims[1], width = c.dims[2], depth = c.dims[3];
    const auto tokens = p.statistics();
    double worst = 0;
    for_each_index(c.dims, [&](const Index& at) {
      worst = std::max(worst, std::abs(out.code(at) - p.expected(at, tokens[at[1] * c.dims[2] + at[2]])));
    });
    EXPECT_LE(worst, c.wide ? 3.0 : 1.5);

    // The moments: exact sums of the channels each tensor covers, in the token order of the form.
    const std::vector<std::pair<int, int>> parts =
        c.split ? std::vector<std::pair<int, int>>{{0, c.split}, {c.split, depth}}
                : std::vector<std::pair<int, int>>{{0, depth}};
    for (size_t m = 0; m < parts.size(); ++m) {
      const HostTensor moments = run.inspection[run.moments[m]];
      for (int h = 0; h < (c.reshaped ? height : 1); ++h) {
        for (int w = 0; w < width; ++w) {
          uint64_t sum = 0, squares = 0;
          for (int d = parts[m].first; d < parts[m].second; ++d) {
            const auto x = static_cast<uint64_t>(p.in.code({0, h, w, d}));
            sum += x;
            squares += x * x;
          }
          const int token = c.reshaped ? int(c.wide ? token16(h, w) : token8(h, w)) : w;
          ASSERT_EQ(word_at(moments, 0, token), sum) << h << " " << w;
          ASSERT_EQ(word_at(moments, 1, token), static_cast<uint32_t>(squares));
          if (c.wide) {
            ASSERT_EQ(word_at(moments, 2, token), squares >> 32);
          }
        }
      }
      if (!c.reshaped) {
        EXPECT_EQ(word_at(moments, 0, width), 0u);  // the zero words after the last token
      }
    }

    // The adjusted gamma and beta of the fixed 8-bit forms lie in their lanes.
    if (!c.wide && !c.compat) {
      const HostTensor gamma = run.inspection[run.gamma], beta = run.inspection[run.beta];
      for (int d = 0; d < depth; ++d) {
        for (int lane = 0; lane < 4; ++lane) {
          ASSERT_EQ(gamma.code({0, 0, d % 2, 64 * (d / 32) + d % 32 / 2 + 16 * lane}),
                    p.gamma_codes.code({0, 0, 0, d}) - 100);
          const int row = std::array{0, 2, 1, 3}[d % 4];
          ASSERT_EQ(beta.code({0, 0, row, 32 * (d / 32) + d % 32 / 4 + 8 * lane}),
                    std::round(p.beta_values.value({0, 0, 0, d}) / p.out_quant.step) + p.out_quant.offset);
        }
      }
      // And the norm values of the first token: -64 mean in both halves, and m 2^e / 2^16 the factor.
      const HostTensor values = run.inspection[run.values];
      double mean = 0, spread = 0;
      for (int d = 0; d < depth; ++d) mean += p.in.code({0, 0, 0, d}) / depth;
      for (int d = 0; d < depth; ++d) spread += std::pow(p.in.code({0, 0, 0, d}) - mean, 2) / depth;
      const uint32_t pair = word_at(values, 0, 0);
      EXPECT_EQ(pair >> 16, pair & 0xFFFF);
      EXPECT_NEAR(static_cast<int16_t>(pair & 0xFFFF), -64 * mean, 1.0);
      const double factor = word_at(values, 1, 0) * std::ldexp(1.0, static_cast<int32_t>(word_at(values, 2, 0)) - 16);
      const double step = p.in_spec.quant.step;
      const double expected = 1 / std::sqrt(spread + p.eps / (step * step)) * 0.01 / p.out_quant.step;
      EXPECT_NEAR(factor, expected, expected * 2e-3);

      // Every code from the words the earlier ops left.
      for_each_index(c.dims, [&](const Index& at) {
        const auto token = static_cast<int>(c.reshaped ? token8(at[1], at[2]) : 32 * at[2]);
        const int d = at[3];
        const auto neg_mean = static_cast<int16_t>(word_at(values, 0, token) & 0xFFFF);
        const int64_t m = word_at(values, 1, token), e = static_cast<int32_t>(word_at(values, 2, token));
        const auto g = static_cast<int64_t>(gamma.code({0, 0, d % 2, 64 * (d / 32) + d % 32 / 2}));
        const auto b =
            static_cast<int64_t>(beta.code({0, 0, std::array{0, 2, 1, 3}[d % 4], 32 * (d / 32) + d % 32 / 4}));
        ASSERT_EQ(out.code(at), normalized_code8(static_cast<int>(p.in.code(at)), neg_mean, m, e, g, b))
            << ::testing::PrintToString(at);
      });
    }
  }
}

// Nearly constant rows with one outlier give a tiny variance, and with a fine output step the moments' own norm values
// then hold a shift of 18 or 19: the outlier's product with gamma leaves 32 bits there and must saturate, not wrap
// into a code of the other end. The means are exact in 64ths and the other channels have a gamma of 0, so the double
// model holds for every code.
TEST(LayerNorm, EightBitOutliersWhoseProductsLeaveThirtyTwoBitsSaturate) {
  Problem p({"outliers", false, false, false, {1, 1, 3, 64}});
  p.eps = 1e-9f;
  p.out_quant = {120, 2e-7f};
  std::vector<double> codes(3 * 64, 100.0);
  for (int d = 0; d < 64; ++d) codes[128 + d] = 50;
  codes[5] = 101;        // up, gamma +1: 255
  codes[64 + 40] = 99;   // down, gamma +1: 0
  codes[128 + 60] = 52;  // up, gamma -1: 0
  p.in = HostTensor::from_codes(p.in_spec, codes);
  std::vector<double> gamma(64, 100.0);  // 0 after the offset
  gamma[5] = gamma[40] = 200;
  gamma[60] = 0;
  p.gamma_codes = HostTensor::from_codes({"fB", {1, 1, 1, 64}, {100, 0.01f}}, gamma);
  p.gamma_values = HostTensor::from_values({"ff", {1, 1, 1, 64}}, p.gamma_codes.values());
  p.beta_codes = p.beta_values = HostTensor::from_values({"ff", {1, 1, 1, 64}}, std::vector<double>(64, 0.0));
  const ChainRun run = run_chain(p);
  ASSERT_EQ(run.inspection.status, 0);
  const HostTensor out = run.inspection[run.out], values = run.inspection[run.values];
  EXPECT_EQ(word_at(values, 2, 0), 19u);  // the factor of the first token is about 400,000
  const auto tokens = p.statistics();
  for_each_index(p.chain.dims, [&](const Index& at) {
    ASSERT_NEAR(out.code(at), p.expected(at, tokens[at[2]]), 0.5) << ::testing::PrintToString(at);
  });
}

// Nearly constant 16-bit rows, one code up or down in each, over ever finer output steps: r passes 2^15, and the
// values op's shift follows it past 15 places, up to where every code but the mean's saturates. Over 64 channels the
// means are exact in floats and in their word, and with eps 0 and beta 0 the double model holds for every code.
TEST(LayerNorm, SixteenBitNearlyConstantRowsKeepTheirFactorPastFifteenPlaces) {
  Problem p({"nearly constant", true, false, false, {1, 1, 4, 64}});
  p.eps = 0;
  std::vector<double> codes(4 * 64, 30000.0);
  codes[3] += 1;
  codes[64 + 40] -= 1;
  codes[128 + 63] += 1;
  codes[192] -= 1;
  p.in = HostTensor::from_codes(p.in_spec, codes);
  std::vector<double> gamma;
  for (int d = 0; d < 64; ++d) gamma.push_back(100 + std::array{1, -1, 0, 2, -2, 3}[d % 6]);
  p.gamma_codes = HostTensor::from_codes({"fB", {1, 1, 1, 64}, {100, 0.01f}}, gamma);
  p.gamma_values = HostTensor::from_values({"ff", {1, 1, 1, 64}}, p.gamma_codes.values());
  p.beta_codes = p.beta_values =
      HostTensor::from_codes({"fB", {1, 1, 1, 64}, {128, 0.01f}}, std::vector<double>(64, 128.0));
  const double y = 64 / std::sqrt(63.0);  // the reciprocal deviation of every token, in codes
  for (const int shift : {15, 16, 17, 19, 22, 30, 31, 40}) {
    SCOPED_TRACE(shift);
    p.out_quant = {32768, static_cast<float>(y * 0.01 / std::ldexp(1.5, shift - 1))};  // r = 1.5 2^(e - 1)
    const ChainRun run = run_chain(p);
    ASSERT_EQ(run.inspection.status, 0);
    const HostTensor out = run.inspection[run.out], values = run.inspection[run.values];
    EXPECT_EQ(static_cast<int32_t>(word_at(values, 2, 0)), shift);
    const auto tokens = p.statistics();
    for_each_index(p.chain.dims, [&](const Index& at) {
      ASSERT_NEAR(out.code(at), p.expected(at, tokens[at[2]]), 1.0) << ::testing::PrintToString(at);
    });
  }
}

// Norm values that a host hands in may hold any multiplier and shift; whole blocks and the channels past them agree
// with the integer model for each.
TEST(LayerNorm, EightBitNormalizeTakesAnyMultiplierAndShift) {
  const Dims dims = {1, 8, 12, 72};
  const HostTensor in = HostTensor::random({"cB", dims}, 41);
  const int64_t shifts[] = {-3, 0, 1, 9, 16, 31, 40};
  const int64_t multipliers[] = {0, 1, 2, 3, 4, 0x1234, 0x7FFF, 0x8000, 0xFFFF};
  HostTensor values({"fi", {1, 1, 3, 128}});
  HostTensor gamma = HostTensor::random({"fh", {1, 1, 2, 192}}, 42);
  HostTensor beta({"fi", {1, 1, 4, 96}});
  for_each_index(beta.dims(), [&](const Index& i) { beta.set_code(i, (i[3] * 37 + i[2] * 11) % 700 - 300); });
  beta.set_code({0, 0, 1, 3}, 1 << 30);
  beta.set_code({0, 0, 2, 40}, -(1 << 30));
  for (int token = 0; token < 128; ++token) {
    const auto neg_mean = static_cast<uint16_t>(token * 2654435761u >> 16);
    values.set_code({0, 0, 0, token}, static_cast<int32_t>(uint32_t{neg_mean} << 16 | neg_mean));
    // The second column of blocks only takes factors of 0 and 1, which keep its products within 16 bits.
    values.set_code({0, 0, 1, token}, token < 64 ? multipliers[token % 9] : token % 2);
    values.set_code({0, 0, 2, token}, token < 64 ? shifts[token / 9 % 7] : 0);
  }
  const OpRun run =
      run_op("layernorm_2d_normalize_reshaped_fixedpoint@cB*2.fi.fh.fi", {{"cB", dims}}, {in, values, gamma, beta});
  ASSERT_EQ(run.status, 0);
  for_each_index(dims, [&](const Index& at) {
    const int token = static_cast<int>(token8(at[1], at[2])), d = at[3];
    const auto g = static_cast<int64_t>(gamma.code({0, 0, d % 2, 64 * (d / 32) + d % 32 / 2}));
    const auto b = static_cast<int64_t>(beta.code({0, 0, std::array{0, 2, 1, 3}[d % 4], 32 * (d / 32) + d % 32 / 4}));
    const auto neg_mean = static_cast<int16_t>(word_at(values, 0, token) & 0xFFFF);
    ASSERT_EQ(run.output().code(at),
              normalized_code8(static_cast<int>(in.code(at)), neg_mean, word_at(values, 1, token),
                               static_cast<int32_t>(word_at(values, 2, token)), g,
                               std::clamp<int64_t>(b, -(1 << 26), 1 << 26)))
        << ::testing::PrintToString(at);
  });
}

// The 16-bit normalize worked by hand. Token 0 has a mean of 1 and m 2^e = 2^14, so its codes are beta plus
// (x - 1) gamma / 4; token 1 a mean of 10.5 and m 2^e = 2^11, so beta plus (x - 10.5) gamma / 32. Halves round up:
// 0.5 and 0.75 to 1, -0.5 to 0, -0.75 to -1, 2.8 to 3.
TEST(LayerNorm, SixteenBitNormalizeRoundsHalvesUp) {
  const TensorSpec spec{"cH", {1, 1, 2, 4}};
  HostTensor values({"fi", {1, 1, 3, 32}});
  const int32_t tokens[2][3] = {{-32768, 1 << 14, 0}, {-32768 * 10 - 16384, 1 << 15, -4}};
  for (int token = 0; token < 2; ++token) {
    for (int row = 0; row < 3; ++row) values.set_code({0, 0, row, token}, tokens[token][row]);
  }
  const OpRun run = run_op("layernorm_q16_2d_normalize_fixedpoint@cH*2.fi.fh.fi", {spec},
                           {HostTensor::from_codes(spec, {3, 4, 0, 2, 11, 10, 13, 100}), values,
                            HostTensor::from_codes({"fh", {1, 1, 1, 8}}, {1, 32, 1, 32, 2, 5, -3, 1}),
                            HostTensor::from_codes({"fi", {1, 1, 1, 4}}, {1000, 2000, 3000, 4000})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(1001, 2001, 3000, 3999, 1001, 2000, 3000, 4003));
}

// The 16-bit normalize with norm values that a host hands in, at shifts of 30 and more, where q is the product shifted
// left: gamma 1 and beta 1000, so each code is 1000 + p 2^(e - 31), saturated. A product of 0 stays 0 at any shift.
TEST(LayerNorm, SixteenBitNormalizeSaturatesProductsShiftedPastThirtyTwoBits) {
  struct Case {
    uint16_t x;
    int32_t neg_mean;
    int32_t multiplier, shift;
    int expected;
  };
  const Case cases[] = {
      {1, -32768, 3, 200, 1000},        // q = p 2^(e - 31): 0
      {1, -32767, 3, 30, 1002},         // 1.5, rounded up
      {1, -32767, 3, 31, 1003},         // 3
      {1, -32767, 3, 40, 1000 + 1536},  // 3 2^9
      {1, -32767, 3, 100, 65535},       // 3 2^69
      {1, -32769, 3, 94, 0},            // -3 2^63
      {65535, 0, 65535, 48, 65535},     // about 2^64, past 64 bits
      {0, -2147483647, 65535, 48, 0},   // about -2^64
  };
  const TensorSpec spec{"cH", {1, 8, 1, 1}};
  HostTensor values({"fi", {1, 1, 3, 32}});
  std::vector<double> codes;
  for (int h = 0; h < 8; ++h) {
    values.set_code({0, 0, 0, 4 * h}, cases[h].neg_mean);
    values.set_code({0, 0, 1, 4 * h}, cases[h].multiplier);
    values.set_code({0, 0, 2, 4 * h}, cases[h].shift);
    codes.push_back(cases[h].x);
  }
  const OpRun run =
      run_op("layernorm_q16_2d_normalize_fixedpoint@cH*2.fi.fh.fi", {spec},
             {HostTensor::from_codes(spec, codes), values, HostTensor::from_codes({"fh", {1, 1, 1, 2}}, {1, 1}),
              HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {1000})});
  ASSERT_EQ(run.status, 0);
  for (int h = 0; h < 8; ++h) EXPECT_EQ(run.output().code({0, h, 0, 0}), cases[h].expected) << h;
}

TEST(LayerNorm, IntermediateTensorsThatCannotHoldTheTokensAreRefused) {
  const TensorSpec in{"cB", {1, 2, 40, 32}};
  EXPECT_EQ(
      run_op("layernorm_2d_moments_reshaped@fi.cB", {{"fi", {1, 1, 2, 64 * 4}}}, {HostTensor::random(in, 1)}).status,
      kShapeMismatch);
  EXPECT_EQ(run_op("layernorm_2d_moments@fi.cB", {{"fi", {1, 1, 2, 64}}}, {HostTensor::random(in, 1)}).status,
            kShapeMismatch);  // the plain form takes a single row
  EXPECT_EQ(run_op("layernorm_q16_2d_normalize_fixedpoint@cH*2.fi.fh.fi", {{"cH", {1, 9, 4, 32}}},
                   {HostTensor::random({"cH", {1, 9, 4, 32}}, 1), HostTensor::random({"fi", {1, 1, 3, 64}}, 2),
                    HostTensor::random({"fh", {1, 1, 1, 64}}, 3), HostTensor::random({"fi", {1, 1, 1, 32}}, 4)})
                .status,
            kShapeMismatch);  // more than eight rows
  EXPECT_EQ(run_op("layernorm_2d_adjust_gamma_fixedpoint@fh.fB", {{"fh", {1, 1, 2, 64}}},
                   {HostTensor::random({"fB", {1, 1, 1, 40}}, 1)})
                .status,
            kShapeMismatch);  // 40 channels need two vectors a row
}

TEST(LayerNorm, AdjustedConstantsAtTheirEdges) {
  // A negative output zero gives the largest word; halves round away from zero.
  const HostTensor beta = HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1.25, -1.25});
  const OpRun negative = run_op("layernorm_2d_adjust_beta_fixedpoint@fi.t.ni.nf", {{"fi", {1, 1, 4, 32}}},
                                {beta, HostTensor::scalar(int32_t(-1)), HostTensor::scalar(0.5f)});
  ASSERT_EQ(negative.status, 0);
  EXPECT_EQ(word_at(negative.output(), 0, 0), 0x7FFFFFFFu);
  EXPECT_EQ(word_at(negative.output(), 2, 0), 0x7FFFFFFFu);
  const OpRun away = run_op("layernorm_2d_adjust_beta_fixedpoint@fi.t.ni.nf", {{"fi", {1, 1, 4, 32}}},
                            {beta, HostTensor::scalar(int32_t(4)), HostTensor::scalar(0.5f)});
  ASSERT_EQ(away.status, 0);
  EXPECT_EQ(word_at(away.output(), 0, 0), 3u + 4);
  EXPECT_EQ(word_at(away.output(), 2, 0), -3u + 4);
  const OpRun halves = run_op(
      "layernorm_2d_adjust_beta_q16@fi.fB.fi.ff", {{"fi", {1, 1, 1, 2}}},
      {HostTensor::from_codes({"fB", {1, 1, 1, 2}, {10, 0.5f}}, {15, 5}),
       HostTensor::from_values({"fi", {1, 1, 1, 1}}, {4}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1.0})});
  ASSERT_EQ(halves.status, 0);
  EXPECT_THAT(halves.output().codes(), ::testing::ElementsAre(3 + 4, -3 + 4));
  // A gamma offset beyond the value saturates the 16-bit form.
  const OpRun gamma = run_op("layernorm_2d_adjust_gamma_q16@fh*2", {{"fh", {1, 1, 1, 4}}},
                             {HostTensor::from_codes({"fh", {1, 1, 1, 2}, {20000, 1.0f}}, {-20000, 30000})});
  ASSERT_EQ(gamma.status, 0);
  EXPECT_THAT(gamma.output().codes(), ::testing::ElementsAre(-32768, -32768, 10000, 10000));
}

TEST(LayerNormKernel, MomentsCountOnlyRealChannelsAndRows) {
  alignas(128) std::array<uint16_t, 1024> first{}, second{};
  for (size_t i = 0; i < 1024; ++i) {
    first[i] = static_cast<uint16_t>(i);
    second[i] = 1000;  // all 32 lanes set; only 8 channels are real
  }
  void* table[] = {first.data(), second.data()};
  const kivra::crouton_desc desc{table, 2, 2, 4, 5, 40};
  std::array<uint32_t, 32> sums{}, low{}, high{};
  kivra::layernorm2d_reshaped_moments_h_crouton(sums.data(), low.data(), high.data(), desc);
  for (uint32_t r = 0; r < 8; ++r) {
    for (uint32_t c = 0; c < 4; ++c) {
      uint64_t sum = 0, squares = 0;
      if (r < 5) {
        for (uint32_t d = 0; d < 40; ++d) {
          const uint64_t x = d < 32 ? first[r * 128 + kivra::block16_lane(c, d)] : 1000;
          sum += x;
          squares += x * x;
        }
      }
      EXPECT_EQ(sums[4 * r + c], sum) << r << " " << c;
      EXPECT_EQ(low[4 * r + c], static_cast<uint32_t>(squares));
      EXPECT_EQ(high[4 * r + c], squares >> 32);
    }
  }
}

TEST(LayerNormKernel, NormalizeWithMeansAtTheCodesGivesBeta) {
  alignas(128) std::array<uint16_t, 1024> in{}, out{};
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint16_t>(500 + i % 7);
  std::array<float, 32> means{}, rstd{};
  for (size_t p = 0; p < 32; ++p) {
    means[p] = 500 + p % 7;
    rstd[p] = 3.0f;
  }
  // Every code of channel d in row 0 column c is 500 + (lane mod 7); make the means match each column's codes by
  // giving all lanes of a column the same code.
  for (size_t row = 0; row < 8; ++row) {
    for (size_t c = 0; c < 4; ++c) {
      for (size_t d = 0; d < 32; ++d)
        in[row * 128 + kivra::block16_lane(c, d)] = static_cast<uint16_t>(means[4 * row + c]);
    }
  }
  std::array<uint32_t, 32> gamma{}, beta{};
  for (size_t d = 0; d < 32; ++d) {
    gamma[d] = kivra::to_extended_float(1.5f);
    beta[d] = kivra::to_extended_float(d == 0 ? 0.3f : d == 1 ? -0.2f : 100.5f + d);
  }
  const void* in_table[] = {in.data()};
  void* out_table[] = {out.data()};
  kivra::layernorm2d_normalize_h_crouton(out_table, in_table, means.data(), rstd.data(), gamma.data(), beta.data(),
                                         nullptr, 32, 16, 1);
  for (size_t row = 0; row < 8; ++row) {
    for (size_t c = 0; c < 4; ++c) {
      for (size_t d = 0; d < 32; ++d) {
        const int expected = d < 2 ? 0 : static_cast<int>(std::floor(100.5 + d + 0.5));
        EXPECT_EQ(out[row * 128 + kivra::block16_lane(c, d)], expected);
      }
    }
  }
}

double reference_value(const HostTensor& in, const Index& at, bool over_batch, double eps) {
  double mean = 0, spread = 0;
  size_t count = 0;
  const Dims& dims = in.dims();
  for_each_index(dims, [&](const Index& i) {
    if (i[0] != at[0] || (!over_batch && (i[1] != at[1] || i[2] != at[2]))) return;
    mean += in.value(i);
    ++count;
  });
  mean /= count;
  for_each_index(dims, [&](const Index& i) {
    if (i[0] != at[0] || (!over_batch && (i[1] != at[1] || i[2] != at[2]))) return;
    spread += std::pow(in.value(i) - mean, 2);
  });
  return (in.value(at) - mean) / std::sqrt(spread / count + eps);
}

TEST(LayerNorm, ReferencesAgreeWithDoublePrecision) {
  const TensorSpec spec{"ff", {2, 3, 4, 5}};
  const HostTensor in = HostTensor::random(spec, 31);
  const HostTensor gamma = HostTensor::random({"ff", {1, 1, 1, 5}}, 32),
                   beta = HostTensor::random({"ff", {1, 1, 1, 5}}, 33);
  const HostTensor gamma_all = HostTensor::random({"ff", {1, 3, 4, 5}}, 34),
                   beta_all = HostTensor::random({"ff", {1, 3, 4, 5}}, 35);
  const HostTensor eps = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.01});
  const OpRun plain = run_op("LayerNorm@t*2", {spec}, {in});
  const OpRun channels = run_op("LayerNormConst@t*5", {spec}, {in, gamma, beta, eps});
  const OpRun everywhere = run_op("LayerNormMult@t*5", {spec}, {in, gamma_all, beta_all, eps});
  const OpRun welford =
      run_op("LayerNorm@t*4.ff.fi", {spec}, {in, gamma, beta, eps, HostTensor::random({"fi", {1, 1, 1, 1}}, 1)});
  for (const OpRun* run : {&plain, &channels, &everywhere, &welford}) ASSERT_EQ(run->status, 0);
  for_each_index(spec.dims, [&](const Index& at) {
    const Index channel{0, 0, 0, at[3]}, place{0, at[1], at[2], at[3]};
    EXPECT_NEAR(plain.output().value(at), reference_value(in, at, true, 1e-8), 1e-5);
    const double by_pixel = reference_value(in, at, false, 0.01);
    EXPECT_NEAR(channels.output().value(at), gamma.value(channel) * by_pixel + beta.value(channel), 1e-5);
    EXPECT_NEAR(welford.output().value(at), gamma.value(channel) * by_pixel + beta.value(channel), 1e-5);
    EXPECT_NEAR(everywhere.output().value(at),
                gamma_all.value(place) * reference_value(in, at, true, 0.01) + beta_all.value(place), 1e-5);
  });
  // The plain form's epsilon is 1e-8: a batch of two values a distance 2e-4 apart normalizes to about +-0.99875.
  const TensorSpec pair{"ff", {1, 1, 1, 2}};
  const OpRun tiny = run_op("LayerNorm@t*2", {pair}, {HostTensor::from_values(pair, {1.0, 1.0002})});
  EXPECT_NEAR(tiny.output().value({0, 0, 0, 1}), 1e-4 / std::sqrt(1e-8 + 1e-8), 2e-3);
}

// The moments of a band without rows are all zero, and its blocks are never walked.
TEST(LayerNorm, MomentsOfAnEmptyBandAreZero) {
  const OpRun run =
      run_op("layernorm_2d_moments_reshaped@fi.cB", {{"fi", {1, 1, 2, 64}}}, {HostTensor({"cB", {1, 0, 2, 64}})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ::testing::Each(0.0));
}

// Constants without elements fail the run instead of being read: an empty epsilon as the graph's fault, a gamma or
// beta without a batch as a shape that does not match.
TEST(LayerNorm, ReferencesRefuseEmptyConstants) {
  const TensorSpec spec{"ff", {1, 2, 2, 3}};
  const HostTensor in = HostTensor::random(spec, 1), no_epsilon({"ff", {1, 1, 1, 0}});
  const HostTensor eps = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.1});
  const HostTensor full = HostTensor::random(spec, 2), no_batch({"ff", {0, 2, 2, 3}});
  const HostTensor unused = HostTensor::random({"fi", {1, 1, 1, 1}}, 3);
  const struct {
    const char* op;
    std::vector<HostTensor> inputs;
    int32_t status;  // 0 for any failure
  } cases[] = {
      {"LayerNormConst@t*5", {in, full, full, no_epsilon}, 0},
      {"LayerNormMult@t*5", {in, full, full, no_epsilon}, 0},
      {"LayerNormConst@t*5", {in, no_batch, full, eps}, kShapeMismatch},
      {"LayerNormMult@t*5", {in, full, no_batch, eps}, kShapeMismatch},
      {"LayerNorm@t*4.ff.fi", {in, no_batch, full, eps, unused}, kShapeMismatch},
  };
  for (const auto& c : cases) {
    const int32_t status = run_op(c.op, {spec}, c.inputs).status;
    if (c.status == 0) {
      EXPECT_NE(status, 0) << c.op;
    } else {
      EXPECT_EQ(status, c.status) << c.op;
    }
  }
}

}  // namespace
}  // namespace vrek::testing
