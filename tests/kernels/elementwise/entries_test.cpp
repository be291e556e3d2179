// The named entries on block tables: that each element meets the right operands, and how the activations track their
// functions. The host's own account of the layouts packs and unpacks the blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kernels/elementwise/add_kernels.h"
#include "kernels/elementwise/conversion_kernels.h"
#include "kernels/elementwise/float16_kernels.h"
#include "kernels/elementwise/gated_activations.h"
#include "kernels/elementwise/multiply_kernels.h"
#include "kernels/elementwise/prelu_kernels.h"
#include "kernels/elementwise/product.h"
#include "kernels/elementwise/quantize.h"
#include "kernels/elementwise/quotient.h"
#include "testing/writer/host_tensor.h"

namespace kivra {
namespace {

using namespace vrek::testing;
using At = const Index&;

// Runs each kernel entry on small random tensors and compares every output element with a formula
// in real numbers. Operand owns a tensor's storage and the table of block pointers into it, so one
// object serves as block table, flat array or descriptor, and its index operator feeds the
// formula. EXPECT_WITHIN evaluates the formula at every index, checks the largest difference and
// zeroes the output, which is why each check must directly follow its kernel call. The sizes give
// two rows of blocks, 16 / 8, and three depth blocks, 96 / 32, so steps along both are exercised.
constexpr uint32_t kHeight = 16, kWidth = 8, kDepth = 96, kDepthBlocks = 3;
// Axes of size 1 are the broadcast ones: kChannels holds one value for each channel, kPixels one
// for each row and column.
const Dims kFull = {1, kHeight, kWidth, kDepth}, kChannels = {1, 1, 1, kDepth}, kPixels = {1, kHeight, kWidth, 1};

// A tensor of arbitrary values, in the forms in which kernels take it.
class Operand {
 public:
  // The seed advances with every operand, so two operands of the same spec hold different values
  // and a kernel that swaps or repeats its inputs shows. tensor_ is declared before table_ and so
  // is complete when the body takes addresses in its storage.
  Operand(const TensorSpec& spec, double low, double high) : tensor_(HostTensor::random(spec, ++seed_, low, high)) {
    for (size_t i = 0; i < blocks(); ++i) table_.push_back(&tensor_.storage()[i * tensor_.geometry().block_bytes()]);
  }
  // An empty range makes every value 0; this is the form for outputs.
  explicit Operand(const TensorSpec& spec) : Operand(spec, 0, 0) {}
  // A copied table would still point into the storage of the operand it was copied from.
  Operand(const Operand&) = delete;

  // The table's entries are plain void pointers, so even a const Operand hands out writable
  // blocks. Some tests use this to change inputs after they were drawn.
  operator BlockTable() const { return table_.data(); }
  size_t blocks() const { return tensor_.geometry().block_count(); }

  // The blocks lie one after another in the storage, so in a flat layout this pointer reaches the
  // whole tensor. T is not checked against the spec's type.
  template <typename T>
  T* data() const {
    return static_cast<T*>(table_[0]);
  }

  // The descriptor borrows the table, so it must not outlive this operand.
  crouton_desc desc() const {
    const Dims& dims = tensor_.dims();
    // A block of "w1H" covers one row, the others eight: 11 rows make 11 rows of blocks in the
    // first case and ceil(11 / 8) = 2 in the others. Dividing the number of blocks by this gives
    // the blocks in a row, over its columns and depth.
    const auto block_rows = tensor_.spec().type == "w1H" ? dims[1] : ceil_div(dims[1], 8);
    return {*this, ceil_div(dims[3], 32), static_cast<uint32_t>(blocks() / block_rows), dims[2], dims[1], dims[3]};
  }

  // The block table with `gap` unused entries after each row of blocks.
  std::vector<void*> with_row_gaps(size_t gap) const {
    const crouton_desc blocks = desc();
    std::vector<void*> table;
    for (size_t first = 0; first < table_.size(); first += blocks.row_blocks) {
      table.insert(table.end(), table_.begin() + first, table_.begin() + first + blocks.row_blocks);
      table.insert(table.end(), gap, nullptr);
    }
    return table;
  }

  // Broadcasts.
  double operator[](Index index) const {
    // An index modulo 1 is 0, so an axis of size 1 repeats its single value, while an index inside
    // a full axis stays as it is. The index is a copy, so the caller's is untouched.
    for (size_t axis = 0; axis < 4; ++axis) index[axis] %= tensor_.dims()[axis];
    return tensor_.value(index);
  }

