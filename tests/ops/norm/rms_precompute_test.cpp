// RMS normalization chained as a host would chain it, against double precision, with its sums read back; and the
// mantissa-and-shift constants of a quantized normalization.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/records/norm_records.h"

namespace vrek::testing {
namespace {

// Runs normalization ops through the host harness and compares their results with values worked
// out in plain double precision. The first test builds one graph per RmsChain: squared sums, then
// factors, then adjusted gamma and beta, then the normalize op. It reads the sums back as well as
// the result, so sum_words and sum_word must agree with the block order the sums op writes. The
// later tests run single ops. In those, a real number travels as a 16-bit mantissa and a 16-bit
// shift, which pairs_of writes and ms_value reads back.
struct RmsChain {
  const char* name;
  const char* in_type;
  const char* out_type;
  Dims dims;
  Dims pad = {};
  int every_deviation = -1;  // codes at this distance above the zero, else random
};

// The sums tensor holds whole blocks of 32 words, one word per row and column position, so both
// extents round up to the block. A block covers 4 rows by 8 columns for cB, 1 row by 32 columns
// for w1H and 8 rows by 4 columns otherwise. For cH with dims 2, 5, 7, 40 that is 32 * 2 * 1 * 2 =
// 128 words.
size_t sum_words(const RmsChain& c) {
  const uint32_t b = c.dims[0], h = c.dims[1], w = c.dims[2];
  if (std::string_view(c.in_type) == "cB") return 32 * b * ((w + 7) / 8) * ((h + 3) / 4);
  if (std::string_view(c.in_type) == "w1H") return 32 * b * ((w + 31) / 32) * h;
  return 32 * b * ((h + 7) / 8) * ((w + 3) / 4);
}

// Finds the word of one position: block number times 32, plus the place inside the block. For cB
// and w1H the row blocks run fastest within a band of columns, while for cH the column blocks run
// fastest within a band of rows, so the formulas cannot be merged by swapping block sizes alone.
// In the cH case 2, 5, 7, 40, batch 1, row 2, column 5 gives (1 * 2 + 1) * 32 + 4 * 2 + 1 = 105.
size_t sum_word(const RmsChain& c, int b, int h, int w) {
  const int height = c.dims[1], width = c.dims[2];
  if (std::string_view(c.in_type) == "cB") {
    return ((b * ((width + 7) / 8) + w / 8) * ((height + 3) / 4) + h / 4) * 32 + 8 * (h % 4) + w % 8;
  }
  if (std::string_view(c.in_type) == "w1H") return ((b * ((width + 31) / 32) + w / 32) * height + h) * 32 + w % 32;
  return ((b * ((height + 7) / 8) + h / 8) * ((width + 3) / 4) + w / 4) * 32 + 4 * (h % 8) + w % 4;
}

// Three results are checked for each position: the stored sum exactly, the zero words below the
// last row, and the normalized codes to within one code. An error in the sums therefore shows up
// before it is blurred by the rounding of the later ops.
TEST(RmsNorm, ChainsTrackDoublePrecision) {
  const RmsChain chains[] = {
      {"16-bit", "cH", "cH", {2, 5, 7, 40}, {0, 1, 2, 0}},
      {"16-bit, 12 rows", "cH", "cH", {1, 12, 6, 40}},
      {"16-bit, deviations that carry", "cH", "cH", {1, 2, 3, 64}, {}, 65535},
      {"16-bit to 8-bit", "cH", "cB", {1, 5, 9, 40}},
      {"16-bit one-row blocks", "w1H", "w1H", {1, 3, 40, 40}},
      {"8-bit", "cB", "cB", {2, 5, 13, 40}, {0, 3, 1, 0}},
      {"8-bit, 12 rows", "cB", "cB", {1, 12, 9, 40}},
  };
  for (const RmsChain& c : chains) {
    SCOPED_TRACE(c.name);
    const bool wide_in = std::string_view(c.in_type).back() == 'H',
               wide_out = std::string_view(c.out_type).back() == 'H';
    // A fixed deviation is used as the code itself, so its zero offset has to be 0. With 65535
    // over 64 channels the sum is 64 * 65535^2 = 274869518400, whose upper 32 bits are 63, so the
    // carry into the second stream is exercised.
    const Quantization in_quant = c.every_deviation >= 0 ? Quantization{0, 0.0001f}
                                  : wide_in              ? Quantization{30000, 0.0002f}
                                                         : Quantization{120, 0.02f};
    const Quantization out_quant = wide_out ? Quantization{30000, 0.0002f} : Quantization{128, 0.02f};
    const TensorSpec in_spec{c.in_type, c.dims, in_quant, c.pad};
    const HostTensor in =
        c.every_deviation >= 0
            ? HostTensor::from_codes(in_spec, std::vector<double>(in_spec.element_count(), c.every_deviation))
            : HostTensor::random(in_spec, 41);
    const uint32_t depth = c.dims[3];
    const HostTensor gamma = HostTensor::random({"ff", {1, 1, 1, depth}}, 42, 0.5, 1.5);
    const HostTensor beta = HostTensor::random({"ff", {1, 1, 1, depth}}, 43, -0.5, 0.5);
    const float eps = 1e-4f;
    const uint32_t words = static_cast<uint32_t>(sum_words(c));

    GraphWriter graph;
    const TensorId input = graph.preset(in);
    const bool bytes = std::string_view(c.in_type) == "cB";
    // The 16-bit sums need 64 bits and take two rows of the tensor, low words in row 0 and high
    // words in row 1. The 8-bit sums take a single row.
    const TensorId sums =
        graph.op(std::string(bytes ? "rmsnorm_8" : "rmsnorm_16") + "_compute_mean_squared@fi." + c.in_type,
                 {"fi", {1, 1, bytes ? 1u : 2u, words}}, {input});
    // The order follows the operands of the factors op: epsilon, depth, input step, then the sums.
    // The step is needed because the sums are of codes, while epsilon is in units of real values.
    const std::vector<TensorId> value_inputs = {graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {eps})),
                                                graph.scalar(int32_t(depth)), graph.scalar(in_quant.step), sums};
    const TensorId factors =
        graph.op(bytes ? "rmsnorm_quant_8_normvals@ff.t.ni.nf.fi*2" : "rmsnorm_q16_normvals@fi.t.ni.nf.fi*2",
                 {bytes ? "ff" : "fi", {1, 1, 1, words}}, value_inputs, {.variadic = true});
    // Gamma and beta are divided by the output step ahead of time, and beta also takes in the
    // output offset, so the normalize op yields output codes directly.
    const TensorId gamma_adjusted = graph.op("rmsnorm_16_gamma_adjust@ff*2.nf", {"ff", {1, 1, 1, depth}},
                                             {graph.constant(gamma), graph.scalar(out_quant.step)});
    const TensorId beta_adjusted =
        graph.op("rmsnorm_16_beta_adjust@ff*2.nf.ni", {"ff", {1, 1, 1, depth}},
                 {graph.constant(beta), graph.scalar(out_quant.step), graph.scalar(out_quant.offset)});
    const std::string normalize =
        bytes ? "rmsnorm_8_normalize@cB*2.ff*3"
              : std::string("rmsnorm_16_normalize@") + c.out_type + "." + c.in_type + ".ff.fi.ff";
    // Equal neighbouring types are written with a repeat count in a signature, so the two cases
    // whose output type equals the input type need the folded name. The 8-bit name already has
    // that form.
    const TensorId out =
        graph.op(normalize == "rmsnorm_16_normalize@cH.cH.ff.fi.ff"     ? "rmsnorm_16_normalize@cH*2.ff.fi.ff"
                 : normalize == "rmsnorm_16_normalize@w1H.w1H.ff.fi.ff" ? "rmsnorm_16_normalize@w1H*2.ff.fi.ff"
                                                                        : normalize,
                 {c.out_type, c.dims, out_quant, c.pad}, {input, gamma_adjusted, factors, beta_adjusted});
    if (std::string_view(c.out_type) != "w1H") graph.output(out);  // read from working memory either way
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0);
    const HostTensor result = run[out], sum_tensor = run[sums];
    // The last extent is 1 because one sum serves all channels of a position; the channels are
    // walked by the loops inside.
    for_each_index({c.dims[0], c.dims[1], c.dims[2], 1}, [&](const Index& p) {
      uint64_t total = 0;
      for (uint32_t d = 0; d < depth; ++d)
        total += static_cast<uint64_t>(std::pow(in.code({p[0], p[1], p[2], int(d)}) - in_quant.offset, 2));
      const size_t at = sum_word(c, p[0], p[1], p[2]);
      // A low word with its top bit set may read back as a negative number, and converting a
      // negative double straight to an unsigned type is undefined. Going through int64_t keeps the
      // 32 bits either way: -8388544 becomes 4286578752.
      const auto low = static_cast<uint32_t>(static_cast<int64_t>(sum_tensor.code({0, 0, 0, int(at)})));
      const uint64_t stored =
          bytes ? low
                : (uint64_t{static_cast<uint32_t>(static_cast<int64_t>(sum_tensor.code({0, 0, 1, int(at)})))} << 32 |
                   low);
      // The 8-bit sum has one word and is expected to stop at the 32-bit maximum instead of
      // wrapping. The 16-bit sum must match in all 64 bits.
      ASSERT_EQ(stored, bytes ? std::min<uint64_t>(total, UINT32_MAX) : total) << ::testing::PrintToString(p);
      // The words of the rows past the height, up to the end of the band, are 0 in both streams.
      if (std::string_view(c.in_type) == "cH" && p[2] == 0) {
        // Rows from the height up to the next multiple of 8 still fall in the last band, so
        // sum_word stays valid for them. With 12 rows these are rows 12 to 15. The check runs once
        // per row, at column 0, and covers the first block of four columns.
        for (int h = c.dims[1]; h % 8 != 0; ++h) {
          for (int w = 0; w < 4; ++w) {
            const int word = static_cast<int>(sum_word(c, p[0], h, w));
            EXPECT_EQ(sum_tensor.code({0, 0, 0, word}), 0) << h;
            EXPECT_EQ(sum_tensor.code({0, 0, 1, word}), 0) << h;
          }
        }
      }
      // The root is taken in code units, so epsilon is divided by the squared step; the input step
      // then cancels out of the quotient below. For a step of 0.02, an epsilon of 1e-4 adds 0.25
      // to the mean square.
      const double root = std::sqrt(double(total) / depth + eps / (in_quant.step * in_quant.step));
      for (uint32_t d = 0; d < depth; ++d) {
        const Index at_d{p[0], p[1], p[2], int(d)};
        const double y = (in.code(at_d) - in_quant.offset) / root * gamma.value({0, 0, 0, int(d)}) / out_quant.step +
                         beta.value({0, 0, 0, int(d)}) / out_quant.step + out_quant.offset;
        // The expected value is clamped to the code range before comparing, since the stored code
        // saturates there. The tolerance of one code covers rounding in the adjusted constants,
        // the factors and the final store.
        ASSERT_NEAR(result.code(at_d), std::clamp(y, 0.0, wide_out ? 65535.0 : 255.0), 1.0)
            << ::testing::PrintToString(at_d);
      }
    });
  }
}

