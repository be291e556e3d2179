#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace float16_resize {

// The same storage read as 16-bit words, whatever the float16 tensor's layout.
HostTensor words_of(const HostTensor& tensor) {
  const char place = tensor.spec().type[0];
  const std::string type = std::string(1, place) + "H";
  return tensor.as({type, tensor.dims()});
}

// Random 16-bit words (every kind of NaN and infinity among them) as float16 values.
HostTensor random_halves(const std::string& type, const Dims& dims, uint32_t seed) {
  HostTensor words = HostTensor::random({std::string(1, type[0]) + "H", dims}, seed);
  words.set_code({0, 0, 0, 0}, 0x7C01);  // signalling NaN
  words.set_code({0, 0, 1, 0}, 0xFE00);
  words.set_code({0, 1, 0, 1}, 0x7C00);
  return words.as({type, dims});
}

TEST(ResizeNearSliceFp16, EveryKeyCopiesTheNamedPixelBitForBit) {
  const std::vector<Variant> variants = variants_matching("ResizeNear_slice(\\.tcm)?(\\.5D)?(\\^010)?@[fFcC]e.*");
  EXPECT_EQ(variants.size(), 16u);
  // Rows and columns by 2, 130 columns wide, and in the 5-D forms batches by 2 as well.
  const ResizeAxisRecord batch{.input_size = 2, .output_size = 4}, height{.input_size = 3, .output_size = 6},
      width{.input_size = 65, .output_size = 130};
  for (const Variant& variant : variants) {
    const bool five = variant.signature.find(".5D") != std::string::npos;
    const HostTensor in = random_halves(variant.types[1], {2, 3, 65, 8}, 3);
    std::vector<HostTensor> inputs = {in};
    if (five) inputs.push_back(batch.record());
    inputs.push_back(height.record());
    inputs.push_back(width.record());
    const OpRun run = run_op(variant.signature, {{variant.types[0], {five ? 4u : 2u, 6, 130, 8}}}, inputs);
    ASSERT_EQ(run.status, 0) << variant.signature;
    const HostTensor got = words_of(run.output()), expected = words_of(in);
    EXPECT_EQ(got.largest_error([&](const Index& o) {
      return expected.code({five ? o[0] / 2 : o[0], o[1] / 2, o[2] / 2, o[3]});
    }),
              0)
        << variant.signature;
  }
}

TEST(ResizeNearSliceFp16, TheDoublingKeyRepeatsPixelsAndRunsTheEngineForOtherScales) {
  const HostTensor in = random_halves("Ce", {2, 3, 5, 40}, 7);
  const ResizeAxisRecord twice_h{.input_size = 3, .output_size = 6}, twice_w{.input_size = 5, .output_size = 10};
  const OpRun doubled = run_op("ResizeNear_slice.tcm_special@Ce*2.fi*2", {{"Ce", {2, 6, 10, 40}}},
                               {in, twice_h.record(), twice_w.record()});
  ASSERT_EQ(doubled.status, 0);
  EXPECT_EQ(words_of(doubled.output()).largest_error([&](const Index& o) {
    return words_of(in).code({o[0], o[1] / 2, o[2] / 2, o[3]});
  }),
            0);
  // A quarter on either axis is no doubling: the slice engine gives the output that the plain key gives.
  const ResizeAxisRecord four_h{.input_size = 3, .output_size = 12}, four_w{.input_size = 5, .output_size = 20};
  const std::pair<ResizeAxisRecord, ResizeAxisRecord> others[] = {{four_h, twice_w}, {twice_h, four_w}};
  for (const auto& [h, w] : others) {
    const TensorSpec out{"Ce", {2, h.output_size, w.output_size, 40}};
    const OpRun special = run_op("ResizeNear_slice.tcm_special@Ce*2.fi*2", {out}, {in, h.record(), w.record()});
    const OpRun plain = run_op("ResizeNear_slice.tcm@Ce*2.fi*2", {out}, {in, h.record(), w.record()});
    ASSERT_EQ(special.status, 0);
    EXPECT_EQ(words_of(special.output()).codes(), words_of(plain.output()).codes());
  }
}

}  // namespace float16_resize
}  // namespace vrek::testing
