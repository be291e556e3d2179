/*
 * Checks that a slice returns the input shifted by its start, with code 0 wherever the window
 * leaves the input. Each case runs twice, through the signature of its own type and through the
 * generic one, and both must give identical values. The captured log separates them: the generic
 * form must announce the reference, the typed form just where the case says so.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

TEST(AlignedSlice, EveryFormTakesTheWindowAndReadsZerosBeyondTheInput) {
  struct Case {
    TensorSpec in;
    Dims start, out;
    bool announced;
  };
  // Nearby cases vary little, to show what makes the typed form fall back: slicing from channel 5
  // is quiet with 24 channels, but announced with 40, with a row of padding, or with a start at
  // column 1.
  const Case cases[] = {
      {{"cB", {1, 12, 20, 40}, {3, 0.5f}}, {0, 3, 9, 0}, {1, 8, 8, 40}, false},
      {{"CB", {2, 12, 20, 40}, {3, 0.5f}, {0, 3, 5, 0}}, {1, 3, 9, 0}, {1, 8, 8, 40}, false},
      {{"cB", {1, 6, 7, 24}, {3, 0.5f}}, {0, 0, 0, 5}, {1, 6, 7, 16}, false},
      {{"cB", {1, 6, 7, 40}, {3, 0.5f}}, {0, 0, 0, 5}, {1, 6, 7, 16}, true},
      {{"cB", {1, 6, 7, 24}, {3, 0.5f}, {0, 1, 0, 0}}, {0, 0, 0, 5}, {1, 6, 7, 16}, true},
      {{"cB", {1, 6, 9, 24}, {3, 0.5f}}, {0, 0, 1, 5}, {1, 6, 8, 16}, true},
      {{"cH", {1, 12, 20, 40}, {9, 1}}, {0, 3, 9, 0}, {1, 8, 8, 40}, false},
      {{"CH", {1, 12, 20, 40}, {9, 1}, {0, 2, 1, 0}}, {0, 0, 0, 5}, {1, 12, 20, 30}, true},
      {{"ce", {1, 5, 6, 20}}, {0, 0, 0, 5}, {1, 5, 6, 10}, false},
      {{"cg", {2, 5, 6, 20}}, {1, 2, 3, 4}, {1, 3, 3, 16}, true},
      {{"fB", {1, 4, 6, 8}, {3, 0.5f}}, {0, 1, 2, 3}, {1, 3, 6, 5}, false},  // past the width
      {{"Fe", {2, 4, 6, 8}}, {1, 0, 0, 0}, {2, 4, 6, 8}, false},             // past the batch
      {{"Ff", {1, 4, 6, 8}}, {0, 1, 1, 1}, {1, 3, 5, 7}, true},
      {{"fi", {1, 4, 6, 8}}, {0, 1, 1, 1}, {1, 3, 5, 9}, true},
      {{"ci", {1, 9, 6, 40}}, {0, 1, 1, 1}, {1, 8, 5, 39}, true},
      {{"fH", {1, 4, 6, 8}, {9, 1}}, {0, 0, 0, 0}, {1, 4, 6, 8}, false},
  };
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::random(c.in, 12);
    const TensorSpec out{c.in.type, c.out, c.in.quant};
    const std::string op = "AlignedSlice@" + c.in.type + "*2.s4";
    for (const std::string& signature : {op, std::string("AlignedSlice@t*2.s4")}) {
      const LogCapture log;
      const OpRun run = run_op(signature, {out}, {in, HostTensor::shape(c.start)});
      ASSERT_EQ(run.status, 0) << signature;
      // Beyond the input every element stores code 0.
      const double zero_code_value = -double(c.in.quant.step) * c.in.quant.offset;
      EXPECT_EQ(run.output().largest_error([&](const Index& o) {
        Index source = o;
        for (size_t k = 0; k < 4; ++k) source[k] += int(c.start[k]);
        // Bounds are tested on all four axes before the read, since in.value must not be asked for
        // an element outside the input.
        for (size_t k = 0; k < 4; ++k) {
          if (source[k] >= int(c.in.dims[k])) return zero_code_value;
        }
        return in.value(source);
      }),
                0)
          << signature;
      const bool warned = log.contains("aligned_slice:100:WARNING:AlignedSlice using reference code");
      EXPECT_EQ(warned, signature == op ? c.announced : true) << signature;
    }
  }
}

}  // namespace
}  // namespace vrek::testing
