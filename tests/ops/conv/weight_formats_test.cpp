/*
 * Runs weight-preparation ops on small tensors and compares the bytes, codes or factors they
 * produce with lists worked out by hand or with formulas. Where layout matters, with_rows fills
 * whole 128-byte rows with one number and row_starts reads back one byte per row, so an expected
 * list shows which input rows share a byte and in what order. Larger cases use seeded random
 * tensors, which keeps their data repeatable. The codebook and block-scale tests chain ops, the
 * output of one being the input of the next, so a wrong early step also shows in the final
 * weights.
 */
#include <numeric>

#include "tests/ops/conv/operands.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

const std::string kOptimized = "ConvLayer.opt.", kGen3 = "ConvLayer.gen3.opt.";

// Every byte of row r holds rows[r]; the rows beyond the list are 0.
HostTensor with_rows(const TensorSpec& spec, const ByteVector& rows) {
  // A row is 4 inputs by 32 outputs at one byte each, so 20 inputs by 32 outputs make five rows.
  ByteVector storage;
  for (const uint8_t row : rows) storage.insert(storage.end(), 128, row);
  return HostTensor::from_storage(spec, storage);
}

// Samples byte 0 of each row, empty rows included: {1, 1, 16, 32} is 512 bytes and gives four
// entries even if three rows hold weights.
ByteVector row_starts(const HostTensor& tensor) {
  ByteVector starts;
  for (size_t i = 0; i < tensor.storage().size(); i += 128) starts.push_back(tensor.storage()[i]);
  return starts;
}

TEST(NarrowWeights, CastToCodesAround128) {
  const auto cast = [](const std::string& signature, std::vector<HostTensor> inputs) {
    return result_of("VREK_Cast" + signature, channels("fB", 4), inputs).codes();
  };
  // The low nibble is read as signed and moved up by 128, while the high nibble is ignored: 0xF0
  // gives 0 and so 128, 8 is -8 and gives 120.
  EXPECT_EQ(cast("Int4ToInt8@fB*2", {row_of("fB", {0xF0, 7, 8, 15})}), (Codes{128, 135, 120, 127}));
  for (const std::string version : {"", "^010"}) {
    const HostTensor codes = row_of("fB", {1, 2, 3, 0}, 0, {1, 1});
    EXPECT_EQ(cast("Int2ToInt8" + version + "@fB*2", {codes}), (Codes{129, 126, 127, 128}));
    // The plain form reads two signed bits, so 2 is -2 and gives 126. The custom form maps codes
    // 0, 1, 2, 3 to levels -1, 1, 3, -3, none of which is 0.
    EXPECT_EQ(cast("CustomInt2ToInt8" + version + "@fB*2.fi", {codes, row_of("fi", {0})}), (Codes{129, 131, 125, 127}));
  }
}

