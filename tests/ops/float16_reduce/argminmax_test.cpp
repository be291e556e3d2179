/*
 * Checks half-precision argmax and argmin ops, chosen by signature string and run through run_op,
 * against a plain scan in double precision. A Form turns its name and input type into the
 * signature, run_form supplies the input and an axis tensor, and indices_of reads the result back
 * for comparison with first_extremes. Ties must go to the first position. NaN and infinity fall
 * outside that scan, so their expected indices are written out by hand for each variant and shape.
 * The remaining tests cover refused axes and shapes, the log line, and a direct call of the flat
 * depth routine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kernels/float16_argmax.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

// Raw half-precision words. kLowest is -65504, the finite neighbour of -infinity, so the pair
// shows whether a search tells the two apart.
constexpr uint16_t kNan = 0x7E00, kPlusInfinity = 0x7C00, kMinusInfinity = 0xFC00, kLowest = 0xFBFF;
constexpr uint16_t kFive = 0x4500;

// Takes the dims by value, so the caller's shape stays as it was. The axis indexes directly and
// must already be in 0 to 3.
Dims reduced(Dims dims, size_t axis) {
  dims[axis] = 1;
  return dims;
}

// The first position along `axis` of the largest (or smallest) value, compared as doubles; finite inputs only.
std::vector<int32_t> first_extremes(const std::vector<uint16_t>& words, const Dims& dims, size_t axis, bool largest) {
  std::vector<int32_t> indices;
  size_t strides[4] = {1, 1, 1, 1};
  // Row-major strides, built from the innermost dimension outwards: dims {1, 3, 5, 2} give {30,
  // 10, 2, 1}.
  for (int i = 2; i >= 0; --i) strides[i] = strides[i + 1] * dims[i + 1];
  // The reduced shape has length 1 along the axis, so each visit stands for one line and `at` is
  // the offset of that line's first element.
  for_each_index(reduced(dims, axis), [&](const Index& index) {
    size_t at = 0;
    for (size_t i = 0; i < 4; ++i) at += index[i] * strides[i];
    const auto value = [&](size_t position) {
      return static_cast<double>(kivra::Float16::from_bits(words[at + position * strides[axis]]));
    };
    size_t best = 0;
    for (size_t position = 1; position < dims[axis]; ++position) {
      // The strict comparison keeps the earlier position on a tie, and +0 and -0 compare equal as
      // doubles, so neither displaces the other.
      if (largest ? value(position) > value(best) : value(position) < value(best)) best = position;
    }
    indices.push_back(static_cast<int32_t>(best));
  });
  return indices;
}

HostTensor axis_tensor(int32_t axis, const std::string& type = "fi") {
  return HostTensor::from_values({type, {1, 1, 1, 1}}, {double(axis)});
}

// The harness hands values back as doubles, which hold any int32 exactly, so the cast loses
// nothing.
std::vector<int32_t> indices_of(const HostTensor& tensor) {
  std::vector<int32_t> indices;
  for (const double value : tensor.values()) indices.push_back(static_cast<int32_t>(value));
  return indices;
}

struct Form {
  std::string name;   // Without the "@": "Argmax.fp16", "Argmin.fp16.tcm^010", ...
  std::string input;  // "fe", "Fe", "ce", "Ce"
  bool largest;

  std::string signature() const {
    const std::string index = input[0] == 'f' || input[0] == 'c' ? "fi" : "Fi";
    return name + "@" + index + "." + input + "." + index;
  }
};

// The order matters: IndicesStayExactBeyondTheSixteenBitGroups picks entry 0 as its argmax and
// entry 5 as its argmin.
const Form kForms[] = {
    {"Argmax.fp16", "fe", true},          {"Argmin.fp16", "fe", false},         {"Argmax.fp16^010", "fe", true},
    {"Argmin.fp16.tcm^010", "Fe", false}, {"Argmax.fp16.tcm", "Ce", true},      {"Argmin.fp16", "ce", false},
    {"Argmax.fp16^010", "ce", true},      {"Argmin.fp16.tcm^010", "Ce", false},
};

OpRun run_form(const Form& form, const HostTensor& in, int32_t axis, const Dims& out_dims) {
  const std::string index = form.signature().substr(form.name.size() + 1, 2);
  return run_op(form.signature(), {TensorSpec{index, out_dims}}, {in, axis_tensor(axis, index)});
}

// Values 0 to 3 and their negations, so that most lines hold ties.
std::vector<uint16_t> tied_words(size_t count, uint32_t seed) {
  // The seed fixes the sequence, so a failure repeats with the same words. Seven distinct values
  // mean that a line longer than seven must contain a repeat.
  std::mt19937 random(seed);
  std::vector<uint16_t> words(count);
  for (uint16_t& word : words) word = kivra::Float16(static_cast<float>(static_cast<int>(random() % 7) - 3)).bits();
  return words;
}

TEST(Float16ArgSearch, EveryPathFindsTheFirstExtreme) {
  struct Shape {
    Dims dims;
    std::vector<int32_t> axes;
  };
  // The depths 31, 32, 33, 64 and 65 sit on and around multiples of 32, and the lengths 300, 260
  // and 140 take height, width and batch past 128. Negative axes count from the end: -1 is the
  // depth and -4 the batch.
  const Shape kShapes[] = {
      {{1, 3, 5, 1}, {1, 2, 3}}, {{1, 2, 3, 2}, {3, -1}}, {{2, 2, 3, 31}, {0, 3}},  {{1, 2, 2, 32}, {3, -3}},
      {{1, 1, 3, 33}, {3, 2}},   {{1, 2, 1, 64}, {3, 1}}, {{1, 1, 2, 65}, {3, -4}}, {{1, 300, 2, 3}, {1}},
      {{1, 1, 260, 70}, {2}},    {{140, 1, 1, 5}, {0}},   {{1, 8, 8, 32}, {1}},     {{1, 5, 12, 32}, {1}},
  };
  for (const Form& form : kForms) {
    for (const Shape& shape : kShapes) {
      const bool blocked = form.input[0] == 'c' || form.input[0] == 'C';
      // Blocked inputs get an extra list of four numbers in their spec. The expected indices come
      // from shape.dims alone, so that list must not change the result.
      const TensorSpec spec =
          blocked ? TensorSpec{form.input, shape.dims, {}, {0, 3, 1, 5}} : TensorSpec{form.input, shape.dims};
      const size_t count = size_t{shape.dims[0]} * shape.dims[1] * shape.dims[2] * shape.dims[3];
      const std::vector<uint16_t> words = tied_words(count, count);
      const HostTensor in = float16_words(spec, [&](size_t i) { return words[i]; });
      for (const int32_t axis : shape.axes) {
        // The op receives the axis as written, negative or not; the output shape and the reference
        // scan need the resolved one, so -3 becomes 1 for them.
        const size_t resolved = axis < 0 ? axis + 4 : axis;
        SCOPED_TRACE(form.signature() + " axis " + std::to_string(axis) + " depth " + std::to_string(shape.dims[3]));
        const OpRun run = run_form(form, in, axis, reduced(shape.dims, resolved));
        ASSERT_EQ(run.status, 0);
        EXPECT_THAT(indices_of(run.output()),
                    ElementsAreArray(first_extremes(words, shape.dims, resolved, form.largest)));
      }
    }
  }
}

TEST(Float16ArgSearch, IndicesStayExactBeyondTheSixteenBitGroups) {
  // The extreme lies past 128 and past 256 steps, and an equal one later must not displace it.
  for (const uint32_t at : {129u, 200u, 257u, 299u}) {
    const Dims dims{1, 300, 1, 2};
    // Two columns of 300 rows, all 1.0. Row `at` gets 5.0 in column 0 and -5.0 in column 1, so
    // each direction has one column with a distant extreme.
    std::vector<uint16_t> words(600, 0x3C00);
    words[at * 2] = kFive;
    words[at * 2 + 1] = 0xC500;
    // The repeat goes into column 0 only, where it tests the argmax. For 299 there is no next row,
    // and the guard keeps the write inside the 600 words.
    if (at + 1 < 300) words[(at + 1) * 2] = kFive;
    for (const Form& form : {kForms[0], kForms[5]}) {
      const HostTensor in = float16_words({form.input, dims}, [&](size_t i) { return words[i]; });
      const OpRun run = run_form(form, in, 1, {1, 1, 1, 2});
      ASSERT_EQ(run.status, 0);
      // In the column without its extreme the rows of 1.0 tie, so the answer there is 0. With `at`
      // 200 the argmax gives {200, 0} and the argmin {0, 200}.
      EXPECT_THAT(indices_of(run.output()), ElementsAreArray({form.largest ? at : 0u, form.largest ? 0u : at}))
          << form.signature() << " at " << at;
    }
  }
}

TEST(Float16ArgSearch, SpecialValuesFollowEachPathsRules) {
  struct Case {
    const char* what;
    std::string signature_name;
    std::string input;
    Dims dims;
    int32_t axis;
    // May be shorter than the axis; the last word then fills the remaining positions.
    std::vector<uint16_t> words;
    int32_t index;
  };
  // The same words can have different right answers. NaN then 5.0 gives 0 under "Argmax.fp16" but
  // 1 under "Argmax.fp16^010", and for blocked -infinity then -65504 the plain name gives 0 with 8
  // rows and 1 with 9. These rows pin down which name and shape lead to which rule, so a change to
  // the choice of path shows up here.
  const Case kCases[] = {
      {"NaN beside a number over a depth of two", "Argmax.fp16", "fe", {1, 1, 1, 2}, 3, {kNan, kFive}, 0},
      {"NaN beside a number over a depth of two", "Argmax.fp16^010", "fe", {1, 1, 1, 2}, 3, {kNan, kFive}, 1},
      {"NaN beside -infinity over a depth of two", "Argmax.fp16^010", "fe", {1, 1, 1, 2}, 3, {kNan, kMinusInfinity}, 1},
      {"NaN first over a longer depth", "Argmax.fp16", "fe", {1, 1, 1, 5}, 3, {kNan, 0x3C00, kFive, 0, 0}, 0},
      {"NaN first over a longer depth", "Argmax.fp16^010", "fe", {1, 1, 1, 5}, 3, {kNan, 0x3C00, kFive, 0, 0}, 2},
      {"NaN first over a blocked depth", "Argmin.fp16", "ce", {1, 1, 1, 3}, 3, {kNan, 0xC500, 0}, 0},
      {"NaN first over a blocked depth", "Argmin.fp16^010", "ce", {1, 1, 1, 3}, 3, {kNan, 0xC500, 0}, 1},
      {"NaN on the right of a pair", "Argmax.fp16", "fe", {1, 1, 1, 3}, 3, {0, kNan, 0x3C00}, 2},
      {"NaN first along the height", "Argmax.fp16", "fe", {1, 3, 1, 1}, 1, {kNan, 0x3C00, kFive}, 2},
      {"-infinity then the lowest number", "Argmax.fp16", "ce", {1, 2, 4, 32}, 1, {kMinusInfinity, kLowest}, 0},
      {"-infinity then the lowest number", "Argmax.fp16^010", "ce", {1, 2, 4, 32}, 1, {kMinusInfinity, kLowest}, 1},
      {"-infinity then the lowest number, long rows",
       "Argmax.fp16",
       "ce",
       {1, 9, 4, 32},
       1,
       {kMinusInfinity, kLowest},
       1},
      {"-infinity then the lowest number, eight rows",
       "Argmax.fp16",
       "ce",
       {1, 8, 4, 32},
       1,
       {kMinusInfinity, kLowest},
       0},
      {"-infinity then the lowest number, width 6",
       "Argmax.fp16",
       "ce",
       {1, 2, 6, 32},
       1,
       {kMinusInfinity, kLowest},
       1},
      {"-infinity then the lowest number, two images",
       "Argmax.fp16",
       "ce",
       {2, 2, 4, 32},
       1,
       {kMinusInfinity, kLowest},
       1},
      {"-infinity then the lowest number, flat", "Argmax.fp16", "fe", {1, 2, 4, 32}, 1, {kMinusInfinity, kLowest}, 1},
      {"+infinity then the highest number", "Argmin.fp16", "ce", {1, 2, 4, 32}, 1, {kPlusInfinity, 0x7BFF}, 0},
      {"all -infinity", "Argmax.fp16", "fe", {3, 1, 1, 1}, 0, {kMinusInfinity, kMinusInfinity, kMinusInfinity}, 0},
      {"all NaN", "Argmax.fp16^010", "ce", {1, 1, 3, 1}, 2, {kNan, kNan, kNan}, 0},
      {"all +infinity", "Argmin.fp16", "fe", {1, 1, 3, 1}, 2, {kPlusInfinity, kPlusInfinity, kPlusInfinity}, 0},
      {"-0 after +0", "Argmin.fp16", "fe", {1, 1, 1, 2}, 3, {0x0000, 0x8000}, 0},
  };
  for (const Case& c : kCases) {
    // The direction comes from the name in the signature. Neither signature() nor run_form reads
    // `largest`, so a fixed true does not affect the Argmin cases.
    const Form form{c.signature_name, c.input, true};
    SCOPED_TRACE(std::string(c.what) + ": " + form.signature());
    // Every line of the tensor repeats the words along the axis.
    const size_t resolved = static_cast<size_t>(c.axis);
    size_t strides[4] = {1, 1, 1, 1};
    for (int i = 2; i >= 0; --i) strides[i] = strides[i + 1] * c.dims[i + 1];
    const HostTensor in = float16_words({c.input, c.dims}, [&](size_t i) {
      // Recovers the position along the axis from the flat index. For dims {1, 2, 4, 32} and axis
      // 1 the stride is 128, so i = 130 gives position 1 and the second word.
      const size_t position = i / strides[resolved] % c.dims[resolved];
      return position < c.words.size() ? c.words[position] : c.words.back();
    });
    const OpRun run = run_form(form, in, c.axis, reduced(c.dims, resolved));
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(indices_of(run.output()), Each(c.index));
  }
}

TEST(Float16ArgSearch, RefusesABadAxisOrOutputAndWritesNothing) {
  const HostTensor in = HostTensor::random({"ce", {1, 2, 3, 4}}, 1, -2, 2);
  // Axis -4 is valid and runs in EveryPathFindsTheFirstExtreme, so -5 and 4 are the nearest values
  // on either side that must be refused.
  for (const int32_t axis : {4, -5, 7}) {
    const LogCapture log;
    const OpRun run = run_op("Argmax.fp16@fi.ce.fi", {{"fi", {1, 2, 3, 1}}}, {in, axis_tensor(axis)});
    EXPECT_EQ(run.status, kivra::to_result(kivra::GraphStatus::BadParameter));
    // An output still made up of kPoison bytes shows that the op returned before storing anything.
    EXPECT_TRUE(std::ranges::all_of(run.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
    EXPECT_TRUE(log.contains("nn_axis:12::ERROR:Axis value " + std::to_string(axis) +
                             " is out of range. Must be in the range -4 < axis < 4"))
        << log.text();
  }
  // Axis 3 calls for {1, 2, 3, 1}. The last wrong shape also has six elements, so comparing
  // element counts would not be enough to refuse it.
  for (const Dims& wrong : {Dims{1, 2, 3, 4}, Dims{1, 2, 1, 1}, Dims{1, 1, 1, 6}}) {
    const OpRun run = run_op("Argmin.fp16^010@fi.ce.fi", {{"fi", wrong}}, {in, axis_tensor(3)});
    EXPECT_EQ(run.status, kShapeMismatch);
  }
}

TEST(Float16ArgSearch, ExecutionLineNamesTheImplementation) {
  const LogCapture log(11);
  const OpRun run = run_op("Argmin.fp16.tcm^010@Fi.Ce.Fi", {{"Fi", {1, 1, 1, 1}}},
                           {HostTensor::random({"Ce", {1, 1, 1, 4}}, 2), axis_tensor(3, "Fi")});
  ASSERT_EQ(run.status, 0);
  // The template arguments tie the signature to the code that ran: Argmin appears as IS_MAX =
  // false and the "^010" form as VERSION = 1.
  EXPECT_TRUE(
      log.contains("fp16_argminmax:846:argminmax_fp16 GraphStatus argminmax_fp16(OType &, const IType &, const "
                   "Int32Tensor &) [OType = ConcreteTensor<Tdefs::Int32>, IType = "
                   "ConcreteTensor<Tdefs::F16Crouton>, IS_MAX = false, VERSION = 1] execute!\n"))
      << log.text();
}

TEST(Float16ArgmaxDepthRoutine, MatchesAScanOfEachPosition) {
  for (const uint32_t depth : {1u, 2u, 31u, 32u, 33u, 64u, 65u, 100u}) {
    const Dims dims{2, 3, 2, depth};
    const std::vector<uint16_t> words = tied_words(12 * depth, depth);
    std::vector<kivra::Float16> in;
    for (const uint16_t word : words) in.push_back(kivra::Float16::from_bits(word));
    // Twelve positions (2 * 3 * 2) plus one guard element. -7 cannot be an index, so a changed
    // guard means a write past the end.
    std::vector<int32_t> out(13, -7);
    kivra::argmax_depth_flat_fp16(out.data(), in.data(), 2, 3, 2, depth);
    EXPECT_EQ(out.back(), -7) << "wrote past the positions";
    // The guard has to go before the comparison, since ElementsAreArray also requires equal
    // lengths.
    out.pop_back();
    EXPECT_THAT(out, ElementsAreArray(first_extremes(words, dims, 3, true))) << "depth " << depth;
  }
}

}  // namespace
}  // namespace vrek::testing
