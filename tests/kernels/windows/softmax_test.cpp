// The softmax kernels that the ops of this family do not reach: those with a mask, those for whole
// blocks, and the one for float16.
#include <gmock/gmock.h>

#include <numbers>

#include "kernels/softmax/block_kernels.h"
#include "kernels/softmax/crouton_softmax.h"
#include "kernels/softmax/flat_softmax.h"
#include "tests/kernels/windows/blocked.h"
#include "tests/kernels/windows/softmax_formula.h"

namespace vrek::testing {
namespace {

// Blocks 1 and 2 are kept in part, 4 and those from 6 on whole; the last run reaches far beyond the depth.
constexpr uint32_t kDepth = 6 * 32 + 5;
// The expected mask, which has to agree with the runs in `run_lists`. Channel 33 is kept, as 33 is
// divisible by 3, and 34 is not. Block 6 holds just the last 5 channels.
bool is_kept(int channel) {
  const int block = channel / 32;
  return block == 1 || block == 2 ? channel % 3 == 0 : block == 4 || block == 6;
}

// Columns 0 and 1 hold the first and last block of the runs kept in part, columns 2 and 3 those of
// the runs kept whole, with one run per channel and 0xFFFF as the end. So the partial list reads 1
// to 2, end; the whole list reads 4 to 4, 6 to 60000, end. Wider tensors repeat the four columns.
HostTensor run_lists(uint32_t rows = 1, uint32_t columns = 4) {
  const int kSlots[3][4] = {{1, 2, 4, 4}, {0xFFFF, 0, 6, 60000}, {0, 0, 0xFFFF, 0}};
  return HostTensor::from_formula({"cH", {1, rows, columns, 3}},
                                  [&](const Index& at) { return kSlots[at[3]][at[2] % 4]; });
}

template <typename Code>
void check_masked(const std::string& type, auto kernel, double tolerance) {
  constexpr float kCodes = 1 << 8 * sizeof(Code);
  const Blocked in(HostTensor::random({type, {1, 1, 1, kDepth}, {0, 20 / kCodes}}, 1));
  const Blocked runs(run_lists());
  for (const uint32_t compact_chunks : {0, 2}) {
    // A compact mask stores just blocks 1 and 2, so its channel 0 stands for channel 32 of the
    // input and its 64 channels end at 95.
    const int skipped = compact_chunks != 0 ? 32 : 0;
    const auto bits = [&](const Index& at) {
      // Blocks 4 and 6 get zero bits here although they are kept, so a kernel passes only if it
      // takes whole blocks from the run lists and not from the mask.
      return at[3] + skipped < 96 && is_kept(at[3] + skipped) ? kCodes - 1 : 0;
    };
    const Blocked kept(HostTensor::from_formula({type, {1, 1, 1, compact_chunks != 0 ? 64 : kDepth}}, bits));
    const Blocked out(HostTensor({type, {1, 1, 1, kDepth}, {0, 1 / kCodes}}));
    kernel(out, in, kDepth, {runs, kept, compact_chunks},
           kivra::softmax_params::of(1, 20 / kCodes, 1 / kCodes, sizeof(Code)));
    EXPECT_LE(out.tensor.largest_error(softmax_formula(in.tensor, 1, is_kept)), tolerance) << type << compact_chunks;
  }
}

TEST(SoftmaxKernels, MasksLeaveOutChannelsAndWholeBlocks) {
  check_masked<uint8_t>("cB", kivra::masked_softmax_b_approx_crouton, 1);
  check_masked<uint16_t>("cH", kivra::masked_softmax_h_approx_crouton, 20);
}

// The formula in the rows from `first` to `end`, and untouched codes in the others.
double error_in_rows(const HostTensor& out, int first, int end, const HostTensor::Formula& formula) {
  // The outputs are built from their spec alone, so a new tensor of the same spec shows what the
  // rows outside the band held before the kernel ran.
  const HostTensor untouched(out.spec());
  return out.largest_error(
      [&](const Index& at) { return at[1] >= first && at[1] < end ? formula(at) : untouched.value(at); });
}

TEST(SoftmaxKernels, ByteBlocksAreComputedUpToARow) {
  const auto params = kivra::softmax_params::of(1, 0.05f, 1.0f / 256, 1);
  for (const uint32_t depth : {20, 70}) {
    const Blocked in(HostTensor::random({"cB", {1, 8, 8, depth}, {0, 0.05f}}, depth));
    const Blocked out({"cB", in.tensor.dims(), {0, 1.0f / 256}});
    // Up to 32 channels, an 8 x 8 image fits one block and the kernel gets that block's pointer.
    // With 70 channels there are three blocks, passed as a table.
    if (depth <= 32) {
      kivra::softmax_b_approx_crouton_dLE32(out.table()[0], in.table()[0], depth, 6, params);
    } else {
      kivra::softmax_b_crouton_dLE256(out.table(), in.table(), depth, 6, params);
    }
    // Rows 0 to 2 must hold the softmax and rows 3 to 7 must be as they were.
    EXPECT_LE(error_in_rows(out.tensor, 0, 3, softmax_formula(in.tensor, 1)), 1.5) << depth;
  }
}

TEST(SoftmaxKernels, BandsOfWordsAreComputedBetweenTwoRows) {
  constexpr float kStep = 1.0f / 65536;
  const auto params = kivra::softmax_params::of(1, 8 * kStep, kStep, 2);
  // A row of one block takes 2048 / 8 = 256 bytes, so the band covers rows 2 to 5. The width of 7
  // leaves the second block of columns partly filled.
  const kivra::SoftmaxBand band{.depth = kDepth, .width = 7, .first_byte = 2 * 256, .end_byte = 6 * 256};
  const Blocked in(HostTensor::random({"cH", {1, 8, 7, kDepth}, {0, 8 * kStep}}, 1)), runs(run_lists(8, 8));
  const Blocked out({"cH", in.tensor.dims(), {0, kStep}});
  kivra::softmax_h_approx_crouton_sorvik(out.table(), in.table(), band, params);
  EXPECT_LE(error_in_rows(out.tensor, 2, 6, softmax_formula(in.tensor, 1)), 20);

  for (const uint32_t compact_chunks : {0, 2}) {
    const int skipped = compact_chunks != 0 ? 32 : 0;
    // Unlike the mask in `check_masked`, the full-depth one here also has its bits set in the
    // blocks that are kept whole.
    const Blocked kept(HostTensor::from_formula({"cH", {1, 8, 7, compact_chunks != 0 ? 64 : kDepth}},
                                                [&](const Index& at) { return is_kept(at[3] + skipped) * 0xFFFF; }));
    kivra::masked_softmax_h_approx_crouton_wrapper(out.table(), in.table(), band,
                                                   {runs.table(), kept.table(), compact_chunks}, params);
    EXPECT_LE(error_in_rows(out.tensor, 2, 6, softmax_formula(in.tensor, 1, is_kept)), 20) << compact_chunks;
  }
}

TEST(SoftmaxKernels, PairsOfWordsAreCountedInCodes) {
  const uint16_t codes[] = {7, 7, 100, 90};
  float shares[5] = {};
  // The factor applies to a difference in codes: 100 and 90 differ by 10, which gives exp(ln 3) =
  // 3 and so the shares 3/4 and 1/4. The fifth share is there to show that nothing is written past
  // the four.
  kivra::softmax_h_d2_approx(shares, codes, std::log(3.0f) / 10, 4);
  EXPECT_THAT(shares, ::testing::Pointwise(::testing::FloatNear(0.001f), {0.5f, 0.5f, 0.75f, 0.25f, 0.0f}));
}

TEST(SoftmaxKernels, Float16TracksTheFormula) {
  for (const uint32_t depth : {1, 5, 70}) {
    // At half weight, exp of these values is at most about e^-25, far below what float16 can hold,
    // so the result is right only if the kernel works relative to the largest value.
    const Blocked in(HostTensor::random({"ce", {1, 1, 1, depth}}, depth, -60, -50));
    const Blocked out{HostTensor(in.tensor.spec())};
    // The factor log2(e) turns the exponent into one for powers of two: e^(x/2) = 2^(x/2 *
    // log2(e)).
    kivra::softmax_hf_crouton(out, in, depth, 0.5f * std::numbers::log2e_v<float>);
    EXPECT_LE(out.tensor.largest_error(softmax_formula(in.tensor, 0.5)), 0.003) << depth;
    // Looks at the first padding channel behind the depth, which must stay 0. This needs depths
    // that do not fill their last block.
    EXPECT_EQ(out.tensor.code({0, 0, 0, static_cast<int>(depth)}), 0);
  }
}

}  // namespace
}  // namespace vrek::testing