TEST(NarrowWeights, ShareTheirBytesByRowsOrByGroups) {
  const HostTensor five_rows = with_rows({"xpb", {1, 1, 20, 32}}, {0xF1, 2, 3, 0, 5});
  // With 2, successive rows pair up, the first in the low nibble. 0xF1 loses its high nibble, so
  // 0xF1 and 2 give 0x21; the fifth row has no partner and leaves its high nibble 0.
  EXPECT_THAT(row_starts(result_of(kOptimized + "pack_4bit_weights@xpb*2.ni", {"xpb", {1, 1, 16, 32}},
                                   {five_rows, integer(2)})),
              ElementsAre(0x21, 0x03, 0x05, 0));
  const std::string two_bits = kGen3 + "pack_weights@fb.xpb.ni";
  // Four rows share a byte, the first in the lowest bits: 1 | 2 << 2 | 3 << 4 | 0 << 6 is 0x39.
  // The fifth row starts the next byte, where 5 keeps only its low two bits, 1.
  EXPECT_THAT(row_starts(result_of(two_bits, {"fb", {1, 1, 8, 32}}, {five_rows, integer(0)})), ElementsAre(0x39, 1));
  // Mode 2 swaps the middle two rows of the four: 1 | 3 << 2 | 2 << 4 is 0x2D.
  EXPECT_THAT(row_starts(result_of(two_bits, {"fb", {1, 1, 8, 32}}, {five_rows, integer(2)})), ElementsAre(0x2D, 1));
  // Five rows need two packed rows, and this output has room for one.
  EXPECT_TRUE(fails(two_bits, {"fb", {1, 1, 4, 32}}, {five_rows, integer(0)}));

  // With 1, groups of 32 outputs pair up instead of rows of inputs. With 96 outputs the third
  // group stands alone in the low nibbles.
  const auto pairs = [](uint32_t outputs, const ByteVector& rows) {
    return row_starts(result_of(kOptimized + "pack_4bit_weights@xpb*2.ni", {"xpb", {1, 1, 4, 64}},
                                {with_rows({"xpb", {1, 1, 4, outputs}}, rows), integer(1)}));
  };
  EXPECT_THAT(pairs(64, {1, 2}), ElementsAre(0x21, 0));
  EXPECT_THAT(pairs(96, {1, 2, 3}), ElementsAre(0x21, 0x03));

  // Shuffled chunks of a group lie as many blocks apart as the output has groups: two here, though the nibbles of 64
  // outputs fill one. Group 1 follows group 0 by a block in the input; in the output that block stays empty.
  ByteVector rows(32), shared(32, 0);
  // Here r counts the rows of group 0, and the same row of group 1 lies 8 rows on. For r = 9, at
  // is 17, rows[17] is 9, rows[25] is 6 and shared[17] is 0x69. As r and 15 - r always differ,
  // swapped nibbles would show.
  for (int r = 0; r < 16; ++r) {
    const int at = 16 * (r / 8) + r % 8;
    rows[at] = static_cast<uint8_t>(r);
    rows[at + 8] = static_cast<uint8_t>(15 - r);
    shared[at] = static_cast<uint8_t>(r | (15 - r) << 4);
  }
  const TensorSpec shuffled{"xsb", {1, 1, 64, 64}};
  EXPECT_EQ(row_starts(result_of(kOptimized + "pack_4bit_weights@xsb*2.ni", shuffled,
                                 {with_rows(shuffled, rows), integer(0)})),
            shared);

  // At stride 2 the last tap of each row of an even phase moves behind the others.
  const TensorSpec filter{"xpb", {3, 3, 4, 32}};
  // Each tap is a single 128-byte row, so the numbers 1 to 9 name the taps and the expected list
  // is their new order: tap 3 comes before tap 2, the others stay in place.
  EXPECT_THAT(row_starts(result_of(
                  kGen3 + "pack_4bit_weights@xpb*2.s4.ni", filter,
                  {with_rows(filter, {1, 2, 3, 4, 5, 6, 7, 8, 9}), HostTensor::shape({1, 2, 2, 1}), integer(0)})),
              ElementsAre(1, 3, 2, 4, 5, 6, 7, 8, 9));
}

TEST(NarrowWeights, TwoBitsUnpackToTheTopOfANibble) {
  const HostTensor fields = with_rows({"Fb", {1, 1, 8, 32}}, {0xE4, 0xE4});
  const TensorSpec nibbles{"Fb", {1, 1, 16, 32}};
  // 0xE4 holds the fields 0, 1, 2, 3 from the lowest bits up. Fields 0 and 2 go to the first row
  // and 1 and 3 to the second, each times 4: 0 and 8 make 0x80, 4 and 12 make 0xC4.
  EXPECT_THAT(row_starts(result_of(kGen3 + "unpack_weights@Fb*2.ni", nibbles, {fields, integer(0)})),
              ElementsAre(0x80, 0xC4, 0x80, 0xC4));

  // Custom levels are never 0, so the channels from 21 on, or from 14 on, are cleared.
  EXPECT_THAT(at<uint8_t>(result_of(kGen3 + "unpack_weights@Fb*2.fi", nibbles, {fields, row_of("fi", {8, 21})}),
                          {0, 131, 256, 257, 384}),
              ElementsAre(0xA2, 0xE6, 0xA2, 0x02, 0));
  // In the form above, byte 257 holds channels 17 and 21 and loses only its high nibble. Here both
  // nibbles of a byte follow one channel, 4 * row + place: byte 385 is channel 13 and stays, byte
  // 386 is channel 14 and is cleared.
  EXPECT_THAT(at<uint8_t>(result_of("ConvLayer.unpack_weights@Fb*2.fi", nibbles, {fields, row_of("fi", {8, 14})}),
                          {259, 385, 386, 511}),
              ElementsAre(0xA2, 0xE6, 0, 0));
}

