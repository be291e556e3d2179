// The masked softmax: its mask translation and run tables, the fast forms against a softmax in doubles over the kept
// channels, the float reference, and the mask that clears a softmax's output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "testing/harness/inspector.h"
#include "testing/layers/masked_softmax.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

// The lists of the unit at (y, x) of a run table, as (first, last) pairs up to the first empty slot.
std::vector<std::pair<double, double>> runs_in(const HostTensor& table, int y, int x, bool whole) {
  std::vector<std::pair<double, double>> runs;
  for (int slot = 0; slot < static_cast<int>(table.dims()[3]); ++slot) {
    const double first = table.code({0, y, x + (whole ? 2 : 0), slot});
    const double last = table.code({0, y, x + (whole ? 3 : 1), slot});
    if (first > last) break;
    runs.emplace_back(first, last);
  }
  return runs;
}

using Runs = std::vector<std::pair<double, double>>;

TEST(MaskRunTables, ListWholeAndPartialRunsForEachUnit) {
  struct Case {
    const char* name;
    uint32_t depth;
    KeepRule keeps;
    Runs whole, in_part;
  };
  const Case kCases[] = {
      {"all kept", 128, [](const Index&) { return true; }, {{0, 3}}, {}},
      {"channels 0-69", 128, [](const Index& i) { return i[3] < 70; }, {{0, 1}}, {{2, 2}}},
      {"depth 40, the last chunk on its eight", 40, [](const Index&) { return true; }, {{0, 1}}, {}},
      {"rows that differ", 96, [](const Index& i) { return i[1] == 0 || i[3] >= 32; }, {{1, 2}}, {{0, 0}}},
      {"none", 64, [](const Index&) { return false; }, {}, {}},
      {"two partial runs",
       160,
       [](const Index& i) { return (i[3] >= 32 && i[3] < 64) || i[3] % 32 < 5; },
       {{1, 1}},
       {{0, 0}, {2, 4}}},
  };
  for (const Case& mask : kCases) {
    SCOPED_TRACE(mask.name);
    const Dims dims = {1, 2, 4, mask.depth};
    const OpRun run = run_op("MaskProcess@cH*2", {{"cH", {1, 2, 4, 32}}}, {translated("cH", dims, mask.keeps)});
    ASSERT_EQ(run.status, 0);
    for (int y : {0, 1}) {
      EXPECT_EQ(runs_in(run.output(), y, 0, true), mask.whole);
      EXPECT_EQ(runs_in(run.output(), y, 0, false), mask.in_part);
    }
  }
}

TEST(MaskRunTables, EightBitAndWideUnits) {
  // One 8-bit unit is a row of eight columns; a wide one a row of eight columns in two rows of four.
  const KeepRule keeps = [](const Index& i) { return i[2] < 8 ? i[3] < 70 : true; };
  const OpRun narrow =
      run_op("MaskProcess@cH.cB", {{"cH", {1, 2, 8, 32}}}, {translated("cB", {1, 2, 16, 128}, keeps, 255)});
  ASSERT_EQ(narrow.status, 0);
  EXPECT_EQ(runs_in(narrow.output(), 1, 0, false), (Runs{{2, 2}}));
  EXPECT_EQ(runs_in(narrow.output(), 1, 4, true), (Runs{{0, 3}}));
  EXPECT_EQ(runs_in(narrow.output(), 1, 4, false), Runs{});

  const OpRun wide =
      run_op("MaskProcess@w1H*2", {{"w1H", {1, 2, 16, 32}}}, {translated("w1H", {1, 2, 16, 128}, keeps)});
  ASSERT_EQ(wide.status, 0);
  for (int x : {0, 4}) EXPECT_EQ(runs_in(wide.output(), 1, x, false), (Runs{{2, 2}}));
  for (int x : {8, 12}) EXPECT_EQ(runs_in(wide.output(), 0, x, true), (Runs{{0, 3}}));
}

