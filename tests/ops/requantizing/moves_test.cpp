// Ops that move, pick or repeat elements, run where the encodings of their value inputs differ from the output's: each
// element of the output is the value of the element it comes from, requantized to the output's encoding (rounded to
// nearest and saturated), and an element that comes from nowhere is a real 0. Every registered variant that a row's
// pattern names runs at input-to-output step ratios from 2^-20 to 2^20, zero points at both ends of the codes, and
// with all encodings equal, where the codes must come through as they are stored.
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
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"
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

// Value data of these sizes, or an input given whole.
using Input = std::variant<Dims, HostTensor>;

struct Move {
  const char* name;
  const char* pattern;
  std::vector<Dims> outputs;
  std::vector<Input> inputs;
  Origin origin;
  OpOptions options = {};
  // The op keeps stored codes and refuses value inputs in another encoding than the output's.
  bool refuses_other_encodings = false;
  // An element that comes from nowhere is code 0, whatever value that stands for.
  bool fills_code_0 = false;
};

// The codes of a quantized type.
struct CodeRange {
  double lowest, highest;
};

CodeRange range_of(const std::string& type) {
  switch (type.back()) {
    case 'B':
      return {0, 255};
    case 'b':
      return {-128, 127};
    case 'H':
      return {0, 65535};
    case 'h':
      return {-32768, 32767};
    default:  // 's'
      return {-(0x1p31), 0x1p31 - 1};
  }
}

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
std::optional<Encodings> encodings_of(size_t number, const CodeRange& out_range, const std::vector<CodeRange>& in) {
  constexpr float kOutStep = 0.25f;
  const size_t cases = kRatioCount * 4;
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
    const double r = kRatios[(ratio + 3 * k) % kRatioCount];
    encodings.in.push_back({end(in[k], k % 2 == 0 ? high_in : !high_in), static_cast<float>(r * kOutStep)});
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
std::string misses(const Move& move, const Variant& variant, size_t number) {
  const size_t output_count = move.outputs.size();
  const std::string out_type = variant.types.at(0);
  const CodeRange out_range = range_of(out_type);
  std::vector<size_t> data_inputs;
  std::vector<CodeRange> in_ranges;
  for (size_t k = 0; k < move.inputs.size(); ++k) {
    if (std::holds_alternative<Dims>(move.inputs[k]) && is_quantized(variant.types.at(output_count + k))) {
      data_inputs.push_back(k);
      in_ranges.push_back(range_of(variant.types.at(output_count + k)));
    }
  }
  const std::optional<Encodings> encodings = encodings_of(number, out_range, in_ranges);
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
    const std::optional<Source> source = move.origin(at);
    const double value = source ? inputs.at(source->input).value(source->at) : 0;
    const double expected = !source && move.fills_code_0 ? 0 : exact_code(value, encodings->out, out_range);
    const double allowed = 1 + std::abs(expected) * 0x1p-22;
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

// A condition of 1 x 2 x 3 x 5 codes, some 0.
const std::vector<double> kConditionCodes = [] {
  std::vector<double> codes(30);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = i % 3 == 0 ? 0 : (i * 37) % 256;
  return codes;
}();

const Move kMoves[] = {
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
     {Dims{1, 48, 8, 2}, HostTensor::from_formula({"fB", {1, 48, 8, 1}}, [](const Index& at) { return at[2] % 3; })},
     [](const Index& at) -> std::optional<Source> {
       if (at[2] % 3 == 0) return std::nullopt;
       return Source{0, at};
     },
     {},
     true,
     true},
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
    // A variant that differs from one already run only in the memory of its operands runs a quarter of the cases.
    const bool twin = !seen.insert(in_any_memory(variant.signature)).second;
    std::string first;
    size_t failing = 0;
    for (size_t number = 0; number <= kRatioCount * 4; ++number) {
      if (twin && number % 4 != 1 && number != kRatioCount * 4) continue;
      const std::string missed = misses(move, variant, number);
      if (!missed.empty() && failing++ == 0) first = missed;
    }
    EXPECT_EQ(failing, 0u) << variant.signature << ", first " << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Moves, ::testing::ValuesIn(each_row(kMoves)), RowName());

}  // namespace moves
}  // namespace vrek::testing
