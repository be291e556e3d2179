// Edge and mirror padding, against the index rule of each worked out here one axis at a time.
#include <gmock/gmock.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing::margins_test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

constexpr Quantization kQuant = {7, 0.5f};

// Pads of the four axes, before and after.
struct Pads {
  std::array<int, 4> before, after;

  // The output shape that these pads ask for. Extents grow by both sides, so a height of 16 with 3
  // before and 2 after gives 21.
  Dims around(const Dims& in) const {
    Dims out = in;
    for (size_t axis = 0; axis < 4; ++axis) out[axis] += before[axis] + after[axis];
    return out;
  }
  // Lays the pads out as the ops read them, one row per axis holding before and then after. Pads
  // of 2 and 1 on the last axis alone become 0, 0, 0, 0, 0, 0, 2, 1.
  HostTensor counts(const std::string& type) const {
    std::vector<double> values;
    for (size_t axis = 0; axis < 4; ++axis) values.insert(values.end(), {double(before[axis]), double(after[axis])});
    return HostTensor::from_values({type, {1, 1, 4, 2}}, values);
  }
};

// The input coordinate that output coordinate `o` of one axis reads.
using AxisRule = int (*)(int o, int before, int extent, int skip_edge);
// With 2 before an extent of 2, outputs 0 to 4 read inputs 0, 0, 0, 1, 1. The extent must be at
// least 1, as std::clamp needs its lower bound not to exceed the upper one.
int edge_rule(int o, int before, int extent, int) { return std::clamp(o - before, 0, extent - 1); }
// With skip_edge 1 the edge element is the axis of the mirror and appears once; with 0 it is
// repeated. For an extent of 4 with 2 before, output 0 reads input 2 when the edge is skipped and
// input 1 when it is not. The result is a valid coordinate only while neither pad exceeds extent -
// skip_edge, which callers must see to.
int mirror_rule(int o, int before, int extent, int skip_edge) {
  if (o < before) return before - 1 + skip_edge - o;
  if (o < before + extent) return o - before;
  return 2 * extent + before - 1 - skip_edge - o;
}

// Maps each output index back to the input by applying the rule to each axis on its own, so
// corners need no case of their own. It copies codes without rescaling, so it holds only where
// input and output share their quantization.
std::vector<double> expected_codes(const HostTensor& in, const Pads& pads, AxisRule rule, int skip_edge = 0) {
  std::vector<double> codes;
  for_each_index(pads.around(in.dims()), [&](const Index& index) {
    Index source = index;
    for (size_t axis = 0; axis < 4; ++axis) {
      source[axis] = rule(index[axis], pads.before[axis], static_cast<int>(in.dims()[axis]), skip_edge);
    }
    codes.push_back(in.code(source));
  });
  return codes;
}

TEST(EdgePad, EveryVariantRepeatsTheNearestElement) {
  const std::vector<Variant> variants = variants_matching("Pad_edge(\\.opt)?@.*");
  // The loop below would pass over an empty list without a word, so the count makes sure that the
  // pattern still finds the variants.
  EXPECT_EQ(variants.size(), 27u);
  struct Case {
    Dims in;
    Pads pads;
    Dims storage_pad;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, {{2, 2, 2, 2}, {2, 2, 2, 2}}, {0, 0, 0, 0}},     // one value everywhere
      {{2, 16, 16, 40}, {{1, 3, 5, 2}, {0, 2, 2, 1}}, {0, 3, 5, 0}},  // blocks split four ways, two channel groups
      {{1, 5, 3, 4}, {{0, 1, 1, 0}, {0, 0, 0, 0}}, {0, 0, 1, 0}},
  };
  for (const Variant& variant : variants) {
    for (const Case& c : cases) {
      // The input asks for the storage padding of its case and the output for {0, 1, 2, 0}, which
      // differs from all three, so elements cannot simply keep their place within a block.
      const HostTensor in = HostTensor::random(variant.operand(1, c.in, kQuant, c.storage_pad), 3);
      const OpRun run = run_op(variant.signature, {variant.operand(0, c.pads.around(c.in), kQuant, {0, 1, 2, 0})},
                               {in, c.pads.counts("ff")});
      ASSERT_EQ(run.status, 0) << variant.signature;
      EXPECT_TRUE(run.output().codes() == expected_codes(in, c.pads, edge_rule)) << variant.signature;
    }
  }
}