TEST(RmsNorm, AdjustsAndSaturation) {
  const OpRun beta = run_op(
      "rmsnorm_16_beta_adjust@ff*3.fi", {{"ff", {1, 1, 1, 1}}},
      {HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1.0}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}),
       HostTensor::from_values({"fi", {1, 1, 1, 1}}, {5})});
  // The same formula as in the chain, with the step and offset given as tensors: 1.0 / 0.5 + 5 =
  // 7.
  EXPECT_EQ(beta.output().value({0, 0, 0, 0}), 7.0);
  // The 8-bit normalize with a zero factor stores beta: -0.4 and 300 saturate.
  const TensorSpec spec{"cB", {1, 1, 2, 2}};
  const OpRun run = run_op("rmsnorm_8_normalize@cB*2.ff*3", {spec},
                           {HostTensor::random(spec, 1), HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 1}),
                            HostTensor::from_values({"ff", {1, 1, 1, 32}}, std::vector<double>(32, 0.0)),
                            HostTensor::from_values({"ff", {1, 1, 1, 2}}, {-0.4, 300})});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().code({0, 0, 1, 0}), 0);
  EXPECT_EQ(run.output().code({0, 0, 1, 1}), 255);
  // A zero offset at the end of the 32-bit range: with a zero factor the 16-bit normalize stores beta too.
  const TensorSpec far{"cH", {1, 1, 2, 2}, {std::numeric_limits<int32_t>::min(), 1}};
  const OpRun wide = run_op("rmsnorm_16_normalize@cH*2.ff.fi.ff", {{"cH", far.dims}},
                            {HostTensor::random(far, 2), HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 1}),
                             HostTensor::from_codes({"fi", {1, 1, 1, 32}}, std::vector<double>(32, 0.0)),
                             HostTensor::from_values({"ff", {1, 1, 1, 2}}, {7, 300})});
  ASSERT_EQ(wide.status, 0);
  EXPECT_EQ(wide.output().code({0, 0, 1, 0}), 7);
  EXPECT_EQ(wide.output().code({0, 0, 1, 1}), 300);
  // Both outputs of 16-bit codes take the nearest integer: 6.6 becomes 7, 2.4 becomes 2.
  for (const char* out_type : {"cH", "cB"}) {
    SCOPED_TRACE(out_type);
    const TensorSpec codes{"cH", {1, 1, 2, 2}};
    const OpRun near = run_op(
        std::string(out_type) == "cH" ? "rmsnorm_16_normalize@cH*2.ff.fi.ff" : "rmsnorm_16_normalize@cB.cH.ff.fi.ff",
        {{out_type, codes.dims}},
        {HostTensor::random(codes, 3), HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 1}),
         HostTensor::from_codes({"fi", {1, 1, 1, 32}}, std::vector<double>(32, 0.0)),
         HostTensor::from_values({"ff", {1, 1, 1, 2}}, {6.6, 2.4})});
    ASSERT_EQ(near.status, 0);
    // Both rows of the image get the same pair, because with zero factors only beta, which is per
    // channel, reaches the output.
    EXPECT_THAT(near.output().codes(), ::testing::ElementsAre(7, 2, 7, 2));
  }
  // A sums tensor that cannot hold both streams is refused.
  EXPECT_EQ(run_op("rmsnorm_16_compute_mean_squared@fi.cH", {{"fi", {1, 1, 1, 32}}},
                   {HostTensor::random({"cH", {1, 2, 3, 40}}, 1)})
                .status,
            kShapeMismatch);
}

