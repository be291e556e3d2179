// The smallest and largest codes, and the plain byte sums, against the same reductions over element coordinates.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/reduction_records.h"

namespace vrek::testing {
namespace {

// The reduction of every output element's box, kept coordinates equal, by a function of the codes.
template <typename Combine>
std::vector<double> reduced_codes(const HostTensor& in, const Dims& out_dims, double start, Combine combine) {
  // Works by brute force, walking the whole input once for each output element, so the shapes have
  // to stay small. Both shapes need the same rank. The results follow the order in which
  // for_each_index visits the output, and the callers compare them with codes() position by
  // position.
  std::vector<double> results;
  const Dims& in_dims = in.dims();
  for_each_index(out_dims, [&](const Index& o) {
    double result = start;
    for_each_index(in_dims, [&](const Index& i) {
      for (size_t axis = 0; axis < in_dims.size(); ++axis) {
        // An axis counts as kept when its two extents agree, and the return skips only this input
        // element. A reduced axis of extent 1 also gets here, without effect, since both
        // coordinates are 0.
        if (out_dims[axis] == in_dims[axis] && i[axis] != o[axis]) return;
      }
      result = combine(result, in.code(i));
    });
    results.push_back(result);
  });
  return results;
}

// Plain functions of one type, so that a conditional expression can choose between them; std::min
// and std::max are overloaded templates and could not stand there by name.
double smaller(double a, double b) { return std::min(a, b); }
double larger(double a, double b) { return std::max(a, b); }

struct ExtremeCase {
  const char* name;
  const char* type;
  Dims dims;
  // Bit k reduces axis k of dims: 6 is binary 0110 and takes axes 1 and 2, while 8 takes the last
  // axis alone.
  uint32_t mask;
  Dims pad = {};
  // 0 marks a 4-D case. Any other value is the extent of an extra leading dimension, which is
  // reduced too although the mask has no bit for it.
  uint32_t outermost = 0;
};

TEST(ExtremeCodes, EveryLayoutAndCaseMatchesTheScalarExtremes) {
  const ExtremeCase cases[] = {
      {"bytes, a row of 130", "fB", {2, 3, 1, 130}, 8},
      {"bytes over pixels", "fB", {2, 5, 6, 7}, 6},
      {"bytes over batch and columns", "fB", {2, 5, 6, 7}, 5},
      {"words over rows", "fH", {2, 5, 6, 7}, 2},
      {"int32 over rows and channels", "fi", {2, 5, 6, 7}, 10},
      {"int32 in memory of its own", "Fi", {3, 2, 2, 9}, 1},
      {"5-D bytes, pixels and outermost", "f5B", {2, 3, 4, 5}, 6, {}, 3},
      {"5-D words, batch and columns and outermost", "f5H", {2, 3, 4, 5}, 5, {}, 2},
      {"blocked bytes, batches", "cB", {3, 5, 9, 40}, 1, {0, 1, 3, 0}},
      {"blocked bytes, columns", "cB", {2, 3, 13, 40}, 4, {0, 0, 2, 0}},
      {"blocked bytes, batch and columns", "cB", {1, 3, 13, 40}, 5},
      {"blocked bytes, pixels of one row", "cB", {2, 1, 13, 40}, 6},
      {"blocked bytes, pixels of many rows", "cB", {2, 9, 10, 70}, 6, {0, 1, 1, 0}},
      {"blocked bytes, batch and rows", "cB", {2, 9, 10, 33}, 3},
      {"blocked bytes, everything", "cB", {2, 3, 5, 33}, 15},
      {"blocked words, columns", "cH", {2, 3, 9, 40}, 4, {0, 0, 1, 0}},
      {"blocked words, batches", "cH", {3, 4, 5, 40}, 1},
      {"blocked words, channels", "cH", {2, 3, 5, 70}, 8},
  };
  for (const ExtremeCase& c : cases) {
    for (const bool largest : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (largest ? " max" : " min"));
      const bool blocked = c.type[0] == 'c';
      const bool five = c.outermost != 0;
      Dims in_dims = c.dims, out_dims = c.dims;
      // With {2, 5, 6, 7} and mask 5, bits 0 and 2 are set and the output becomes {1, 5, 1, 7}.
      for (size_t axis = 0; axis < 4; ++axis) out_dims[axis] = (c.mask >> axis & 1) ? 1 : c.dims[axis];
      if (five) {
        // Inserted only after the mask is applied: its bits number the four inner axes and would
        // be off by one with a new dimension in front.
        in_dims.insert(in_dims.begin(), c.outermost);
        out_dims.insert(out_dims.begin(), 1);
      }
      const TensorSpec in_spec{c.type, in_dims, {}, c.pad}, out_spec{c.type, out_dims, {}, c.pad};
      const HostTensor in = HostTensor::random(in_spec, 3);
      const HostTensor view =
          ReductionView{c.dims, c.mask, five ? std::optional<uint32_t>(c.outermost) : std::nullopt}.record();
      const std::string name = largest ? "Max" : "Min";
      // The plain int32 form is spelt fi*3 because input, output and view record share one type
      // there; every other form names the record's fi separately, Fi included.
      const std::string signature = five      ? name + "_5D@" + c.type + "*2.fi.t"
                                    : blocked ? "reduce." + name + ".crouton.exe@" + c.type + "*2.fi"
                                    : std::string(c.type) == "fi" ? "reduce." + name + ".exe@fi*3"
                                                                  : "reduce." + name + ".exe@" + c.type + "*2.fi";
      std::vector<HostTensor> inputs = {in, view};
      // The 5-D signature has one more operand, for the axes. It is an empty list here, so the
      // reduction has to come from the view record.
      if (five) inputs.push_back(reduction_axes({}));
      const OpRun run = run_op(signature, {out_spec}, inputs);
      ASSERT_EQ(run.status, 0);
      // Far outside the range of byte, 16-bit and int32 codes, so the first element visited
      // replaces it and it can't reach a result.
      const double start = largest ? -1e300 : 1e300;
      EXPECT_EQ(run.output().codes(), reduced_codes(in, out_dims, start, largest ? larger : smaller));
    }
  }
}

TEST(ExtremeCodes, WorkedExamples) {
  // Signed words.
  const HostTensor pair = HostTensor::from_codes({"fi", {1, 1, 1, 2}}, {-5, -7});
  const HostTensor view = ReductionView{{1, 1, 1, 2}, 8}.record();
  // Both codes are negative, so a running maximum that began at 0 would give 0 instead of -5.
  EXPECT_EQ(run_op("reduce.Max.exe@fi*3", {{"fi", {1, 1, 1, 1}}}, {pair, view}).output().code({0, 0, 0, 0}), -5);
  EXPECT_EQ(run_op("reduce.Min.exe@fi*3", {{"fi", {1, 1, 1, 1}}}, {pair, view}).output().code({0, 0, 0, 0}), -7);
  // The identities do not leak into rows of the extreme codes.
  const TensorSpec row{"fB", {1, 1, 1, 200}};
  // Every code equals the largest byte, so a single zero taken in from outside the 200 elements
  // would pull the minimum below 255. The row of zeros is the mirror image for the maximum.
  const HostTensor ones = HostTensor::from_formula(row, [](const Index&) { return 255; });
  const HostTensor zeros = HostTensor::from_formula(row, [](const Index&) { return 0; });
  const HostTensor row_view = ReductionView{{1, 1, 1, 200}, 8}.record();
  EXPECT_EQ(run_op("reduce.Min.exe@fB*2.fi", {{"fB", {1, 1, 1, 1}}}, {ones, row_view}).output().code({0, 0, 0, 0}),
            255);
  EXPECT_EQ(run_op("reduce.Max.exe@fB*2.fi", {{"fB", {1, 1, 1, 1}}}, {zeros, row_view}).output().code({0, 0, 0, 0}), 0);
}

// A view that keeps both an outer and an inner extent reduces every outer slice.
TEST(ExtremeCodes, ViewsWithOuterAndInnerExtentsCoverEverySlice) {
  // The depth of 12 is read as 4 reduced by 3 kept, which a mask of whole axes can't express, so
  // the five extents are written by hand. They account for both tensors exactly: 2 * 2 * 3 * 4 * 3
  // is 144 input elements and 2 * 3 * 3 is 18 outputs.
  const TensorSpec in_spec{"fB", {2, 2, 3, 12}}, out_spec{"fB", {2, 1, 3, 3}};
  // in[2][2][3][4][3]: p0 = 2, p1 = 2, p2 = 3, p3 = 4, p4 = 3.
  const HostTensor in = HostTensor::random(in_spec, 8);
  const OpRun run =
      run_op("reduce.Max.exe@fB*2.fi", {out_spec}, {in, RecordWords().words(std::array<uint32_t, 5>{2, 2, 3, 4, 3})});
  ASSERT_EQ(run.status, 0);
  const std::vector<double> codes = in.codes(), results = run.output().codes();
  for (size_t a = 0; a < 2; ++a) {
    for (size_t i = 0; i < 3; ++i) {
      for (size_t j = 0; j < 3; ++j) {
        // 0 is a valid start because byte codes are never negative.
        double largest = 0;
        for (size_t b = 0; b < 2; ++b) {
          // Row-major position in the five extents: a = 1, b = 0, i = 2, c = 3, j = 1 gives ((2 *
          // 3 + 2) * 4 + 3) * 3 + 1 = 106, which belongs to output (1 * 3 + 2) * 3 + 1 = 16.
          for (size_t c = 0; c < 4; ++c) largest = std::max(largest, codes[(((a * 2 + b) * 3 + i) * 4 + c) * 3 + j]);
        }
        EXPECT_EQ(results[(a * 3 + i) * 3 + j], largest) << a << " " << i << " " << j;
      }
    }
  }
}

TEST(ExtremeCodes, RefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    const char* signature;
    TensorSpec in, out;
    // The five extents, then the reduction case in the sixth word.
    std::array<uint32_t, 6> view;
    int32_t status;
    const char* line;
  };
  // The first view spans 1 * 4 * 24 = 96 elements where the input holds 48. In the second the
  // extents fit, but case 16 has none of the four axis bits set. In the third the view fits the
  // input, and the output keeps rows and drops columns although case 2 reduces axis 1.
  const Case cases[] = {
      {"a view past the input",
       "reduce.Min.exe@fH*2.fi",
       {"fH", {1, 2, 3, 8}},
       {"fH", {1, 1, 3, 8}},
       {1, 4, 24, 1, 1, 2},
       -1,
       "Reduce view does not fit its tensors"},
      {"a case of no axes",
       "reduce.Max.crouton.exe@cB*2.fi",
       {"cB", {1, 2, 3, 8}},
       {"cB", {1, 1, 3, 8}},
       {1, 2, 24, 1, 1, 16},
       -1,
       "reduce_opt:1397::ERROR:Reduction case 16 is unsupported for int8 croutons"},
      {"blocked output of other sizes",
       "reduce.Min.crouton.exe@cH*2.fi",
       {"cH", {1, 2, 3, 8}},
       {"cH", {1, 2, 1, 8}},
       {1, 2, 24, 1, 1, 2},
       kShapeMismatch,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to exist before run_op, so that it is there when the refusal is logged; a fresh one for
    // each case keeps lines of earlier cases out.
    const LogCapture log;
    const OpRun run = run_op(c.signature, {c.out}, {HostTensor::random(c.in, 1), RecordWords().words(c.view)});
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

// Unwritten padding lanes hold the harness's poison, 0xA5, above every code of the input.
TEST(ExtremeCodes, LargestOfEachPixelCoversStoredLanesOrChannels) {
  // 27 channels after 5 lanes of padding fill their block: only the padding before them holds the poison.
  for (const auto& [depth, before] : {std::pair{20u, 0u}, {40u, 0u}, {27u, 5u}}) {
    // The output holds the reduced depth at axis 1, ahead of rows and columns. As that extent is
    // 1, its row-major order is the same as that of {2, 3, 11, 1}, so the codes compare directly
    // with the expected list.
    const TensorSpec in_spec{"cB", {2, 3, 11, depth}, {}, {0, 0, 0, before}}, out_spec{"fB", {2, 1, 3, 11}};
    // Codes stay within 0 to 100, below the poison of 165, so a maximum that reads even one
    // unwritten lane shows it.
    const HostTensor in = HostTensor::random(in_spec, 6, 0, 100);
    const std::vector<double> expected = reduced_codes(in, {2, 3, 11, 1}, 0, larger);
    for (const bool channels_only : {false, true}) {
      SCOPED_TRACE(std::to_string(depth) + (channels_only ? " channels" : " lanes"));
      // Without the suffix the maximum runs over all stored lanes of a pixel, padding included;
      // with ^010 it runs over the channels alone.
      const std::string signature =
          std::string("reduce.Max.fusetrans0312.crt2flat.exe") + (channels_only ? "^010" : "") + "@fB.cB";
      const OpRun run = run_op(signature, {out_spec}, {in});
      ASSERT_EQ(run.status, 0);
      EXPECT_EQ(run.output().codes(), channels_only ? expected : std::vector<double>(expected.size(), 0xA5));
    }
  }
  // The input has 11 columns and the output room for 10.
  EXPECT_EQ(run_op("reduce.Max.fusetrans0312.crt2flat.exe@fB.cB", {{"fB", {2, 1, 3, 10}}},
                   {HostTensor::random({"cB", {2, 3, 11, 20}}, 1)})
                .status,
            kShapeMismatch);
}

TEST(ByteSums, AddTheStoredBytes) {
  // Four bytes of 0xFF, whatever the quantization.
  const HostTensor full = HostTensor::from_codes({"fB", {1, 1, 2, 4}, {128, 0.5f}}, std::vector<double>(8, 255));
  const OpRun four =
      run_op("Sum.qu8.to.i32@fi.fB.fi", {{"fi", {1, 1, 2, 1}}}, {full, ReductionView{{1, 1, 2, 4}, 8}.record()});
  ASSERT_EQ(four.status, 0);
  EXPECT_THAT(four.output().codes(), ::testing::ElementsAre(1020, 1020));

  // Every outer slice of a view with an inner extent, against the sums over element coordinates.
  const HostTensor in = HostTensor::random({"fB", {2, 2, 3, 12}}, 4);
  const OpRun slices =
      run_op("Sum.qu8.to.i32@Fi.FB.fi", {{"Fi", {2, 1, 3, 3}}},
             {in.as({"FB", {2, 2, 3, 12}}), RecordWords().words(std::array<uint32_t, 5>{2, 2, 3, 4, 3})});
  ASSERT_EQ(slices.status, 0);
  const std::vector<double> codes = in.codes(), sums = slices.output().codes();
  for (size_t a = 0; a < 2; ++a) {
    for (size_t i = 0; i < 3; ++i) {
      for (size_t j = 0; j < 3; ++j) {
        double sum = 0;
        for (size_t b = 0; b < 2; ++b) {
          for (size_t c = 0; c < 4; ++c) sum += codes[(((a * 2 + b) * 3 + i) * 4 + c) * 3 + j];
        }
        EXPECT_EQ(sums[(a * 3 + i) * 3 + j], sum);
      }
    }
  }
}

// Past 8421504 bytes of 0xFF a sum may leave the int32 range: a warning, and the low 32 bits all the same.
TEST(ByteSums, WarnOfCountsThatMayOverflowAndStillWrite) {
  // 8421504 * 255 is 2147483520, still within int32; one more byte gives 2147483775, which is 128
  // past the largest value. The second number of each pair divides its count exactly.
  for (const auto& [count, rows] : {std::array<uint32_t, 2>{8421504, 128}, {8421505, 5}}) {
    SCOPED_TRACE(count);
    const uint32_t row = count / rows;
    // Guards the table above: with a remainder, the tensor would have fewer elements than the
    // storage vector has bytes.
    ASSERT_EQ(rows * row, count);
    const TensorSpec spec{"fB", {1, 1, rows, row}};
    const HostTensor in = HostTensor::from_storage(spec, std::vector<uint8_t>(count, 0xFF));
    const LogCapture log;
    const OpRun run =
        run_op("Sum.qu8.to.i32@fi.fB.fi", {{"fi", {1, 1, 1, 1}}}, {in, ReductionView{spec.dims, 12}.record()});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(log.contains("reduce_opt:488:WARNING:The result of Sum.qu8.to.i32 might exceed the range of int32."),
              count > 8421504);
    // The larger sum reads back as -2147483521. It goes through int32_t first because converting a
    // negative double straight to an unsigned type is undefined; the second cast then restores
    // 2147483775.
    EXPECT_EQ(static_cast<uint32_t>(static_cast<int32_t>(run.output().code({0, 0, 0, 0}))), 255u * count);
  }
}

}  // namespace
}  // namespace vrek::testing

namespace vrek::testing {
namespace {

// An extent of 0 makes a view fit any tensor, however large the others: they must not be looped over.
TEST(ReductionViews, AnEmptyExtentEndsTheWalkAtOnce) {
  // The largest int32. A loop of this length around an empty one would hold the test up, and a
  // product of two such extents no longer fits 32 bits.
  constexpr uint32_t kHuge = 2147483647;
  const HostTensor bytes = HostTensor::random({"fB", {1, 1, 1, 8}}, 2);
  // Nothing kept: no output is written, and the loops over the rest do not run.
  const OpRun kept = run_op("reduce.Max.exe@fB*2.fi", {{"fB", {1, 1, 1, 3}}},
                            {bytes, RecordWords().words(std::array<uint32_t, 5>{kHuge, kHuge, 0, kHuge, 1})});
  EXPECT_EQ(kept.status, 0);
  // Nothing reduced: each of the three outputs is the empty sum.
  const OpRun reduced = run_op("Sum.qu8.to.i32@fi.fB.fi", {{"fi", {1, 1, 1, 3}}},
                               {bytes, RecordWords().words(std::array<uint32_t, 5>{1, kHuge, 3, 0, 1})});
  ASSERT_EQ(reduced.status, 0);
  EXPECT_THAT(reduced.output().codes(), ::testing::ElementsAre(0, 0, 0));
  // The same for floats with the other reduced extent, p1, at 0 and p3 huge.
  const OpRun floats = run_op(
      "reduce_sum_inner@ff*2.fi", {{"ff", {1, 1, 1, 3}}},
      {HostTensor::random({"ff", {1, 1, 1, 8}}, 1), RecordWords().words(std::array<uint32_t, 5>{1, 0, 3, kHuge, 1})});
  ASSERT_EQ(floats.status, 0);
  EXPECT_THAT(floats.output().values(), ::testing::ElementsAre(0, 0, 0));
  // The sixth word is the reduction case and the seventh the outermost extent, huge as well. The
  // maximum over no bytes comes out as 0, the smallest code.
  const OpRun five =
      run_op("Max_5D@f5B*2.fi.t", {{"f5B", {1, 1, 1, 1, 3}}},
             {HostTensor::random({"f5B", {1, 1, 1, 1, 8}}, 3),
              RecordWords().words(std::array<uint32_t, 7>{1, kHuge, 3, 0, 1, 6, kHuge}), reduction_axes({})});
  ASSERT_EQ(five.status, 0);
  EXPECT_THAT(five.output().codes(), ::testing::ElementsAre(0, 0, 0));
}

}  // namespace
}  // namespace vrek::testing