TEST(MaskRunTables, TheCacheFlagSaysWhetherTheCompactMaskIsWhole) {
  struct Case {
    const char* name;
    KeepRule keeps;
    uint32_t compact_depth;
    double flag;
  };
  const Case kCases[] = {
      {"one partial run", [](const Index& i) { return i[3] < 70; }, 32, 1},
      {"two partial runs", [](const Index& i) { return i[3] % 64 < 20; }, 64, 0},
      {"a partial run longer than the copy", [](const Index& i) { return i[3] % 32 < 20; }, 64, 0},
  };
  for (const Case& mask : kCases) {
    SCOPED_TRACE(mask.name);
    const HostTensor full = translated("CH", {1, 2, 4, 128}, mask.keeps);
    const OpRun run =
        run_op("MaskProcess.cache@CH.fi.CH*2",
               {{"CH", {1, 2, 4, 32}}, {"fi", {1, 1, 1, 1}}, {"CH", {1, 2, 4, mask.compact_depth}}}, {full});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.outputs[1].code({0, 0, 0, 0}), mask.flag);
    if (mask.flag == 1) {
      // Chunk 2 of the mask is chunk 0 of the compact copy.
      for_each_index({1, 2, 4, 32}, [&](const Index& i) {
        Index in_mask = i;
        in_mask[3] += 64;
        EXPECT_EQ(run.outputs[2].code(i), full.code(in_mask));
      });
    }
  }
}

// Where a unit's pixels lie together in their blocks, each chunk is read as whole vectors; a mask one column further
// into its blocks leaves every pixel on its own. The lists must not tell the two apart, with codes other than 0 and all
// ones, a partial last chunk and units cut short by the image's edges.
TEST(MaskRunTables, UnitsReadWholeGiveTheListsOfSinglePixels) {
  const KeepRule causal = [](const Index& i) { return i[3] <= 9 * i[2] + 20 * i[1]; };
  for (const char* type : {"cH", "w1H"}) {
    SCOPED_TRACE(type);
    const Dims dims = {2, 5, 19, 100};
    HostTensor mask = translated(type, dims, causal);
    for_each_index(dims, [&](const Index& i) {
      if ((i[1] + i[2] + i[3]) % 37 == 0) mask.set_code(i, i[3] % 2 == 0 ? 0xFF00 : 0x00FF);
    });
    TensorSpec shifted = mask.spec();
    shifted.pad = {0, 0, 1, 0};
    const std::string signature = std::string("MaskProcess@") + type + "*2";
    const Dims table = {2, 5, 20, 32};
    const OpRun whole = run_op(signature, {{type, table}}, {mask});
    const OpRun single = run_op(signature, {{type, table}}, {mask.as(shifted)});
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(single.status, 0);
    EXPECT_THAT(whole.output().codes(), ElementsAreArray(single.output().codes()));
  }
}

TEST(MaskTranslation, MarksTheChannelsThatTakePart) {
  const TensorSpec spec{"cH", {1, 2, 3, 4}, {128, 1}};
  const auto mask = HostTensor::from_codes(spec, std::vector<double>(24, 128));
  HostTensor mixed = mask;
  mixed.set_code({0, 1, 2, 3}, 7);
  struct Case {
    const char* signature;
    TensorSpec out;
    HostTensor in;
    double zero_becomes, other_becomes;
  };
  const auto as_bytes = [](HostTensor tensor) {
    return HostTensor::from_codes({"cB", tensor.dims(), {128, 1}}, tensor.codes());
  };
  const Case kCases[] = {
      {"MaskTranslate_zero_valid@cH*2", {"cH", spec.dims}, mixed, 65535, 0},
      {"MaskTranslate_zero_invalid@cH*2", {"cH", spec.dims}, mixed, 0, 65535},
      {"MaskTranslate_zero_valid@cH.cB", {"cH", spec.dims}, as_bytes(mixed), 65535, 0},
      {"MaskTranslate_zero_invalid@cB*2", {"cB", spec.dims}, as_bytes(mixed), 0, 255},
      {"MaskTranslate_zero_valid@w1H*2", {"w1H", spec.dims}, retyped(mixed, "w1H"), 65535, 0},
  };
  for (const Case& translation : kCases) {
    SCOPED_TRACE(translation.signature);
    HostTensor in = translation.in;
    if (in.spec().type == "w1H") in = HostTensor::from_codes({"w1H", spec.dims, {128, 1}}, mixed.codes());
    const OpRun run = run_op(translation.signature, {translation.out}, {in});
    ASSERT_EQ(run.status, 0);
    std::vector<double> expected(24, translation.zero_becomes);
    expected.back() = translation.other_becomes;
    EXPECT_THAT(run.output().codes(), ElementsAreArray(expected));
  }
}

