// Ops that move, pick or repeat elements, run where the encodings of their value inputs differ from the output's: each
// element of the output is the value of the element it comes from, requantized to the output's encoding (rounded to
// nearest and saturated), and an element that comes from nowhere is a real 0; the ops requantize through floats, so a
// code of the exact value is allowed, or what a row's stated arithmetic allows. Every registered variant that a row's
// pattern names runs at input-to-output step ratios from 2^-20 to 2^20, zero points at both ends of the codes, and
// with all encodings equal, where the codes must come through as they are stored. An op that keeps codes instead
// refuses every other encoding.
//
// A row names its variants, the sizes of the outputs (the first is checked), the inputs (value data of some sizes,
// which takes the encodings of the case, or a tensor given whole, such as an index list or a record), and where each
// output element comes from.
#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/factor_limits.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace moves {

// Element `at` of input `input` of the op.
struct Source {
  size_t input;
  Index at;
};

// Where the output element at an index comes from. Nothing means a real 0.
using Origin = std::function<std::optional<Source>(const Index&)>;

// For an op that combines what it moves: the real value of the output element at an index, given the inputs and the
// output's encoding, where the op's stated arithmetic rounds on the way.
using Combined = std::function<double(const Index&, const std::vector<HostTensor>&, const Quantization& out)>;

// Value data of these sizes, or an input given whole.
using Input = std::variant<Dims, HostTensor>;

struct Move {
  const char* name;
  const char* pattern;
  std::vector<Dims> outputs;
  std::vector<Input> inputs;
  Origin origin;
  OpOptions options = {};
  // The op keeps stored codes, cut to the output's width, and refuses value inputs in another encoding than the
  // output's.
  bool refuses_other_encodings = false;
  // An element that comes from nowhere is code 0, whatever value that stands for.
  bool fills_code_0 = false;
  Combined combined = nullptr;      // in place of the origin
  double allowed = 1;               // codes from the model
  double relative = 0;              // and a share of the distance from the output's zero, for multipliers of few bits
  bool offset_free = false;         // the value inputs' codes count from 0, whatever their zero
  bool one_input_encoding = false;  // every value input takes the first one's encoding
};

bool is_quantized(const std::string& type) {
  return !type.empty() && std::string("BbHhs").find(type.back()) != std::string::npos;
}

// Input-to-output step ratios: both ends, and some between that are not powers of two.
const double kRatios[] = {0x1p-20, 0x1p-9, 0.77 * 0x1p-2, 1, 1.37, 0.77 * 0x1p7, 1.37 * 0x1p13, 0x1p20};
constexpr size_t kRatioCount = std::size(kRatios);

// The encodings of one case: of the output, and of each value input in turn.
struct Encodings {
  Quantization out;
  std::vector<Quantization> in;
};

// Case `number` of the grid: ratio, input zero at either end, output zero at either end; value inputs after the first
// take other ratios and the other end, so that the inputs of one op differ from each other too. The last case gives
// every input the output's encoding.
std::optional<Encodings> encodings_of(size_t number, const CodeRange& out_range, const std::vector<CodeRange>& in,
                                      bool offset_free, bool one_input_encoding, std::span<const double> ratios) {
  constexpr float kOutStep = 0.25f;
  const size_t cases = ratios.size() * 4;
  if (number > cases) return std::nullopt;
  const bool wide = out_range.highest > 0x1p20;
  Encodings encodings{{0, kOutStep}, {}};
  if (number == cases) {
    encodings.out.offset = wide ? 0 : static_cast<int32_t>(out_range.lowest + 3);
    encodings.in.assign(in.size(), encodings.out);
    return encodings;
  }
  const size_t ratio = number / 4;
  const bool high_in = number % 2 != 0, high_out = (number / 2) % 2 != 0;
  const auto end = [](const CodeRange& range, bool high) {
    // Zeros of 32-bit codes sit near 0, where a float still holds every code.
    if (range.highest > 0x1p20) return high ? 1000 : -1000;
    return static_cast<int32_t>(high ? range.highest : range.lowest);
  };
  encodings.out.offset = end(out_range, high_out);
  for (size_t k = 0; k < in.size(); ++k) {
    const size_t turn = one_input_encoding ? 0 : k;
    const double r = ratios[(ratio + 3 * turn) % ratios.size()];
    const int32_t zero = offset_free ? 0 : end(in[k], turn % 2 == 0 ? high_in : !high_in);
    encodings.in.push_back({zero, static_cast<float>(r * kOutStep)});
  }
  return encodings;
}

// Codes spread over the whole range of a type, both ends among them, in another order for each case and input.
HostTensor spread_codes(const TensorSpec& spec, const CodeRange& range, size_t number, size_t input) {
  const size_t count = spec.element_count();
  std::vector<double> codes(count);
  // 32-bit codes keep to those that a float holds within a part in 2^23.
  const CodeRange spread = range.highest > 0x1p20 ? CodeRange{-(0x1p30), 0x1p30} : range;
  const double span = spread.highest - spread.lowest;
  for (size_t i = 0; i < count; ++i) {
    const size_t turn = (i * 7 + number * 3 + input * 5) % std::max<size_t>(count, 1);
    const double share = count == 1 ? (number % 2) : static_cast<double>(turn) / static_cast<double>(count - 1);
    codes[i] = std::round(spread.lowest + share * span);
  }
  return HostTensor::from_codes(spec, codes);
}

