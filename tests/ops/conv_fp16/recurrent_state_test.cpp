// Choosing a recurrent state by a quantized flag, and the peephole product.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

// Feeds recurrent-state ops random states and compares their outputs with results worked out on
// the host. The first test passes two candidate states and a flag code, and the dequantized flag,
// not its raw code, decides which state must come back. The second recomputes a channel-wise
// product element by element, with and without padding.
TEST(Fp16RecurrentState, ChoosesByTheDequantizedFlag) {
  const TensorSpec state{"fe", {1, 1, 2, 5}};
  const HostTensor h0 = HostTensor::random(state, 1), c0 = HostTensor::random(state, 2);
  const HostTensor h1 = HostTensor::random(state, 3), c1 = HostTensor::random(state, 4);
  // At step 0.25, code 3 with offset 7 is -1 and code 8 is 0.25, so a negative or a fractional
  // flag also picks the second state.
  const struct {
    int code, offset;
    bool first;
  } cases[] = {{7, 7, true}, {0, 0, true}, {3, 7, false}, {8, 7, false}};
  for (const auto& c : cases) {
    const HostTensor flag = HostTensor::from_codes({"fB", {1, 1, 1, 1}, {c.offset, 0.25f}}, {double(c.code)});
    const OpRun gru = run_op("Gru_Read@fe*3.fB", {state}, {h0, h1, flag});
    ASSERT_EQ(gru.status, 0);
    EXPECT_EQ(gru.output().values(), (c.first ? h0 : h1).values());
    const OpRun lstm = run_op("Lstm_Read@fe*6.fB", {state, state}, {h0, c0, h1, c1, flag});
    ASSERT_EQ(lstm.status, 0);
    EXPECT_EQ(lstm.outputs[0].values(), (c.first ? h0 : h1).values());
    EXPECT_EQ(lstm.outputs[1].values(), (c.first ? c0 : c1).values());
  }
}

TEST(Fp16RecurrentState, PeepholeProductOfEachChannel) {
  for (const Dims& pad : {Dims{0, 0, 0, 0}, Dims{0, 0, 2, 0}}) {
    const TensorSpec spec{"ce", {1, 3, 5, 64}, {}, pad};
    const HostTensor cell = HostTensor::random(spec, 5, -2, 2);
    // The integer division gives both entries 2d and 2d + 1 the weight of channel d, so 128
    // entries serve 64 channels, from -4 up to 3.875.
    const HostTensor weights =
        HostTensor::from_formula({"fe", {1, 1, 1, 128}}, [](const Index& i) { return (i[3] / 2) * 0.125 - 4; });
    const LogCapture log;
    const OpRun run = run_op("lstm_fp16_peephole_mul@ce*2.fe", {spec}, {cell, weights});
    ASSERT_EQ(run.status, 0);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 5; ++x) {
        for (int d = 0; d < 64; ++d) {
          const float product = static_cast<float>(cell.value({0, y, x, d})) * static_cast<float>(d * 0.125 - 4);
          ASSERT_EQ(run.output().value({0, y, x, d}), float{kivra::Float16(product)}) << y << x << d;
        }
      }
    }
    EXPECT_EQ(log.contains("Peephole cell state mul pad execute reference code!"), pad[2] == 2);
  }
}

}  // namespace
}  // namespace vrek::testing
