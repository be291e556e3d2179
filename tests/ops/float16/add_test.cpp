/*
 * Checks float16 sums and differences, with their clamped, broadcasting, conditional and affine
 * relatives, by running ops and comparing each element with a value computed in float and rounded
 * to float16. The block forms take a slower path when operands are laid out differently, so
 * several tests mix paddings and look for the logged warning as well as the values. The last test
 * reads the flag word of loaded ops without looking at their results. Largest errors are compared
 * with 0, so expected values must be rounded at the same points as in the op.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <tuple>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

float sum_value(uint16_t word) { return kivra::Float16::from_bits(word); }
uint16_t sum_word(float value) { return kivra::Float16(value).bits(); }
// The factor is odd, so over 65536 consecutive indices each word turns up exactly once as a
// partner: 0 gives 3, 1 gives 52714, and later products wrap.
uint16_t addend_of(size_t i) { return static_cast<uint16_t>(i * 52711 + 3); }
HostTensor placed(const HostTensor& tensor, const std::string& type) { return tensor.as(tensor.spec().as(type)); }
HostTensor sum_mask() { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {3}); }

// The comparison includes zero so that -0 becomes +0. A NaN fails it and goes on to sum_word.
uint16_t clamped(float r) { return r <= 0 ? 0 : sum_word(r); }
// The sum is taken in float and rounded to float16 once; the operand words go along so that a NaN
// operand can decide the result instead.
uint16_t add_model(uint16_t a, uint16_t b) { return nan_of_either_or(a, b, sum_word(sum_value(a) + sum_value(b))); }
uint16_t sub_model(uint16_t a, uint16_t b) { return nan_of_either_or(a, b, sum_word(sum_value(a) - sum_value(b))); }
uint16_t add_relu_model(uint16_t a, uint16_t b) { return nan_of_either_or(a, b, clamped(sum_value(a) + sum_value(b))); }
uint16_t sub_relu_model(uint16_t a, uint16_t b) { return nan_of_either_or(a, b, clamped(sum_value(a) - sum_value(b))); }

// Every word against a partner, in each form and a mix of layouts and paddings.
TEST(Float16Sums, EveryWordAgainstAPartner) {
  const std::tuple<std::string, uint16_t (*)(uint16_t, uint16_t)> kForms[] = {
      {"Add.fp16@ce*3.fi", add_model},
      {"Sub.fp16@Ce.fe.ce.fi", sub_model},
      {"Add.fp16@fe.Fe.fe.fi", add_model},
      {"Sub.fp16@ce.Ce.Fe.fi", sub_model},
      {"Add.fp16_no_bc@ce*3.fi", add_model},
      {"Sub.fp16.tcm_no_bc@Ce*3.fi", sub_model},
      {"Add.fp16.relu_no_bc@ce*3.fi", add_relu_model},
      {"Add.fp16.relu_no_bc^010@Ce*3.fi", add_relu_model},
      {"Sub.fp16.relu_no_bc@Ce*3.fi", sub_relu_model},
      {"Add.fp16_flat@Fe*3.fi", add_model},
  };
  for (const auto& [signature, model] : kForms) {
    const std::string types = signature.substr(signature.find('@') + 1);
    // With *3 one type serves the output and both inputs. Otherwise each type takes two letters
    // and a dot, so type number at starts at character at * 3: in Ce.fe.ce.fi, number 1 is fe.
    const auto type_at = [&](size_t at) {
      return types.find("*3") != std::string::npos ? types.substr(0, 2) : types.substr(at * 3, 2);
    };
    // Padding is given to the block types alone. The three calls below pass different paddings, so
    // that output and inputs in blocks do not line up.
    const auto spec = [&](size_t at, Dims pad) {
      const std::string type = type_at(at);
      return TensorSpec{type, {1, 8, 32, 256}, {}, type[0] == 'c' || type[0] == 'C' ? pad : Dims{}};
    };
    const OpRun run = run_op(signature, {spec(0, {0, 1, 2, 3})},
                             {every_float16(spec(1, {0, 3, 1, 5})), float16_words(spec(2, {}), addend_of), sum_mask()});
    ASSERT_EQ(run.status, 0) << signature;
    expect_each_word(signature, words_of(run.output()),
                     [&](size_t i) { return model(static_cast<uint16_t>(i), addend_of(i)); });
  }
  // The models themselves are checked here: 120000 exceeds the largest float16, 65504, and becomes
  // infinity, and equal operands differ by +0, not -0.
  EXPECT_EQ(add_model(sum_word(60000), sum_word(60000)), 0x7C00);
  EXPECT_EQ(sub_model(sum_word(3.5f), sum_word(3.5f)), 0);
  EXPECT_EQ(add_relu_model(sum_word(-1), sum_word(0.5f)), 0);
  // -0 - +0 and -0 + -0 are -0, which is not above +0.
  const HostTensor zeros = HostTensor::from_values({"ce", {1, 1, 1, 2}}, {-0.0, 0.0});
  const HostTensor negative_zeros = HostTensor::from_values({"ce", {1, 1, 1, 2}}, {-0.0, -0.0});
  for (const auto& [signature, b] :
       {std::pair{"Sub.fp16.relu_no_bc@ce*3.fi", zeros}, {"Add.fp16.relu_no_bc@ce*3.fi", negative_zeros}}) {
    // The words are compared because -0 and +0 are equal as numbers, and a result of 0x8000 would
    // go unnoticed.
    EXPECT_EQ(words_of(run_op(signature, {zeros.spec()}, {negative_zeros, b, sum_mask()}).output()),
              (std::vector<uint16_t>{0, 0}))
        << signature;
  }
}

// A 1 x H x 1 x D tensor against a 1 x 1 x W x 1 one, scalars on either side, and shapes that do not broadcast.
TEST(Float16Sums, BroadcastByShape) {
  const TensorSpec column{"ce", {1, 5, 1, 40}, {}, {0, 3, 1, 5}}, row{"fe", {1, 1, 7, 1}};
  const HostTensor a = HostTensor::random(column, 1, -4, 4), b = HostTensor::random(row, 2, -4, 4);
  const TensorSpec out{"Ce", {1, 5, 7, 40}, {}, {0, 3, 1, 5}};
  const OpRun run = run_op("Sub.fp16@Ce.ce.fe.fi", {out}, {a, b, sum_mask()});
  ASSERT_EQ(run.status, 0);
  // Each operand ignores the axes on which its size is 1: output element (0, 2, 3, 7) is a(0, 2,
  // 0, 7) minus b(0, 0, 3, 0).
  EXPECT_EQ(run.output().largest_error([&](const Index& i) {
    return double{sum_value(sum_word(static_cast<float>(a.value({0, i[1], 0, i[3]}) - b.value({0, 0, i[2], 0}))))};
  }),
            0);

  const HostTensor one = HostTensor::from_values({"fe", {1, 1, 1, 1}}, {1.5});
  const HostTensor full = HostTensor::random({"ce", {2, 9, 5, 40}}, 3, -4, 4);
  const TensorSpec result{"ce", full.dims()};
  // Subtraction shows the operand order: an op that swapped its inputs to put the scalar second
  // would return x - 1.5 here.
  const OpRun left = run_op("Sub.fp16@ce.fe.ce.fi", {result}, {one, full, sum_mask()});
  EXPECT_EQ(left.output().largest_error(
                [&](const Index& i) { return double{sum_value(sum_word(static_cast<float>(1.5 - full.value(i))))}; }),
            0);
  const OpRun right = run_op("Sub.fp16@ce*2.fe.fi", {result}, {full, one, sum_mask()});
  EXPECT_EQ(right.output().largest_error(
                [&](const Index& i) { return double{sum_value(sum_word(static_cast<float>(full.value(i) - 1.5)))}; }),
            0);

  const HostTensor other = HostTensor::random({"ce", {2, 9, 5, 3}}, 4);
  // A depth of 3 against 40 is neither equal nor 1, so it cannot broadcast. The next two calls
  // have inputs that fit together but an output of the wrong depth or height.
  EXPECT_EQ(run_op("Add.fp16@ce*3.fi", {result}, {full, other, sum_mask()}).status, kShapeMismatch);
  EXPECT_EQ(run_op("Add.fp16@ce*2.fe.fi", {{"ce", {2, 9, 5, 41}}}, {full, one, sum_mask()}).status, kShapeMismatch);
  EXPECT_EQ(run_op("Add.fp16_no_bc@ce*3.fi", {{"ce", {2, 8, 5, 40}}}, {full, full, sum_mask()}).status, kShapeMismatch);
}

// The block forms warn where the blocks differ, and not otherwise; the values agree.
TEST(Float16Sums, UnmatchedBlocksWarn) {
  const TensorSpec spec{"ce", {1, 9, 6, 40}};
  const HostTensor a = HostTensor::random(spec, 5, -8, 8);
  const HostTensor shifted = HostTensor::random({"ce", spec.dims, {}, {0, 3, 1, 5}}, 6, -8, 8);
  // The number is part of the logged text and differs per op, so it shows which op issued the
  // warning.
  for (const auto& [signature, line] : {std::pair<std::string, int>{"Add.fp16_no_bc@ce*3.fi", 112},
                                        {"Add.fp16.relu_no_bc@ce*3.fi", 120},
                                        {"Sub.fp16_no_bc@ce*3.fi", 136},
                                        {"Sub.fp16.relu_no_bc^010@ce*3.fi", 144}}) {
    const LogCapture log;
    // The aligned run goes first, since the same log must still be free of the warning when it is
    // checked.
    const OpRun same = run_op(signature, {spec}, {a, a, sum_mask()});
    EXPECT_FALSE(log.contains("falling back")) << signature;
    const OpRun run = run_op(signature, {spec}, {a, shifted, sum_mask()});
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(
        log.contains("fp16_add:" + std::to_string(line) + ":WARNING:fp16/bf16 no_broadcast falling back to tile impl!"))
        << signature;
    const bool relu = signature.find("relu") != std::string::npos;
    const bool minus = signature[0] == 'S';
    // The warning concerns speed of path, not results: the fallback must give the same rounded
    // sums, clamped for the relu forms.
    EXPECT_EQ(run.output().largest_error([&](const Index& i) {
      const float r =
          minus ? static_cast<float>(a.value(i) - shifted.value(i)) : static_cast<float>(a.value(i) + shifted.value(i));
      return double{sum_value(relu ? clamped(r) : sum_word(r))};
    }),
              0)
        << signature;
  }
  // Four rows of padding keep the block count of four rows but move the elements within their blocks.
  const HostTensor low = HostTensor::random({"ce", {1, 4, 6, 40}}, 15, -8, 8);
  // With blocks of eight rows, the elements sit in rows 4 to 7 instead of 0 to 3.
  const HostTensor lowered = HostTensor::random({"ce", low.dims(), {}, {0, 4, 0, 0}}, 16, -8, 8);
  const LogCapture log;
  EXPECT_EQ(run_op("Add.fp16_no_bc@ce*3.fi", {low.spec()}, {low, lowered, sum_mask()}).status, 0);
  EXPECT_TRUE(log.contains("fp16_add:112:WARNING:fp16/bf16 no_broadcast falling back to tile impl!"));
}

// x + v[d] of float32 tensors into blocks, any depth and padding; a vector too short for the depth.
TEST(Float16Sums, ChannelsOfFloats) {
  const HostTensor x = HostTensor::random({"ff", {2, 3, 3, 40}}, 7, -100, 100);
  const HostTensor v = HostTensor::random({"Ff", {1, 1, 1, 40}}, 8, -100, 100);
  const OpRun run =
      run_op("fp16_dual_input_1x1x1xd_add.tcm@Ce.Ff*2", {{"Ce", x.dims(), {}, {0, 1, 3, 7}}}, {placed(x, "Ff"), v});
  ASSERT_EQ(run.status, 0);
  // The vector is indexed by depth alone, so its 40 values are reused for each batch, row and
  // column. The sum stays in float32 until its one rounding to float16.
  EXPECT_EQ(run.output().largest_error([&](const Index& i) {
    return double{kivra::Float16(static_cast<float>(x.value(i)) + static_cast<float>(v.value({0, 0, 0, i[3]})))};
  }),
            0);
  // With 39 values the last channel would have no addend, so the op refuses the vector instead of
  // reading past it.
  const HostTensor short_v = HostTensor::random({"ff", {1, 1, 1, 39}}, 8);
  EXPECT_EQ(run_op("fp16_dual_input_1x1x1xd_add@ce.ff*2", {{"ce", x.dims()}}, {x, short_v}).status, kShapeMismatch);
}

// The float32 affine maps, their coefficients the first values of their operands.
TEST(Float16Sums, AffineMapsOfScalars) {
  const HostTensor x = HostTensor::random({"fe", {1, 1, 10, 10}}, 9, -8, 8);
  // The second value, 7, must have no effect, as a scale is read from the first element alone.
  const HostTensor s = HostTensor::from_values({"fe", {1, 1, 1, 2}}, {2, 7});
  const HostTensor c16 = HostTensor::from_values({"fe", {1, 1, 1, 1}}, {1});
  const HostTensor c32 = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.1});
  const HostTensor m = HostTensor::from_values({"Ff", {1, 1, 1, 1}}, {-3});
  const TensorSpec out{"ff", x.dims()};
  // Constants such as 0.1 have to be cut to float before the arithmetic, or the expected values
  // would differ from the op's in the last bits.
  const auto f = [](double v) { return static_cast<float>(v); };
  // The three forms differ in order: (x + c) * s, then x * s + c, then (x * s + c) * m. For x = 1
  // they give 4, about 2.1 and about -6.3.
  const OpRun fma = run_op("fp16_flat_output_scalar_fma.tcm@Ff.Fe.fe*2", {out.as("Ff")}, {placed(x, "Fe"), s, c16});
  EXPECT_EQ(fma.output().largest_error([&](const Index& i) { return double{(f(x.value(i)) + 1.0f) * 2.0f}; }), 0);
  const OpRun fam = run_op("fp16_flat_output_scalar_fam@ff.fe*2.ff", {out}, {x, s, c32});
  EXPECT_EQ(fam.output().largest_error([&](const Index& i) { return double{f(x.value(i)) * 2.0f + f(0.1)}; }), 0);
  const OpRun fmam =
      run_op("fp16_flat_output_scalar_fmam.tcm@ff.Fe.fe.Ff*2", {out}, {placed(x, "Fe"), s, placed(c32, "Ff"), m});
  EXPECT_EQ(
      fmam.output().largest_error([&](const Index& i) { return double{(f(x.value(i)) * 2.0f + f(0.1)) * -3.0f}; }), 0);
}

// x * s + c into float16, then the bands outside the window receive the pad pattern.
TEST(Float16Sums, FoldedOffsetAndScale) {
  // The window begins at leading minus skipped and runs for input rows or columns, and what lies
  // outside it is padded. In the second case rows start at 1 - 0 = 1 and run for 4, so rows 0 and
  // 5 are padded. In the fifth, columns start at 0 - 1 = -1 and run for 3, ending before column 2.
  struct Case {
    Dims leading, skipped, input;
    std::function<bool(uint32_t, uint32_t)> padded;  // of row and column
  };
  constexpr uint32_t kH = 6, kW = 5;
  const Case kCases[] = {
      {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, kH, kW, 3}, [](uint32_t, uint32_t) { return false; }},
      {{1, 1, 0, 1}, {1, 0, 0, 1}, {1, kH - 2, kW, 3}, [](uint32_t r, uint32_t) { return r == 0 || r == kH - 1; }},
      {{1, 0, 2, 1}, {1, 0, 0, 1}, {1, kH, kW, 3}, [](uint32_t, uint32_t c) { return c < 2; }},
      {{1, 1, 2, 1},
       {1, 0, 0, 1},
       {1, kH - 2, kW, 3},
       [](uint32_t r, uint32_t c) { return r == 0 || r == kH - 1 || c < 2; }},
      {{1, 0, 0, 1}, {1, 0, 1, 1}, {1, kH, 3, 3}, [](uint32_t, uint32_t c) { return c >= 2; }},
      {{1, 9, 9, 1}, {1, 0, 0, 1}, {1, kH, kW, 3}, [](uint32_t, uint32_t) { return true; }},
  };
  const HostTensor x = HostTensor::random({"ff", {2, kH, kW, 3}}, 10, -8, 8);
  const HostTensor s = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.75});
  const HostTensor c = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {-0.5});
  for (const Case& each : kCases) {
    for (const bool integer : {true, false}) {
      // The integer form gets the pattern itself; the float form gets 15360.75, whose whole part
      // is 0x3C00. Both must therefore write 1.0, the value of that pattern, rather than 15360
      // converted to float16.
      const HostTensor pad = integer ? HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {0x3C00})
                                     : HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0x3C00 + 0.75});
      const std::string signature = integer ? "ConvLayer.fp16.fold_offset_scale@fe.ff*3.s4*3.fi"
                                            : "ConvLayer.fp16.fold_offset_scale.tcm@Fe.Ff.ff*2.s4*3.t";
      const OpRun run = run_op(signature, {{integer ? "fe" : "Fe", x.dims()}},
                               {integer ? x : placed(x, "Ff"), s, c, HostTensor::shape(each.leading),
                                HostTensor::shape(each.skipped), HostTensor::shape(each.input), pad});
      ASSERT_EQ(run.status, 0) << signature;
      EXPECT_EQ(run.output().largest_error([&](const Index& i) {
        // Batch and channel play no part, so both batches of x must show the same bands.
        if (each.padded(i[1], i[2])) return 1.0;
        return double{kivra::Float16(static_cast<float>(x.value(i)) * 0.75f + -0.5f)};
      }),
                0)
          << signature << " " << each.leading[1] << "," << each.leading[2];
    }
  }
  // The input shape claims four channels while x has three, which is refused.
  EXPECT_EQ(run_op("ConvLayer.fp16.fold_offset_scale@fe.ff*3.s4*3.fi", {{"fe", x.dims()}},
                   {x, s, c, HostTensor::shape({1, 0, 0, 1}), HostTensor::shape({1, 0, 0, 1}),
                    HostTensor::shape({1, kH, kW, 4}), HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {0})})
                .status,
            kShapeMismatch);
}

// x + y when the predicate stands for 1, else x, in both layouts.
TEST(Float16Sums, ConditionalAdd) {
  // The predicate moves in steps of 0.25, so 0.75 and 1.25 are the nearest neighbours of 1.0. Both
  // must leave x alone: the test is for exactly 1, not for nonzero or for rounding to 1.
  const Quantization quant{10, 0.25f};
  for (const std::string type : {"ce", "fe"}) {
    const TensorSpec spec{type, {1, 3, 5, 40}, {}, type == "ce" ? Dims{0, 1, 2, 3} : Dims{}};
    const HostTensor x = HostTensor::random(spec, 11, -8, 8), y = HostTensor::random(spec, 12, -8, 8);
    const std::string signature = type == "ce" ? "ConditionalAdd.crt@ce*3.qB" : "ConditionalAdd@fe*3.qB";
    for (const double predicate : {1.0, 0.0, 0.75, 1.25}) {
      const HostTensor p = HostTensor::from_values({"qB", {1, 1, 1, 1}, quant}, {predicate});
      // In the block layout x is padded and the output is not, so even the plain copy has to move
      // elements between block positions.
      const OpRun run = run_op(signature, {{type, spec.dims}}, {x, y, p});
      ASSERT_EQ(run.status, 0);
      EXPECT_EQ(run.output().largest_error([&](const Index& i) {
        return predicate == 1.0 ? double{kivra::Float16(static_cast<float>(x.value(i) + y.value(i)))} : x.value(i);
      }),
                0)
          << signature << " " << predicate;
    }
    // On x itself: nothing to copy, and a sum in place.
    for (const double predicate : {0.0, 1.0}) {
      // The message about the skipped copy is looked for in a log captured at debug level, and the
      // capture has to exist before the graph runs.
      const LogCapture log(VELKOR_LOG_DEBUG);
      GraphWriter graph;
      const TensorId on = graph.preset(x, {.scattered = true});
      // The output uses the spec of x, padding included, because it is an alias of that tensor and
      // has to describe the same storage.
      graph.op_with_outputs(
          signature, {{x.spec(), {.alias_of = on}}},
          {on, graph.preset(y), graph.preset(HostTensor::from_values({"qB", {1, 1, 1, 1}, quant}, {predicate}))});
      const Inspection run = inspect(graph);
      ASSERT_EQ(run.status, 0);
      // The result is read through the id of x itself, which now holds either the sum or its old
      // values.
      EXPECT_EQ(run[on].largest_error([&](const Index& i) {
        return predicate == 1.0 ? double{kivra::Float16(static_cast<float>(x.value(i) + y.value(i)))} : x.value(i);
      }),
                0);
      const std::string in_place = type == "ce" ? "fp16_add:863:ConditionalAdd.crt" : "fp16_add:902:ConditionalAdd";
      // With predicate 1 the sum writes over x, so there is no skipped copy to report and the
      // message must be absent.
      EXPECT_EQ(log.contains(in_place + " op is src destructive. There's no need to copy the data."), predicate == 0.0)
          << signature;
    }
    const HostTensor smaller = HostTensor::random({type, {1, 3, 4, 40}}, 13);
    const HostTensor no = HostTensor::from_values({"qB", {1, 1, 1, 1}, quant}, {0});
    // The shapes are checked even though a predicate of 0 leaves y unused.
    EXPECT_EQ(run_op(signature, {{type, spec.dims}}, {smaller, y, no}).status, kShapeMismatch);
    // Empty tensors, which have no blocks: nothing to add or copy.
    const HostTensor empty = HostTensor::random({type, {1, 0, 5, 40}}, 14);
    for (const double predicate : {0.0, 1.0}) {
      const HostTensor p = HostTensor::from_values({"qB", {1, 1, 1, 1}, quant}, {predicate});
      EXPECT_EQ(run_op(signature, {{type, empty.dims()}}, {empty, empty, p}).status, 0) << predicate;
    }
  }
}

// The flag word that the op info gives for a row: the vector unit's bit, with the host's extra bit for the conditional
// adds and the hard sigmoid, and no bit at all for the reference infinity test.
TEST(Float16Rows, OpInfoGivesTheFlagWordOfTheRow) {
  const TensorSpec values{"fe", {1, 1, 1, 4}};
  const HostTensor x = HostTensor::random(values, 17), blocked = HostTensor::random({"ce", values.dims}, 18);
  const HostTensor predicate = HostTensor::from_values({"qB", {1, 1, 1, 1}, {10, 0.25f}}, {1.0});
  const HostTensor one = HostTensor::scalar(1.0f);
  // Each row holds the signature, output, operands and expected flags. 0x400004 is the extra bit
  // 0x400000 together with the bit 4 that the plain vector ops have alone.
  const std::tuple<std::string, TensorSpec, std::vector<HostTensor>, uint32_t> kRows[] = {
      {"ConditionalAdd@fe*3.qB", values, {x, x, predicate}, 0x400004},
      {"ConditionalAdd.crt@ce*3.qB", blocked.spec(), {blocked, blocked, predicate}, 0x400004},
      {"Hardsigmoid_fp16@fe*2.t*2", values, {x, one, one}, 0x400004},
      {"IsInf.ref@cB.ce.t*2", {"cB", values.dims, {0, 1.0f}}, {blocked, one, one}, 0},
      {"IsInf.opt@cB.ce.t*2", {"cB", values.dims, {0, 1.0f}}, {blocked, one, one}, 4},
      {"Add.fp16@fe*3.fi", values, {x, x, sum_mask()}, 4},
  };
  for (const auto& [signature, out, inputs, flags] : kRows) {
    GraphWriter graph;
    std::vector<TensorId> operands;
    for (const HostTensor& input : inputs) operands.push_back(graph.preset(input));
    // The id marks this op so that it can be found again among the infos below, wherever it stands
    // in the list.
    graph.op(signature, out, operands, {.id = 77});
    const Inspector inspector(graph);
    const LoadedGraph& loaded = inspector.loaded();
    uint32_t count = 0;
    // The count must be fetched first, since the second call fills a caller's array of that size.
    ASSERT_EQ(velkor_nn_get_op_info_size(loaded.env(), loaded.handle(), &count), 0) << signature;
    std::vector<opinfo> ops(count);
    ASSERT_EQ(velkor_nn_get_op_info(loaded.env(), loaded.handle(), ops.data(), count), 0) << signature;
    const auto op = std::ranges::find(ops, uint64_t{77}, &opinfo::op_id);
    // The search must have succeeded before op is dereferenced, so this check has to stop the test
    // rather than let it go on.
    ASSERT_NE(op, ops.end()) << signature;
    EXPECT_EQ(op->flags, flags) << signature;
  }
}

}  // namespace
}  // namespace vrek::testing