  // How far the values are from a formula's, in codes. Clears them for the next call.
  double take_error(const HostTensor::Formula& formula) {
    // The error must be taken before the storage is cleared. Clearing keeps a kernel that writes
    // nothing from passing on the results of the one before, and lets formulas expect 0 where a
    // kernel was told not to write.
    const double error = tensor_.largest_error(formula);
    std::ranges::fill(tensor_.storage(), 0);
    return error;
  }

 private:
  // Shared by all tests in the process, so an operand's values depend on how many were built
  // before it: a test run alone sees other values than in a full run.
  static inline uint32_t seed_ = 0;
  HostTensor tensor_;
  std::vector<void*> table_;
};

// The formula is an expression in the index `i`, wrapped in a lambda that sees the test's locals.
// A comma in it must stand inside parentheses, or the preprocessor takes it for another argument.
// The macro ends in EXPECT_LE, so a failure lets the later checks run and a message can be
// streamed onto it.
#define EXPECT_WITHIN(tolerance, out, formula) EXPECT_LE(out.take_error([&](At i) { return formula; }), tolerance)

// The formula's value in the rows and columns of each block that were to be computed, and 0 in the others.
double within(At i, int rows, int columns, double value) { return i[1] % 8 < rows && i[2] % 8 < columns ? value : 0; }

TEST(Entries, ByteArithmetic) {
  // With inputs from 0 to 60 both formulas stay inside a byte: 2 a - b + 70 lies between 10 and
  // 190, and the product below between about 2 and 216. No result depends on saturation.
  const Operand a({"cB", kFull}, 0, 60), b({"cB", kFull}, 0, 60), channels({"cB", kChannels}, 0, 60);
  const Operand flat_a({"fB", kFull}, 0, 60), flat_b({"fB", kFull}, 0, 60), flat_channels({"fB", kChannels}, 0, 60);
  Operand out({"cB", kFull}), flat_out({"fB", kFull});
  const size_t blocks = out.blocks(), count = kHeight * kWidth * kDepth;

  // 2 a - b + 70.
  elementwise_add_flat_u8(flat_out.data<uint8_t>(), flat_a.data<uint8_t>(), flat_b.data<uint8_t>(), count, 1024, -512,
                          1, 140);
  // At a shift of 1 a multiplier counts 512ths: 1024 / 512 = 2 and -512 / 512 = -1. The offset is
  // added before the shift, so 140 gives 140 / 2 = 70. All steps are exact here, hence the
  // tolerance of 0.
  EXPECT_WITHIN(0, flat_out, 2 * flat_a[i] - flat_b[i] + 70);
  elementwise_add_crouton_u8(out, a, b, blocks, 1024, -512, 1, 140, 1);
  EXPECT_WITHIN(0, out, within(i, 1, 8, 2 * a[i] - b[i] + 70));
  // The last argument is twice the number of rows to compute in each block, so 6 means 3 rows,
  // while elementwise_add_crouton_u8 above takes the rows themselves.
  elementwise_add111d_crouton_u8(out, a, channels, blocks, kDepthBlocks, 140, 1, 0, 0xFC08FC08, 6);
  EXPECT_WITHIN(0, out, within(i, 3, 8, 2 * a[i] - channels[i] + 70));
  // This form takes whole rows, 5, and also a width: at 4 the right half of each block must stay
  // 0.
  for (const int width : {4, 8}) {
    elementwise_addflat111d_crouton_u8(out, a, flat_channels.data<uint8_t>(), blocks, kDepthBlocks, 140, 1, 0,
                                       0xFC08FC08, 5, width);
    EXPECT_WITHIN(0, out, within(i, 5, width, 2 * a[i] - flat_channels[i] + 70));
  }

  // (a - 3) (b - 5) / 16 + 20.
  const auto product = [](double x, double y) { return (x - 3) * (y - 5) / 16 + 20; };
  // 0x0305 holds the zeros 3 and 5, and 15 is their product. 16384 / 2^15 is 1/2 and the shift by
  // 3 divides by 8, which makes 1/16; the offset is 160 / 8 = 20.
  elementwise_mul_flat_u8(flat_out.data<uint8_t>(), flat_a.data<uint8_t>(), flat_b.data<uint8_t>(), count, 16384,
                          0x0305, 15, 160, 3);
  EXPECT_WITHIN(0.5, flat_out, product(flat_a[i], flat_b[i]));
  elementwise_mul_crouton_u8(out, a, b, blocks, 16384, 0x0305, 15, 160, 3);
  EXPECT_WITHIN(0.5, out, product(a[i], b[i]));
  // With no shift the multiplier carries the whole scale, 2048 / 2^15 = 1/16, and the offset is
  // the output zero itself, 20.
  elementwise_mul_crouton_u8_rsh0(out, a, b, blocks, 2048, 0x0305, 15, 20, 0);
  EXPECT_WITHIN(0.5, out, product(a[i], b[i]));
  // Given a shift after all, these round the product and not the shift.
  elementwise_mul_crouton_u8_rsh0(out, a, b, blocks, 16384, 0x0305, 15, 160, 3);
  // Exact, since the formula repeats the rounding steps. Distances of 8 and 1 give 8 / 2 = 4, then
  // 4 + 160 = 164, and 164 / 8 = 20.5 is floored to 20.
  EXPECT_WITHIN(0, out, std::floor((std::floor((a[i] - 3) * (b[i] - 5) / 2 + 0.5) + 160) / 8));
  // The blocks are given as 2 stacks of kDepthBlocks and not as a total. The final 4 again stands
  // for 2 rows, and the 16 in the next call for all 8.
  elementwise_mul111d_crouton_u8(out, a, channels, 2, 16384, 0x0305, 15, 160, 3, kDepthBlocks, 4);
  EXPECT_WITHIN(0.5, out, within(i, 2, 8, product(a[i], channels[i])));
  elementwise_mul111d_crouton_u8_rsh0(out, a, channels, 2, 2048, 0x0305, 15, 20, 0, kDepthBlocks, 16);
  EXPECT_WITHIN(0.5, out, product(a[i], channels[i]));
}

TEST(Entries, WordArithmetic) {
  const Operand a({"cH", kFull}, 0, 900), b({"cH", kFull}, 0, 900), channels({"cH", kChannels}, 0, 900);
  const Operand pixels({"cH", kPixels}, 0, 900), flat_pixels({"fH", kPixels}, 0, 900);
  // flat_b starts at 1 because it is also the divisor at the end of this test, where its zero is
  // 0.
  const Operand flat_a({"fH", kFull}, 0, 900), flat_b({"fH", kFull}, 1, 900);
  Operand out({"cH", kFull}), flat_out({"fH", kFull});
  const size_t blocks = out.blocks(), count = kHeight * kWidth * kDepth;
  uint16_t *results = flat_out.data<uint16_t>(), *x = flat_a.data<uint16_t>(), *y = flat_b.data<uint16_t>();

  // 3 a +- b + 1000.
  constexpr int kUnmasked = 2000, kMasked = 2000 - 2 * 65535;
  elementwise_add_flat_u16(results, x, y, count, 12, 4, 1, kUnmasked);
  EXPECT_WITHIN(0, flat_out, 3 * flat_a[i] + flat_b[i] + 1000);
  elementwise_sub_flat_u16(results, x, y, count, 12, 4, 1, kUnmasked);
  EXPECT_WITHIN(0, flat_out, 3 * flat_a[i] - flat_b[i] + 1000);
  elementwise_add_crouton_u16(out, a, b, blocks, 12, 4, 1, kUnmasked);
  EXPECT_WITHIN(0, out, 3 * a[i] + b[i] + 1000);
  elementwise_addsub_crouton_u16(out, a, b, blocks, 12, 4, 1, kMasked, 0xFFFF, 6);
  EXPECT_WITHIN(0, out, within(i, 3, 8, 3 * a[i] - b[i] + 1000));
  // The roles are turned round here: the channels get the weight 12, and the weight 4 and the mask
  // fall on a. A last argument of 0 computes all rows.
  elementwise_add111d_crouton_u16(out, a, channels, blocks, kDepthBlocks, kMasked, 1, 4, 12, 0xFFFF, 0);
  EXPECT_WITHIN(0, out, 3 * channels[i] - a[i] + 1000);
  elementwise_add_bhw1_111d_crouton_u16(out, pixels, channels, blocks, kDepthBlocks, kMasked, 1, 12, 4, 0, 0xFFFF, 8);
  EXPECT_WITHIN(0, out, within(i, 4, 8, 3 * pixels[i] - channels[i] + 1000));
  elementwise_add1111_crouton_u16(out, a, 77, blocks, 12, 4, 1, kMasked, 0xFFFF);
  EXPECT_WITHIN(0, out, 3 * a[i] - 77 + 1000);

  const auto product = [](double first, double second) { return (first - 3) * (second - 5) / 16 + 500; };
  // A half in 31 fractional bits. The result is then divided by 8 together with the offset, so the
  // scale is 1/16 and 4000 becomes 500.
  constexpr int32_t kHalf = 1 << 30;
  elementwise_mul_flat_u16(results, x, y, count, kHalf, 3, 5, 15, 4000);
  EXPECT_WITHIN(0.5, flat_out, product(flat_a[i], flat_b[i]));
  elementwise_mul1111_flat_u16(results, x, 77, count, kHalf, 3, 5, 15, 4000);
  EXPECT_WITHIN(0.5, flat_out, product(flat_a[i], 77));
  // With 16 and 1 as the last arguments the first two rows of each block are skipped, so they must
  // still be 0, and rows 2 to 7 are computed.
  elementwise_mul_crouton_u16(out, a, b, blocks, kHalf, 3, 5, 15, 4000, 16, 1);
  EXPECT_WITHIN(0.5, out, i[1] % 8 < 2 ? 0 : product(a[i], b[i]));
  // Blocks of 16-bit codes are 4 columns wide, so the same tensor has 4 stacks of depth blocks,
  // where bytes had 2.
  elementwise_mul111d_crouton_u16(out, a, channels, 4, kHalf, 3, 5, 15, 4000, kDepthBlocks, 16);
  EXPECT_WITHIN(0.5, out, product(a[i], channels[i]));
  elementwise_mul1111_crouton_u16(out, a, 77, blocks, kHalf, 3, 5, 15, 4000);
  EXPECT_WITHIN(0.5, out, product(a[i], 77));
  elementwise_mulbcd1_crouton_u16(out, a, pixels, blocks, kHalf, 3, 5, 15, 4000, kDepthBlocks, 3);
  EXPECT_WITHIN(0.5, out, within(i, 3, 8, product(a[i], pixels[i])));
  // The pixels lie flat, kWidth to a row, while a block covers only 4 columns, so neighbouring
  // rows of one block are 8 values apart in them.
  mul_op_bcast_d_impl_asm(out, a, flat_pixels.data<uint16_t>(), {{3, 5, 15}, kHalf, 4000},
                          {kDepthBlocks, 2, 4, kWidth, 4, 7 * kWidth});
  EXPECT_WITHIN(0.5, out, product(a[i], flat_pixels[i]));
  // From the second column block of the first row of blocks on.
  mul_op_bcast_d_impl_asm(out, a, flat_pixels.data<uint16_t>(), {{3, 5, 15}, kHalf, 4000},
                          {kDepthBlocks, 2, 3, kWidth, 4, 7 * kWidth, kDepthBlocks, 1, 4});
  // The expression numbers the four stacks, two to a row of blocks. Row 3, column 5 is in stack 0
  // * 2 + 1 = 1 and is computed; row 3, column 2 is in stack 0 and must stay 0.
  EXPECT_WITHIN(0.5, out, i[1] / 8 * 2 + i[2] / 4 >= 1 ? product(a[i], flat_pixels[i]) : 0);

  // The size is in bytes, two for each code, unlike the element counts of the calls above.
  sorvik_divide_u16(results, x, y, 2 * count, {.b = 0, .a = 400}, 1000, Q15Factor::of(1.5f));
  EXPECT_WITHIN(1.3, flat_out, 1.5 * (flat_a[i] - 400) / flat_b[i] + 1000);
}

TEST(Entries, Conversions) {
  const Operand bytes({"cB", kFull}, 0, 255), words({"cH", kFull}, 0, 65535), small({"cH", kFull}, 0, 400);
  const Operand wide({"w1H", kFull}, 0, 65535), signed_words({"ch", kFull}, -900, 900), halves({"ce", kFull}, -9, 9);
  Operand to_bytes({"cB", kFull}), to_words({"cH", kFull}), to_floats({"ff", kFull});

  // The scale is 24576 / 2^15 = 0.75, and its two shifts of 2 cancel.
  requantize_crouton_u8(to_bytes, bytes, bytes.blocks(), {24576, 2, 2}, {100, 90});
  EXPECT_WITHIN(0.5, to_bytes, (bytes[i] - 100) * 0.75 + 90);
  requantize_crouton_u16(to_words, words, words.blocks(), {24576, 2, 2}, {100, 90}, 2);
  // The expected output zero is 180, twice the 90 passed in. The flat form, which lacks the last
  // argument, is expected to give 90 itself.
  EXPECT_WITHIN(0.5, to_words, (words[i] - 100) * 0.75 + 180);
  // The depth is done in two calls: slice 0 fills channels 0 to 63 and slice 1 channels 64 to 95.
  // Each call must leave the other's channels at 0.
  for (const int slice : {0, 1}) {
    requantize_s16_to_u8_crouton(to_bytes.desc(), signed_words.desc(), 16384, 2, 512, slice);
    EXPECT_WITHIN(0.63, to_bytes, (i[3] >= 64) == slice ? signed_words[i] / 8 + 128 : 0);
  }
  // The limits share one word, the lower in its upper half and the higher in its lower half.
  linearclip_u16tou8_crouton(to_bytes.desc(), words.desc(), -8192, 6, 8192, 10 << 16 | 200);
  EXPECT_WITHIN(0.52, to_bytes, std::clamp(words[i] / 256, 10.0, 200.0));

  convert_b_h_same_quant(to_words.desc(), bytes.desc());
  EXPECT_WITHIN(0, to_words, bytes[i]);
  convert_b_h_x256(to_words.desc(), bytes.desc());
  EXPECT_WITHIN(0, to_words, bytes[i] * 256);
  convert_h_b_same_quant(to_bytes.desc(), small.desc());
  EXPECT_WITHIN(0, to_bytes, small[i]);
  convert_h_b_div_256(to_bytes.desc(), words.desc());
  // Halves round up and not to even: 640 / 256 = 2.5 gives 3.
  EXPECT_WITHIN(0, to_bytes, std::floor(words[i] / 256 + 0.5));
  convert_wh_b_div_256(to_bytes.desc(), wide.desc());
  EXPECT_WITHIN(0, to_bytes, std::floor(wide[i] / 256 + 0.5));
  // The last argument is the length of an output row in floats. Each float16 value is exact in a
  // float, so nothing may differ.
  convert_cast_from_crouton_h_17to32(to_floats.data<float>(), halves.desc(), kWidth * kDepth);
  EXPECT_WITHIN(0, to_floats, halves[i]);
}

TEST(Entries, FlatConversionsAndQuotients) {
  const Operand bytes({"fB", kFull}, 0, 255), words({"fH", kFull}, 0, 65535), floats({"ff", kFull}, -40, 40);
  Operand to_bytes({"fB", kFull}), to_words({"fH", kFull});
  const size_t count = kHeight * kWidth * kDepth;
  uint8_t *byte_results = to_bytes.data<uint8_t>(), *byte_codes = bytes.data<uint8_t>();
  uint16_t *word_results = to_words.data<uint16_t>(), *word_codes = words.data<uint16_t>();

  quantize_sf_to_u8(byte_results, 2, 100, floats.data<float>(), count);
  EXPECT_WITHIN(0.54, to_bytes, floats[i] * 2 + 100);
  quantize_sf_to_u16(word_results, 512, 30000, floats.data<float>(), count);
  EXPECT_WITHIN(0.5, to_words, floats[i] * 512 + 30000);
  requantize_flat_u8(byte_results, byte_codes, count, {24576, 2, 2}, {100, 90});
  EXPECT_WITHIN(0.5, to_bytes, (bytes[i] - 100) * 0.75 + 90);
  // Sized in bytes again, while quantize_sf_to_u16 above takes a count of elements.
  requantize_flat_u16(word_results, word_codes, 2 * count, {24576, 2, 2}, {100, 90});
  EXPECT_WITHIN(0.5, to_words, (words[i] - 100) * 0.75 + 90);
  linearclip_u16tou8_flat(byte_results, word_codes, -8192, 6, 8192, 10 << 16 | 200, count);
  EXPECT_WITHIN(0.52, to_bytes, std::clamp(words[i] / 256, 10.0, 200.0));

  // No odd number of 8ths is whole, so the reciprocal's error cannot move a floor.
  const std::vector<uint8_t> byte_divisors(count, 12);
  const std::vector<uint16_t> word_divisors(count, 12);
  // Makes every dividend odd, in place, so bytes[i] in the formulas below reads the changed codes.
  // An odd code less the zero of 100 is odd, and the divisor is 12 - 4 = 8: code 43 gives -57 / 8
  // = -7.125.
  std::transform(byte_codes, byte_codes + count, byte_codes, [](uint8_t code) { return code | 1; });
  // The words take over the same codes, so the 16-bit check can use bytes[i] too. This destroys
  // the random words and has to come after the checks that read them.
  std::copy_n(byte_codes, count, word_codes);
  const QuotientZeros zeros{.b = 4, .a = 100};
  const Q15Factor one = Q15Factor::of(1), three = Q15Factor::of(3);
  sorvik_divide_u8(byte_results, byte_codes, byte_divisors.data(), count, zeros, 90, three);
  EXPECT_WITHIN(0.6, to_bytes, 3 * (bytes[i] - 100) / 8 + 90);
  sorvik_floor_divide_u8(byte_results, byte_codes, byte_divisors.data(), count, zeros, 90, one, three);
  // The factor of 3 applies after the floor: -7.125 becomes -8, and 3 * -8 + 90 = 66.
  EXPECT_WITHIN(0, to_bytes, 3 * std::floor((bytes[i] - 100) / 8) + 90);
  sorvik_floor_divide_u16(word_results, word_codes, word_divisors.data(), 2 * count, zeros, 90, one, three);
  EXPECT_WITHIN(0, to_words, 3 * std::floor((bytes[i] - 100) / 8) + 90);
}

double hard_swish(double x) { return x * std::clamp(x + 3, 0.0, 6.0) / 6; }
double swish(double x) { return x / (1 + std::exp(-x)); }
// Zero goes through the slope, which settles the sign of a zero result.
double leaky(double x, double slope) { return x > 0 ? x : x * slope; }

// Sizes that end inside blocks and tiles, and rows of blocks with unused entries between them.
TEST(Entries, PartialBlocks) {
  // 11 rows are a block and 3 more, 13 columns end one column into a block of 4, and 40 channels
  // end 8 into the second depth block.
  const Dims dims = {1, 11, 13, 40};
  const Operand bytes({"cB", dims}, 0, 255), halves({"ce", dims}, -4, 4), slopes({"fe", {1, 1, 1, 40}}, -1, 1);
  const Operand flat_words({"fH", dims}, 0, 900);
  Operand to_words({"cH", dims}), to_halves({"ce", dims}), flat_out({"fH", dims});

  convert_b_h_x256(to_words.desc(), bytes.desc());
  EXPECT_WITHIN(0, to_words, bytes[i] * 256);

  constexpr size_t kGap = 3;
  const std::vector<void*> out_table = to_halves.with_row_gaps(kGap), in_table = halves.with_row_gaps(kGap);
  const crouton_desc sizes = halves.desc();
  // Takes the table by reference because the descriptor keeps a pointer to its entries. It is
  // given the gap, not the full number of entries in a row.
  const auto gapped = [&](const std::vector<void*>& table) {
    return prelu_crouton_desc{table.data(), sizes.depth_blocks, kGap, sizes.width, sizes.height, sizes.depth};
  };
  prelu_crouton_d(gapped(out_table), gapped(in_table), slopes.data<Float16>());
  // Two 11-bit significands multiply to at most 22 bits, which a float holds, so the only rounding
  // is the one to Float16.
  EXPECT_WITHIN(0, to_halves, Float16(static_cast<float>(leaky(halves[i], slopes[i]))));

  // A count that ends inside a vector.
  const size_t count = 11 * 13 * 40 - 3;
  elementwise_mul1111_flat_u16(flat_out.data<uint16_t>(), flat_words.data<uint16_t>(), 77, count, 1 << 30, 3, 5, 15,
                               4000);
  EXPECT_WITHIN(
      0.5, flat_out,
      (static_cast<size_t>((i[1] * 13 + i[2]) * 40 + i[3]) < count) ? (flat_words[i] - 3) * (77 - 5) / 16 + 500 : 0);
}

TEST(Entries, Float16) {
  const Operand a({"ce", kFull}, -4, 4), b({"ce", kFull}, -4, 4), slopes({"fe", kChannels}, -1, 1);
  Operand out({"ce", kFull});
  const auto rounded = [](double value) -> double { return Float16(static_cast<float>(value)); };

  // The factor is that of a subtraction: 1 gives a - b, and -1 in the next call gives a + b.
  addsub_fp16_crouton(out, a, b, out.blocks(), Float16(1));
  EXPECT_WITHIN(0, out, rounded(a[i] - b[i]));
  addsub_relu_fp16_crouton(out, a, b, out.blocks(), Float16(-1));
  EXPECT_WITHIN(0, out, rounded(std::max(a[i] + b[i], 0.0)));
  mul_fp16_crouton(out, a, b, out.blocks());
  EXPECT_WITHIN(0, out, rounded(a[i] * b[i]));
  hard_swish_fp16_block(out, a, out.blocks());
  EXPECT_WITHIN(0.005, out, hard_swish(a[i]));
  // Run again because the check above cleared the output. 0x3155 is (1 + 341 / 1024) / 8 =
  // 0.16663, the float16 nearest to 1/6, and the exact check has to use it in place of 1/6.
  hard_swish_fp16_block(out, a, out.blocks());
  // x / 6 is not rounded to float16 on the way: the products are formed in float, and rounded once.
  EXPECT_WITHIN(0, out,
                rounded(static_cast<float>(a[i] * Float16::from_bits(0x3155)) *
                        static_cast<float>(std::clamp(rounded(a[i] + 3), 0.0, 6.0))));
  relu_minmax_fp16_block(out, a, out.blocks(), Float16(-1), Float16(2));
  EXPECT_WITHIN(0, out, std::clamp(a[i], -1.0, 2.0));
  prelu_crouton_scalar_fp16_block(out, a, out.blocks(), Float16(0.375f));
  EXPECT_WITHIN(0, out, rounded(leaky(a[i], 0.375)));
  prelu_crouton_d({out, kDepthBlocks, 0, kWidth, kHeight, kDepth}, {a, kDepthBlocks, 0, kWidth, kHeight, kDepth},
                  slopes.data<Float16>());
  EXPECT_WITHIN(0, out, rounded(leaky(a[i], slopes[i])));
}

// Only values above 0 pass unchanged, so a negative slope turns +0 into -0, and -0 into +0.
TEST(Entries, Float16LeakSignsZeros) {
  const Operand zeros({"ce", kFull});
  Operand out({"ce", kFull});
  constexpr uint16_t kMinusZero = 0x8000;
  zeros.data<uint16_t>()[1] = kMinusZero;
  prelu_crouton_scalar_fp16_block(out, zeros, out.blocks(), Float16(-0.5f));
  // Compared as bits, since +0 and -0 are equal as numbers and EXPECT_WITHIN could not tell them
  // apart.
  EXPECT_EQ(out.data<uint16_t>()[0], kMinusZero);
  EXPECT_EQ(out.data<uint16_t>()[1], 0);
}

TEST(Entries, Prelu) {
  const Operand bytes({"cB", kFull, {100}}, -100, 155), slope_codes({"fB", kChannels, {40, 1.0f / 256}}, -0.2, 0.8);
  const Operand scaled_slopes({"fh", kChannels, {0, 1.0f / 16384}}, -1, 1);
  Operand out({"cB", kFull, {90}});
  sorvik_prelu_u8(out, bytes, slope_codes.data<uint8_t>(), 2, kDepthBlocks, {100, 40, 90}, 1 << 22, 1 << 29, {1, 2});
  EXPECT_WITHIN(0.5, out, leaky(bytes[i], slope_codes[i]));
  sorvik_prelu_u8_scaled(out, bytes, scaled_slopes.data<int16_t>(), 2, kDepthBlocks, {100, 0, 90}, 16384, 6);
  EXPECT_WITHIN(0.51, out, leaky(bytes[i], scaled_slopes[i]));

  const Operand words({"cH", kFull, {30000}}, -30000, 35000);
  Operand word_out({"cH", kFull, {20000}});
  std::vector<PreluScales> scales;
  // At a shift of 10, 1024 is a slope of 1. The negative multiplier applies to the distance below
  // the zero taken as positive, so it has the opposite sign of the slope: channel 64 has -512, and
  // a distance of -1000 gives 1000 * -512 / 1024 = -500, a slope of 64 / 128.
  for (uint32_t channel = 0; channel < kDepth; ++channel) scales.push_back({1024, static_cast<int16_t>(-8 * channel)});
  prelu_h_111d(word_out, words, scales.data(), 10, kDepth, 4, 30000, 20000, kDepthBlocks, kDepthBlocks);
  EXPECT_WITHIN(0.5, word_out, leaky(words[i], i[3] / 128.0));
}

// The 16-bit slopes' multipliers at the ends of their words and at every shift until the product has no bits left:
// each code, from input zeros at both ends and between, gives its distance times the multiplier of its side over
// 2^shift, rounded half up, plus the output's zero, or the end of the codes.
TEST(Entries, PreluScalesRoundTheProductAtEveryShift) {
  // Pairs of the positive side's unsigned and the negative side's signed multiplier, repeated over
  // the channels so that each pair meets 16 of them.
  constexpr PreluScales kEnds[] = {{0, 0}, {1, -1}, {65535, -32768}, {65535, 32767}, {32768, 1}, {3, -3}};
  std::vector<PreluScales> scales;
  for (uint32_t channel = 0; channel < kDepth; ++channel) scales.push_back(kEnds[channel % std::size(kEnds)]);
  const Operand in({"cH", kFull}, 0, 65535);
  Operand out({"cH", kFull});
  for (const uint16_t in_zero : {0, 32768, 65535}) {
    for (const uint16_t out_zero : {0, 32768, 65535}) {
      // The largest product, 65535 * 65535, is below 2^32, so from a shift of 33 on it is less
      // than a half and only the output zero remains. Going on to 66 also covers shifts wider than
      // a 64-bit word.
      for (int shift = 0; shift <= 66; ++shift) {
        prelu_h_111d(out, in, scales.data(), shift, kDepth, 4, in_zero, out_zero, kDepthBlocks, kDepthBlocks);
        EXPECT_WITHIN(0, out,
                      [&] {
                        const PreluScales scale = scales[i[3]];
                        const double distance = in[i] - in_zero;
                        // A distance of -5 with a multiplier of -3 gives -15; at a shift of 1 that
                        // is -7.5, which rounds up to -7.
                        const double product = distance >= 0 ? distance * scale.positive : -distance * scale.negative;
                        return std::clamp(std::floor(std::ldexp(product, -shift) + 0.5) + out_zero, 0.0, 65535.0);
                      }())
            << "zeros " << in_zero << ", " << out_zero << " shift " << shift;
      }
    }
  }
}

TEST(Entries, GatedActivations) {
  constexpr float kStep = 1.0f / 256;
  // The output zero leaves room below it, because these activations dip slightly under 0: swish
  // reaches about -0.28, or 71 steps.
  constexpr uint16_t kInZero = 30000, kOutZero = 1000;
  // 16384 / 2^15 is 1/2, and the shifts of 3 right and 4 left double it, which makes a scale of 1.
  constexpr PackedScale kOne{16384, 3, 4};
  const Operand in({"cH", kFull, {kInZero, kStep}}, -12, 12), flat_in({"fH", kFull, {kInZero, kStep}}, -12, 12);
  Operand out({"cH", kFull, {kOutZero, kStep}}), flat_out({"fH", kFull, {kOutZero, kStep}});
  const size_t count = kHeight * kWidth * kDepth;

  swish_u16_crouton(out, in, kSwishTable, out.blocks(), 8, kInZero, 24 << 8, 8, 0, 8 << 15, 8 * kOutZero);
  EXPECT_WITHIN(1, out, swish(in[i]));
  // The term added before the output's multiplier: 5 * 2^16 of it is 5 codes.
  swish_u16_crouton(out, in, kSwishTable, out.blocks(), 8, kInZero, 24 << 8, 8, 5 << 16, 8 << 15, 8 * kOutZero);
  EXPECT_WITHIN(1, out, swish(in[i]) + 5 * kStep);
  // The constant contains 1 / ln 2, the factor that turns a power of e into a power of 2.
  swish16b_h(flat_out.data<uint16_t>(), flat_in.data<uint16_t>(), count, (1 << 26) / std::log(2.0), kInZero, 1 << 18,
             kOutZero, 2);
  EXPECT_WITHIN(1.1, flat_out, swish(flat_in[i]));

  // 21845 * 2^6 / 2^15 is about 42.67, or 256 / 6: the sixth of hard swish together with the 256
  // steps to a unit.
  constexpr PackedScale kSixths{21845, 0, 6};
  sorvik_hardswish_crouton_u16(out, in, out.blocks(), kInZero, kOutZero, kOne, kSixths, 16);
  EXPECT_WITHIN(0.7, out, hard_swish(in[i]));
  // This entry takes the input before the output, the reverse of the other calls here.
  sorvik_hardswish_flat_u16(flat_in.data<uint16_t>(), flat_out.data<uint16_t>(), count, kInZero, kOutZero, kOne,
                            kSixths);
  EXPECT_WITHIN(0.7, flat_out, hard_swish(flat_in[i]));

  // 23170 / 2^15 is 0.7071, the 1 / sqrt(2) inside the error function.
  gelu_u16_crouton(out, in, out.blocks(), 8, kOne, {23170, 0, 7}, kInZero, kOutZero);
  EXPECT_WITHIN(2, out, in[i] * (1 + std::erf(in[i] / std::sqrt(2.0))) / 2);
}

}  // namespace
}  // namespace kivra
