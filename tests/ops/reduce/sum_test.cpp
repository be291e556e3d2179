// The quantized sums and means against an integer model of their requantization and a double-precision formula, in
// every layout and reduction case, with the host's view records; and the named entries on blocks built by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "ops/reduce/reduce_sum_kernels.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/reduction_records.h"

namespace vrek::testing {
namespace {

// The status of a refused view, as distinct from kShapeMismatch for tensors whose sizes don't
// match the reduction.
constexpr int32_t kFailedRun = -1;

// The requantization of a sum S of N codes in plain integers: the sum shifted and multiplied with rounding, the
// output zero added and the input zeros' share taken away, then a rounding shift, saturated at the end.
int64_t sat32(__int128 value) { return static_cast<int64_t>(std::clamp<__int128>(value, INT32_MIN, INT32_MAX)); }

// Computes sum * mantissa / 2^15 * 2^(left - right) plus the output zero. The 128-bit
// intermediates leave nothing to wrap, and the raw codes are summed with their zeros still in,
// which is why count and zin are needed.
int64_t requantized(uint64_t sum, uint64_t count, int zin, int zout, kivra::PackedScale scale, bool wide) {
  const int m = scale.mantissa, lsh = scale.left_shift, rsh = scale.right_shift;
  // What count zeros would have added to the sum, in the same scale as t, before the right shift.
  // The division drops its fraction, so this term is not rounded the way t is.
  const __int128 share = static_cast<__int128>(count) * zin * m * (__int128{1} << lsh) / (1 << 15);
  const __int128 offset = (static_cast<__int128>(zout) << rsh) - share;
  // Doubling and shifting by 16 divides by 2^15, and the added 2^15 rounds halves up. For sum 3
  // and mantissa 0x4001: 3 * 16385 * 2 + 32768 = 131078, and shifted by 16 that is 2.
  const __int128 t = ((static_cast<__int128>(sum) << lsh) * m * 2 + (1 << 15)) >> 16;
  // Without a right shift there is nothing to round, and a shift by rsh - 1 would have a negative
  // count.
  const __int128 half = rsh > 0 ? __int128{1} << (rsh - 1) : 0;
  // Clamped only here: t plus offset may be negative or far too large on the way, and the shift of
  // a negative value rounds towards minus infinity.
  return static_cast<int64_t>(std::clamp<__int128>((t + offset + half) >> rsh, 0, wide ? 65535 : 255));
}

TEST(QuantizedSum, ScalesPackAsWorkedOut) {
  struct Case {
    float factor;
    uint32_t count;
    kivra::SumScaleLimits limits;
    // The expected columns run mantissa, left, right, whereas the braces that build a PackedScale
    // in the tests below run mantissa, right, left.
    int mantissa, left, right;
  };
  // Both are just under 1: the first by 2^-15, the second by about 1e-5. That is enough to turn a
  // factor of 1 into mantissa 0x7FFF with the first, while the second still rounds up to a full 1.
  const float trim8 = std::bit_cast<float>(0x3F7FFE00u), trim16 = std::bit_cast<float>(0x3F7FFF58u);
  // Each row satisfies factor = mantissa / 2^15 * 2^(left - right): 0x7FFF with 16 and 22 is just
  // under 1/64. The last two rows share factor and count and differ only in the limits; the shifts
  // 2 and 11 or 0 and 9 both amount to 2^-9.
  const Case cases[] = {
      {1.0f / 64 * trim8, 64, kivra::kSumScale8, 0x7FFF, 16, 22},  // a mean of 64 codes of equal scales
      {3.0f * trim8, 2, kivra::kSumScale8, 0x5FFF, 2, 0},
      {1.0f * trim8, 2, kivra::kSumScale8, 0x7FFF, 0, 0},    // a sum of equal scales
      {1.0f * trim16, 2, kivra::kSumScale16, 0x4000, 1, 0},  // the trim carries into the exponent
      {0.75f, 2, kivra::kSumScale8, 0x6000, 0, 0},
      // A small factor: the shift stops at the exponent's floor, or where the count leaves no room.
      {std::ldexp(1.0f, -30), 2, kivra::kSumScale8, 0x4000, 0, 29},
      {std::ldexp(1.0f, -10), 1u << 20, kivra::kSumScale8, 0x4000, 2, 11},
      {std::ldexp(1.0f, -10), 1u << 20, kivra::kSumScale16, 0x4000, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    const kivra::PackedScale packed = kivra::sum_scale(c.factor, c.count, c.limits);
    EXPECT_EQ(packed.mantissa, c.mantissa);
    EXPECT_EQ(packed.left_shift, c.left);
    EXPECT_EQ(packed.right_shift, c.right);
    // The packed word stands for the factor.
    EXPECT_NEAR(packed.mantissa * std::ldexp(1.0, packed.left_shift - packed.right_shift - 15), c.factor,
                c.factor * 1.0 / (1 << 14));
  }
}

// One 2048-byte block for each batch, a single pixel at its start.
struct PixelBlocks {
  std::vector<std::vector<uint8_t>> blocks;
  // Points into the vectors of blocks, which are never resized after construction. A copy of this
  // struct would still point into the original's blocks.
  std::vector<void*> table;

  explicit PixelBlocks(size_t count) : blocks(count, std::vector<uint8_t>(2048, 0)) {
    for (auto& block : blocks) table.push_back(block.data());
  }
  // Lends out the table without copying it, so the object has to outlive the entry that uses the
  // descriptor.
  kivra::crouton_desc desc() const { return {table.data(), 1, 1, 1, 1, 1}; }
  template <typename Code>
  void set(size_t block, Code code) {
    // Copied as bytes, so a 16-bit code can be put into byte storage without an aliasing cast.
    std::memcpy(blocks[block].data(), &code, sizeof code);
  }
  template <typename Code>
  Code get(size_t block) const {
    Code code;
    std::memcpy(&code, blocks[block].data(), sizeof code);
    return code;
  }
};

TEST(QuantizedSum, BatchEntriesRequantizeAsWorkedOut) {
  // 16 bits: 40851 over three batches; (t + offset) / 1024 is 7039.01, and the rounding adds 512 first.
  PixelBlocks in16(3), out16(1);
  // 3 * 13617 = 40851. The scale below is mantissa 0x4000, right shift 10, left shift 1, so t
  // stays 40851 and the input zeros take away 3 * 300 = 900: (7000 * 1024 + 40851 - 900) / 1024 is
  // the 7039.01 above.
  for (size_t b = 0; b < 3; ++b) in16.set<uint16_t>(b, 13617);
  kivra::sorvik_reduce_sum_u16_case_1(out16.desc(), in16.desc(), 3, 1, 1, 1, {300, 7000}, {0x4000, 10, 1});
  EXPECT_EQ(out16.get<uint16_t>(0), 7039);
  EXPECT_EQ(requantized(40851, 3, 300, 7000, {0x4000, 10, 1}, true), 7039);

  // 8 bits at a scale of 1: 100 + 27, and 200 + 100 saturated.
  for (const auto& [a, b, expected] : {std::array<int, 3>{100, 27, 127}, {200, 100, 255}, {128, 128, 128}}) {
    PixelBlocks in8(2), out8(1);
    in8.set<uint8_t>(0, static_cast<uint8_t>(a));
    in8.set<uint8_t>(1, static_cast<uint8_t>(b));
    // Only the third row has zeros: 128 + 128 less the two input zeros is 0, and the output zero
    // brings it back to 128.
    const uint16_t zero = expected == 128 && a == 128 ? 128 : 0;
    // Mantissa 0x4000 is one half and the left shift of 1 doubles it, which makes the scale 1.
    kivra::sorvik_reduce_sum_u8_case_1(out8.desc(), in8.desc(), 2, 1, 1, 1, {zero, zero}, {0x4000, 0, 1});
    EXPECT_EQ(out8.get<uint8_t>(0), expected) << a << " + " << b;
  }

  // The product rounds half up before any shift: 1 + 2 at a factor of 0x4001 / 2^15 is 1.50009, so 2.
  PixelBlocks in8(2), out8(1);
  in8.set<uint8_t>(0, 1);
  in8.set<uint8_t>(1, 2);
  kivra::sorvik_reduce_sum_u8_case_1(out8.desc(), in8.desc(), 2, 1, 1, 1, {0, 0}, {0x4001, 0, 0});
  EXPECT_EQ(out8.get<uint8_t>(0), 2);
  // The model is held to the same worked number, since the tests below rely on it for their
  // expected codes.
  EXPECT_EQ(requantized(3, 2, 0, 0, {0x4001, 0, 0}, false), 2);
}

// One row of the table below: a shape, the axes to sum and, where needed, padding, a fifth
// dimension or a fixed code.
struct Layout {
  const char* name;
  const char* in_type;
  const char* out_type;
  Dims dims;                // of the input, 4-D
  uint32_t mask;            // the reduced axes
  Dims pad = {};            // of blocked input and output
  uint32_t outermost = 0;   // 5-D: the extent of the outermost dimension, all summed
  // Negative means unset, because 0 is itself a code.
  int32_t every_code = -1;  // random codes unless this is set
};

// The last letter decides, which works for flat, 5-D and blocked types alike: fH, f5H and cH are
// all 16-bit.
bool wide(std::string_view type) { return type.back() == 'H'; }

// Handles the four inner axes only; for 5-D the caller puts the outermost extent of 1 in front
// afterwards. Mask 10 turns {2, 5, 6, 7} into {2, 1, 6, 1}.
Dims reduced_dims(const Layout& layout) {
  Dims dims = layout.dims;
  for (size_t axis = 0; axis < 4; ++axis) {
    if (layout.mask >> axis & 1) dims[axis] = 1;
  }
  return dims;
}

// Every layout and case against the integer model, the packing taken from the scale words.
TEST(QuantizedSum, EveryLayoutAndCaseMatchesTheIntegerModel) {
  const Layout layouts[] = {
      {"flat bytes over pixels", "fB", "fB", {2, 5, 6, 7}, 6},
      {"flat bytes over batch and columns", "fB", "fB", {2, 5, 6, 7}, 5},
      {"flat bytes over channels", "fB", "fB", {2, 3, 4, 300}, 8},
      {"flat words over rows and channels", "fH", "fH", {2, 5, 6, 7}, 10},
      {"flat words over batch and rows", "fH", "fH", {3, 5, 6, 7}, 3},
      {"5-D bytes, pixels and outermost", "f5B", "f5B", {2, 3, 4, 5}, 6, {}, 3},
      {"5-D words, batch and columns and outermost", "f5H", "f5H", {2, 3, 4, 5}, 5, {}, 2},
      {"blocked bytes, batches", "cB", "cB", {3, 5, 9, 40}, 1, {0, 1, 3, 0}},
      {"blocked bytes, 129 batches", "cB", "cB", {129, 1, 2, 32}, 1},
      {"blocked bytes, rows", "cB", "cB", {2, 11, 5, 33}, 2, {0, 2, 1, 0}},
      {"blocked bytes, 300 rows", "cB", "cB", {1, 300, 3, 8}, 2},
      {"blocked bytes, columns", "cB", "cB", {2, 3, 13, 40}, 4, {0, 0, 2, 0}},
      {"blocked bytes, pixels", "cB", "cB", {2, 9, 10, 70}, 6, {0, 1, 1, 0}},
      {"blocked bytes, channels", "cB", "cB", {2, 3, 5, 70}, 8},
      {"blocked words, batches", "cH", "cH", {3, 4, 5, 40}, 1, {0, 1, 2, 0}},
      {"blocked words, rows", "cH", "cH", {2, 9, 5, 33}, 2},
      {"blocked words, columns", "cH", "cH", {2, 3, 9, 40}, 4, {0, 0, 1, 0}},
      {"blocked words, pixels", "cH", "cH", {1, 7, 5, 64}, 6},
      {"blocked words, channels", "cH", "cH", {2, 3, 5, 70}, 8},
      // Past 2^32 in all, and past 2^16 pixels in blocks.
      {"blocked words, 71680 pixels of the largest code", "cH", "cH", {1, 280, 256, 3}, 6, {}, 0, 65535},
  };
  for (const Layout& layout : layouts) {
    for (const bool mean : {false, true}) {
      SCOPED_TRACE(std::string(layout.name) + (mean ? " mean" : " sum"));
      const bool words = wide(layout.in_type);
      const bool five = layout.outermost != 0;
      // Steps that are powers of two, so that the test forms the same float ratio.
      const Quantization in_quant{words ? 3000 : 20, 0.5f}, out_quant{words ? 7000 : 7, mean ? 0.5f : 8.0f};
      Dims in_dims = layout.dims, out_dims = reduced_dims(layout);
      if (five) {
        in_dims.insert(in_dims.begin(), layout.outermost);
        out_dims.insert(out_dims.begin(), 1);
      }
      const TensorSpec in_spec{layout.in_type, in_dims, in_quant, layout.pad};
      const TensorSpec out_spec{layout.out_type, out_dims, out_quant, layout.pad};
      // Random codes average well below the maximum, so the case that has to exceed 2^32 fills its
      // input with one code: 71680 * 65535 is 4697548800.
      const HostTensor in =
          layout.every_code < 0
              ? HostTensor::random(in_spec, 5)
              : HostTensor::from_codes(in_spec, std::vector<double>(in_spec.element_count(), layout.every_code));
      const HostTensor view =
          ReductionView{layout.dims, layout.mask, five ? std::optional<uint32_t>(layout.outermost) : std::nullopt}
              .record();
      const std::string signature = std::string(mean ? "Mean@" : "Sum@") + layout.out_type + "*2.fi.t";
      // The axes list is empty for all layouts, so the case and the extents have to come from the
      // view record.
      const OpRun run = run_op(signature, {out_spec}, {in, view, reduction_axes({})});
      ASSERT_EQ(run.status, 0);

      // How many codes go into one output: for {2, 3, 4, 5} with mask 6 and an outermost extent of
      // 3 that is 3 * 3 * 4 = 36.
      uint64_t count = five ? layout.outermost : 1;
      for (size_t axis = 0; axis < 4; ++axis) count *= (layout.mask >> axis & 1) ? layout.dims[axis] : 1;
      const float trim = std::bit_cast<float>(words ? 0x3F7FFF58u : 0x3F7FFE00u);
      // A mean is a sum whose scale has been divided by the count, so there is no separate
      // division later. The ratio is formed in float and in this order because the codes are
      // compared exactly, and another rounding could pack a different mantissa.
      const float in_scale = mean ? in_quant.step / static_cast<float>(count) : in_quant.step;
      const kivra::PackedScale scale =
          kivra::sum_scale(in_scale * (1.0f / out_quant.step) * trim, static_cast<uint32_t>(count),
                           words ? kivra::kSumScale16 : kivra::kSumScale8);
      for_each_index(out_dims, [&](const Index& o) {
        uint64_t sum = 0;
        for_each_index(in_dims, [&](const Index& i) {
          for (size_t axis = 0; axis < in_dims.size(); ++axis) {
            // The rank comes from in_dims, so for 5-D the outermost axis, where the output has
            // extent 1, is summed here as well.
            if (out_dims[axis] == in_dims[axis] && i[axis] != o[axis]) return;
          }
          // Raw codes, zeros included; requantized takes the zeros' share away.
          sum += static_cast<uint64_t>(in.code(i));
        });
        const double code = run.output().code(o);
        // Bit for bit: the rounding of the kernels has to be that of the model, not just close to
        // it.
        ASSERT_EQ(code, requantized(sum, count, in_quant.offset, out_quant.offset, scale, words))
            << ::testing::PrintToString(o);
        // And about what the real values say: the factor is rounded to 15 bits and trimmed just below.
        const double real =
            (static_cast<double>(sum) - count * in_quant.offset) * in_quant.step / (mean ? count : 1) / out_quant.step +
            out_quant.offset;
        // This check doesn't depend on the packing, so it would catch a scale that the model and
        // the kernel both got wrong. One code covers the rounding, and the relative part covers a
        // factor slightly off, which matters more the farther the result is from the output zero.
        ASSERT_NEAR(code, std::clamp(real, 0.0, words ? 65535.0 : 255.0),
                    1.0 + 4e-5 * std::abs(real - out_quant.offset));
      });
    }
  }
}

// The depth of a few channels into one byte per pixel: no trim, and the zeros at the ends.
TEST(QuantizedSum, FewChannelsSumIntoAFlatRow) {
  for (const bool mean : {false, true}) {
    SCOPED_TRACE(mean ? "mean" : "sum");
    const Quantization in_quant{30, 0.25f}, out_quant{12, mean ? 0.25f : 0.5f};
    // Rows and columns of the blocked input are padded but its depth is not, and the flat output
    // has no padding at all.
    const TensorSpec in_spec{"cB", {2, 5, 6, 3}, in_quant, {0, 1, 2, 0}}, out_spec{"fB", {2, 5, 6, 1}, out_quant};
    const HostTensor in = HostTensor::random(in_spec, 9);
    const std::string signature = mean ? "Mean@fB.cB.fi.t" : "Sum@fB.cB.fi.t";
    const OpRun run = run_op(signature, {out_spec}, {in, ReductionView{{2, 5, 6, 3}, 8}.record(), reduction_axes({3})});
    ASSERT_EQ(run.status, 0);
    // For the sum this is 0.25 * 2 = 0.5. Codes 40, 50 and 60 with an input zero of 30 leave 60,
    // which scales to 30 and becomes code 42 once the output zero of 12 is added.
    const float factor = (mean ? in_quant.step / 3.0f : in_quant.step) * (1.0f / out_quant.step);
    const kivra::PackedScale scale = kivra::sum_scale(factor, 3, kivra::kDepthSumScale);
    for_each_index(out_spec.dims, [&](const Index& o) {
      int64_t sum = 0;
      for (int d = 0; d < 3; ++d) sum += static_cast<int64_t>(in.code({o[0], o[1], o[2], d}));
      // Unlike in requantized, the input zeros come off before any scaling, so the value may be
      // negative, and each step saturates to 32 bits. The two models round at different places and
      // can't stand in for each other.
      const int64_t centred = sat32(static_cast<__int128>(sum - 3 * in_quant.offset) << scale.left_shift);
      const int64_t t = sat32((static_cast<__int128>(centred) * scale.mantissa * 2 + (1 << 15)) >> 16);
      const int64_t half = scale.right_shift > 0 ? int64_t{1} << (scale.right_shift - 1) : 0;
      // The output zero is added after the right shift, so it is not part of the rounding; the
      // clamp to a byte comes last.
      const int64_t expected = std::clamp<int64_t>((sat32(t + half) >> scale.right_shift) + out_quant.offset, 0, 255);
      ASSERT_EQ(run.output().code(o), expected) << ::testing::PrintToString(o);
    });
  }
}

// Blocked reductions without a pass of their own, and many channels into a flat row, take the float reference.
TEST(QuantizedSum, ReductionsWithoutAPassTakeTheReference) {
  struct Case {
    const char* signature;
    TensorSpec in, out;
    uint32_t mask;
    // Names the same axes as mask, once as a list and once as bits: mask 9 goes with {0, 3}. The
    // two have to agree, because the view record is built from one and the axes operand from the
    // other.
    std::vector<uint32_t> axes;
  };
  const Quantization in_quant{10, 0.5f}, out_quant{3, 2.0f};
  // Three pairs of axes on blocked tensors: batch with rows, columns with channels, batch with
  // channels. The last case has six channels going into a flat row.
  const Case cases[] = {
      {"Sum@cB*2.fi.t", {"cB", {2, 3, 5, 40}, in_quant}, {"cB", {1, 1, 5, 40}, out_quant}, 3, {0, 1}},
      {"Mean@cH*2.fi.t", {"cH", {2, 3, 5, 40}, in_quant}, {"cH", {2, 3, 1, 1}, out_quant}, 12, {2, 3}},
      {"Sum@cH*2.fi.t", {"cH", {2, 3, 5, 40}, in_quant}, {"cH", {1, 3, 5, 1}, out_quant}, 9, {0, 3}},
      {"Mean@fB.cB.fi.t", {"cB", {1, 3, 5, 6}, in_quant}, {"fB", {1, 3, 5, 1}, out_quant}, 8, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature + std::string(" mask ") + std::to_string(c.mask));
    const HostTensor in = HostTensor::random(c.in, 4);
    const LogCapture log;
    const OpRun run =
        run_op(c.signature, {c.out}, {in, ReductionView{c.in.dims, c.mask}.record(), reduction_axes(c.axes)});
    ASSERT_EQ(run.status, 0);
    // Shows which route was taken; the values alone could not tell the reference from a pass of
    // its own.
    EXPECT_TRUE(log.contains("reduce_opt:235:WARNING:Reduce Sum/Mean using reference code!")) << log.text();
    // The signature starts with either Mean or Sum, so its first letter is enough.
    const bool mean = c.signature[0] == 'M';
    for_each_index(c.out.dims, [&](const Index& o) {
      double total = 0;
      size_t count = 0;
      for_each_index(c.in.dims, [&](const Index& i) {
        for (size_t axis = 0; axis < 4; ++axis) {
          if (c.out.dims[axis] == c.in.dims[axis] && i[axis] != o[axis]) return;
        }
        total += in.value(i);
        ++count;
      });
      const double real = mean ? total / count : total;
      // The bounds are the real values of the smallest and largest codes: (0 - 3) * 2 = -6 and
      // (255 - 3) * 2 = 504 for bytes. Rounding to a step of 2 may be off by 1, and the 0.01
      // allows for float error.
      EXPECT_NEAR(run.output().value(o), std::clamp(real, -6.0, ((wide(c.out.type) ? 65535 : 255) - 3) * 2.0), 1.01);
    });
  }
}

TEST(QuantizedSum, RefusesViewsAndShapesThatDoNotFit) {
  struct Case {
    const char* name;
    const char* signature;
    TensorSpec in, out;
    // Five extents and the case, plus the outermost extent for 5-D, hence a length that varies.
    std::vector<uint32_t> view;
    int32_t status;
    const char* line;
  };
  // The first two views fit their tensors exactly and are refused for keeping both p0 and p4 above
  // 1. In the negative one, -2 * 24 * -1 is 48, the very size of the input, so a check of the
  // product alone would accept it. The 5-D view asks for 3 * 48 = 144 elements of 96.
  const Case cases[] = {
      {"outer and inner both kept",
       "Sum@fB*2.fi.t",
       {"fB", {2, 2, 3, 8}},
       {"fB", {2, 1, 3, 8}},
       {2, 2, 3, 4, 2, 5},
       kFailedRun,
       "reduce_opt:145::ERROR:ReduceSum: reduction case 5 in uint8 flat layout not yet supported"},
      {"the same in 16 bits",
       "Mean@fH*2.fi.t",
       {"fH", {2, 2, 3, 8}},
       {"fH", {2, 1, 3, 8}},
       {2, 2, 3, 4, 2, 5},
       kFailedRun,
       "reduce_opt:161::ERROR:ReduceSum: reduction case 5 in uint16 flat layout"},
      {"a view past the input",
       "Sum@fB*2.fi.t",
       {"fB", {1, 2, 3, 8}},
       {"fB", {1, 1, 3, 8}},
       {1, 4, 24, 1, 1, 2},
       kFailedRun,
       "Reduce view does not fit its tensors"},
      {"a view past the output",
       "Sum@fH*2.fi.t",
       {"fH", {1, 2, 3, 8}},
       {"fH", {1, 1, 1, 8}},
       {1, 2, 24, 1, 1, 2},
       kFailedRun,
       "Reduce view does not fit its tensors"},
      {"a negative extent",
       "Sum@fB*2.fi.t",
       {"fB", {1, 2, 3, 8}},
       {"fB", {1, 1, 3, 8}},
       {1, 0xFFFFFFFE, 24, 0xFFFFFFFF, 1, 2},
       kFailedRun,
       "Reduce view entry 1 is negative"},
      {"5-D past the input",
       "Sum@f5B*2.fi.t",
       {"f5B", {2, 1, 2, 3, 8}},
       {"f5B", {1, 1, 1, 3, 8}},
       {1, 2, 24, 1, 1, 2, 3},
       kFailedRun,
       "Reduce view does not fit its tensors"},
      {"blocked output of other sizes",
       "Sum@cB*2.fi.t",
       {"cB", {1, 4, 3, 8}},
       {"cB", {1, 1, 3, 8}},
       {1, 12, 8, 1, 1, 6},
       kShapeMismatch,
       ""},
      {"blocked view of another count",
       "Mean@cH*2.fi.t",
       {"cH", {1, 4, 3, 8}},
       {"cH", {1, 1, 1, 8}},
       {1, 10, 8, 1, 1, 6},
       kFailedRun,
       "Reduce view sums 10 elements, the tensors 12"},
      {"few channels into other sizes",
       "Sum@fB.cB.fi.t",
       {"cB", {1, 4, 3, 2}},
       {"fB", {1, 4, 2, 1}},
       {12, 2, 1, 1, 1, 8},
       kShapeMismatch,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordWords words;
    // Appended one at a time because the records differ in length.
    for (const uint32_t word : c.view) words.word(word);
    const LogCapture log;
    const OpRun run = run_op(c.signature, {c.out}, {HostTensor::random(c.in, 1), words, reduction_axes({})});
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

}  // namespace
}  // namespace vrek::testing