// The code that a real value takes in an encoding, saturated, before rounding.
double exact_code(double value, const Quantization& quant, const CodeRange& range) {
  return std::clamp(quant.offset + value / quant.step, range.lowest, range.highest);
}

std::string index_text(const Dims& dims, const Index& at) {
  std::string text;
  for (size_t d = 0; d < dims.size(); ++d) text += (d ? "," : "(") + std::to_string(at[d]);
  return text + ")";
}

// Runs one case of one variant, and lists the output elements further than a code from the model.
std::string misses(const Move& move, const Variant& variant, size_t number, std::span<const double> ratios = kRatios) {
  const size_t output_count = move.outputs.size();
  const std::string out_type = variant.types.at(0);
  const CodeRange out_range = CodeRange::of(out_type);
  std::vector<size_t> data_inputs;
  std::vector<CodeRange> in_ranges;
  for (size_t k = 0; k < move.inputs.size(); ++k) {
    if (std::holds_alternative<Dims>(move.inputs[k]) && is_quantized(variant.types.at(output_count + k))) {
      data_inputs.push_back(k);
      in_ranges.push_back(CodeRange::of(variant.types.at(output_count + k)));
    }
  }
  const std::optional<Encodings> encodings =
      encodings_of(number, out_range, in_ranges, move.offset_free, move.one_input_encoding, ratios);
  if (!encodings) return "";
  std::vector<TensorSpec> outputs;
  for (size_t k = 0; k < output_count; ++k) {
    outputs.push_back(variant.operand(k, move.outputs[k], k == 0 ? encodings->out : Quantization{}));
  }
  std::vector<HostTensor> inputs;
  for (size_t k = 0; k < move.inputs.size(); ++k) {
    const std::string& type = variant.types.at(output_count + k);
    if (const auto* dims = std::get_if<Dims>(&move.inputs[k])) {
      const auto data = std::ranges::find(data_inputs, k);
      const size_t which = static_cast<size_t>(data - data_inputs.begin());
      const Quantization quant = data == data_inputs.end() ? Quantization{} : encodings->in[which];
      const TensorSpec spec = variant.operand(output_count + k, *dims, quant);
      inputs.push_back(data == data_inputs.end() ? HostTensor::random(spec, static_cast<uint32_t>(k))
                                                 : spread_codes(spec, in_ranges[which], number, k));
    } else {
      const HostTensor& given = std::get<HostTensor>(move.inputs[k]);
      inputs.push_back(type == "t" || type == given.spec().type ? given : given.as({type, given.dims()}));
    }
  }
  const OpRun run = run_op(variant.signature, outputs, inputs, move.options);
  std::ostringstream wrong;
  wrong << "output " << encodings->out.offset << ", " << encodings->out.step << ", inputs";
  for (const Quantization& quant : encodings->in) wrong << " " << quant.offset << ", " << quant.step << ";";
  const bool differ = std::ranges::any_of(encodings->in, [&](const Quantization& quant) {
    return quant.offset != encodings->out.offset || quant.step != encodings->out.step;
  });
  if (move.refuses_other_encodings && differ) return run.status != 0 ? "" : wrong.str() + " not refused";
  if (run.status != 0) return wrong.str() + " status " + std::to_string(run.status);
  wrong << " ";
  int reported = 0;
  const HostTensor& got = run.output();
  const Dims& checked = outputs.front().dims;
  for_each_index(checked, [&](const Index& at) {
    const std::optional<Source> source = move.combined ? std::nullopt : move.origin(at);
    const double value = move.combined ? move.combined(at, inputs, encodings->out)
                         : source      ? inputs.at(source->input).value(source->at)
                                       : 0;
    const bool filled = !source && !move.combined;
    double expected = filled && move.fills_code_0 ? 0 : exact_code(value, encodings->out, out_range);
    if (move.refuses_other_encodings && source) {
      const double codes = out_range.highest - out_range.lowest + 1;
      expected = out_range.lowest + std::fmod(inputs.at(source->input).code(source->at) - out_range.lowest, codes);
    }
    const double allowed =
        move.allowed + std::abs(expected) * 0x1p-22 + move.relative * std::abs(expected - encodings->out.offset);
    if (std::abs(got.code(at) - expected) > allowed && reported++ < 4) {
      wrong << index_text(checked, at) << ": " << got.code(at) << " for " << expected << "; ";
    }
  });
  if (reported == 0) return "";
  if (reported > 4) wrong << reported << " in all";
  return wrong.str();
}

// ---- Inputs and origins that rows share.

HostTensor list(const std::vector<int32_t>& values) {
  return HostTensor::from_codes({"fi", {1, 1, 1, static_cast<uint32_t>(values.size())}},
                                std::vector<double>(values.begin(), values.end()));
}

HostTensor scalar(int32_t value) { return list({value}); }

Index at4(int b, int h, int w, int d) { return {b, h, w, d}; }

// The parts of a join along an axis, inputs 1 and 2 (input 0 is the axis), of `first` and then more elements there.
Origin joined(size_t axis, int first) {
  return [=](const Index& at) {
    Index from = at;
    if (at[axis] < first) return Source{1, from};
    from[axis] -= first;
    return Source{2, from};
  };
}

Dims with(Dims dims, size_t axis, uint32_t size) {
  dims[axis] = size;
  return dims;
}

