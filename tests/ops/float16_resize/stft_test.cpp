/*
 * Runs the reference STFT op on small signals and checks its bins, its log lines and its refusals.
 * Signals are laid out as {1, signals, samples, 2} and outputs as {signals, frames, bins, 2},
 * where the last index picks the real or the imaginary part. The tests go through one helper that
 * appends step, length and sidedness to the signal and window as scalar tensors. Expected values
 * come from a closed form or from a transform summed in double precision.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <complex>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace stft_cases {

HostTensor real(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

// The type applies to the output alone; signal and window bring their own, and the three scalars
// stay "ff". A sides value of 1 asks for length / 2 + 1 bins, 0 for all of them.
OpRun transform(const HostTensor& signal, const HostTensor& window, int step, int length, double sides, const Dims& out,
                const std::string& type = "ff") {
  return run_op("STFT.fp16.ref@t*6", {{type, out}}, {signal, window, real(step), real(length), real(sides)});
}

TEST(Stft, AConstantSignalPutsNInBinZero) {
  const HostTensor signal = HostTensor::from_values({"fe", {1, 2, 10, 2}}, std::vector<double>(40, 1));
  const HostTensor window = HostTensor::from_values({"fe", {1, 1, 1, 4}}, {1, 1, 1, 1});
  // 10 samples, frames of 4, 3 apart: frames at 0, 3 and 6; 3 bins.
  const LogCapture log;
  const OpRun run = transform(signal, window, 3, 4, 1, {2, 3, 3, 2}, "fe");
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(log.contains("Executing STFT Op on reference code!"));
  // The imaginary parts of the signal are 1 as well, yet bin 0 is expected to be 4 + 0i: a
  // one-sided transform takes the real parts only.
  EXPECT_LE(run.output().largest_error([](const Index& o) { return o[2] == 0 && o[3] == 0 ? 4 : 0; }), 1e-3);
}

TEST(Stft, EverySideAgreesWithADoubleTransform) {
  const HostTensor signal = HostTensor::random({"ff", {1, 2, 9, 2}}, 4, -1, 1);
  const HostTensor window = HostTensor::random({"ff", {1, 1, 1, 5}}, 5, 0, 1);
  for (const bool one_sided : {true, false}) {
    // For a length of 5, one side has 5 / 2 + 1 = 3 bins.
    const int bins = one_sided ? 3 : 5;
    const OpRun run = transform(signal, window, 2, 5, one_sided ? 1 : 0, {2, 3, uint32_t(bins), 2});
    ASSERT_EQ(run.status, 0);
    EXPECT_LE(run.output().largest_error([&](const Index& o) {
      std::complex<double> sum = 0;
      for (int n = 0; n < 5; ++n) {
        // Frames start at samples 0, 2 and 4, so the last one ends on sample 8, the last of the
        // nine.
        const int t = 2 * o[1] + n;
        const std::complex<double> x(signal.value({0, o[0], t, 0}), one_sided ? 0 : signal.value({0, o[0], t, 1}));
        // The phase counts n from the start of the frame, not from the start of the signal.
        sum += window.value({0, 0, 0, n}) * x * std::polar(1.0, -2 * M_PI * n * o[2] / 5);
      }
      return o[3] == 0 ? sum.real() : sum.imag();
    }),
              1e-5)
        << one_sided;
  }
}

TEST(Stft, RefusesStepsLengthsAndOutputsThatDoNotFit) {
  const HostTensor signal = HostTensor::random({"ff", {1, 1, 4, 2}}, 1, -1, 1);
  const HostTensor window = HostTensor::from_values({"ff", {1, 1, 1, 4}}, {1, 1, 1, 1});
  struct Case {
    int step, length;
    Dims out;
    int32_t status;
    const char* line;
  };
  // The first four cases each differ from the last, accepted one in a single field. A length of 5
  // on 4 samples leaves -1 for the frames to move in.
  const Case cases[] = {
      {0, 4, {1, 1, 3, 2}, kBadInput, "Bad Parameter, frame_step must be > 0"},
      {1, 0, {1, 1, 3, 2}, kBadInput, "Bad Parameter, frame_length must be > 0"},
      {1, 5, {1, 1, 3, 2}, kBadInput, "Bad input parameters, num_frames_length must be >= 0"},
      {1, 4, {1, 2, 3, 2}, kShapeMismatch, nullptr},  // one frame, not two
      {1, 4, {1, 1, 3, 2}, 0, nullptr},               // L = N: one frame
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the line of one from satisfying the next.
    const LogCapture log;
    EXPECT_EQ(transform(signal, window, c.step, c.length, 1, c.out).status, c.status) << &c - cases;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
  }
  // Four window values in two rows are not a window of four.
  const HostTensor rows = HostTensor::from_values({"ff", {1, 1, 2, 2}}, {1, 1, 1, 1});
  // Step, length and output are those of the accepted case, so the window's shape is the only
  // cause for refusal.
  EXPECT_EQ(transform(signal, rows, 1, 4, 1, {1, 1, 3, 2}).status, kShapeMismatch);
}

}  // namespace stft_cases
}  // namespace vrek::testing