// A zero offset beyond the codes' range marks no code, not the code it would wrap to (300 is 44 in a byte).
TEST(MaskTranslation, AZeroOffsetThatNoCodeTakesMarksNothing) {
  const HostTensor bytes = HostTensor::from_codes({"cB", {1, 2, 3, 40}, {300, 1}}, std::vector<double>(240, 44));
  EXPECT_THAT(run_op("MaskTranslate_zero_invalid@cB*2", {{"cB", bytes.dims()}}, {bytes}).output().codes(), Each(255));
  EXPECT_THAT(run_op("MaskTranslate_zero_valid@cH.cB", {{"cH", bytes.dims()}}, {bytes}).output().codes(), Each(0));
}

// ---- The softmax

// exp(beta * (x - largest)) over the kept channels of a pixel, in doubles, as codes of `step`.
std::vector<double> softmax_codes(const HostTensor& in, const KeepRule& keeps, double beta, double step) {
  HostTensor out({in.spec().type, in.dims()});
  Dims pixels = in.dims();
  const int depth = static_cast<int>(pixels[3]);
  pixels[3] = 1;
  for_each_index(pixels, [&](Index i) {
    double largest = -INFINITY, sum = 0;
    for (i[3] = 0; i[3] < depth; ++i[3]) {
      if (keeps(i)) largest = std::max(largest, in.value(i));
    }
    for (i[3] = 0; i[3] < depth; ++i[3]) {
      if (keeps(i)) sum += std::exp(beta * (in.value(i) - largest));
    }
    for (i[3] = 0; i[3] < depth; ++i[3]) {
      out.set_code(i, keeps(i) ? std::exp(beta * (in.value(i) - largest)) / sum / step : 0);
    }
  });
  return out.codes();
}

using FastForm = MaskedSoftmaxForm;

const FastForm kFastForms[] = {
    {"MaskedSoftmax_Crouton@CH*4.t", "CH", "CH"},
    {"MaskedSoftmax_Crouton@cH*4.t", "cH", "cH"},
    {"MaskedSoftmax_Crouton^010@CH*4.t", "CH", "CH"},
    {"MaskedSoftmax_Crouton@W1H*4.t", "W1H", "W1H"},
    {"MaskedSoftmax_Crouton.cache@CH*2.cH.CH.t.CH.t", "CH", "CH", true},
    {"MaskedSoftmax_Crouton.cache^010@CH*2.cH.CH.t.CH.t", "CH", "CH", true},
    {"MaskedSoftmax_Crouton.cache@W1H*2.w1H.W1H.t.W1H.t", "W1H", "W1H", true},
    {"MaskedSoftmax_Crouton_Scratch@cB.fi.cB*2.cH.t", "cB", "cH", false, false, true},
    {"MaskedSoftmax_Crouton_Scratch^010@CB.Fi.CB*2.CH.t", "CB", "CH", false, false, true},
    {"MaskedSoftmax_Crouton_fixed_Scratch@cB.fi.cB*2.cH.t", "cB", "cH", false, true, true},
};

struct SoftmaxCase {
  Dims dims;
  KeepRule keeps;
};

// Runs a fast form on codes with step 1/16, its mask translated and listed by the mask ops.
OpRun run_fast(const FastForm& form, const HostTensor& in, const KeepRule& keeps, float beta, double out_step,
               uint32_t slices = 1) {
  std::vector<HostTensor> inputs = {in};
  const std::vector<HostTensor> masks = mask_operands(form, in, keeps);
  EXPECT_FALSE(masks.empty());
  inputs.insert(inputs.end(), masks.begin(), masks.end());
  if (form.fixed) {
    // beta * step * log2(e) as m / 2^r, and the output's step as 2^20 / M.
    const double factor = beta * in.spec().quant.step * std::log2(std::exp(1.0));
    const int shift = 7 - static_cast<int>(std::floor(std::log2(factor)));
    inputs.push_back(HostTensor::from_values({"ff", {1, 1, 1, 3}}, {std::floor(factor * std::ldexp(1.0, shift)),
                                                                    double(shift), std::ldexp(1.0, 20) * out_step}));
  } else {
    inputs.push_back(HostTensor::scalar(beta));
  }
  const std::vector<TensorSpec> outputs = masked_softmax_outputs(form, in.dims(), out_step);
  return run_op(form.signature, outputs, inputs, {.slices = slices});
}