// A join of two parts of `dims` with sizes `first` and `second` along `axis`.
Move join(const char* name, const char* pattern, const Dims& dims, size_t axis, uint32_t first, uint32_t second) {
  return {name,
          pattern,
          {with(dims, axis, first + second)},
          {scalar(static_cast<int32_t>(axis)), with(dims, axis, first), with(dims, axis, second)},
          joined(axis, static_cast<int>(first)),
          {.variadic = true}};
}

// Row-major number of an index.
size_t number_of(const Dims& dims, const Index& at) {
  size_t number = 0;
  for (size_t d = 0; d < dims.size(); ++d) number = number * dims[d] + static_cast<size_t>(at[d]);
  return number;
}

// The data (input 0), with updates landing on it in order, the later of two on one element staying.
Origin scattered(Dims out, const std::vector<std::pair<Index, Source>>& updates) {
  std::map<size_t, Source> landed;
  for (const auto& [target, source] : updates) landed.insert_or_assign(number_of(out, target), source);
  return [=](const Index& at) {
    const auto found = landed.find(number_of(out, at));
    return found == landed.end() ? Source{0, at} : found->second;
  };
}

// Rows of three into a 4 x 3 matrix, in four or five axes, of elements of one or two bytes: 7 lies outside it, and
// the last row lands where the first did.
Move row_scatter(const char* name, const char* pattern, size_t axes, uint32_t element_bytes) {
  const std::vector<int32_t> rows = {2, 7, 0, 2};
  const Dims out = axes == 4 ? Dims{1, 1, 4, 3} : Dims{1, 1, 1, 4, 3};
  Dims indices = out, updates(axes, 1);
  indices.back() = 1;
  updates.back() = 12;
  std::vector<std::pair<Index, Source>> landed;
  for (int r = 0; r < 4; ++r) {
    for (int e = 0; e < 3 && rows[r] < 4; ++e) {
      Index target{}, from{};
      target[axes - 2] = rows[r];
      target[axes - 1] = e;
      from[axes - 1] = 3 * r + e;
      landed.push_back({target, {2, from}});
    }
  }
  std::vector<uint32_t> counts(axes - 1, 1);
  counts.back() = 4;
  return {name,
          pattern,
          {out},
          {out, HostTensor::from_codes({axes == 4 ? "fi" : "f5i", indices}, {2, 7, 0, 2}), updates,
           ScatterNdParams{out, axes - 2, 1, element_bytes, counts, {}}.record().tensor()},
          scattered(out, landed)};
}

// Along the depth of two rows of four: -1 and 5 name nothing, and the second row's two updates land on one element.
const std::vector<double> kElementIndices = {3, 0, -1, 1, 1, 5};
const std::vector<std::pair<Index, Source>> kElementUpdates = {{at4(0, 0, 0, 3), {2, at4(0, 0, 0, 0)}},
                                                               {at4(0, 0, 0, 0), {2, at4(0, 0, 0, 1)}},
                                                               {at4(0, 0, 1, 1), {2, at4(0, 0, 1, 0)}},
                                                               {at4(0, 0, 1, 1), {2, at4(0, 0, 1, 1)}}};

// The inputs of an element scatter, after `outputs` outputs: data, indices, updates, axis and reduction.
std::vector<Input> element_scatter_inputs() {
  return {Dims{1, 1, 2, 4}, HostTensor::from_codes({"fi", {1, 1, 2, 3}}, kElementIndices), Dims{1, 1, 2, 3}, scalar(3),
          scalar(0)};
}

Move element_scatter(const char* name, const char* pattern, std::vector<Dims> outputs = {{1, 1, 2, 4}}) {
  std::vector<Input> inputs = element_scatter_inputs();
  return {name, pattern, std::move(outputs), std::move(inputs), scattered({1, 1, 2, 4}, kElementUpdates)};
}

// The same where updates combine with what they land on, rounded to the output's encoding after each step as the
// op states, and saturated there.
Move combining_scatter(const char* name, const char* pattern, double (*combine)(double, double), bool rounds,
                       std::vector<Dims> outputs = {{1, 1, 2, 4}}, double relative = 0) {
  const Combined combined = [=](const Index& at, const std::vector<HostTensor>& inputs, const Quantization& out) {
    const CodeRange range = CodeRange::of(inputs[0].spec().type);
    const auto in_output = [&](double value) {
      if (!rounds) return value;
      return (std::round(exact_code(value, out, range)) - out.offset) * out.step;
    };
    double value = in_output(inputs[0].value(at));
    for (const auto& [target, source] : kElementUpdates) {
      if (target == at) value = in_output(combine(value, inputs[2].value(source.at)));
    }
    return value;
  };
  return {name, pattern, std::move(outputs), element_scatter_inputs(), nullptr, {}, false, false, combined,
          1,    relative};
}

double sum(double a, double b) { return a + b; }
double product(double a, double b) { return a * b; }
double larger(double a, double b) { return std::max(a, b); }

// The element of data input 0 whose coordinate along `axis` is `index` in place of the output's, or nothing where
// that lies outside `size`.
std::optional<Source> along(const Index& at, size_t axis, int32_t index, uint32_t size) {
  if (index < 0 || static_cast<uint32_t>(index) >= size) return std::nullopt;
  Index from = at;
  from[axis] = index;
  return Source{0, from};
}

