// The softmax kernels that the ops of this family do not reach: those with a mask, and the one for float16.
#include <gtest/gtest.h>

#include <numbers>

#include "kernels/softmax/crouton_softmax.h"
#include "tests/ops/softmax/softmax_formula.h"

namespace vrek::testing {
namespace {

// A tensor of one pixel, as the kernels take it.
template <typename Code>
class OnePixel {
 public:
  explicit OnePixel(HostTensor contents) : tensor(std::move(contents)) {
    for (size_t start = 0; start < tensor.storage().size(); start += 2048) blocks_.push_back(&tensor.storage()[start]);
  }

  operator kivra::CroutonPixel<Code>() const { return {blocks_.data(), 0}; }

  HostTensor tensor;

 private:
  std::vector<void*> blocks_;
};

// Blocks 1 and 2 are kept in part, 4 and those from 6 on whole; the last run reaches far beyond the depth.
constexpr uint32_t kDepth = 6 * 32 + 5;
bool is_kept(int channel) {
  const int block = channel / 32;
  return block == 1 || block == 2 ? channel % 3 == 0 : block == 4 || block == 6;
}

HostTensor run_lists() {
  const int kSlots[3][4] = {{1, 2, 4, 4}, {0xFFFF, 0, 6, 60000}, {0, 0, 0xFFFF, 0}};
  return HostTensor::from_formula({"cH", {1, 1, 4, 3}}, [&](const Index& at) { return kSlots[at[3]][at[2]]; });
}

template <typename Code>
void check_masked(const std::string& type, auto kernel, double tolerance) {
  constexpr float kCodes = 1 << 8 * sizeof(Code);
  const OnePixel<Code> in(HostTensor::random({type, {1, 1, 1, kDepth}, {0, 20 / kCodes}}, 1));
  const OnePixel<uint16_t> runs(run_lists());
  for (const uint32_t compact_chunks : {0, 2}) {
    const int skipped = compact_chunks != 0 ? 32 : 0;
    const auto bits = [&](const Index& at) {
      return at[3] + skipped < 96 && is_kept(at[3] + skipped) ? kCodes - 1 : 0;
    };
    const OnePixel<Code> kept(HostTensor::from_formula({type, {1, 1, 1, compact_chunks != 0 ? 64 : kDepth}}, bits));
    const OnePixel<Code> out(HostTensor({type, {1, 1, 1, kDepth}, {0, 1 / kCodes}}));
    kernel(out, in, kDepth, {runs, kept, compact_chunks},
           kivra::softmax_params::of(1, 20 / kCodes, 1 / kCodes, sizeof(Code)));
    EXPECT_LE(out.tensor.largest_error(softmax_formula(in.tensor, 1, is_kept)), tolerance) << type << compact_chunks;
  }
}

TEST(SoftmaxKernels, MasksLeaveOutChannelsAndWholeBlocks) {
  check_masked<uint8_t>("cB", kivra::masked_softmax_b_approx_crouton, 1);
  check_masked<uint16_t>("cH", kivra::masked_softmax_h_approx_crouton, 20);
}

TEST(SoftmaxKernels, Float16TracksTheFormula) {
  for (const uint32_t depth : {1, 5, 70}) {
    const OnePixel<uint16_t> in(HostTensor::random({"ce", {1, 1, 1, depth}}, depth, -60, -50));
    const OnePixel<uint16_t> out{HostTensor(in.tensor.spec())};
    kivra::softmax_hf_crouton(out, in, depth, 0.5f * std::numbers::log2e_v<float>);
    EXPECT_LE(out.tensor.largest_error(softmax_formula(in.tensor, 0.5)), 0.003) << depth;
    EXPECT_EQ(out.tensor.code({0, 0, 0, static_cast<int>(depth)}), 0);
  }
}

}  // namespace
}  // namespace vrek::testing
