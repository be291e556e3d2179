/*
 * Checks the gated product and swish ops of the experts, which work on whole blocks of 16-bit
 * codes and take a token count that limits the blocks they compute. Outputs start filled with one
 * known code, so a test can tell computed blocks from skipped ones by looking at the raw storage.
 * Parameters reach an op as a record of six 32-bit words, built from the structs below. Expected
 * values come from the plain multiply op, from the swish kernel called directly, or from the same
 * op on an image without padding. Several tests repeat a run with other slice counts, which must
 * not change the result.
 */
#include <gmock/gmock.h>

#include <array>
#include <cstring>

#include "kernels/elementwise/gated_activations.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing::elementwise_cases {
namespace {

constexpr uint16_t kPoisonCode = 0xA5A5;
// A block holds 8 rows of 4 columns of 32 channels: 8 * 4 * 32 = 1024 codes.
constexpr size_t kBlockCodes = 1024;

// The fields lie in the order of the record's words and fill 24 bytes without gaps, so moving or
// resizing one shifts those after it.
struct ProductWords {
  uint16_t unused = 0;
  uint16_t flags = 0;
  uint32_t unused_word = 0;
  int32_t multiplier = 1 << 28;
  uint16_t zeros[2] = {30000, 32768};
  // Must stay the product of the two zeros above: 30000 * 32768 = 983040000, which still fits 32
  // bits with a sign.
  int32_t zero_product = 30000 * 32768;
  int32_t offset = 8 * 32768;
};

struct SwishWords {
  // Held in a full word, but swish_codes narrows it and in_zero to 16 bits, so values have to stay
  // at or below 65535.
  uint32_t argument_multiplier = 20000;
  int32_t argument_shift = 14;
  uint32_t in_zero = 32768;
  int32_t out_multiplier = 1 << 28;
  int32_t bias = 0;
  int32_t out_offset = 8 * 32768;
};

HostTensor count_of(int32_t count) { return HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(count)}); }

// The blocks whose codes the op left as the output started.
size_t touched_blocks(const HostTensor& out) {
  // Works on raw storage, padding included. One changed code is enough to count a block, so a
  // result that happens to equal kPoisonCode does not hide it.
  const std::vector<uint16_t> codes = out.storage_as<uint16_t>();
  size_t touched = 0;
  for (size_t block = 0; block < codes.size() / kBlockCodes; ++block) {
    touched += std::any_of(codes.begin() + block * kBlockCodes, codes.begin() + (block + 1) * kBlockCodes,
                           [](uint16_t code) { return code != kPoisonCode; });
  }
  return touched;
}

// The seeds 1 and 2 fix both factors, so a test can build the same inputs itself and compare. Type
// "CH" picks the signature with .tcm, and other types go to the "cH" one. The slice count changes
// how the work is split, not what is expected.
OpRun multiply(const TensorSpec& spec, const ProductWords& record, int32_t count, uint32_t slices = 1) {
  const std::string type = spec.type;
  return run_op("MoeMul_16.qu16" + std::string(type == "CH" ? ".tcm@CH*3.fi.t" : "@cH*3.fi.t"), {spec},
                {HostTensor::random(spec, 1), HostTensor::random(spec, 2), HostTensor::from_record("fi", record),
                 count_of(count)},
                {.slices = slices});
}

TEST(ExpertElementwiseTest, ComputesTheBlocksThatHoldTokens) {
  const LogCapture log(11);
  struct Case {
    Dims dims;
    int32_t count;
    size_t blocks;
  };
  // The expected numbers fit one 8x4 tile for every sixteen tokens begun, times the channel
  // blocks, up to the size of the image. So 20 tokens in 16x8x32 give 2 blocks, and 1 token in
  // 8x8x64 gives 1 tile of 2 channel blocks. 70 tokens exceed the 64 positions of an 8x8 image and
  // stop at its 4 blocks. In an image one column wide a tile takes 8 tokens, so 9 reach a second
  // one. Counts of 0 and below touch nothing.
  for (const Case& test : std::vector<Case>{{{1, 8, 8, 64}, 33, 4},
                                            {{1, 8, 8, 64}, 70, 4},
                                            {{1, 8, 8, 64}, 1, 2},
                                            {{1, 32, 1, 32}, 9, 2},
                                            {{1, 16, 8, 32}, 20, 2},
                                            {{1, 8, 8, 64}, 0, 0},
                                            {{1, 8, 8, 64}, -4, 0}}) {
    const OpRun run = multiply({"cH", test.dims, {0, 1}}, {}, test.count);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(touched_blocks(run.output()), test.blocks) << test.dims[1] << "x" << test.dims[2] << " " << test.count;
  }
  EXPECT_TRUE(log.contains("MoeMul_16: gather_count=0, skip"));
  EXPECT_TRUE(log.contains("MoeMul_16: gather_count=-4, skip"));
}