// An element named by a list of indices with the output's shape, as element gathers read them.
Origin element_gather(Dims out, size_t axis, uint32_t size, std::vector<int32_t> indices) {
  return [=](const Index& at) { return along(at, axis, indices[number_of(out, at)], size); };
}

HostTensor words(std::string type, Dims dims, const std::vector<int32_t>& values) {
  return HostTensor::from_codes({std::move(type), std::move(dims)}, std::vector<double>(values.begin(), values.end()));
}

// 3 lies outside the axis.
const std::vector<int32_t> kGathered = {2, 0, -1, 1, 3, 2, 1, 0};
const std::vector<int32_t> kGatheredOuter = {1, 0, 2, -1};

// Sums of 32 bits, in the data's steps, that a scatter adds to its data before it requantizes.
const std::vector<double> kSums = {0, 1, -1, 7, -300, 300, 70000, -70000, 0x1p20, -(0x1p24)};

Move summed_scatter(const char* name, const char* pattern) {
  const Combined combined = [](const Index& at, const std::vector<HostTensor>& inputs, const Quantization&) {
    return inputs[0].value(at) + inputs[1].code(at) * inputs[0].spec().quant.step;
  };
  return {name,    pattern, {{1, 1, 2, 5}}, {Dims{1, 1, 2, 5}, HostTensor::from_codes({"fi", {1, 1, 2, 5}}, kSums)},
          nullptr, {},      false,          false,
          combined};
}

// The k-th best of each row of the data (input 0) along the depth, largest or smallest first.
Combined best_of_row(bool largest) {
  return [=](const Index& at, const std::vector<HostTensor>& inputs, const Quantization&) {
    const HostTensor& data = inputs[0];
    std::vector<double> row;
    for (int d = 0; d < static_cast<int>(data.dims()[3]); ++d) row.push_back(data.value({at[0], at[1], at[2], d}));
    if (largest) {
      std::ranges::sort(row, std::greater<>());
    } else {
      std::ranges::sort(row);
    }
    return row.at(static_cast<size_t>(at[3]));
  };
}

Move top_k(const char* name, const char* pattern, bool largest,
           std::vector<Dims> outputs = {{1, 1, 2, 3}, {1, 1, 2, 3}}) {
  return {.name = name,
          .pattern = pattern,
          .outputs = std::move(outputs),
          .inputs = {Dims{1, 1, 2, 5}, scalar(3)},
          .combined = best_of_row(largest)};
}

// Each 2 x 2 block of pixels from the channels of one pixel, position first (without crd) or channel first.
Origin spread(bool crd) {
  return [=](const Index& at) {
    const int position = (at[1] % 2) * 2 + at[2] % 2;
    return Source{0, at4(at[0], at[1] / 2, at[2] / 2, crd ? at[3] * 4 + position : position * 2 + at[3])};
  };
}