TEST(EdgePad, ReferenceRequantizesAndCountsAreTruncated) {
  // Code 10 at a step of 0.5 is 5, which stays 5 at the output's step of 1; code 255 is 127.5 and
  // rounds to 128. The counts 2.9 and 0.5 are cut to 2 and 0, which makes the width 2 + 2 + 0 = 4,
  // where rounding would ask for 3 + 2 + 1 or so.
  const HostTensor in = HostTensor::from_codes({"cB", {1, 1, 1, 2}, {0, 0.5f}}, {10, 255});
  const HostTensor counts = HostTensor::from_values({"ff", {1, 1, 4, 2}}, {0, 0, 0, 0, 0, 0, 2.9, 0.5});
  const OpRun run = run_op("Pad_edge@cB*2.t", {{"cB", {1, 1, 1, 4}, {0, 1.0f}}}, {in, counts});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ElementsAre(5, 5, 5, 128));
  const OpRun flat =
      run_op("Pad_edge@fe*2.t", {{"fe", {1, 1, 1, 5}}},
             {HostTensor::from_values({"fe", {1, 1, 1, 2}}, {1.5, -3}), Pads{{0, 0, 0, 2}, {0, 0, 0, 1}}.counts("fi")});
  EXPECT_THAT(flat.output().values(), ElementsAre(1.5, 1.5, 1.5, -3, -3));
  // The optimized name takes the reference form for float16, and says so.
  const LogCapture log;
  const OpRun optimized =
      run_op("Pad_edge.opt@fe*2.t", {{"fe", {1, 1, 1, 5}}},
             {HostTensor::from_values({"fe", {1, 1, 1, 2}}, {1.5, -3}), Pads{{0, 0, 0, 2}, {0, 0, 0, 1}}.counts("fi")});
  EXPECT_EQ(optimized.output().values(), flat.output().values());
  EXPECT_TRUE(log.contains("edgepad:20:WARNING:using pad edge reference code"));
  // A count sits at (0, 0, axis, side), however long the rows of the counts tensor.
  const HostTensor wide = HostTensor::from_values({"fi", {1, 1, 4, 3}}, {0, 0, 9, 0, 0, 9, 0, 0, 9, 2, 1, 9});
  // The 9 that ends each row must be ignored. Reading the counts as eight consecutive values would
  // pick up some of them and miss the 2 and 1 of the last axis.
  EXPECT_EQ(run_op("Pad_edge@fe*2.t", {{"fe", {1, 1, 1, 5}}},
                   {HostTensor::from_values({"fe", {1, 1, 1, 2}}, {1.5, -3}), wide})
                .output()
                .values(),
            flat.output().values());
  // The blocked forms name their element size.
  for (const char* type : {"cB", "cH"}) {
    const LogCapture blocked;
    const OpRun run = run_op(std::string("Pad_edge.opt@") + type + "*2.t", {{type, {1, 1, 1, 5}}},
                             {HostTensor::random({type, {1, 1, 1, 2}}, 1), wide});
    ASSERT_EQ(run.status, 0) << type;
    EXPECT_TRUE(blocked.contains(type == std::string("cB") ? "edgepad:226:WARNING:using pad edge crouton\n"
                                                           : "edgepad:686:WARNING:using pad edge crouton 16\n"))
        << blocked.text();
  }
}

TEST(EdgePad, RefusesOutputsOtherThanThePaddedShapeAndShortCounts) {
  const HostTensor in = HostTensor::random({"fB", {1, 2, 2, 3}}, 1);
  const Pads pads{{0, 1, 0, 0}, {0, 1, 0, 0}};
  // The pads give 1 x 4 x 2 x 3. This output has a channel too many, the next one a row too few.
  EXPECT_EQ(run_op("Pad_edge@fB*2.t", {{"fB", {1, 4, 2, 4}}}, {in, pads.counts("fi")}).status, kShapeMismatch);
  EXPECT_EQ(
      run_op("Pad_edge.opt@cB*2.t", {{"cB", {1, 3, 2, 3}}}, {in.as({"cB", {1, 2, 2, 3}}), pads.counts("fi")}).status,
      kShapeMismatch);
  // Eight counts are there, but in a single row, so there is no row for each axis to read its pair
  // from.
  EXPECT_EQ(run_op("Pad_edge@fB*2.t", {{"fB", {1, 4, 2, 3}}}, {in, HostTensor({"fi", {1, 1, 1, 8}})}).status,
            kBadParameter);
  // Nothing to repeat along an empty axis.
  const HostTensor empty({"fB", {1, 0, 2, 3}});
  // The height of 0 + 1 + 1 = 2 does match the output, so the refusal comes from the empty axis
  // and not from the shape arithmetic.
  EXPECT_EQ(run_op("Pad_edge@fB*2.t", {{"fB", {1, 2, 2, 3}}}, {empty, pads.counts("fi")}).status, kShapeMismatch);
}