TEST(ExpertElementwiseTest, TheProductEqualsThePlainOne) {
  const TensorSpec spec{"cH", {1, 8, 12, 64}, {0, 1}};
  const HostTensor a = HostTensor::random(spec, 1), b = HostTensor::random(spec, 2);
  ProductWords record;
  // Neither of the two flag bits that the op refuses, 0x1 and 0x2, is set here.
  record.flags = 0x0004;
  const OpRun plain = run_op("mul_op@cH*3.fi", {spec}, {a, b, HostTensor::from_record("fi", record)});
  ASSERT_EQ(plain.status, 0);
  // The count of 96 covers all 8 * 12 positions, so the whole output can be compared. That makes 3
  // tiles of 2 channel blocks; 11 slices are more than these 6 blocks, which leaves some slices
  // without a block of their own.
  for (const uint32_t slices : {1u, 3u, 11u}) {
    const OpRun run = multiply(spec, record, 96, slices);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().codes(), plain.output().codes()) << slices;
  }
}

TEST(ExpertElementwiseTest, AShortImageComputesItsRowsOnly) {
  const OpRun run = multiply({"CH", {1, 3, 4, 32}, {0, 1}}, {}, 12);
  ASSERT_EQ(run.status, 0);
  const std::vector<uint16_t> codes = run.output().storage_as<uint16_t>();
  // A row of a block is 4 * 32 = 128 codes in sequence, so 3 rows are the first 384 codes. The
  // other 640 must keep their starting code.
  EXPECT_TRUE(std::none_of(codes.begin(), codes.begin() + 3 * 128, [](uint16_t c) { return c == kPoisonCode; }));
  EXPECT_TRUE(std::all_of(codes.begin() + 3 * 128, codes.end(), [](uint16_t c) { return c == kPoisonCode; }));
}

TEST(ExpertElementwiseTest, RefusesBroadcastsAndShortRecords) {
  const LogCapture log;
  const TensorSpec spec{"cH", {1, 8, 4, 32}, {0, 1}};
  for (const uint16_t flags : {0x0001, 0x0002}) {
    ProductWords record;
    record.flags = flags;
    EXPECT_EQ(multiply(spec, record, 4).status, -1);
  }
  EXPECT_TRUE(log.contains("MoeMul_16: unexpected broadcast flags=0x2"));
  // Five words, one fewer than the op's record has.
  const HostTensor short_record = HostTensor::from_values({"fi", {1, 1, 1, 5}}, {0, 0, 1, 0, 0});
  EXPECT_EQ(run_op("MoeMul_16.qu16@cH*3.fi.t", {spec},
                   {HostTensor::random(spec, 1), HostTensor::random(spec, 2), short_record, count_of(4)})
                .status,
            kBadParameter);
  // The inputs must lie in the output's blocks as it does: of other sizes, or with other padding in as many blocks,
  // they are refused.
  for (const TensorSpec& other :
       {TensorSpec{"cH", {1, 8, 8, 32}, {0, 1}}, TensorSpec{"cH", {1, 8, 4, 32}, {0, 1}, {0, 0, 2, 0}}}) {
    EXPECT_EQ(run_op("MoeMul_16.qu16@cH*3.fi.t", {spec},
                     {HostTensor::random(spec, 1), HostTensor::random(other, 2),
                      HostTensor::from_record("fi", ProductWords{}), count_of(4)})
                  .status,
              kShapeMismatch);
  }
  // Here the block counts agree: 3 columns fit one block, and so do 1 of padding and 3 of data.
  // Each element still lies one column further on, so comparing block counts alone would let this
  // pair through.
  const TensorSpec three{"cH", {1, 8, 3, 32}, {0, 1}}, shifted{"cH", {1, 8, 3, 32}, {0, 1}, {0, 0, 1, 0}};
  EXPECT_EQ(run_op("MoeMul_16.qu16@cH*3.fi.t", {three},
                   {HostTensor::random(three, 1), HostTensor::random(shifted, 2),
                    HostTensor::from_record("fi", ProductWords{}), count_of(4)})
                .status,
            kShapeMismatch);
}