HostTensor real(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

// One-hot runs along the depth for indices 0, 3 and -1 (none). The off value is given as a code of the output; the on
// value is requantized from its float16 rounding, good to a part in 2^11.
double one_hot(const Index& at, const std::vector<HostTensor>& inputs, const Quantization& out) {
  constexpr int kHot[] = {0, 3, -1};
  if (at[3] == kHot[at[2]]) return inputs[3].value({});
  return (inputs[4].code({}) - out.offset) * out.step;
}

// A condition of 1 x 2 x 3 x 5 codes, some 0.
const std::vector<double> kConditionCodes = [] {
  std::vector<double> codes(30);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = i % 3 == 0 ? 0 : (i * 37) % 256;
  return codes;
}();

const Move kMoves[] =
    {
        // Blocked joins: a shallow pair in one block, depths that start inside a block, heights, and batches.
        join("ConcatShallowPair", "Concat@[cC][BbH]\\.t\\.[cC][BbH]\\*2", {1, 2, 3, 8}, 3, 8, 8),
        join("ConcatDepth", "Concat@[cC][BbH]\\.t\\.[cC][BbH]\\*2", {1, 2, 3, 8}, 3, 5, 40),
        join("ConcatHeight", "Concat@[cC][BbH]\\.t\\.[cC][BbH]\\*2", {1, 2, 3, 5}, 1, 9, 1),
        join("ConcatBatch", "Concat@[cC][BbH]\\.t\\.[cC][BbH]\\*2", {1, 2, 3, 5}, 0, 1, 2),
        join("ConcatWide", "Concat@[wW]1H\\.t\\.[wW]1H\\*2", {1, 1, 3, 5}, 2, 2, 3),
        join("Concat1h", "Concat_1h@([cC]|[wW]1)[BH].*", {1, 2, 3, 5}, 1, 3, 2),
        join("ConcatFlat", "Concat@[fF][BbHhs]\\.t\\.[fF][BbHhs]\\*2", {1, 2, 3, 5}, 2, 1, 3),
        join("ConcatFlatDepth", "Concat@[fF][BbHhs]\\.t\\.[fF][BbHhs]\\*2", {1, 2, 3, 1}, 3, 1, 1),
        join("ConcatFlat5", "Concat@[fF]5[BH]\\.t\\.[fF]5[BH]\\*2", {1, 2, 1, 3, 5}, 1, 1, 2),
        {"ConcatDim",
         "ConcatDim@[fF]5[BH]\\.t\\.[fF][BH]\\*2",
         {{2, 1, 2, 3, 5}},
         {scalar(0), Dims{1, 2, 3, 5}, Dims{1, 2, 3, 5}},
         [](const Index& at) {
           return Source{static_cast<size_t>(1 + at[0]), at4(at[1], at[2], at[3], at[4])};
         },
         {.variadic = true}},
        {"Broadcast",
         "Broadcast@[fFcC][BH]\\*2|Broadcast@[fF]s\\*2",
         {{2, 3, 1, 5}},
         {Dims{1, 3, 1, 1}},
         [](const Index& at) {
           return Source{0, at4(0, at[1], 0, 0)};
         }},
        {"TileDepthThrice",
         "Tile_depth_thrice@[fF]H\\*2",
         {{1, 1, 2, 15}},
         {Dims{1, 1, 2, 5}},
         [](const Index& at) {
           return Source{0, at4(0, 0, at[2], at[3] / 3)};
         }},
        // The condition's codes choose, whatever its encoding: 0 takes y, a single element.
        {"Select",
         "Select\\.exe(\\.tcm)?@[^q]*",
         {{1, 2, 3, 5}},
         {HostTensor::from_codes({"fB", {1, 2, 3, 5}}, kConditionCodes), Dims{1, 2, 3, 5}, Dims{1, 1, 1, 1}},
         [](const Index& at) {
           const size_t number = static_cast<size_t>((at[1] * 3 + at[2]) * 5 + at[3]);
           return kConditionCodes[number] != 0 ? Source{1, at} : Source{2, {}};
         }},
        {"SelectByPredicate",
         "Select\\.exe(\\.tcm)?@[fF]B\\.qB\\.[fF]B\\*2",
         {{1, 2, 3, 5}},
         {HostTensor::from_codes({"qB", {1, 1, 1, 1}}, {0}), Dims{1, 2, 3, 5}, Dims{1, 2, 3, 5}},
         [](const Index& at) {
           return Source{2, at};
         }},
        {"SelectByPredicateX",
         "Select\\.exe(\\.tcm)?@[fF]B\\.qB\\.[fF]B\\*2",
         {{1, 2, 3, 5}},
         {HostTensor::from_codes({"qB", {1, 1, 1, 1}}, {7}), Dims{1, 1, 1, 1}, Dims{1, 2, 3, 5}},
         [](const Index&) {
           return Source{1, {}};
         }},
        {"MobileBertOutputMask",
         "MobileBertOutputMask@CB\\*3",
         {{1, 48, 8, 2}},
         {Dims{1, 48, 8, 2},
          HostTensor::from_formula({"fB", {1, 48, 8, 1}}, [](const Index& at) { return at[2] % 3; })},
         [](const Index& at) -> std::optional<Source> {
           if (at[2] % 3 == 0) return std::nullopt;
           return Source{0, at};
         },
         {},
         true,
         true},
        row_scatter("ScatterNd8", "ScatterNd(\\.tcm)?@[fF]B[.*].*", 4, 1),
        row_scatter("ScatterNd16", "ScatterNd(\\.tcm)?@[fF]H[.*].*", 4, 2),
        row_scatter("ScatterNd8In5D", "ScatterNd(\\.tcm)?@[fF]5B.*", 5, 1),
        row_scatter("ScatterNd16In5D", "ScatterNd(\\.tcm)?@[fF]5H.*", 5, 2),
        element_scatter("ScatterElements", "ScatterElements@[fF][BHs].*"),
        element_scatter("ScatterElementsOpt", "ScatterElements_opt(\\.invariant)?(\\^010)?@[fF]H.*"),
        combining_scatter("ScatterElementsAdd", "ScatterElements_add@[fF][BH].*", sum, true),
        combining_scatter("ScatterElementsMul", "ScatterElements_mul@[fF][BH].*", product, true),
        combining_scatter("ScatterElementsMax", "ScatterElements_max@[fF][BH].*", larger, true),
        // Codes are requantized by 15-bit multipliers, and cut.
        combining_scatter("ScatterElementsMaxOpt", "ScatterElements_opt_Scratch.*", larger, false,
                          {{1, 1, 2, 4}, {1, 1, 1, 32}}, 0x1p-14),
        summed_scatter("ScatterNdAdd", "ScatterNd_add\\.u32_to_u(8|16)@.*"),
        // The steps around the scatters that change the width of codes, keeping them.
        {"ScatterWidths",
         "Scatter(Nd|Elements)\\.(8to16|16to8|16to32)@.*",
         {{1, 1, 2, 5}},
         {Dims{1, 1, 2, 5}},
         [](const Index& at) {
           return Source{0, at};
         },
         {},
         true},
        // Offset-free 32-bit sums into the output's encoding, rounded for 16 bits and cut for 8.
        {.name = "ScatterElementsFrom32",
         .pattern = "ScatterElements\\.32to(8|16)(\\^010)?@.*",
         .outputs = {{1, 1, 2, 5}},
         .inputs = {Dims{1, 1, 2, 5}},
         .origin =
             [](const Index& at) {
               return Source{0, at};
             },
         .offset_free = true},
        {"GatherElements",
         "GatherElements(\\.non\\.tcm)?@(?!FH\\.FB)[fF][BHs][.*].*",
         {{1, 2, 2, 2}},
         {Dims{1, 2, 3, 2}, words("fi", {1, 2, 2, 2}, kGathered), scalar(2)},
         element_gather({1, 2, 2, 2}, 2, 3, kGathered)},
        {"GatherElements5D",
         "GatherElements_5D_ref@[fF]5[BH].*",
         {{4, 1, 1, 1, 2}},
         {Dims{3, 1, 1, 1, 2}, words("f5i", {4, 1, 1, 1, 2}, {1, 1, 0, 0, 2, 2, -1, -1}), scalar(0)},
         [](const Index& at) { return along(at, 0, kGatheredOuter[at[0]], 3); }},
        {.name = "GatherElementsPack",
         .pattern = "GatherElements\\.pack@.*",
         .outputs = {{1, 1, 2, 5}},
         .inputs = {Dims{1, 1, 2, 5}},
         .origin =
             [](const Index& at) {
               return Source{0, at};
             },
         .refuses_other_encodings = true},
        // Update row 1, then a data row, then update row 0.
        {"ScatterInverse",
         "ScatterInverse@[fF][BH].*",
         {{1, 1, 3, 2}},
         {Dims{1, 1, 3, 2}, list({1, -1, 0}), Dims{1, 1, 2, 2}, scalar(2)},
         [](const Index& at) {
           constexpr int kUpdate[] = {1, -1, 0};
           return kUpdate[at[2]] < 0 ? Source{0, at} : Source{2, at4(0, 0, kUpdate[at[2]], at[3])};
         }},
        // A data row, the second with updates 0 and 1, the third with update 1; updates in the data's encoding. The
        // sums'
        // zeros are taken off apart, cut, after the rounded sum of codes.
        {.name = "ScatterInverseAdd",
         .pattern = "ScatterNDInverse_Add@[fF][BH].*",
         .outputs = {{1, 1, 3, 2}},
         .inputs = {Dims{1, 1, 3, 2}, list({0, 1, 1}), list({-1, 2, 1}), scalar(2), Dims{1, 1, 2, 2}},
         .combined =
             [](const Index& at, const std::vector<HostTensor>& inputs, const Quantization&) {
               double value = inputs[0].value(at);
               if (at[2] >= 1) value += inputs[4].value(at4(0, 0, 1, at[3]));
               if (at[2] == 1) value += inputs[4].value(at4(0, 0, 0, at[3]));
               return value;
             },
         .allowed = 1.5,
         .one_input_encoding = true},
        // Rows through a table: update row 1, the fill, update row 0, and the fill for a row that is not there.
        {"ScatterNdRev",
         "ScatterNdRev(\\.tcm)?@[fF][BH].*",
         {{1, 1, 4, 2}},
         {Dims{1, 1, 1, 1}, list({1, -1, 0, 5}), Dims{1, 1, 2, 2}},
         [](const Index& at) {
           constexpr int kRow[] = {1, -1, 0, -1};
           return kRow[at[2]] < 0 ? Source{0, {}} : Source{2, at4(0, 0, kRow[at[2]], at[3])};
         }},
        top_k("TopK", "TopK(_qu16)?@[fFcC].*", true),
        top_k("TopKSmallest", "TopK(_qu16)?_smallest@[fF].*", false),
        top_k("TopKDummyOutput", "TopKDummyOutput@[fF]B.*", true, {{1, 1, 2, 3}, {1, 1, 2, 3}, {1, 1, 1, 6}}),
        {"DepthToSpaceShort",
         "d2s\\.shortD(\\.flatout)?@[fFcC][BH].*",
         {{1, 2, 4, 2}},
         {Dims{1, 1, 2, 8}, list({2, 2})},
         spread(false)},
        // Mode 0 takes the planes from the channels, any other from the batches.
        {"PlanesToSpace",
         "x2s_opt@[fFcC][BH].*",
         {{1, 2, 4, 2}},
         {Dims{1, 1, 2, 8}, list({2, 2}), scalar(0)},
         spread(false)},
        {"BatchesToSpace",
         "x2s_opt@[fFcC][BH].*",
         {{1, 2, 4, 2}},
         {Dims{4, 1, 2, 2}, list({2, 2}), scalar(1)},
         [](const Index& at) {
           return Source{0, at4((at[1] % 2) * 2 + at[2] % 2, at[1] / 2, at[2] / 2, at[3])};
         }},
        // A column into rows of eight pixels, or four of 16 bits.
        {
            "SpaceRearrange",
            "space_rearrange(_ref)?@[cC]B.*",
            {{1, 2, 8, 2}},
            {Dims{1, 16, 1, 2}},
            [](const Index& at) {
              return Source{0, at4(0, at[2] + 8 * at[1], 0, at[3])};
            }},
        {"SpaceRearrange16",
         "space_rearrange@[cC]H.*",
         {{1, 4, 4, 2}},
         {Dims{1, 16, 1, 2}},
         [](const Index& at) { return Source{0, at4(0, at[2] + 4 * at[1], 0, at[3])}; }},
        {.name = "Onehot",
         .pattern = "Onehot\\.non\\.tcm\\.opt@[fF][BHh].*",
         .outputs = {{1, 1, 3, 4}},
         .inputs = {list({0, 3, -1}), real(4), real(4), Dims{1, 1, 1, 1}, Dims{1, 1, 1, 1}},
         .combined = one_hot,
         .relative = 0x1p-11},
        // Every second row and third column.
        {"Decimate",
         "Decimate(\\.tcm)?@[cC][BH].*",
         {{1, 3, 3, 3}},
         {Dims{1, 5, 9, 3}, decimation_strides(2, 3)},
         [](const Index& at) {
           return Source{0, at4(0, 2 * at[1], 3 * at[2], at[3])};
         }},
        {"DecimateByHalves",
         "Decimate(\\.tcm)?@[cC][BH].*",
         {{1, 3, 5, 3}},
         {Dims{1, 5, 9, 3}, decimation_strides(2, 2)},
         [](const Index& at) {
           return Source{0, at4(0, 2 * at[1], 2 * at[2], at[3])};
         }},
        {"ActivationMoves",
         "ConvLayer\\.opt\\.activations_(to|from)_vtcm(_dma)?@([cCfF]|[wW]1)[BbHh]\\..*",
         {{1, 2, 3, 5}},
         {Dims{1, 2, 3, 5}},
         [](const Index& at) {
           return Source{0, at};
         }},
        // A window of 2 x 3 at row 1, column 2, inside the image.
        {"ExtractGlimpse",
         "ExtractGlimpse@f[BH].*",
         {{1, 2, 3, 3}},
         {Dims{1, 4, 5, 3}, list({2, 3}), HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 2}), real(0), real(0),
          real(2)},
         [](const Index& at) {
           return Source{0, at4(0, at[1] + 1, at[2] + 2, at[3])};
         }},
        // One pixel over the whole output, under a control that asks for no requantization of its own.
        {"BroadcastPixel",
         "ResizeBilinear\\.crouton_broadcast(\\.tcm)?@.*",
         {{1, 3, 3, 5}},
         {Dims{1, 1, 1, 5}, HostTensor::from_codes({"fi", {1, 1, 1, 3}}, {0, 0, 0})},
         [](const Index& at) {
           return Source{0, at4(0, 0, 0, at[3])};
         }},
        {"MobileBertQueryRepack",
         "MobileBertQueryPackedEmbeddingRepack@[cC]B\\*2",
         {{1, 48, 8, 128}},
         {Dims{1, 1, 384, 128}},
         [](const Index& at) {
           return Source{0, at4(0, 0, 8 * at[1] + at[2], at[3])};
         }},
};
const TableRows kTableRows(kMoves);