// The operand that picks the convention. It counts as an integer cut toward zero: 1, 3 and -1
// reflect without the edge, while 0 and 0.7 repeat it.
HostTensor mode(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

TEST(MirrorPad, ReflectsOrRepeatsTheEdge) {
  const HostTensor in = HostTensor::from_codes({"fB", {1, 1, 1, 4}}, {1, 2, 3, 4});
  const Pads pads{{0, 0, 0, 2}, {0, 0, 0, 2}};
  const TensorSpec out{"fB", {1, 1, 1, 8}};
  EXPECT_THAT(run_op("MirrorPad_free@fB*2.fi.t", {out}, {in, pads.counts("fi"), mode(1)}).output().codes(),
              ElementsAre(3, 2, 1, 2, 3, 4, 3, 2));
  EXPECT_THAT(run_op("MirrorPad_ref@fB*2.fi.t", {out}, {in, pads.counts("fi"), mode(0.7)}).output().codes(),
              ElementsAre(2, 1, 1, 2, 3, 4, 4, 3));
  // A negative count is none, and a negative mode reflects.
  const HostTensor negative = HostTensor::from_values({"fi", {1, 1, 4, 2}}, {0, -1, -3, 0, 0, -2, 2, 2});
  EXPECT_THAT(run_op("MirrorPad_free@fB*2.fi.t", {out}, {in, negative, mode(-1)}).output().codes(),
              ElementsAre(3, 2, 1, 2, 3, 4, 3, 2));
}

TEST(MirrorPad, EveryVariantFollowsTheIndexRule) {
  const std::vector<Variant> variants = variants_matching("MirrorPad.*");
  EXPECT_EQ(variants.size(), 31u);
  const Dims dims{2, 13, 9, 35};
  for (const Variant& variant : variants) {
    const bool blocked = variant.types[0][0] == 'c' || variant.types[0][0] == 'C';
    for (const int skip_edge : {0, 1}) {
      // Blocked types get pads in height and width only, since the blocked forms refuse the other
      // two axes. The pads after shrink by one when the edge is skipped, because the mirror then
      // holds one element less: a width of 9 could supply 9 or 8, and 8 or 7 are asked for.
      const Pads pads = blocked ? Pads{{0, 3, 1, 0}, {0, 2, 8 - skip_edge, 0}}
                                : Pads{{1, 3, 1, 2}, {1 - skip_edge, 2, 8 - skip_edge, 34 - skip_edge}};
      const HostTensor in = HostTensor::random(variant.operand(1, dims, kQuant, {0, 3, 5, 0}), 5);
      // Passing skip_edge * 3 gives modes 0 and 3, so a mode other than 1 has to reflect as well.
      const OpRun run = run_op(variant.signature, {variant.operand(0, pads.around(dims), kQuant, {0, 1, 6, 0})},
                               {in, pads.counts("fi"), mode(skip_edge * 3)});
      ASSERT_EQ(run.status, 0) << variant.signature;
      EXPECT_TRUE(run.output().codes() == expected_codes(in, pads, mirror_rule, skip_edge)) << variant.signature;
    }
  }
}

TEST(MirrorPad, Float16ReflectsOrRepeatsAndRefusesWhatItCannotMirror) {
  const TensorSpec spec{"ce", {1, 2, 3, 4}};
  // Each value names its row and column, so 12.25 can only come from row 1, column 2. The quarters
  // are exact in float16, which lets the rows be compared for equality.
  const HostTensor in = HostTensor::from_formula(spec, [](const Index& i) { return 10 * i[1] + i[2] + 0.25; });
  const Pads left{{0, 0, 2, 0}, {0, 0, 0, 0}};
  const auto row = [](const OpRun& run, int y) {
    std::vector<double> values;
    for (int x = 0; x < 5; ++x) values.push_back(run.output().value({0, y, x, 3}));
    return values;
  };
  const OpRun reflected =
      run_op("MirrorPad.fp16@ce*2.fi.t", {{"ce", left.around(spec.dims)}}, {in, left.counts("fi"), mode(1)});
  ASSERT_EQ(reflected.status, 0);
  // Two columns on the left of row 1 read columns 2 and 1, and column 0 appears once.
  EXPECT_THAT(row(reflected, 1), ElementsAre(12.25, 11.25, 10.25, 11.25, 12.25));
  const OpRun repeated = run_op("MirrorPad.fp16.tcm@Ce*2.fi.t", {{"Ce", left.around(spec.dims)}},
                                {in.as(spec.as("Ce")), left.counts("fi"), mode(0)});
  ASSERT_EQ(repeated.status, 0);
  // Here row 0 begins with columns 1 and 0, and column 0 then follows again as data.
  EXPECT_THAT(row(repeated, 0), ElementsAre(1.25, 0.25, 0.25, 1.25, 2.25));

  const auto status = [&](const Pads& pads, double convention) {
    return run_op("MirrorPad.fp16@ce*2.fi.t", {{"ce", pads.around(spec.dims)}},
                  {in, pads.counts("fi"), mode(convention)})
        .status;
  };
  // Three columns after a width of 3 are one too many when the edge is skipped, yet just fit when
  // it is repeated.
  EXPECT_EQ(status({{0, 0, 0, 0}, {0, 0, 3, 0}}, 1), kShapeMismatch);
  EXPECT_EQ(status({{0, 0, 0, 0}, {0, 0, 3, 0}}, 0), 0);
  const LogCapture log;
  // One more batch would be within reach of a repeating mirror, so this tells an axis that is not
  // supported from a pad that is too large.
  EXPECT_EQ(status({{1, 0, 0, 0}, {0, 0, 0, 0}}, 0), kUnsupported);
  EXPECT_TRUE(log.contains("mirror_pad_sorvik_16b batch/depth padding not supported"));
}

TEST(MirrorPad, RefusesPadsBeyondTheMirrorAndBlockedBatchOrDepthPads) {
  const HostTensor in = HostTensor::random({"fH", {1, 1, 3, 1}, kQuant}, 2);
  // The output takes the padded shape of each case, so a refusal here is about the pads themselves
  // and not about an output of the wrong size.
  const auto status = [&](const std::string& signature, const HostTensor& data, const Pads& pads, double convention) {
    return run_op(signature, {{data.spec().type, pads.around(data.dims()), kQuant}},
                  {data, pads.counts("fi"), mode(convention)})
        .status;
  };
  // These four calls sit on both sides of the limit for a width of 3, which is 2 when reflecting
  // and 3 when repeating.
  EXPECT_EQ(status("MirrorPad_free@fH*2.fi.t", in, {{0, 0, 2, 0}, {0, 0, 0, 0}}, 1), 0);
  EXPECT_EQ(status("MirrorPad_free@fH*2.fi.t", in, {{0, 0, 3, 0}, {0, 0, 0, 0}}, 1), kShapeMismatch);
  EXPECT_EQ(status("MirrorPad_ref@t*2.fi.t", in, {{0, 0, 0, 0}, {0, 0, 3, 0}}, 0), 0);
  EXPECT_EQ(status("MirrorPad_ref@t*2.fi.t", in, {{0, 0, 0, 0}, {0, 0, 4, 0}}, 0), kShapeMismatch);
  const HostTensor blocked = in.as({"cH", {1, 1, 3, 1}, kQuant});
  const LogCapture log;
  EXPECT_EQ(status("MirrorPad.opt@cH*2.fi.t", blocked, {{1, 0, 0, 0}, {0, 0, 0, 0}}, 0), kUnsupported);
  EXPECT_TRUE(log.contains("mirror_pad_16:304::ERROR:mirror_pad_sorvik_16b batch/depth padding not supported"));
  EXPECT_EQ(status("MirrorPad.opt@cB*2.fi.t", in.as({"cB", {1, 1, 3, 1}, kQuant}), {{0, 0, 0, 0}, {0, 0, 0, 1}}, 0),
            kUnsupported);
  EXPECT_EQ(status("MirrorPad.opt@cB*2.fi.t", in.as({"cB", {1, 1, 3, 1}, kQuant}), {{0, 0, 3, 0}, {0, 0, 0, 0}}, 1),
            kShapeMismatch);  // wider than the mirror, on the 8-bit blocks too
  // The output must be the padded shape.
  EXPECT_EQ(run_op("MirrorPad_free@fH*2.fi.t", {{"fH", {1, 1, 4, 1}, kQuant}},
                   {in, Pads{{0, 0, 2, 0}, {0, 0, 0, 0}}.counts("fi"), mode(1)})
                .status,
            kShapeMismatch);
  EXPECT_EQ(run_op("MirrorPad_free@fH*2.fi.t", {in.spec()}, {in, HostTensor({"fi", {1, 1, 1, 6}}), mode(1)}).status,
            kBadParameter);
}

}  // namespace
}  // namespace vrek::testing::margins_test