TEST(MaskedSoftmax, FastFormsTrackTheSoftmaxOfTheKeptChannels) {
  const SoftmaxCase kCases[] = {
      {{1, 5, 6, 128},
       [](const Index& i) { return i[1] == 3   ? i[3] < 70
                                   : i[1] == 4 ? i[3] % 40 < 33
                                               : i[3] <= i[2] * 20; }},
      {{2, 12, 9, 40}, [](const Index& i) { return (i[3] + i[1] + i[2]) % 3 != 0; }},
      // Each unit keeps one run in part, which the compact mask holds whole.
      {{1, 4, 5, 128}, [](const Index& i) { return i[3] < (i[1] % 2 == 0 ? 70 : 50); }},
  };
  for (const FastForm& form : kFastForms) {
    const bool narrow = std::string(form.data).back() == 'B';
    const double out_step = narrow ? 1.0 / 256 : 1.0 / 32768;
    for (const SoftmaxCase& shape : kCases) {
      SCOPED_TRACE(std::string(form.signature) + ", height " + std::to_string(shape.dims[1]));
      const auto in = HostTensor::random({form.data, shape.dims, {9, 1.0f / 16}}, 11, -6, 6);
      const OpRun one = run_fast(form, in, shape.keeps, 1.0f, out_step);
      ASSERT_EQ(one.status, 0);
      const std::vector<double> expected = softmax_codes(in, shape.keeps, 1.0, out_step);
      const std::vector<double> codes = one.output().codes();
      double worst = 0;
      for (size_t i = 0; i < codes.size(); ++i) worst = std::max(worst, std::abs(codes[i] - expected[i]));
      EXPECT_LE(worst, narrow ? 1 : 8);
      for (uint32_t slices : {2u, 3u}) {
        EXPECT_THAT(run_fast(form, in, shape.keeps, 1.0f, out_step, slices).output().codes(), ElementsAreArray(codes))
            << slices << " slices";
      }
    }
  }
}

TEST(MaskedSoftmax, ABetaOfZeroWeighsEveryKeptChannelAlike) {
  const KeepRule keeps = [](const Index& i) { return i[3] % 5 != 2; };
  for (const FastForm& form : kFastForms) {
    if (form.fixed) continue;
    SCOPED_TRACE(form.signature);
    const auto in = HostTensor::random({form.data, {1, 3, 5, 64}, {0, 0.1f}}, 3);
    const OpRun run = run_fast(form, in, keeps, 0.0f, std::string(form.data).back() == 'B' ? 1.0 / 256 : 1.0 / 32768);
    ASSERT_EQ(run.status, 0);
    std::vector<double> kept;
    for_each_index(in.dims(), [&](const Index& i) {
      if (keeps(i)) {
        kept.push_back(run.output().code(i));
      } else {
        EXPECT_EQ(run.output().code(i), 0);
      }
    });
    EXPECT_THAT(kept, Each(kept.front()));
  }
}