// One long run and two short ones.
TEST(NarrowWeights, PackingTo2BitsAndUnpackingMultipliesByFour) {
  // 144 * 32 is 4608 bytes: a long run of 4096, then 512 bytes for the two short ones.
  const HostTensor nibbles = HostTensor::random({"xpb", {1, 1, 144, 32}}, 1);
  const HostTensor packed =
      result_of("ConvLayer.pack_weights_4bit_to_2bit@Fb.xpb.fi", {"Fb", {1, 1, 72, 32}}, {nibbles, row_of("fi", {0})});
  // In a long run, bytes half a run (2048) apart share a byte. The mask 0x33 keeps the low two
  // bits of each nibble, and the later byte's bits fill the gaps between them.
  EXPECT_EQ(packed.storage()[5], (nibbles.storage()[5] & 0x33) | (nibbles.storage()[2053] & 0x33) << 2);
  // Exactly one long run.
  const HostTensor one_run = HostTensor::random({"xpb", {1, 1, 128, 32}}, 2);
  EXPECT_EQ(
      result_of("ConvLayer.pack_weights_4bit_to_2bit@Fb.xpb.fi", {"Fb", {1, 1, 64, 32}}, {one_run, row_of("fi", {0})})
          .storage()[5],
      (one_run.storage()[5] & 0x33) | (one_run.storage()[2053] & 0x33) << 2);

  // Packing drops the top two bits of a nibble and unpacking puts the rest at the top, so 7
  // becomes 3 and then 12. A limit of 144 covers every input, so no channel is cleared.
  ByteVector expected = nibbles.storage();
  for (uint8_t& byte : expected) byte = (byte & 0x33) << 2;
  EXPECT_EQ(result_of("ConvLayer.unpack_weights@Fb*2.fi", {"Fb", {1, 1, 144, 32}}, {packed, row_of("fi", {0, 144})})
                .storage(),
            expected);
}