// The swish of each code, by the kernel on one block of codes.
std::vector<double> swish_codes(const HostTensor& in, const SwishWords& words) {
  // The storage must be a whole number of blocks, since a remainder would keep the zeros that
  // results starts with.
  std::vector<uint16_t> codes = in.storage_as<uint16_t>(), results(codes.size());
  for (size_t block = 0; block < codes.size() / kBlockCodes; ++block) {
    // The kernel takes arrays of block pointers; each call here passes one block in and one out.
    void* from[] = {codes.data() + block * kBlockCodes};
    void* to[] = {results.data() + block * kBlockCodes};
    kivra::swish_u16_crouton(to, from, kivra::kSwishTable, 1, 8, uint16_t(words.in_zero),
                             uint16_t(words.argument_multiplier), words.argument_shift, words.bias,
                             words.out_multiplier, words.out_offset);
  }
  // The results are in storage order, so they are copied into a tensor of the same spec, whose
  // codes() then puts them in the order that an op's output is read in. Tests built on this check
  // agreement with the kernel, not the accuracy of the curve.
  HostTensor out(in.spec());
  std::memcpy(out.storage().data(), results.data(), results.size() * 2);
  return out.codes();
}

TEST(ExpertElementwiseTest, SwishFollowsTheRuleOnTheTokensBlocks) {
  const TensorSpec spec{"cH", {1, 16, 8, 64}, {0, 1}};
  HostTensor in = HostTensor::random(spec, 3);
  // Puts both ends of the code range into the input, whatever the random codes hold.
  in.set_code({0, 0, 0, 0}, 0);
  in.set_code({0, 0, 1, 0}, 65535);
  const SwishWords words;
  const std::vector<double> expected = swish_codes(in, words);
  // The whole output is compared: 64 tokens are half of the 128 positions, yet the op is expected
  // to compute all four tiles.
  for (const uint32_t slices : {1u, 3u, 11u}) {
    const OpRun run = run_op("MoeSwish_16.qu16@cH*2.fi.t", {spec},
                             {in, HostTensor::from_record("fi", words), count_of(64)}, {.slices = slices});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().codes(), expected) << slices;
  }
  const OpRun few = run_op("MoeSwish_16.qu16.tcm@CH*2.fi.t", {spec.as("CH")},
                           {in.as(spec.as("CH")), HostTensor::from_record("fi", words), count_of(20)});
  ASSERT_EQ(few.status, 0);
  // 20 tokens take 2 tiles, each with 2 channel blocks, out of the 8 blocks of the image.
  EXPECT_EQ(touched_blocks(few.output()), 4u);
  const LogCapture log(11);
  const OpRun none =
      run_op("MoeSwish_16.qu16@cH*2.fi.t", {spec}, {in, HostTensor::from_record("fi", words), count_of(0)});
  ASSERT_EQ(none.status, 0);
  EXPECT_EQ(touched_blocks(none.output()), 0u);
  EXPECT_TRUE(log.contains("MoeSwish_16: gather_count=0, skip"));
}

// Where the gather puts token k of an image of that width, from its first pixel.
std::array<int, 2> token_pixel(int32_t k, uint32_t width) {
  if (width <= 1) return {k, 0};
  // Tiles run along the width first, and 32 tokens fill one row by row. With a width of 4 there is
  // one tile column, so token 37 is place 5 of tile 1: row 8 + 1 = 9, column 1.
  const int tile = k / 32, in_tile = k % 32, tile_columns = int(width + 3) / 4;
  return {tile / tile_columns * 8 + in_tile / 4, tile % tile_columns * 4 + in_tile % 4};
}