// Where the blocks of input and output line up, both pixels of a column pair go through the kernel at once; an input
// one column further into its blocks leaves every pixel on its own. The codes must not tell the two apart, whatever
// branch beta's factor and the output's step take. The sharpest factors take values a few codes apart, so that more
// than the largest code keeps some weight.
TEST(MaskedSoftmax, PairsOfPixelsGiveTheCodesOfSinglePixels) {
  struct Case {
    float beta;
    double out_step;
    double spread = 8;
  };
  const Case kCases[] = {{1.0f, 1.0 / 32768},           {40.0f, 1.0 / 32768},          {1000.0f, 1.0 / 32768},
                         {1000.0f, 1.0 / 32768, 0.005}, {2200.0f, 1.0 / 32768, 0.005}, {0.3f, 3.0},
                         {2.0f, std::ldexp(1.0, -24)}};
  const KeepRule causal = [](const Index& i) { return i[3] <= 13 * i[2] + 5 * i[1]; };
  // The last block of the deeper pixels holds more channels than a 512-bit vector of pairs.
  for (const uint32_t depth : {100u, 108u}) {
    for (const Case& factors : kCases) {
      const Dims dims = {1, 3, 7, depth};
      SCOPED_TRACE(depth);
      SCOPED_TRACE(factors.beta);
      SCOPED_TRACE(factors.spread);
      const TensorSpec spec{"cH", dims, {30000, 1.0f / 2048}};
      const auto in = HostTensor::random(spec, 4, -factors.spread, factors.spread);
      TensorSpec shifted = spec;
      shifted.pad = {0, 0, 1, 0};
      const HostTensor mask = translated("cH", dims, causal);
      const OpRun table = run_op("MaskProcess@cH*2", {{"cH", {1, 3, 7, 32}}}, {mask});
      const auto softmax = [&](const HostTensor& codes) {
        return run_op("MaskedSoftmax_Crouton@cH*4.t", {{"cH", dims, {0, static_cast<float>(factors.out_step)}}},
                      {codes, mask, table.output(), HostTensor::scalar(factors.beta)})
            .output();
      };
      const auto plain = [&](const HostTensor& codes) {
        return run_op("Softmax_Crouton@cH*2.t", {{"cH", dims, {0, static_cast<float>(factors.out_step)}}},
                      {codes, HostTensor::scalar(factors.beta)})
            .output();
      };
      for (const auto& form : {std::function(softmax), std::function(plain)}) {
        const HostTensor paired = form(in);
        EXPECT_THAT(paired.codes(), ElementsAreArray(form(in.as(shifted)).codes()));
        // The channels after the depth, to the end of its block, are zeros.
        for_each_index({1, 3, 7, 128 - depth}, [&](const Index& i) {
          ASSERT_EQ(paired.code({i[0], i[1], i[2], i[3] + static_cast<int>(depth)}), 0) << i[1] << " " << i[2];
        });
      }
    }
  }
}

TEST(MaskedSoftmax, RefusesARunTableTooShallowForItsLists) {
  const auto in = HostTensor::random({"cH", {1, 2, 4, 128}, {0, 0.1f}}, 3);
  const HostTensor mask = translated("cH", in.dims(), [](const Index&) { return true; });
  const OpRun process = run_op("MaskProcess@cH*2", {{"cH", {1, 2, 4, 1}}}, {mask});
  EXPECT_EQ(process.status, kShapeMismatch);
  const OpRun softmax = run_op("MaskedSoftmax_Crouton@cH*4.t", {in.spec()},
                               {in, mask, HostTensor({"cH", {1, 2, 4, 1}}), HostTensor::scalar(1.0f)});
  EXPECT_EQ(softmax.status, kShapeMismatch);
  EXPECT_TRUE(std::ranges::all_of(softmax.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
}

TEST(MaskedSoftmaxReference, IsTheSoftmaxOverTheChannelsWhereTheMaskIsZero) {
  const Dims dims = {2, 3, 4, 7};
  const auto in = HostTensor::random({"ff", dims}, 5, -4, 4);
  // -0.0 takes part; 1.0, -1.0 and NaN do not.
  const double kMaskValues[] = {0.0, -0.0, 1.0, -1.0, NAN};
  HostTensor mask({"ff", dims});
  for_each_index(dims, [&](const Index& i) { mask.set_value(i, kMaskValues[(i[3] + i[2]) % 5]); });
  const KeepRule keeps = [](const Index& i) { return (i[3] + i[2]) % 5 < 2; };
  for (const char* signature : {"MaskedSoftmax_ref@t*4", "MaskedSoftmax_Crouton_ref@t*4"}) {
    SCOPED_TRACE(signature);
    const OpRun run = run_op(signature, {{"ff", dims}}, {in, mask, HostTensor::scalar(0.75f)});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> expected = softmax_codes(in, keeps, 0.75, 1);
    const std::vector<double> values = run.output().values();
    for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], expected[i], 1e-6) << i;
  }
  // One channel that takes part has all the weight.
  const auto line = HostTensor::from_values({"ff", {1, 1, 1, 3}}, {5, -2, 9});
  const auto one = HostTensor::from_values({"ff", {1, 1, 1, 3}}, {1, 0, 1});
  EXPECT_THAT(run_op("MaskedSoftmax_ref@t*4", {line.spec()}, {line, one, HostTensor::scalar(1.0f)}).output().values(),
              ElementsAreArray({0.0, 1.0, 0.0}));
}