TEST(NarrowWeights, StreamsDecompressToTheTopOfEachByte) {
  // Each of the 128 byte positions of a row carries its own stream, which continues at the same
  // position of the next row. Repeating a stream byte across its row therefore feeds all 128 the
  // same data.
  const auto rows = [](int bits, int shift_down, const ByteVector& stream) {
    const HostTensor in = with_rows({"Fb", {1, 1, static_cast<uint32_t>(stream.size()), 128}}, stream);
    return row_starts(result_of(kOptimized + "decompress_weights@Xwb.Fb.t.ni", {"Xwb", {1, 1, 32, 32}},
                                {in, integer(bits << 14), integer(shift_down)}));
  };
  EXPECT_THAT(rows(4, 0, {0x7F}), ElementsAre(0x70, 0xF0, 0, 0, 0, 0, 0, 0));
  // A nonzero last argument leaves the values at the bottom of the byte, without extending the
  // sign: 15 becomes 0x0F.
  EXPECT_THAT(rows(4, 1, {0x7F}), ElementsAre(0x07, 0x0F, 0, 0, 0, 0, 0, 0));
  // Fields are taken from the top of a byte down. One that crosses into the next byte has its low
  // bits in the first: 11, then 0, is 0b011, so 3, stored as 0x60.
  EXPECT_THAT(rows(3, 0, {0b001'010'11, 0b0'100'101'0, 0b11'111'000}),
              ElementsAre(0x20, 0x40, 0x60, 0x80, 0xA0, 0xC0, 0xE0, 0));
  // The second field has 10 as its low bits and 1000 as its high ones: 0b100010 is 34, and 34 << 2
  // is 0x88.
  EXPECT_THAT(rows(6, 0, {0b000001'10, 0b1000'0011, 0b01'111111}), ElementsAre(0x04, 0x88, 0x4C, 0xFC, 0, 0, 0, 0));
}

TEST(Codebooks, WeightsSurviveEncodingAndExpansion) {
  for (const std::string layout : {"pb", "sb"}) {
    // Eight values, and so 64 vectors, in each block of 64 inputs and 32 outputs.
    const TensorSpec spec{"x" + layout, {1, 1, 128, 96}};
    const HostTensor noise = HostTensor::random(spec, 1, 0, 7);
    const HostTensor weights = HostTensor::from_formula(
        spec, [&](const Index& i) { return noise.code(i) - 30 * (i[2] / 64) + 9 * (i[3] / 32); });
    // Blocks are 32 outputs by 64 inputs, 3 across the outputs and 2 across the inputs, which
    // makes the 6 rows of the books.
    const HostTensor sizes = row_of("fi", {32, 64, 3, 2});

    const HostTensor books =
        result_of("generate_codebook@fH.x" + layout + ".t", {"fH", {1, 1, 6, 65}}, {weights, sizes});
    // Entry 0 is the pair with the lowest values, noise 0 twice plus the block's offset. The
    // second book is the next input block in pb (-30 is 0xE2) but the next output block in sb (9).
    EXPECT_EQ(books.code({0, 0, 1, 0}), layout == "pb" ? 0xE2E2 : 0x0909);
    const HostTensor indices = result_of("vector_quantize@x" + layout + "*2.fH.t", spec, {weights, books, sizes});
    const HostTensor stream = result_of("compress_vector_quant_vals@x" + layout + "*2", spec, {indices});
    // Three bytes carry four 6-bit indices: a byte holds one index whole and two bits of the
    // fourth above it. Indices 5 in row 3 and 12 in row 7 give 5 | 3 << 6, or 0xC5.
    EXPECT_EQ(stream.storage()[128 + 3], indices.storage()[3 * 128 + 2] | (indices.storage()[7 * 128 + 2] >> 2 & 3)
                                                                              << 6);
    // Interleaves the two halves of the 64 entries, so place 3, the second odd one, gets entry 32
    // + 1. The 65th column is not carried over.
    const HostTensor shuffled = result_of("shuffle_codebook@fH*2", {"fH", {1, 1, 6, 64}}, {books});
    EXPECT_EQ(shuffled.code({0, 0, 1, 3}), books.code({0, 0, 1, 33}));

    const TensorSpec in_vtcm = spec.as("X" + layout);
    const HostTensor expanded =
        result_of(kOptimized + "expand_vector_quant_to_pc_int8_weights@X" + layout + "*2.FH.t", in_vtcm,
                  {stream.as(in_vtcm), shuffled.as(shuffled.spec().as("FH")), sizes}, {.slices = 3});
    // Equality is exact because no block has more than 64 different pairs, so the tables lose
    // nothing.
    EXPECT_EQ(expanded.storage(), weights.storage()) << layout;
  }
}

TEST(Codebooks, RefuseWhatTheyCannotHold) {
  const HostTensor weights = HostTensor::random({"xpb", {1, 1, 32, 32}}, 1), sizes = row_of("fi", {32, 32});
  const std::string generate = "generate_codebook@fH.xpb.t";
  const HostTensor book = result_of(generate, channels("fH", 65), {weights, sizes});
  // The last column counts the different pairs of the block. 32 * 32 weights make 512 pairs, and
  // nearly all of them differ here, far more than 64 entries can hold.
  EXPECT_GT(book.code({0, 0, 0, 64}), 500);
  const HostTensor indices = result_of("vector_quantize@xpb*2.fH.t", weights.spec(), {weights, book, sizes});
  // Pairs outside the table get index 64, which does not fit in six bits, so the next op must
  // refuse it.
  EXPECT_EQ(std::ranges::max(indices.storage()), 64);
  EXPECT_TRUE(fails("compress_vector_quant_vals@xpb*2", weights.spec(), {indices}));
  // 130 leaves room for the two books of 65 that blocks of 16 inputs would need, so a small output
  // is not what stops that size.
  for (const double size : {0, 16, 64})
    EXPECT_TRUE(fails(generate, channels("fH", 130), {weights, row_of("fi", {32, size})}));
}

TEST(BlockScales, AllFormsMultiplyEachBlockByItsScale) {
  for (const std::string layout : {"pb", "sb"}) {
    for (const uint32_t block : {32, 64}) {
      const TensorSpec spec{"X" + layout, {1, 1, 128, 64}};
      // The largest product is -8 * 15 = -120, which fits in a signed byte, so saturation plays no
      // part here.
      const uint32_t blocks = 128 / block;
      const HostTensor codes = HostTensor::random(spec, 1, -8, 7),
                       scales = HostTensor::random({"fB", {1, 1, blocks, 64}}, 2, 1, 15);
      const HostTensor parameters = row_of("fi", {1.0 * blocks, 0, 0, 1.0 * block});
      const auto expected = [&](const Index& i) {
        return codes.code(i) * scales.code({0, 0, i[2] / static_cast<int>(block), i[3]});
      };

      const TensorSpec in_main = spec.as("x" + layout);
      EXPECT_EQ(result_of("ConvLayer.expand_block_quant_to_pc_int8_weights@x" + layout + "*2.fB.t", in_main,
                          {codes.as(in_main), scales, parameters})
                    .largest_error(expected),
                0);

      // The packed layout has all the blocks of a group together.
      const HostTensor stored_scales = HostTensor::from_formula(channels("FB", blocks * 64), [&](const Index& i) {
        // With four blocks, place 170 is unit 5, place 10: block 1 of output group 1, so the scale
        // of output 42. The sb layout keeps the scales in their plain order, block after block.
        const int unit = i[3] / 32, count = blocks;
        return layout == "sb" ? scales.codes()[i[3]] : scales.code({0, 0, unit % count, unit / count * 32 + i[3] % 32});
      });
      const HostTensor nibbles = result_of(kOptimized + "pack_4bit_weights@X" + layout + "*2.ni",
                                           {spec.type, {1, 1, 64, 64}}, {codes, integer(2)});
      const std::string name = kOptimized + "expand_block_quant_to_pc_int8_weights@X" + layout + "*2.FB.t";
      EXPECT_EQ(result_of(name, spec, {nibbles, stored_scales, parameters}, {.slices = 3}).largest_error(expected), 0)
          << layout << block;
      // A block size of 0, and 9 blocks where the 128 inputs make 2 or 4, must both be refused.
      EXPECT_TRUE(fails(name, spec, {nibbles, stored_scales, row_of("fi", {1.0 * blocks, 0, 0, 0})}));
      EXPECT_TRUE(fails(name, spec, {nibbles, stored_scales, row_of("fi", {9, 0, 0, 1.0 * block})}));
    }
  }
}

TEST(BlockScales, SaturateAndAreSignedInThePackedLayoutOnly) {
  for (const auto& [layout, product] : {std::pair{"pb", -56}, {"sb", 127}}) {
    const TensorSpec spec{std::string("X") + layout, {1, 1, 32, 32}};
    // The low nibble of 0x18 is -8, and -8 * 20 saturates to -128. The high nibble is 1 and lands
    // in the next row, where output 1 has scale 200: read as signed that is -56, read as unsigned
    // it saturates to 127.
    const HostTensor out =
        result_of(kOptimized + "expand_block_quant_to_pc_int8_weights@" + spec.type + "*2.FB.t", spec,
                  {with_rows(spec, {0x18}), row_of("FB", {20, 200}, 32), row_of("fi", {1, 0, 0, 32})});
    EXPECT_THAT(at<int8_t>(out, {0, 128 + 4}), ElementsAre(-128, product));
  }
}

TEST(FilterShapes, DilationSpreadsTheTapsOverZeros) {
  const HostTensor filter = HostTensor::from_values({"ff", {2, 2, 1, 1}}, {1, 2, 3, 4});
  // Width 3 is (2 - 1) * 2 + 1. With offset 10 and scale 0.5, tap 1 is stored as 12, and the gap
  // as 10, the code of zero.
  const TensorSpec out{"fB", {2, 3, 1, 1}, {10, 0.5f}};
  EXPECT_EQ(result_of("gen_dilated_weights@t*3", out, {filter, row_of("fi", {1, 2})}).codes(),
            (Codes{12, 10, 14, 16, 10, 18}));
  // Dilation 3 would need a width of 4.
  for (const double dilation : {3, 0, -1})
    EXPECT_TRUE(fails("gen_dilated_weights@t*3", out, {filter, row_of("fi", {1, dilation})}));
}

TEST(FilterShapes, DepthwiseWeightsGoOnTheDiagonalOfEveryBlock) {
  const HostTensor in = HostTensor::random({"fH", {1, 2, 1, 40}, {77, 1}}, 1);
  const HostTensor out = result_of("Weights_DW2Full@t*2", {"fH", {1, 2, 32, 40}}, {in});
  // Output 35 belongs to the second block and takes its weight at input 35 % 32 = 3. Everything
  // off the diagonal holds 77, the code of zero.
  EXPECT_EQ(out.largest_error([&](const Index& i) { return i[3] % 32 == i[2] ? in.code({0, i[1], 0, i[3]}) : 77; }), 0);
}

TEST(FilterShapes, GroupsKeepTheRowsOfTheirOwnInputs) {
  ByteVector numbers(16);
  std::iota(numbers.begin(), numbers.end(), 0);
  const HostTensor out = result_of(kOptimized + "grpconv_weights@xpb*2.t*2", {"xpb", {1, 1, 16, 32}},
                                   {with_rows({"xpb", {1, 1, 64, 32}}, numbers), integer(8 << 8), integer(0)});
  // Values are source row numbers. Each 32 bytes of a row are 8 outputs of one group, and group g
  // finds its rows at 2g plus 0, 8, 1 or 9 for output rows 0 to 3: byte 511 is row 3 of group 3,
  // so 6 + 9 = 15.
  EXPECT_THAT(at<uint8_t>(out, {0, 32, 64, 127, 128, 255, 256, 511}), ElementsAre(0, 2, 4, 6, 8, 14, 1, 15));
}

TEST(MatrixOperands, ATransposedMatrixBecomesShuffledWeights) {
  const HostTensor matrix = HostTensor::random({"fB", {1, 1, 64, 256}}, 1);
  const HostTensor out = result_of(kOptimized + "convert_weights_to_signed_trivially.shuffled.transpose@xsb.fB.t*2",
                                   {"xsb", {1, 1, 256, 64}}, {matrix, integer(0), integer(0)});
  EXPECT_EQ(out.largest_error([&](const Index& i) { return matrix.code({0, 0, i[3], i[2]}) - 128; }), 0);
}

TEST(MatrixOperands, EveryTokenBecomesAnOutputChannel) {
  for (const int32_t zero : {128, 120}) {
    const HostTensor tokens = HostTensor::random({"cB", {1, 16, 8, 32}, {zero, 1}}, 1);
    // Factors with 16 fraction bits: 65536 is 1 for even tokens and 32768 is a half for odd ones.
    const HostTensor multipliers =
        HostTensor::from_formula(channels("fs", 128), [](const Index& i) { return 65536 >> i[3] % 2; });
    const HostTensor out =
        result_of(kOptimized + "convert_weights_to_signed_trivially.shuffled.mobilebert_token_k@xsb.cB.t.fs.t",
                  {"xsb", {1, 1, 32, 128}}, {tokens, integer(0), multipliers, integer(0)});
    // Token 8 * height + width becomes the output channel. At zero point 128 the multipliers have
    // no effect; otherwise odd tokens are halved, with halves rounded up: 5 gives 3 and -3 gives
    // -1.
    const auto expected = [&](const Index& i) {
      return std::floor(tokens.value({0, i[3] / 8, i[3] % 8, i[2]}) / (zero != 128 && i[3] % 2 != 0 ? 2 : 1) + 0.5);
    };
    EXPECT_EQ(out.largest_error(expected), 0) << zero;
  }
}

TEST(MatrixOperands, TokensHaveFactorsOfTheirOwn) {
  const std::string name = kOptimized + "conv_scale_from_weights.mobilebert_token_k";
  // Tokens 40 to 43 get one code each that differs from the zero point, and token 0 stays all zero
  // for comparison.
  const auto factors = [&](int32_t zero, const Codes& extremes) {
    HostTensor tokens = filled({"cB", {1, 8, 8, 32}, {zero, 1}}, zero);
    for (int i = 0; i < 4; ++i) tokens.set_code({0, 5, i, 7}, extremes[i]);
    const HostTensor each = result_of(name + "@ff.cB", channels("ff", 64), {tokens}, {.slices = 2});
    return at<float>(result_of(name + ".finalize@ff*2", channels("ff", 64), {each}), {0, 40, 41, 42, 43});
  };
  EXPECT_THAT(factors(128, {0, 255, 1, 2}), ElementsAre(std::bit_cast<float>(0x3F7FFFFF), 1, 1, 1, 1));
  // A factor is how far a token overruns the signed byte, and at least 1 here: 254 / 127 is 2,
  // while 131 / 127 comes out as 2113 / 2048.
  EXPECT_THAT(factors(0, {128, 131, 254, 255}), ElementsAre(1, 1.0078125f, 1.03173828125f, 2, 2.0078125f));
  // Negative values are measured against 128: code 0 is -160 and gives 1.25, code 32 is -128 and
  // just fits, and 31 is -129 and gives 129 / 128.
  EXPECT_THAT(factors(160, {0, 32, 31, 255}), ElementsAre(1, 1.25f, 1, 1.0078125f, 1));
}

}  // namespace
}  // namespace vrek::testing