// The value is mantissa * 2^-(shift + 15), with both words read as signed 16-bit numbers. Mantissa
// 40960 is -24576, and with shift 0 that gives -0.75; mantissa 16384 with shift 65535, which is
// -1, gives 1.
double ms_value(double mantissa, double shift) {
  return static_cast<int16_t>(static_cast<uint16_t>(mantissa)) *
         std::ldexp(1.0, -(static_cast<int16_t>(static_cast<uint16_t>(shift)) + 15));
}

TEST(NormPrecompute, GammaAndBetaBecomePairs) {
  const TensorSpec four{"ff", {1, 1, 1, 4}};
  const OpRun run = run_op(
      "Preprocess_bg_for_norm@fH*4.ff*2",
      {{"fH", {1, 1, 1, 4}}, {"fH", {1, 1, 1, 4}}, {"fH", {1, 1, 1, 4}}, {"fH", {1, 1, 1, 4}}},
      {HostTensor::from_values(four, {1.0, 1024.0, -0.75, 0.3}), HostTensor::from_values(four, {0.0, 1.0, 2.0, -5.5})});
  ASSERT_EQ(run.status, 0);
  // The four outputs are gamma mantissas, gamma shifts, beta mantissas and beta shifts. Mantissas
  // are scaled so that their magnitude starts at 2^14, and the shift carries the exponent: 1024 is
  // 16384 with shift -11, stored as 65525.
  EXPECT_THAT(run.outputs[0].codes(), ::testing::ElementsAre(16384, 16384, 40960, 19661));
  EXPECT_THAT(run.outputs[1].codes(), ::testing::ElementsAre(65535, 65525, 0, 1));
  EXPECT_THAT(run.outputs[2].codes(), ::testing::ElementsAre(16384, 16384, 16384, 43008));
  // Zero has no exponent of its own and comes out as 16384 with shift 126, which is 2^-127. The
  // last entry, -5.5, is -22528 with shift -3.
  EXPECT_THAT(run.outputs[3].codes(), ::testing::ElementsAre(126, 65535, 65534, 65533));
  // Spread over a larger shape.
  const TensorSpec row{"fH", {1, 1, 1, 40}}, big{"fH", {2, 3, 5, 40}};
  const HostTensor source = HostTensor::random(row, 3);
  const OpRun spread = run_op("Broadcast_bg_for_norm@fH*2", {big}, {source});
  ASSERT_EQ(spread.status, 0);
  for_each_index(big.dims, [&](const Index& i) { ASSERT_EQ(spread.output().code(i), source.code({0, 0, 0, i[3]})); });
}