TEST(SoftmaxMask, ClearsWhatTheMaskLeavesOut) {
  // The 8-bit form reads one code for each channel from the mask's first pixel.
  const auto in = HostTensor::random({"cB", {1, 3, 9, 40}}, 7, 1, 255);
  HostTensor channels({"cB", {1, 1, 1, 40}, {128, 1}});
  for_each_index(channels.dims(), [&](const Index& i) { channels.set_code(i, i[3] % 3 == 0 ? 128 : i[3]); });
  const OpRun run = run_op("Softmax.mask@cB*3", {in.spec()}, {in, channels});
  ASSERT_EQ(run.status, 0);
  for_each_index(in.dims(), [&](const Index& i) { EXPECT_EQ(run.output().code(i), i[3] % 3 == 0 ? 0 : in.code(i)); });

  // The 16-bit forms clear where the mask's code is 0 and keep any other.
  const auto wide_in = HostTensor::random({"cH", {1, 3, 5, 40}}, 7, 1, 65535);
  for (const std::string mask_type : {"cH", "cB"}) {
    HostTensor mask({mask_type.c_str(), wide_in.dims()});
    for_each_index(mask.dims(), [&](const Index& i) { mask.set_code(i, (i[1] + i[3]) % 4 == 0 ? 0 : 1); });
    const OpRun cleared =
        run_op(mask_type == "cH" ? "Softmax.mask@cH*3" : "Softmax.mask@cH*2.cB", {wide_in.spec()}, {wide_in, mask});
    ASSERT_EQ(cleared.status, 0);
    for_each_index(wide_in.dims(), [&](const Index& i) {
      EXPECT_EQ(cleared.output().code(i), mask.code(i) == 0 ? 0 : wide_in.code(i));
    });
  }
  const OpRun mismatched = run_op("Softmax.mask@cH*3", {wide_in.spec()}, {wide_in, HostTensor({"cH", {1, 3, 5, 8}})});
  EXPECT_EQ(mismatched.status, kShapeMismatch);
}

// The compact mask stands in for the full one only under a flag of exactly 1; any other flag leaves the kernel on the
// full mask, whatever the compact copy holds.
TEST(MaskedSoftmax, OnlyAFlagOfOneReadsTheCompactMask) {
  const Dims dims = {1, 4, 5, 128};
  const KeepRule keeps = [](const Index& i) { return i[3] < (i[1] % 2 == 0 ? 70 : 50); };
  const auto in = HostTensor::random({"CH", dims, {9, 1.0f / 16}}, 5, -6, 6);
  const HostTensor mask = translated("cH", dims, keeps);
  const OpRun table =
      run_op("MaskProcess.cache@CH.fi.CH*2", {{"CH", {1, 4, 5, 32}}, {"fi", {1, 1, 1, 1}}, {"CH", {1, 4, 5, 64}}},
             {retyped(mask, "CH")});
  ASSERT_EQ(table.outputs[1].code({0, 0, 0, 0}), 1);
  const HostTensor empty({"CH", {1, 4, 5, 64}});
  const auto softmax = [&](double flag, const HostTensor& compact) {
    return run_op("MaskedSoftmax_Crouton.cache@CH*2.cH.CH.t.CH.t", {{"CH", dims, {0, 1.0f / 32768}}},
                  {in, mask, table.outputs[0], HostTensor::from_values({"fi", {1, 1, 1, 1}}, {flag}), compact,
                   HostTensor::scalar(1.0f)})
        .output()
        .codes();
  };
  const std::vector<double> expected = softmax(1, table.outputs[2]);
  EXPECT_THAT(expected, ::testing::Not(ElementsAreArray(softmax(1, empty))));
  for (double flag : {0.0, 2.0}) EXPECT_THAT(softmax(flag, empty), ElementsAreArray(expected)) << flag;
}

}  // namespace
}  // namespace vrek::testing
