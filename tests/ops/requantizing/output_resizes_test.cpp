// Bilinear resizes written straight into a window of a graph output: the destination's encoding comes as operands (the
// ratio of the steps and both zeros), which the host writes from the input's encoding and the output's. A row is right
// when the window holds what the resize of the table (checked against the double-precision resize over its grid)
// writes for the same encodings, code for code, at input-to-output step ratios from 1/64 to 3 (some that are not powers
// of two) and zeros at both ends of the codes and inside the range.
#include <gmock/gmock.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace output_resizes {

constexpr char kWindows[] = "\\*OutputResizeBilinear_slice@[fFcC][BH]\\.fi\\*2\\.s4\\*4\\.t\\*3\\.";
constexpr char kPacked[] = "\\*OutputSliceResizeBilinear_flat\\.pack3@FB\\.fi\\*2\\.s4\\*4\\.t\\*3\\.";
const TableRows kRows{kWindows, kPacked};

struct Sizes {
  Dims in;
  ResizeAxisRecord height, width;
  Dims window, full, origin;
  Dims resized;  // the table resize's output, whose corner the window holds
};

// The codes that the destination's window holds, or nothing with the status.
struct Placed {
  int32_t status;
  std::vector<double> codes;
};

Placed place(const std::string& signature, const HostTensor& in, const Sizes& s, Quantization out) {
  GraphWriter graph;
  graph.declare_output({std::string("f") + in.spec().type.back(), s.full, out});
  const DestinationWindow destination{s.window, s.full, s.origin};
  std::vector<TensorId> inputs{graph.preset(in), graph.constant(s.height.record()), graph.constant(s.width.record())};
  for (const HostTensor& shape : destination.shapes()) inputs.push_back(graph.constant(shape));
  inputs.push_back(graph.scalar(in.spec().quant.step / out.step));
  inputs.push_back(graph.scalar(static_cast<float>(in.spec().quant.offset)));
  inputs.push_back(graph.scalar(static_cast<float>(out.offset)));
  graph.op_with_outputs(signature, {}, inputs);
  const Inspection run = inspect(graph);
  if (run.status != 0) return {run.status, {}};
  std::vector<double> codes;
  for_each_index(s.window, [&](const Index& index) {
    Index at = index;
    for (size_t axis = 0; axis < 4; ++axis) at[axis] += s.origin[axis];
    codes.push_back(run.outputs.at(0).code(at));
  });
  return {0, codes};
}

void expect_as_the_table_resize(const std::string& signature, const std::string& in_type, const std::string& resize,
                                const Sizes& s) {
  const bool wide = in_type.back() == 'H';
  const int32_t top = wide ? 65535 : 255, inside = wide ? 32769 : 129;
  for (const double ratio : {1.0, 0.6, 3.0, 1.0 / 64}) {
    for (const int32_t zero_in : {0, inside, top}) {
      for (const int32_t zero_out : {0, 1, inside, top}) {
        const Quantization in_q{zero_in, 0.37f}, out_q{zero_out, static_cast<float>(0.37 / ratio)};
        const HostTensor in = HostTensor::random({in_type, s.in, in_q}, 11);
        const OpRun alone = run_op(resize, {{in_type, s.resized, out_q}}, {in, s.height.record(), s.width.record()});
        const Placed placed = place(signature, in, s, out_q);
        std::ostringstream where;
        where << signature << " ratio " << ratio << " zeros " << zero_in << ", " << zero_out;
        ASSERT_EQ(alone.status, 0) << where.str();
        ASSERT_EQ(placed.status, 0) << where.str();
        std::vector<double> expected;
        for_each_index(s.window, [&](const Index& index) { expected.push_back(alone.output().code(index)); });
        EXPECT_EQ(placed.codes, expected) << where.str();
      }
    }
  }
}

TEST(OutputResizes, WriteTheWindowAsTheTablesResizeWritesIt) {
  const std::vector<Variant> windows = variants_matching(kWindows);
  ASSERT_EQ(windows.size(), 8u);
  const Sizes sizes{{1, 2, 3, 3},
                    {.input_size = 2, .output_size = 4},
                    {.input_size = 3, .output_size = 5},
                    {1, 4, 5, 3},
                    {1, 6, 8, 3},
                    {0, 1, 2, 0},
                    {1, 4, 5, 3}};
  for (const Variant& variant : windows) {
    const std::string& type = variant.types.at(0);
    const bool in_vtcm = type[0] == 'F' || type[0] == 'C';
    expect_as_the_table_resize(
        variant.signature, type,
        std::string(in_vtcm ? "ResizeBilinear_slice.tcm@" : "ResizeBilinear_slice@") + type + "*2.fi*2", sizes);
  }
  // Three of four channels of the four-fold resize, packed.
  const std::vector<Variant> packed = variants_matching(kPacked);
  ASSERT_EQ(packed.size(), 1u);
  const Sizes four_fold{{1, 2, 32, 4},
                        {.input_size = 2, .output_size = 8},
                        {.input_size = 32, .output_size = 128},
                        {1, 8, 128, 3},
                        {1, 8, 128, 3},
                        {0, 0, 0, 0},
                        {1, 8, 128, 4}};
  expect_as_the_table_resize(packed[0].signature, "FB", "ResizeBilinear_slice_flat@FB*2.fi*2", four_fold);
}

}  // namespace output_resizes
}  // namespace vrek::testing