// A signature with ".tcm" left out and every type in main memory.
std::string in_any_memory(std::string signature) {
  if (const size_t tcm = signature.find(".tcm@"); tcm != signature.npos) signature.erase(tcm, 4);
  const size_t at = signature.find('@');
  for (size_t i = at; i < signature.size(); ++i) {
    if (signature[i] == '@' || signature[i] == '.')
      signature[i + 1] = static_cast<char>(std::tolower(signature[i + 1]));
  }
  return signature;
}

class Moves : public ::testing::TestWithParam<const Move*> {};

TEST_P(Moves, RequantizeWhereTheEncodingsDiffer) {
  const LogCapture quiet;
  const Move& move = *GetParam();
  const std::vector<Variant> variants = variants_matching(move.pattern);
  ASSERT_FALSE(variants.empty()) << move.pattern << " matches nothing";
  std::set<std::string> seen;
  for (const Variant& variant : variants) {
    // A variant that differs from one already run only in the memory of its operands runs a seventh of the cases.
    const bool twin = !seen.insert(in_any_memory(variant.signature)).second;
    std::string first;
    size_t failing = 0;
    for (size_t number = 0; number <= kRatioCount * 4; ++number) {
      if (twin && number % 7 != 1 && number != kRatioCount * 4) continue;
      const std::string missed = misses(move, variant, number);
      if (!missed.empty() && failing++ == 0) first = missed;
    }
    EXPECT_EQ(failing, 0u) << variant.signature << ", first " << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Moves, ::testing::ValuesIn(each_row(kMoves)), RowName());

// Every variant of the named move at each of the ratios, in every case of zeros at the ends, but a variant that differs
// from one already run only in the memory of its operands.
void expect_move_at_ratios(const char* name, const std::vector<double>& ratios) {
  const LogCapture quiet;
  const Move& move = *std::ranges::find_if(kMoves, [&](const Move& m) { return m.name == std::string(name); });
  const std::vector<Variant> variants = variants_matching(move.pattern);
  ASSERT_FALSE(variants.empty()) << move.pattern << " matches nothing";
  std::set<std::string> seen;
  for (const Variant& variant : variants) {
    if (!seen.insert(in_any_memory(variant.signature)).second) continue;
    for (size_t number = 0; number < ratios.size() * 4; ++number) {
      EXPECT_EQ(misses(move, variant, number, ratios), "") << variant.signature << " case " << number;
    }
  }
}

// Both sides of the carry into every exponent of a 15-bit factor from `first` to `last`.
std::vector<double> both_sides_of_the_carries(int first, int last) {
  std::vector<double> ratios;
  for (const float carry : carries_of_exponents(first, last, 1)) {
    ratios.push_back(carry);
    ratios.push_back(std::nextafter(carry, 0.0f));
  }
  return ratios;
}

// The 16-bit maximum requantizes data and updates by their steps over the output's in a 15-bit factor, whose exponent
// becomes a shift before the multiplier or one after it: ratios at both sides of the carry into every exponent from -34
// to 20, where that form changes, past the clamp of the shift after it and past the ends of the codes.
TEST(Moves, ScatterElementsMaxOptRequantizesAtItsFactorsLimits) {
  expect_move_at_ratios("ScatterElementsMaxOpt", both_sides_of_the_carries(-34, 20));
}

// The element scatter's offset-free 32-bit sums reach their output's codes through the 31-bit factor of the step
// ratio: ratios at the factor's own limits, from those whose multiplier keeps one place or none to both sides of every
// shift to 33, where each code but 0 lies beyond the output's.
TEST(Moves, ScatterElementsFrom32RequantizesAtItsFactorsLimits) {
  const std::vector<float> limits = q31_ratios_at_the_limits(33, 1);
  expect_move_at_ratios("ScatterElementsFrom32", {limits.begin(), limits.end()});
}

// The inverse scatters copy and add rows through the packed word of the 15-bit factor of the step ratio, from 2^-8 up
// to 64, and element by element beyond: ratios at both sides of the carry into every exponent from -9 to 8, where the
// word's shifts change and where the copy changes its road.
TEST(Moves, ScatterInversesRequantizeAtTheirFactorsLimits) {
  for (const char* name : {"ScatterInverse", "ScatterInverseAdd"}) {
    SCOPED_TRACE(name);
    expect_move_at_ratios(name, both_sides_of_the_carries(-9, 8));
  }
}

// Decimation requantizes bytes through the word of the 15-bit factor of the step ratio, from 2^-8 up to 64, and in
// floats beyond: ratios at both sides of the carry into every exponent from -8 to 8, where the word's shifts change and
// where the op changes its road, and at both ends of the word's range.
TEST(Moves, DecimationRequantizesAtItsFactorsLimits) {
  std::vector<double> ratios = both_sides_of_the_carries(-8, 8);
  ratios.insert(ratios.end(), {0x1p-8, 64, std::nextafter(64.0f, 0.0f)});
  for (const char* name : {"Decimate", "DecimateByHalves"}) {
    SCOPED_TRACE(name);
    expect_move_at_ratios(name, ratios);
  }
}

// The offset-free sums of an element scatter count the data's steps from 0, whatever zero the output names: every
// variant at steps from 2^-20 to 2^20 and zeros far apart, and refusing updates or an output step of another encoding.
const TableRows kOffsetFreeSums{"ScatterElements_opt_q32(\\^010)?@.*"};

TEST(OffsetFreeSums, CountTheDataStepsFromZero) {
  const LogCapture log;
  const std::vector<Variant> variants = variants_matching("ScatterElements_opt_q32(\\^010)?@.*");
  ASSERT_FALSE(variants.empty());
  const std::vector<double> data_codes = {-(0x1p20), 7, 0, 1000, -1000, 0x1p24, 12345, -3};
  const std::vector<double> update_codes = {0x1p20, -7, 999, -(0x1p24) + 1, 1, 0};
  for (const Variant& variant : variants) {
    for (const double step : {0x1p-20, 1.37, 0x1p20}) {
      for (const int32_t zero : {-1000, 1000}) {
        const Quantization data{zero, static_cast<float>(step)}, out{-zero + 5, data.step};
        const HostTensor base = HostTensor::from_codes(variant.operand(1, {1, 1, 2, 4}, data), data_codes);
        const auto run = [&](const Quantization& updates, const Quantization& sums) {
          return run_op(
              variant.signature, {variant.operand(0, {1, 1, 2, 4}, sums)},
              {base, HostTensor::from_codes(variant.operand(2, {1, 1, 2, 3}), kElementIndices),
               HostTensor::from_codes(variant.operand(3, {1, 1, 2, 3}, updates), update_codes), scalar(3), scalar(0)});
        };
        const OpRun summed = run(data, out);
        ASSERT_EQ(summed.status, 0) << variant.signature;
        std::vector<double> expected;
        for (const double code : data_codes) expected.push_back(code - zero);
        for (const auto& [target, source] : kElementUpdates) {
          expected[number_of({1, 1, 2, 4}, target)] += update_codes[number_of({1, 1, 2, 3}, source.at)] - zero;
        }
        EXPECT_EQ(summed.output().codes(), expected) << variant.signature << " step " << step << " zero " << zero;
        EXPECT_NE(run({zero + 1, data.step}, out).status, 0) << variant.signature;
        EXPECT_NE(run(data, {out.offset, data.step * 2}).status, 0) << variant.signature;
      }
    }
  }
}

// Where an op keeps codes that only one encoding gives their meaning, another is refused and nothing is answered.
TEST(MovesThatKeepCodes, RefuseWhatTheirCodesCannotMean) {
  const LogCapture log;
  const Quantization data{3, 0.5f}, other{3, 0.25f};
  const Dims dims = {1, 1, 2, 2};
  // The 16-bit units of 8-bit data, for the pack that follows.
  const OpRun units = run_op("GatherElements@FH.FB.fi*2", {{"FH", dims, other}},
                             {HostTensor::random({"FB", dims, data}, 1), words("fi", dims, {0, 1, 1, 0}), scalar(3)});
  EXPECT_NE(units.status, 0);
  // Sums of codes whose updates lie in another encoding than the data.
  const OpRun sums = run_op("ScatterNDInverse_Add@fB*2.fi*3.fB", {{"fB", {1, 1, 3, 2}, data}},
                            {HostTensor::random({"fB", {1, 1, 3, 2}, data}, 2), list({0}), list({-1, 1, -1}), scalar(2),
                             HostTensor::random({"fB", {1, 1, 1, 2}, other}, 3)});
  EXPECT_NE(sums.status, 0);
  EXPECT_TRUE(log.contains("must be the data's")) << log.text();
}

}  // namespace moves
}  // namespace vrek::testing