// Builds the mantissas or the shifts of the same values, so two calls make a pair that ms_value
// can read. For 1.5 the exponent is 0, giving mantissa 24576 and shift -1; for 0.75 it is -1,
// giving 24576 and shift 0. Values must be above zero: zero has no exponent, and a negative
// mantissa is not folded into 16 bits here.
HostTensor pairs_of(const std::vector<double>& values, bool shifts) {
  std::vector<double> words;
  for (const double v : values) {
    const int exponent = std::ilogb(v);
    words.push_back(shifts ? static_cast<uint16_t>(static_cast<int16_t>(-exponent - 1))
                           : std::ldexp(v, -exponent + 14));
  }
  return HostTensor::from_codes({"fH", {1, 1, 1, uint32_t(values.size())}}, words);
}

TEST(NormPrecompute, StatisticsGiveAAndZ) {
  const TensorSpec x_spec{"fB", {1, 1, 1, 2 * 4 * 3 * 5}};
  const HostTensor x = HostTensor::random(x_spec, 12);
  // Gamma and beta are uniform, so 1.5 and 0.75 apply to each result whichever pair it reads, and
  // there are more pairs than results.
  const std::vector<double> g(120, 1.5), b(120, 0.75);
  const HostTensor gm = pairs_of(g, false), gs = pairs_of(g, true), bm = pairs_of(b, false), bs = pairs_of(b, true);
  struct Case {
    RecordWords layout;
    size_t results;
    bool grouped;
  };
  // Grouped: 2 batches of 4 rows of 3 groups of 5 values; by channel: 2 blocks of 4 x 3 rows of 5 channels.
  for (const Case& c : {Case{StatisticsLayout::grouped(2, 4, 3, 5), 6, true},
                        Case{StatisticsLayout::by_channel(2, 4, 3, 5), 5, false}}) {
    SCOPED_TRACE(c.grouped);
    const TensorSpec out{"fH", {1, 1, 1, uint32_t(c.results)}};
    const OpRun run = run_op("Normalization.precalc@fH*4.fB.fH*4.ff.fi", {out, out, out, out},
                             {x, gm, gs, bm, bs, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.0}), c.layout});
    ASSERT_EQ(run.status, 0);
    for (size_t k = 0; k < c.results; ++k) {
      double sum = 0, squares = 0, n = 0;
      for (size_t i = 0; i < 120; ++i) {
        // Grouped, result 4 is batch 1 and group 1, so it takes values 65 to 69 and the same five
        // in the next three rows, 20 in all. By channel, only the first 15 of each block's 60
        // values count, which leaves 6 values per channel.
        const bool member = c.grouped ? (i / 60 == k / 3 && i % 15 / 5 == k % 3) : (i % 5 == k && i % 60 / 15 == 0);
        if (!member) continue;
        sum += x.code({0, 0, 0, int(i)});
        squares += std::pow(x.code({0, 0, 0, int(i)}), 2);
        ++n;
      }
      const double mean = sum / n, sd = std::sqrt(squares / n - mean * mean);
      const double a = ms_value(run.outputs[2].code({0, 0, 0, int(k)}), run.outputs[3].code({0, 0, 0, int(k)}));
      const double z = ms_value(run.outputs[0].code({0, 0, 0, int(k)}), run.outputs[1].code({0, 0, 0, int(k)}));
      EXPECT_NEAR(a, 1.5 / sd, 0.05 * 1.5 / sd) << k;  // a 16-entry table of the inverse root
      // The expected Z uses the A that was read back, not the exact one. The coarse table behind A
      // then does not count against Z, and the tolerance can be far tighter than the 5 percent
      // above.
      EXPECT_NEAR(z, mean * a - 0.75, 2e-3 * mean * a + 1e-3) << k;
    }
  }
  // A constant group with t = 1/64: A = 0 and Z = -b.
  const HostTensor flat = HostTensor::from_codes(x_spec, std::vector<double>(120, 9));
  const TensorSpec one{"fH", {1, 1, 1, 1}};
  const OpRun constant = run_op("Normalization.precalc@fH*4.fB.fH*4.ff.fi", {one, one, one, one},
                                {flat, gm, gs, bm, bs, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1.0 / 64}),
                                 StatisticsLayout::grouped(1, 4, 1, 30)});
  ASSERT_EQ(constant.status, 0);
  // The deviation of equal values is 0, so gamma over the deviation has no finite value. The
  // mantissa itself is checked, since any shift would make a zero mantissa read as 0.
  EXPECT_EQ(constant.outputs[2].code({0, 0, 0, 0}), 0);
  EXPECT_NEAR(ms_value(constant.outputs[0].code({0, 0, 0, 0}), constant.outputs[1].code({0, 0, 0, 0})), -0.75, 1e-4);
  // A view beyond the data is refused.
  EXPECT_EQ(run_op("Normalization.precalc@fH*4.fB.fH*4.ff.fi", {one, one, one, one},
                   {flat, gm, gs, bm, bs, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.0}),
                    StatisticsLayout::grouped(1, 5, 1, 30)})
                .status,
            kShapeMismatch);
  // So are groups of no values, whose pairs gamma and beta do not hold: each group still reads one.
  const HostTensor none = HostTensor({"fH", {1, 1, 0, 1}});
  EXPECT_EQ(run_op("Normalization.precalc@fH*4.fB.fH*4.ff.fi", {one, one, one, one},
                   {flat, none, none, none, none, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.0}),
                    StatisticsLayout::grouped(1, 0, 1, 30)})
                .status,
            kShapeMismatch);
}

// The largest significand rounds up to 2^15, which the 16 bits of a mantissa keep as 0x8000, of either sign.
TEST(NormPrecompute, SignificandsThatRoundUpToTwoKeepSixteenBits) {
  const TensorSpec two{"ff", {1, 1, 1, 2}};
  // The largest float below 2 is 2 - 2^-23. Scaled by 2^14 it is 32768 - 2^-9, which rounds to
  // 32768.
  const double below_two = std::nextafter(2.0f, 0.0f);
  const OpRun run =
      run_op("Preprocess_bg_for_norm@fH*4.ff*2",
             {{"fH", {1, 1, 1, 2}}, {"fH", {1, 1, 1, 2}}, {"fH", {1, 1, 1, 2}}, {"fH", {1, 1, 1, 2}}},
             {HostTensor::from_values(two, {below_two, -below_two}), HostTensor::from_values(two, {0, 0})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs[0].codes(), ::testing::ElementsAre(32768, 32768));
  // The shift stays -1, as for 1.0: the rounding of the mantissa does not raise the exponent.
  EXPECT_THAT(run.outputs[1].codes(), ::testing::ElementsAre(65535, 65535));
}

}  // namespace
}  // namespace vrek::testing