// Padding can put the first pixel inside a block, so that the tokens reach blocks further along than their count
// alone says, and rows further down in a short image: both ops give every token the codes that they give it in an
// image without padding.
TEST(ExpertElementwiseTest, TokensFollowTheFirstPixelIntoTheBlocks) {
  struct Case {
    Dims dims, pad;
    int32_t count;
  };
  const SwishWords words;
  // Each padding moves tokens over a block edge or within a block. With 2 columns in front, 4
  // tokens take columns 2 to 5 and so two blocks instead of one. With 6 rows in front, 3 rows of
  // data take rows 6 to 8 and enter the next block down.
  for (const Case& test : std::vector<Case>{{{1, 8, 8, 64}, {0, 0, 2, 0}, 4},
                                            {{1, 8, 8, 64}, {0, 0, 2, 0}, 64},
                                            {{1, 16, 8, 32}, {0, 5, 3, 0}, 40},
                                            {{1, 3, 4, 32}, {0, 2, 0, 0}, 12},
                                            {{1, 3, 4, 32}, {0, 6, 1, 0}, 12},
                                            {{1, 32, 1, 32}, {0, 3, 0, 0}, 32},
                                            {{1, 8, 8, 48}, {0, 1, 1, 16}, 64}}) {
    // Both specs have the same dimensions, so an index names the same element in each, and the
    // unpadded run can serve as the reference.
    const TensorSpec plain{"cH", test.dims, {0, 1}}, padded{"cH", test.dims, {0, 1}, test.pad};
    const HostTensor a = HostTensor::random(plain, 1), b = HostTensor::random(plain, 2);
    const HostTensor record = HostTensor::from_record("fi", ProductWords{});
    const HostTensor swish_record = HostTensor::from_record("fi", words);
    const OpRun product = run_op("MoeMul_16.qu16@cH*3.fi.t", {plain}, {a, b, record, count_of(test.count)});
    const OpRun swish = run_op("MoeSwish_16.qu16@cH*2.fi.t", {plain}, {a, swish_record, count_of(test.count)});
    ASSERT_EQ(product.status, 0);
    ASSERT_EQ(swish.status, 0);
    for (const uint32_t slices : {1u, 3u}) {
      const OpRun padded_product =
          run_op("MoeMul_16.qu16@cH*3.fi.t", {padded}, {a.as(padded), b.as(padded), record, count_of(test.count)},
                 {.slices = slices});
      const OpRun padded_swish = run_op("MoeSwish_16.qu16@cH*2.fi.t", {padded},
                                        {a.as(padded), swish_record, count_of(test.count)}, {.slices = slices});
      ASSERT_EQ(padded_product.status, 0);
      ASSERT_EQ(padded_swish.status, 0);
      size_t wrong = 0;
      for (int32_t k = 0; k < test.count; ++k) {
        const auto [h, w] = token_pixel(k, test.dims[2]);
        // token_pixel knows the width but not the height: in an image of 3 rows and 4 columns,
        // token 12 would land in row 3, past the end.
        if (h >= int(test.dims[1]) || w >= int(test.dims[2])) continue;
        for (int d = 0; d < int(test.dims[3]); ++d) {
          const Index at{0, h, w, d};
          // Only the tokens' own codes are compared, as the positions around them may be computed
          // in one layout and not in the other. Mismatches are summed, so a failure gives one
          // message per case.
          wrong += padded_product.output().code(at) != product.output().code(at);
          wrong += padded_swish.output().code(at) != swish.output().code(at);
        }
      }
      EXPECT_EQ(wrong, 0u) << test.dims[1] << "x" << test.dims[2] << " padded " << test.pad[1] << "," << test.pad[2]
                           << "," << test.pad[3] << ", " << test.count << " tokens in " << slices << " slices";
    }
  }
}

// The op keeps the swish of every code for the record it last saw: a record given anew at each execution is followed.
TEST(ExpertElementwiseTest, SwishFollowsARecordThatChanges) {
  const TensorSpec spec{"cH", {1, 8, 8, 32}, {0, 1}};
  const HostTensor in = HostTensor::random(spec, 5);
  GraphWriter graph;
  // The record is a graph input, not a constant, so each execution can bring another one.
  const TensorId record = graph.input(HostTensor::from_record("fi", SwishWords{}).spec());
  const TensorId out =
      graph.op("MoeSwish_16.qu16@cH*2.fi.t", spec, {graph.preset(in), record, graph.constant(count_of(64))});
  // Built once and executed three times, so whatever the op keeps between executions is still
  // there for the next.
  const Inspector inspector(graph);
  SwishWords steeper;
  steeper.argument_multiplier = 40000;
  steeper.out_offset = 8 * 30000;
  // Returning to the first record catches values left over from the steeper one, which a change in
  // one direction would not show. The 64 tokens fill the 8x8 image, so every code is compared.
  for (const SwishWords& words : {SwishWords{}, steeper, SwishWords{}}) {
    const Inspection run = inspector.execute({HostTensor::from_record("fi", words)});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run[out].codes(), swish_codes(in, words)) << words.argument_multiplier;
  }
}

}  // namespace
}  // namespace vrek::testing::elementwise_cases
