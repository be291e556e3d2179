// Every variant of the registry with a float16 operand, fed rows of float16's special values (both zeros, subnormals,
// 65504, both infinities, quiet and signalling NaNs of either sign) among rows of ordinary values. Each variant is
// tried with the operands that its family lays out for itself, where the walk knows them, then with those of its row
// in the table of moves, and then with a few simple sets of operands until one runs; what it gives is held to the
// rules of float16 results and, where the operands say where each element comes from, to that, and
// its status and output bytes make a digest that every instruction-set build must give alike, kept in
// float16_digests.txt beside this file. VREK_FLOAT16_DIGESTS_WRITE=1 writes that file afresh from this build, and
// VREK_FLOAT16_WALK_TRACE=1 prints each variant's recipe and digest and what each refused try gave,
// VREK_FLOAT16_WALK_SHOW=SIGNATURE the bytes of that variant's outputs, and VREK_FLOAT16_WALK_ONLY=PATTERN walks only
// the variants whose signatures it finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "ops_framework/bound_variant.h"
#include "ops_framework/op_registry.h"
#include "testing/harness/inspector.h"
#include "testing/layers/conv_fp16.h"
#include "testing/layers/lstm_fp16.h"
#include "testing/log_capture.h"
#include "testing/moves/move_rows.h"
#include "testing/records/host_records.h"
#include "testing/records/moment_weights.h"

namespace vrek::testing {
namespace {

constexpr uint16_t kNanBits = 0x7E00;

bool is_float16(const std::string& type) { return type.size() >= 2 && type.back() == 'e'; }
bool is_nan_word(uint16_t word) { return (word & 0x7FFF) > 0x7C00; }

// The operand types of a signature, outputs first; a type with a bare '*' (any count) is taken twice.
std::vector<std::string> operand_types(const std::string& signature) {
  std::vector<std::string> types;
  std::istringstream codes(signature.substr(signature.find('@') + 1));
  for (std::string code; std::getline(codes, code, '.');) {
    if (code.empty()) continue;
    const size_t star = code.find('*');
    const size_t count = star == code.npos ? 1 : star + 1 == code.size() ? 2 : std::stoul(code.substr(star + 1));
    types.insert(types.end(), count, code.substr(0, star));
  }
  return types;
}

// Every float16 class beside ordinary values: zeros, the least and largest subnormals, the least normal, 65504, the
// infinities, quiet NaNs with and without payloads, signalling ones, and 1 and -2.
constexpr uint16_t kSpecials[] = {0x0000, 0x8000, 0x0001, 0x83FF, 0x0400, 0x7BFF, 0xFBFF, 0x7C00,
                                  0xFC00, 0x7E00, 0x7E55, 0xFE00, 0x7C01, 0xFD55, 0x3C00, 0xC000};

// An ordinary value for element i of float16 input `k`: a small multiple of a quarter, which every sum holds exactly.
uint16_t ordinary_word(size_t i, size_t k) {
  const int quarters = static_cast<int>((i * 37 + k * 11) % 17) - 8;
  return kivra::Float16(static_cast<float>(quarters) * 0.25f).bits();
}

// Element i of float16 input `k`: rows of 32 alternate between ordinary values alone and ordinary values with a
// special one at every eighth place.
uint16_t edge_word(size_t i, size_t k) {
  const size_t row = i / 32;
  if (row % 2 == 0 && (i + k) % 8 == 0) return kSpecials[(i / 8 + row + 3 * k) % std::size(kSpecials)];
  return ordinary_word(i, k);
}

HostTensor with_words(const TensorSpec& spec, size_t k) {
  HostTensor tensor(spec);
  const Geometry geometry(spec);
  size_t i = 0;
  for_each_index(spec.dims, [&](const Index& index) {
    const uint16_t word = edge_word(i++, k);
    std::memcpy(&tensor.storage()[geometry.byte_offset(index)], &word, sizeof word);
  });
  return tensor;
}

size_t element_count(const Dims& dims) {
  size_t count = 1;
  for (const uint32_t size : dims) count *= size;
  return count;
}

// The sizes at the rank of a type: none for a scalar, one for each digit of a shape, five or six where the type
// names them, four otherwise; leading sizes of 1 are added or dropped.
Dims at_rank(const std::string& type, Dims dims) {
  const size_t rank = type[0] == 'n'                     ? 0
                      : type[0] == 's'                   ? static_cast<size_t>(type[1] - '0')
                      : type[1] == '5' || type[1] == '6' ? static_cast<size_t>(type[1] - '0')
                                                         : 4;
  while (dims.size() > rank) dims.erase(dims.begin());
  dims.insert(dims.begin(), rank - dims.size(), 1);
  return dims;
}

// A set of operands: the sizes that the float16 operands and the outputs share, and what every other input holds;
// or, for a join, float16 inputs side by side along the channels of the output and the axis 3.
struct Recipe {
  Dims dims;
  enum class Others { kSameZeros, kScalarOne, kScalarZero, kSameOnes, kJoinedChannels } others;
};

constexpr Recipe::Others kOthers[] = {Recipe::Others::kSameZeros, Recipe::Others::kScalarOne,
                                      Recipe::Others::kScalarZero, Recipe::Others::kSameOnes};

std::vector<Recipe> recipes() {
  std::vector<Recipe> all;
  for (const Dims& dims : {Dims{1, 2, 4, 32}, Dims{1, 1, 1, 64}}) {
    for (const Recipe::Others others : kOthers) all.push_back({dims, others});
  }
  all.push_back({{1, 2, 4, 32}, Recipe::Others::kJoinedChannels});
  return all;
}

struct Attempt {
  std::vector<TensorSpec> outputs;
  std::vector<HostTensor> inputs;
  // For the ops across the graph's boundary: the graph's inputs, and the graph's outputs, whose selectors follow the
  // inputs as operands and whose contents follow the op's outputs in the run.
  std::vector<HostTensor> sources;
  std::vector<TensorSpec> destinations;
  // Where the operands say where each element of an output comes from: the elements that the run misplaced.
  std::function<std::string(const OpRun&)> misplaced;
  std::vector<uint16_t> carried;  // float16 words that inputs of other types hold, as scores packed into words
};

OpRun run_attempt(const std::string& signature, const Attempt& a, bool variadic) {
  if (a.sources.empty() && a.destinations.empty()) {
    return run_op(signature, a.outputs, a.inputs, {.variadic = variadic});
  }
  return run_at_boundary(signature, a.outputs, a.inputs, a.sources, a.destinations, {}, {.variadic = variadic});
}

// The tensors whose elements an op is given: its inputs, and the graph's.
std::vector<HostTensor> given(const Attempt& a) {
  std::vector<HostTensor> all = a.inputs;
  all.insert(all.end(), a.sources.begin(), a.sources.end());
  return all;
}

Attempt attempt(const std::vector<std::string>& types, size_t output_count, const Recipe& recipe) {
  Attempt a;
  size_t float16_inputs = 0;
  const bool join = recipe.others == Recipe::Others::kJoinedChannels;
  const auto joined = static_cast<uint32_t>(
      std::count_if(types.begin() + static_cast<std::ptrdiff_t>(output_count), types.end(), is_float16));
  for (size_t i = 0; i < types.size(); ++i) {
    const bool output = i < output_count;
    std::string type = types[i] == "t" ? (output ? "fe" : join ? "fi" : "ff") : types[i];
    Dims dims = recipe.dims;
    if (join && output) dims[3] *= std::max(joined, 1u);
    TensorSpec spec{type, at_rank(type, dims)};
    if (Geometry(TensorSpec{type, at_rank(type, {1, 1, 1, 1})}).is_quantized()) spec.quant = {0, 1.0f};
    if (join && !output && !is_float16(type)) {
      spec.dims = at_rank(type, {1, 1, 1, 1});
      a.inputs.push_back(type[0] == 's' ? HostTensor(spec) : HostTensor::from_values(spec, {3.0}));
    } else if (output) {
      a.outputs.push_back(spec);
    } else if (is_float16(type)) {
      a.inputs.push_back(with_words(spec, float16_inputs++));
    } else {
      const bool scalar = recipe.others == Recipe::Others::kScalarOne || recipe.others == Recipe::Others::kScalarZero;
      if (scalar) spec.dims = at_rank(type, {1, 1, 1, 1});
      // A shape holds sizes alone.
      const bool ones =
          type[0] != 's' && (recipe.others == Recipe::Others::kScalarOne || recipe.others == Recipe::Others::kSameOnes);
      HostTensor tensor(spec);
      a.inputs.push_back(ones ? HostTensor::from_values(spec, std::vector<double>(element_count(spec.dims), 1.0))
                              : tensor);
    }
  }
  return a;
}

bool name_matches(const std::string& signature, const char* names) {
  return std::regex_match(signature.substr(0, signature.find('@')), std::regex(names));
}

// Operands laid out as an op's own records ask, for the families whose tables or parameter words no simple recipe
// gives, by the whole name before the '@'. Each float16 operand holds rows of special values as the recipes' do.
using Types = std::vector<std::string>;

// An image of 4 x 8 pixels of 32 channels, sampled at 2 x 16 points whose coordinates are rows of special values too,
// with the border padding mode; after the image, the grid and the align flag come one unread integer, the mode, the
// lane controls (unread, here) and the table of the image's sizes, or, in the three-integer forms, the mode first.
Attempt grid_sample(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 2, 16, 32}});
  a.inputs.push_back(with_words({types[1], {1, 4, 8, 32}}, 0));
  a.inputs.push_back(with_words({types[2], {1, 2, 16, 2}}, 1));
  a.inputs.push_back(HostTensor::scalar(0.0f));
  const HostTensor mode = HostTensor::from_values({"fi", {1, 1, 1, 1}}, {1});
  const HostTensor unread = HostTensor::from_values({"fi", {1, 1, 1, 1}}, {0});
  const HostTensor table = Float16GridTable{8, 4, false}.record();
  const bool four_integers = types.size() == 8;
  if (four_integers) a.inputs.push_back(unread);
  a.inputs.insert(a.inputs.end(), {mode, unread, table});
  return a;
}

// Four rows of 32 channels scattered by (channel, row) tuples into an output of 2 x 4 rows (of 2 x 2 x 4 in 5-D),
// over data that the rows do not all cover; one tuple lies outside and is skipped.
Attempt scatter_nd(const Types& types) {
  const bool five = types[0][1] == '5';
  const Dims out = five ? Dims{1, 1, 2, 4, 32} : Dims{1, 2, 4, 32};
  const std::vector<uint32_t> rows = five ? std::vector<uint32_t>{1, 1, 1, 4} : std::vector<uint32_t>{1, 1, 4};
  Dims index_dims = five ? Dims{1, 1, 1, 4, 2} : Dims{1, 1, 4, 2};
  Dims update_dims(out.size(), 1);
  update_dims.back() = 4 * 32;
  Attempt a;
  a.outputs.push_back({types[0], out});
  a.inputs.push_back(with_words({types[1], out}, 0));
  a.inputs.push_back(HostTensor::from_codes({types[2], index_dims}, {0, 0, 1, 3, 2, 2, 1, 1}));
  a.inputs.push_back(with_words({types[3], update_dims}, 1));
  a.inputs.push_back(ScatterNdParams{out, five ? 2u : 1u, 2, 2, rows, {}, 0}.record());
  return a;
}

// Eight output rows of 32 fetched through a table from four update rows, or filled where an entry is -1 or names no
// row.
Attempt scatter_nd_rev(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 2, 4, 32}});
  a.inputs.push_back(with_words({types[1], {1, 1, 1, 1}}, 0));
  a.inputs.push_back(HostTensor::from_codes({types[2], {1, 1, 1, 8}}, {0, -1, 3, 1, 9, 2, -1, 0}));
  a.inputs.push_back(with_words({types[3], {1, 1, 4, 32}}, 1));
  return a;
}

// The weights of a depthwise convolution spread onto the diagonal of a square of channels, one for each column.
Attempt depthwise_weights(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 2, 32, 32}});
  a.inputs.push_back(with_words({types[1], {1, 2, 32, 2}}, 0));
  return a;
}

// Each 2 x 2 block of pixels of 32 channels packed into one pixel of 128 for a convolution of stride 2, the block's
// sizes in a shape, and in the forms with a fourth operand a fill of zeros.
Attempt stride_2_packing(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 2, 4, 128}});
  a.inputs.push_back(with_words({types[1], {1, 4, 8, 32}}, 0));
  a.inputs.push_back(HostTensor::shape({2, 2, 1, 1}));
  if (types.size() == 4) a.inputs.push_back(HostTensor::scalar(0.0f));
  return a;
}

// A fast suppression of 64 boxes apart from each other, under float16 scores of three classes that are rows of
// special values, keeping four: the overlap and score thresholds, one detection an anchor, no background output,
// background class 0, an unread word, shared boxes, no decay and class 0 first. The detection-output form gives its
// scores before its boxes and takes the count an anchor as an integer tensor.
Attempt fast_suppression(const Types& types) {
  constexpr uint32_t kAnchors = 64, kKept = 4;
  const bool detection_out = types[1][1] == 'f';
  std::vector<double> boxes;
  for (uint32_t anchor = 0; anchor < kAnchors; ++anchor)
    boxes.insert(boxes.end(), {0, 2.0 * anchor, 1, 2.0 * anchor + 1});
  const Dims box_dims = {1, 1, kKept, 4}, row = {1, 1, 1, kKept};
  Attempt a;
  a.outputs = {{types[0], detection_out ? row : box_dims},
               {types[1], detection_out ? box_dims : row},
               {types[2], row},
               {types[3], {1, 1, 1, 1}}};
  a.inputs.push_back(HostTensor::from_values({types[6], {1, 1, kAnchors, 4}}, boxes));
  a.inputs.push_back(with_words({types[7], {1, 1, kAnchors, 3}}, 0));
  a.inputs.push_back(HostTensor::from_values({types[8], {1, 1, 1, 1}}, {0.5}));
  a.inputs.push_back(HostTensor::from_values({types[9], {1, 1, 1, 1}}, {0.25}));
  a.inputs.push_back(detection_out ? HostTensor::from_values({"fi", {1, 1, 1, 1}}, {1}) : HostTensor::scalar(1));
  a.inputs.insert(a.inputs.end(),
                  {HostTensor::scalar(0), HostTensor::scalar(0), HostTensor::scalar(0), HostTensor::scalar(1.0f),
                   HostTensor::scalar(1.0f), HostTensor::scalar(0.0f), HostTensor::scalar(0)});
  return a;
}

// ---- Ops across the graph's boundary, on graph inputs and outputs of rows of special values.

// The check of an output whose every element comes from the element of an input that `origin` names, or is a zero
// where it names none: each must be that word, bit for bit, or for a NaN moved as a value through float the one
// quiet NaN.
std::function<std::string(const OpRun&)> placed_by(moves::Origin origin, std::vector<HostTensor> inputs,
                                                   size_t checked = 0) {
  return [=](const OpRun& run) {
    std::ostringstream wrong;
    const HostTensor& out = run.outputs.at(checked);
    for_each_index(out.dims(), [&](const Index& at) {
      const std::optional<moves::Source> source = origin(at, inputs);
      const uint32_t expected = source ? moves::word_at(inputs.at(source->input), source->at) : 0;
      const uint32_t got = moves::word_at(out, at);
      const bool quieted = is_nan_word(static_cast<uint16_t>(expected)) && got == kNanBits;
      if (got != expected && !quieted) wrong << std::hex << " 0x" << got << " for 0x" << expected << ";";
    });
    return wrong.str();
  };
}

// The element of input 0 at an index shifted by `offset`.
moves::Origin shifted(Index offset) {
  return [=](const Index& at, const auto&) {
    Index from = at;
    for (size_t axis = 0; axis < from.size(); ++axis) from[axis] += offset[axis];
    return std::optional<moves::Source>{{0, from}};
  };
}

// The element of input 0 whose row-major number is `first` on from the output's.
moves::Origin from_element(Dims in, Dims out, size_t first) {
  return [=](const Index& at, const auto&) {
    return std::optional<moves::Source>{{0, moves::index_of(in, first + moves::number_of(out, at))}};
  };
}

HostTensor selector(uint32_t number) { return HostTensor::shape({0, 0, 0, number}); }
HostTensor word32(int32_t value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(value)}); }

// A part of a graph input of float16 taken whole: a block of a five-dimensional input from an offset, or bytes from
// an offset (a word, or the depth of a shape, with a fixup that leaves them as they are).
Attempt input_block(const Types& types) {
  Attempt a;
  const bool five = types[0][1] == '5';
  if (types[1] == "s5") {
    a.outputs.push_back({types[0], {1, 1, 2, 4, 32}});
    a.sources.push_back(with_words({"f5e", {2, 2, 3, 4, 32}}, 0));
    a.inputs = {HostTensor::shape({1, 1, 1, 0, 0}), selector(0)};
    a.misplaced = placed_by(shifted({1, 1, 1, 0, 0}), a.sources);
    return a;
  }
  const Dims out = five ? Dims{1, 1, 2, 4, 16} : Dims{1, 2, 4, 16};
  a.outputs.push_back({types[0], out});
  a.sources.push_back(with_words({"fe", {1, 2, 4, 32}}, 0));
  a.inputs = types.size() == 3 ? std::vector{selector(0), word32(64)}
                               : std::vector{selector(0), HostTensor::shape({0, 0, 0, 64}), word32(0)};
  a.misplaced = placed_by(from_element({1, 2, 4, 32}, out, 32), a.sources);  // 64 bytes on
  return a;
}

// Rows of one batch of a graph input, from a four- or five-dimensional source.
Attempt input_slice(const Types& types) {
  Attempt a;
  if (types[2] == "s5") {
    const Dims unread(5, 0);
    a.outputs.push_back({types[0], {2, 2, 4, 32}});
    a.sources.push_back(with_words({"f5e", {2, 5, 2, 4, 32}}, 0));
    a.inputs = {HostTensor::shape({1, 0, 0, 0}), HostTensor::shape({1, 4, 0, 0, 0}),
                HostTensor::shape(unread),       selector(0),
                HostTensor::shape(unread),       HostTensor::shape({5, 2, 4, 32})};
    a.misplaced = placed_by(
        [](const Index& at, const auto&) {
          return std::optional<moves::Source>{{0, {1, 3 + at[0], at[1], at[2], at[3]}}};
        },
        a.sources);
    return a;
  }
  const Dims unread(4, 0);
  a.outputs.push_back({types[0], {1, 4, 4, 32}});
  a.sources.push_back(with_words({"fe", {2, 10, 4, 32}}, 0));
  a.inputs = {HostTensor::shape({0, 2, 0, 0}), HostTensor::shape({1, 8, 0, 0}),  HostTensor::shape(unread), selector(0),
              HostTensor::shape(unread),       HostTensor::shape({2, 10, 4, 32})};
  a.misplaced = placed_by(shifted({1, 6, 0, 0}), a.sources);
  return a;
}

// A window of a graph input one row above it and two columns to its left, filled around it.
Attempt input_slice_pad(const Types& types) {
  const bool deep_source = types[2] == "s5", deep_out = types[1] == "s5";
  const Dims source = deep_source ? Dims{3, 4, 3, 4, 32} : Dims{4, 3, 4, 32};
  const Dims pad_before = !deep_source ? Dims{0, 2, 3, 0} : deep_out ? Dims{0, 0, 2, 3, 0} : Dims{0, 2, 0, 3};
  const Dims start = !deep_source ? Dims{1, 1, 1, 0} : Dims{1, 1, 1, 1, 0};
  const Dims out = deep_out ? Dims{2, 2, 6, 7, 32} : Dims{2, 6, 7, 32};
  // An open pad is the word itself, here -inf; a float one is a value, here one that rounds to +inf.
  const std::string& pad_type = types[4];
  const HostTensor pad = pad_type == "t"      ? HostTensor::scalar(static_cast<float>(0xFC00))
                         : pad_type[0] == 'f' ? HostTensor::from_values({pad_type, {1, 1, 1, 1}}, {65520})
                                              : HostTensor::scalar(65520.0f);
  Attempt a;
  a.outputs.push_back({types[0], out});
  a.sources.push_back(with_words({deep_source ? "f5e" : "fe", source}, 0));
  a.inputs = {HostTensor::shape(pad_before), HostTensor::shape(start), HostTensor::shape(out), pad, selector(0),
              HostTensor::shape(source),     HostTensor::shape(source)};
  // Output (b, h, w) is source (b + 1, h - 1, w - 2), in the batch of the source's first axis too where it has five;
  // the rest is the pad's word.
  HostTensor fill({"fe", {1, 1, 1, 1}});
  const uint16_t fill_word = pad_type == "t" ? 0xFC00 : 0x7C00;
  std::memcpy(fill.storage().data(), &fill_word, sizeof fill_word);
  a.misplaced = placed_by(
      [=](const Index& o, const auto&) {
        const Index i = deep_out ? o : Index{0, o[0], o[1], o[2], o[3]};
        const int h = i[2] - 1, w = i[3] - 2;
        if (h < 0 || h >= 3 || w < 0 || w >= 4) return std::optional<moves::Source>{{1, {0, 0, 0, 0}}};
        const Index from = deep_source ? Index{i[0] + 1, i[1] + 1, h, w, i[4]} : Index{i[1] + 1, h, w, i[4]};
        return std::optional<moves::Source>{{0, from}};
      },
      {a.sources[0], fill});
  return a;
}

// Six rows of a table of float16 rows of 32, named by the indices of graph input 0 (floats in the float forms), one
// of them twice; the worker takes all six.
Attempt input_rows(const Types& types) {
  const bool scratch = types[1][0] == 'F';
  const bool worker = types.size() - (scratch ? 2 : 1) == 5;
  Attempt a;
  a.outputs.push_back({types[0], {1, 1, 1, 6 * 32}});
  if (scratch) a.outputs.push_back({types[1], {1, 1, 1, 6}});
  a.inputs = {with_words({"fe", {1, 1, 6, 32}}, 0), selector(0)};
  if (worker) {
    a.inputs.insert(a.inputs.end(), {HostTensor::shape({0, 0, 0, 0}), HostTensor::shape({0, 0, 0, 0}),
                                     HostTensor::shape({0, 0, 0, 6})});
  } else {
    a.inputs.push_back(HostTensor::shape({0, 0, 0, 6}));
  }
  a.misplaced = placed_by(
      [](const Index& at, const auto&) {
        constexpr int kRows[] = {2, 0, 5, 1, 3, 0};
        return std::optional<moves::Source>{{0, {0, 0, kRows[at[3] / 32], at[3] % 32}}};
      },
      a.inputs);
  return a;
}

// The float forms read float indices.
Attempt input_rows_of_floats(const Types& types) {
  Attempt a = input_rows(types);
  a.sources.push_back(HostTensor::from_codes({"ff", {1, 1, 1, 6}}, {2, 0, 5, 1, 3, 0}));
  return a;
}

Attempt input_rows_of_words(const Types& types) {
  Attempt a = input_rows(types);
  a.sources.push_back(HostTensor::from_codes({"fi", {1, 1, 1, 6}}, {2, 0, 5, 1, 3, 0}));
  return a;
}

// The check of a graph output whose window from `start` holds `in`, each element as `holds` says; the rest is the
// output's own.
std::function<std::string(const OpRun&)> in_window(HostTensor in, Dims start,
                                                   std::function<bool(uint32_t word, uint32_t got)> holds) {
  return [=](const OpRun& run) {
    std::ostringstream wrong;
    for_each_index(in.dims(), [&](const Index& at) {
      Index to = at;
      for (size_t axis = 0; axis < start.size(); ++axis) to[axis] += static_cast<int>(start[axis]);
      const uint32_t word = moves::word_at(in, at), got = moves::word_at(run.output(), to);
      if (!holds(word, got)) wrong << std::hex << " 0x" << got << " for 0x" << word << ";";
    });
    return wrong.str();
  };
}

// A tensor delivered to a graph output whole, or into a window of a larger one, or widened to float32 there.
Attempt output(const Types& types) {
  const bool five = types[0][1] == '5';
  const Dims dims = five ? Dims{1, 1, 2, 4, 32} : Dims{1, 2, 4, 32};
  const Dims full = five ? Dims{1, 2, 3, 5, 32} : Dims{1, 3, 5, 32};
  const Dims start = five ? Dims{0, 1, 1, 1, 0} : Dims{0, 1, 1, 0};
  Attempt a;
  a.inputs.push_back(with_words({types[0], dims}, 0));
  if (types.size() == 3) {  // the whole tensor
    a.inputs.push_back(HostTensor::shape(dims));
    a.destinations.push_back({"fe", dims});
    a.misplaced = placed_by(shifted(Index{}), {a.inputs[0]});
  } else if (types.size() == 5) {  // widened into a window: the extent, the whole, the window's start
    a.inputs.insert(a.inputs.end(), {HostTensor::shape(dims), HostTensor::shape(full), HostTensor::shape(start)});
    a.destinations.push_back({"ff", full});
    // Every float16 widens exactly, a NaN to a NaN.
    a.misplaced = in_window(a.inputs[0], start, [](uint32_t word, uint32_t got) {
      const float widened = static_cast<float>(kivra::Float16::from_bits(static_cast<uint16_t>(word)));
      return std::isnan(widened) ? std::isnan(std::bit_cast<float>(got)) : got == std::bit_cast<uint32_t>(widened);
    });
  } else {
    a.inputs.insert(a.inputs.end(), {HostTensor::shape(full), HostTensor::shape(start)});
    a.destinations.push_back({five ? "f5e" : "fe", full});
    a.misplaced = in_window(a.inputs[0], start, [](uint32_t word, uint32_t got) { return got == word; });
  }
  return a;
}

// ---- The ops of the table of moves, on its operands with data of special words in every other element, each
// output held to where the row says that its elements come from.

uint16_t moved_word(size_t i, size_t k) {
  // Every fifth special in turn, which puts 65504 and a NaN with a payload among the first three.
  if (i % 2 == 0) return kSpecials[(5 * (i / 2) + 7 * k) % std::size(kSpecials)];
  return kivra::Float16(0.25f * static_cast<float>(i + 64 * k + 1)).bits();  // distinct in every element and input
}

HostTensor moved_data(const TensorSpec& spec, size_t k) {
  HostTensor tensor(spec);
  const Geometry geometry(spec);
  size_t i = 0;
  for_each_index(spec.dims, [&](const Index& index) {
    const uint16_t word = moved_word(i++, k);
    std::memcpy(&tensor.storage()[geometry.byte_offset(index)], &word, sizeof word);
  });
  return tensor;
}

// A type of the row fits one of the variant where either is open, or they differ at most in the memory and, for the
// data, in the element.
bool fits(std::string row, std::string type, bool data) {
  if (row == "t" || type == "t") return true;
  row[0] = static_cast<char>(std::tolower(row[0]));
  type[0] = static_cast<char>(std::tolower(type[0]));
  if (data) return is_float16(type) && row.substr(0, row.size() - 1) == type.substr(0, type.size() - 1);
  return row == type;
}

std::vector<Attempt> move_attempts(const std::string& signature, const Types& types, size_t output_count) {
  static const std::vector<moves::Move> rows = moves::move_rows(2);
  std::vector<Attempt> found;
  const std::string name = signature.substr(0, signature.find('@') + 1);
  for (const moves::Move& move : rows) {
    if (!move.signature.starts_with(name)) continue;
    const Types row_types = operand_types(move.signature);
    if (move.outputs.size() != output_count || row_types.size() != types.size() ||
        output_count + move.inputs.size() != types.size()) {
      continue;
    }
    const auto type_of = [&](size_t k, const Dims& dims) {
      return types[k] != "t" ? types[k] : dims.size() == 5 ? std::string("f5e") : std::string("fe");
    };
    bool fitting = true;
    Attempt a;
    try {
      for (size_t k = 0; k < output_count; ++k) {
        fitting = fitting && fits(row_types[k], types[k], true);
        a.outputs.push_back({type_of(k, move.outputs[k]), move.outputs[k]});
      }
      for (size_t k = 0; k < move.inputs.size() && fitting; ++k) {
        const size_t at = output_count + k;
        if (const auto* dims = std::get_if<Dims>(&move.inputs[k])) {
          fitting = fits(row_types[at], types[at], true);
          if (fitting) a.inputs.push_back(moved_data({type_of(at, *dims), *dims}, k));
        } else {
          const HostTensor& tensor = std::get<HostTensor>(move.inputs[k]);
          fitting = fits(row_types[at], types[at], false) || fits(tensor.spec().type, types[at], false);
          const bool same = types[at] == "t" || types[at] == tensor.spec().type;
          if (fitting) a.inputs.push_back(same ? tensor : tensor.as({types[at], tensor.dims()}));
        }
      }
    } catch (const std::exception&) {
      continue;  // sizes that these types cannot take
    }
    if (!fitting) continue;
    a.misplaced = placed_by(move.origin, a.inputs, move.checked);
    found.push_back(std::move(a));
  }
  return found;
}

// ---- Movers of float16 alone, on rows of special values, each output held to where its elements come from.

HostTensor int_list(const std::vector<double>& values) {
  return HostTensor::from_values({"fi", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

// Two groups of 16 channels: output channel 2k + g takes input channel 16g + k.
Attempt channel_shuffle(const Types& types) {
  const Dims dims = {1, 2, 4, 32};
  Attempt a;
  a.outputs.push_back({types[0], dims});
  a.inputs = {moved_data({types[1], dims}, 0), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {2})};
  a.misplaced = placed_by(
      [](const Index& at, const auto&) {
        Index from = at;
        from[3] = (at[3] % 2) * 16 + at[3] / 2;
        return std::optional<moves::Source>{{0, from}};
      },
      a.inputs);
  return a;
}

// Width and depth exchanged, over a depth that is not a whole block.
Attempt transpose_two_axes(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 6, 33, 4}});
  a.inputs = {moved_data({types[1], {1, 6, 4, 33}}, 0), HostTensor::from_values({"ff", {1, 1, 1, 4}}, {0, 1, 3, 2})};
  a.misplaced = placed_by(
      [](const Index& at, const auto&) {
        return std::optional<moves::Source>{{0, moves::permuted(at, {0, 1, 3, 2})}};
      },
      a.inputs);
  return a;
}

// Height and width exchanged in blocked tensors, which go by the permutation beside a copy record.
Attempt blocked_transpose(const Types& types) {
  if (std::tolower(types[0][0]) != 'c') throw std::invalid_argument("the flat forms take the rows of the moves");
  Attempt a;
  a.outputs.push_back({types[0], {1, 8, 4, 32}});
  a.inputs = {moved_data({types[1], {1, 4, 8, 32}}, 0), TransposeRecord::copy(0, {1, 8, 4, 32}).record().tensor(),
              HostTensor::from_values({"fi", {1, 1, 1, 4}}, {0, 2, 1, 3})};
  a.misplaced = placed_by(
      [](const Index& at, const auto&) {
        return std::optional<moves::Source>{{0, moves::permuted(at, {0, 2, 1, 3})}};
      },
      a.inputs);
  return a;
}

// The elements of a tensor in row-major order, between four and five dimensions and the two layouts.
Attempt flatten(const Types& types) {
  const bool five_out = types[0][1] == '5';
  const Dims out = five_out ? Dims{1, 1, 2, 4, 32} : Dims{1, 2, 4, 32};
  const Dims in = five_out ? Dims{1, 2, 4, 32} : Dims{1, 1, 2, 4, 32};
  Attempt a;
  a.outputs.push_back({types[0], out});
  a.inputs = {moved_data({types[1], in}, 0)};
  a.misplaced = placed_by(moves::same_element(out, in), a.inputs);
  return a;
}

// Every second row from the third, in the second batch; the blocked form slices the batch and the height alone.
Attempt strided_blocked_slice(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 3, 7, 32}});
  a.inputs = {moved_data({types[1], {2, 8, 7, 32}}, 0), int_list({1, 2, 7, 7}), int_list({0, 0, 0, 0}),
              int_list({1, 2, 5, 5})};
  a.misplaced = placed_by(
      [](const Index& at, const auto&) {
        return std::optional<moves::Source>{{0, {1, 2 + 2 * at[1], at[2], at[3]}}};
      },
      a.inputs);
  return a;
}

// Rows gathered along the width, from the end where an index is negative, by a plan of five indices, slices of 32
// values and three outer steps.
Attempt float16_gather(const Types& types) {
  const std::vector<double> indices = {-1, -5, 2, 2, 0};
  Attempt a;
  a.outputs.push_back({types[0], {1, 3, 5, 32}});
  a.inputs = {moved_data({types[1], {1, 3, 5, 32}}, 0), int_list({2}), int_list(indices),
              int_list({5, 64, 3, 320, 0, 0})};
  a.misplaced = placed_by(
      [=](const Index& at, const auto&) {
        const int k = static_cast<int>(indices[at[2]]);
        return std::optional<moves::Source>{{0, {at[0], at[1], k < 0 ? k + 5 : k, at[3]}}};
      },
      a.inputs);
  return a;
}

// A copy whose source address no run can decode, held to its refusal.
Attempt dynamic_copy(const Types& types) {
  const Dims dims = {1, 1, 32, 32};
  Attempt a;
  a.outputs.push_back({types[0], dims});
  a.inputs = {HostTensor::scalar(2.9f), HostTensor::scalar(-2.9f), HostTensor::scalar(16777217),
              with_words({types[4], dims}, 0)};
  if (types.back() == "t") a.inputs.push_back(HostTensor::scalar(1.0f));
  return a;
}

// The float16 top-k: a row of 1,024 values of special words among ordinary ones with their 16-bit positions, keeping
// 100; and its merge of two such sorted halves. The work tensor holds the values in its first plane; the networks
// leave the order of a NaN open, so the kept values are only held to be words of the row.
constexpr uint32_t kTopKRow = 1024, kTopKKept = 100;

std::vector<uint16_t> float16_words_of(const HostTensor& tensor);

HostTensor top_k_positions(uint32_t from) {
  std::vector<double> at(kTopKRow);
  std::iota(at.begin(), at.end(), double(from));
  return HostTensor::from_codes({"fH", {1, 1, 1, kTopKRow}}, at);
}

std::function<std::string(const OpRun&)> kept_from(std::vector<HostTensor> rows) {
  return [rows = std::move(rows)](const OpRun& run) {
    std::set<uint16_t> words;
    for (const HostTensor& row : rows) {
      for (const uint16_t word : float16_words_of(row)) words.insert(word);
    }
    std::ostringstream wrong;
    const std::vector<uint16_t> out = float16_words_of(run.output());
    for (size_t i = 0; i < kTopKKept && i < out.size(); ++i) {
      if (!words.contains(out[i]) && out[i] != kNanBits) wrong << std::hex << " 0x" << out[i] << " kept;";
    }
    return wrong.str();
  };
}

Attempt top_k_sort(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {6, 1, 1, kTopKRow}});
  a.inputs = {with_words({types[1], {1, 1, 1, kTopKRow}}, 0), top_k_positions(0).as({types[2], {1, 1, 1, kTopKRow}}),
              HostTensor::scalar(float(kTopKKept))};
  a.misplaced = kept_from({a.inputs[0]});
  return a;
}

Attempt top_k_merge(const Types& types) {
  const std::string sort =
      std::string("topk_bitonic_mk@") + types[0] + "*2." + (types[0][0] == 'F' ? "FH" : "fH") + ".t";
  Attempt a;
  std::vector<HostTensor> rows;
  for (size_t k = 0; k < 2; ++k) {
    rows.push_back(with_words({types[0], {1, 1, 1, kTopKRow}}, k));
    const OpRun sorted = run_op(
        sort, {{types[0], {6, 1, 1, kTopKRow}}},
        {rows.back(),
         top_k_positions(uint32_t(k) * kTopKRow).as({sort[sort.size() - 4] == 'F' ? "FH" : "fH", {1, 1, 1, kTopKRow}}),
         HostTensor::scalar(float(kTopKKept))});
    if (sorted.status != 0) throw std::runtime_error("the halves of the merge do not sort");
    a.inputs.push_back(sorted.output());
  }
  a.outputs.push_back({types[0], {6, 1, 1, kTopKRow}});
  a.inputs.push_back(HostTensor::scalar(float(kTopKKept)));
  a.misplaced = kept_from(rows);
  return a;
}

// A row of pixels rearranged into rows of eight groups: 128 in groups of four columns, which reach every element of
// the output, or 130 in groups of eight in the reference, which clears what no pixel reaches.
Attempt space_rearrange(const Types& types, int k, Dims in, Dims out) {
  Attempt a;
  a.outputs.push_back({types[0], out});
  a.inputs = {moved_data({types[1], in}, 0)};
  a.misplaced = placed_by(
      [=](const Index& at, const auto&) -> std::optional<moves::Source> {
        const std::optional<Index> source = moves::rearranged_source(at, in, out, k);
        if (!source) return std::nullopt;
        return moves::Source{0, *source};
      },
      a.inputs);
  return a;
}

Attempt space_rearrange_by_four(const Types& types) {
  return space_rearrange(types, 4, {1, 1, 128, 32}, {1, 8, 16, 32});
}
Attempt space_rearrange_reference(const Types& types) {
  return space_rearrange(types, 8, {1, 1, 130, 32}, {1, 8, 24, 32});
}

// A blocked tensor whose padding is cleared in place to the first element of a tensor of its layout, here -inf; its
// own elements stay.
Attempt zapped_in_place(const Types& types) {
  if (types.size() != 3) throw std::invalid_argument("the forms without a layout tensor clear to zeros");
  const TensorSpec spec{types[1], {1, 2, 3, 32}, {}, {0, 1, 1, 0}};
  Attempt a;
  a.outputs.push_back({types[0], spec.dims, {}, spec.pad});
  HostTensor fill({types[1], {1, 1, 1, 32}});
  std::memcpy(&fill.storage()[fill.geometry().byte_offset({0, 0, 0, 0})], &kSpecials[8], sizeof(uint16_t));
  a.inputs = {moved_data(spec, 0), fill};
  a.misplaced = placed_by([](const Index& at, const auto&) { return std::optional<moves::Source>{{0, at}}; }, a.inputs);
  return a;
}

// ---- Ops that compute, on operands laid out as their own tests lay them out, with rows of special values in every
// float16 operand.

// The tables of sums of 64 activations in groups of four, and the lookups of 40 channels of two-bit weights in blocks
// of 16 through them, whole or their second half.
Attempt lut_tables(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 1, 4, 64}});
  a.inputs = {with_words({types[1], {1, 1, 1, 64}}, 0), HostTensor::shape({1, 1, 1, 1})};
  return a;
}

Attempt lut_lookup(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 1, 1, 40}});
  a.inputs = {with_words({types[1], {1, 1, 4, 64}}, 0),
              HostTensor::random({types[2], {1, 1, 16, 40}}, 1),
              with_words({types[3], {1, 1, 4, 40}}, 1),
              with_words({types[4], {1, 1, 4, 40}}, 2),
              HostTensor::from_values({"ff", {1, 1, 1, 3}}, {0, 0, 16}),
              with_words({types[6], {1, 1, 1, 40}}, 3)};
  if (types.size() == 9) a.inputs.insert(a.inputs.end(), {HostTensor::scalar(8), HostTensor::scalar(8)});
  return a;
}

// Where the values of a float16 tensor are not zero: a NaN is listed, either zero is not. Each listed element gives
// its four coordinates, then -1 fills the rest.
Attempt nonzero(const Types& types) {
  const Dims dims = {1, 2, 4, 32};
  Attempt a;
  a.outputs.push_back({types[0], {1, 1, 256, 4}});
  a.inputs = {with_words({types[1], dims}, 0)};
  a.misplaced = [dims, in = a.inputs[0]](const OpRun& run) {
    std::vector<int32_t> expected;
    size_t i = 0;
    for (const uint16_t word : float16_words_of(in)) {
      if ((word & 0x7FFF) != 0) {
        const Index at = moves::index_of(dims, i);
        expected.insert(expected.end(), at.begin(), at.begin() + 4);
      }
      ++i;
    }
    expected.resize(256 * 4, -1);
    std::vector<int32_t> listed(expected.size());
    std::memcpy(listed.data(), run.output().storage().data(), listed.size() * sizeof(int32_t));
    return listed == expected ? std::string() : std::string(" the coordinates of the non-zero elements");
  };
  return a;
}

// What one variant gave.
struct Walked {
  std::string signature;
  std::optional<size_t> recipe;  // the first that ran, if any did
  uint64_t digest = 0;
  std::vector<std::string> broken;  // the rules its results break
  size_t nan_lost = 0;              // elements whose float16 input is a NaN where the output's element is none
  size_t kept_words = 0;            // NaN words of the output that are an input's rather than the one quiet NaN
  bool cast = false;                // held to the rule of casts
};

// The regular suppressions, their halves and NonMaxSuppression's register forms, over one batch of 64 anchors and a
// table of two classes of 64 words. Each word holds a float16 score in its low half, one in four of them a special
// value, the rest ordinary values with many ties; its high half names a box, which the compact lists read and the
// dense form ignores. Class 0 lists every anchor, class 1 the first 48 of another order. Most anchors' boxes lie
// apart, and one in eight overlaps a neighbour with an infinite side, a NaN corner, a width that overflows or the
// whole plane: an overlap test whose comparisons with a NaN are false, and whose union is then infinite or NaN, lets
// none of them suppress another, so every candidate is kept, in rows enough for all. One feature of eight float16
// elements an anchor, rows of special values too, follows each detection.
namespace regular {

constexpr uint32_t kAnchors = 64, kClasses = 2, kRows = 128, kFeature = 8;
constexpr uint32_t kListed[kClasses] = {64, 48};

enum class Form { kFull, kDetectionOut, kNoheap, kPost, kSelect, kRows, kTiledRows };

bool has_features(Form form) { return form <= Form::kPost; }
bool scores_first(Form form) { return form == Form::kDetectionOut || form == Form::kNoheap; }
bool has_dense_form(Form form) { return form != Form::kPost && form != Form::kRows && form != Form::kTiledRows; }

size_t fixed_outputs(Form form) {
  return form == Form::kNoheap ? 8 : form == Form::kSelect || form >= Form::kRows ? 2 : 4;
}

uint16_t score_bits(uint32_t cls, uint32_t position) {
  const size_t i = size_t{cls} * kAnchors + position;
  return i % 4 == 1 ? kSpecials[i / 4 % std::size(kSpecials)] : ordinary_word(i, 0);
}

// The box of the k-th entry of a class's list: every anchor once, in an order of the class's own.
uint32_t listed_box(uint32_t cls, uint32_t k) { return (k * 5 + cls * 3) % kAnchors; }

uint32_t table_word(uint32_t cls, uint32_t k) { return nms_compact_word(listed_box(cls, k), score_bits(cls, k), 16); }

std::array<float, 4> box_of(uint32_t anchor) {
  constexpr float kInf = std::numeric_limits<float>::infinity(), kNan = std::numeric_limits<float>::quiet_NaN();
  const float y = 2.0f * static_cast<float>(anchor);
  switch (anchor % 32) {
    case 5:  // infinitely wide, over the box below
      return {0, y - 2, kInf, y + 1};
    case 9:  // corners whose width overflows, over the box below
      return {-3e38f, y - 2, 3e38f, y + 1};
    case 13:  // reversed corners, one of them infinite, over the box above
      return {1, y + 3, -kInf, y};
    case 17:  // NaN on one axis
      return {y, kNan, y + 1, kNan};
    case 21:  // a NaN corner, which leaves no width
      return {kNan, y - 2, 1, y + 1};
    case 29:  // the whole plane, once in each order of its corners
      return anchor < 32 ? std::array<float, 4>{-kInf, -kInf, kInf, kInf}
                         : std::array<float, 4>{kInf, kInf, -kInf, -kInf};
    case 25:
      return {-0.0f, y, 1, y + 1};
    default:
      return {0, y, 1, y + 1};
  }
}

HostTensor boxes(const std::string& type) {
  std::vector<uint8_t> bytes;
  for (uint32_t anchor = 0; anchor < kAnchors; ++anchor) {
    const std::array<float, 4> corners = box_of(anchor);
    const auto* at = reinterpret_cast<const uint8_t*>(corners.data());
    bytes.insert(bytes.end(), at, at + sizeof corners);
  }
  return HostTensor::from_storage({type, {1, 1, kAnchors, 4}}, bytes);
}

// One run: the table's form and the float16 threshold of the dense form.
struct Case {
  bool dense;
  uint16_t threshold;
};

constexpr Case kCompact{false, 0xFC00};

// A candidate as the text of the ops gathers it.
struct Gathered {
  uint32_t cls, box, position;
  uint16_t bits;
};

double value_of(uint16_t bits) { return static_cast<float>(kivra::Float16::from_bits(bits)); }

// Dense: every word whose score reaches the threshold, where not both are zero (so never a NaN, and nothing under a
// NaN threshold). Compact: every listed word. Both by class, then place.
std::vector<Gathered> gathered(const Case& c) {
  std::vector<Gathered> all;
  const double threshold = value_of(c.threshold);
  for (uint32_t cls = 0; cls < kClasses; ++cls) {
    for (uint32_t k = 0; k < (c.dense ? kAnchors : kListed[cls]); ++k) {
      const uint16_t bits = score_bits(cls, k);
      const double score = value_of(bits);
      if (!c.dense) {
        all.push_back({cls, listed_box(cls, k), k, bits});
      } else if (score >= threshold && !(score == 0 && threshold == 0)) {
        all.push_back({cls, k, k, bits});
      }
    }
  }
  return all;
}

HostTensor scalar_as(const std::string& type, double value) {
  return type == "t" ? HostTensor::scalar(static_cast<float>(value))
                     : HostTensor::from_values({type, {1, 1, 1, 1}}, {value});
}

Attempt operands(const Types& types, Form form, const Case& c) {
  const size_t outs = fixed_outputs(form);
  const size_t in = outs + (has_features(form) ? 2 : 0);  // "t*" of the feature outputs counts twice
  Attempt a;
  const TensorSpec box_rows{types[0], {1, 1, kRows, 4}}, score_rows{types[1], {1, 1, 1, kRows}};
  switch (form) {
    case Form::kFull:
    case Form::kPost:
      a.outputs = {box_rows, score_rows, {types[2], {1, 1, 1, kRows}}, {types[3], {1, 1, 1, 1}}};
      break;
    case Form::kDetectionOut:
    case Form::kNoheap:
      a.outputs = {{types[0], {1, 1, 1, kRows}},
                   {types[1], {1, 1, kRows, 4}},
                   {types[2], {1, 1, 1, kRows}},
                   {types[3], {1, 1, 1, 1}}};
      // Room for a record of every candidate, the kept list, the counters and the unused output.
      if (form == Form::kNoheap) {
        a.outputs.insert(a.outputs.end(), {{types[4], {1, 1, 1, 4 * kRows}},
                                           {types[5], {1, 1, kRows, 4}},
                                           {types[6], {1, 1, 1, kClasses}},
                                           {types[7], {1, 1, 1, 1}}});
      }
      break;
    case Form::kSelect:
      a.outputs = {{types[0], {1, 1, 1, 4 * kRows}}, {types[1], {1, 1, 1, 1}}};
      break;
    case Form::kRows:
    case Form::kTiledRows:
      a.outputs = {{types[0], {1, 1, kRows, 3}}, {types[1], {1, 1, 1, 1}}};
      break;
  }
  if (has_features(form)) a.outputs.push_back({"fe", {1, kRows, 1, kFeature}});

  std::vector<double> words;
  for (uint32_t cls = 0; cls < kClasses; ++cls) {
    for (uint32_t k = 0; k < kAnchors; ++k) {
      words.push_back(table_word(cls, k));
      a.carried.push_back(score_bits(cls, k));
    }
  }
  a.inputs = {
      boxes(types[in]),
      HostTensor::from_codes({types[in + 1], {1, 1, kClasses, kAnchors}}, words),
      HostTensor::from_values({types[in + 2], {1, 1, 1, kClasses}}, {kListed[0], kListed[1]}),
      HostTensor::from_values({types[in + 3], {1, 1, 1, 1}}, {c.dense ? 1.0 : 0.0}),
      HostTensor::from_values({types[in + 4], {1, 1, 1, 1}}, {0.5}),
      HostTensor::from_storage({types[in + 5], {1, 1, 1, 1}}, {reinterpret_cast<const uint8_t*>(&c.threshold), 2})};
  const auto scalars = [&](std::initializer_list<double> values) {
    size_t at = in + 6;
    for (const double value : values) a.inputs.push_back(scalar_as(types[at++], value));
  };
  switch (form) {
    case Form::kSelect:  // per class, background, its use, sigma, first row, count row
      scalars({-1, 0, 1, 0, 0, -1});
      return a;
    case Form::kRows:  // per class, class start
      scalars({-1, 0});
      return a;
    case Form::kTiledRows:  // and the tile's batch and class offsets
      scalars({-1, 0});
      a.inputs.push_back(HostTensor::from_values({"fi", {1, 1, 1, 2}}, {1, 3}));
      return a;
    default:  // per class, background output, background, its use, shared boxes, eta, sigma, first row, count row
      scalars({-1, 1, 0, 1, 1, 1, 0, 0, -1});
      break;
  }
  if (form == Form::kPost) {
    // The records that a selection hands on, in the order it gathered them: the score as the score output's type.
    const bool halves = is_float16(types[1]);
    std::vector<NmsCandidate> records;
    for (const Gathered& g : gathered(kCompact)) {
      records.push_back({.box = int32_t(g.box),
                         .position = int32_t(g.position),
                         .class_index = int32_t(g.cls),
                         .kind = halves ? NmsCandidate::Score::kHalf : NmsCandidate::Score::kFloat,
                         .score = halves ? double(g.bits) : value_of(g.bits)});
    }
    const std::vector<uint8_t> bytes = candidate_records(records);
    a.inputs.push_back(HostTensor::from_storage({types[in + 15], {1, 1, 1, uint32_t(bytes.size() / 4)}}, bytes));
    a.inputs.push_back(HostTensor::from_values({types[in + 16], {1, 1, 1, 1}}, {double(records.size())}));
  }
  a.inputs.push_back(with_words({"fe", {1, kAnchors, 1, kFeature}}, 1));
  return a;
}

template <Form kForm>
Attempt build(const Types& types) {
  return operands(types, kForm, kCompact);
}

template <Form kForm>
void check(const std::string& signature, const Types& types, const Attempt& a, const OpRun& run, bool variadic,
           Walked& walked);

}  // namespace regular

// Each element's bytes, in row-major order of the dims.
std::vector<uint8_t> element_bytes(const HostTensor& tensor) {
  std::vector<uint8_t> bytes;
  if (tensor.storage().size() < tensor.geometry().storage_bytes()) return bytes;
  const size_t size = tensor.geometry().element_bytes();
  for_each_index(tensor.dims(), [&](const Index& index) {
    const uint8_t* at = &tensor.storage()[tensor.geometry().byte_offset(index)];
    bytes.insert(bytes.end(), at, at + size);
  });
  return bytes;
}

// The float16 words of an output, or none.
std::vector<uint16_t> float16_words_of(const HostTensor& tensor) {
  std::vector<uint16_t> words;
  if (!is_float16(tensor.spec().type)) return words;
  const std::vector<uint8_t> bytes = element_bytes(tensor);
  words.resize(bytes.size() / 2);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 2);
  return words;
}

// Ordinary values alone, but for every special value in turn at the even places of the first 32 elements: for the
// image or filter of an op that sums over a window, where specials everywhere would make every sum a NaN.
HostTensor specials_first(const TensorSpec& spec, size_t k) {
  HostTensor tensor(spec);
  const Geometry geometry(spec);
  size_t i = 0;
  for_each_index(spec.dims, [&](const Index& index) {
    const uint16_t word = i < 32 && i % 2 == 0 ? kSpecials[i / 2] : edge_word(32 + i % 32, k);
    ++i;
    std::memcpy(&tensor.storage()[geometry.byte_offset(index)], &word, sizeof word);
  });
  return tensor;
}

// A short operand that the op reads value by value (scales, offsets, gammas): every special value in turn at its
// even places, ordinary ones between them, so that each special meets a place of its own.
HostTensor each_special(const TensorSpec& spec, size_t k) {
  HostTensor tensor(spec);
  const Geometry geometry(spec);
  size_t i = 0;
  for_each_index(spec.dims, [&](const Index& index) {
    const uint16_t word = i % 2 == 0 ? kSpecials[(i / 2 + 5 * k) % std::size(kSpecials)] : edge_word(i, k);
    ++i;
    std::memcpy(&tensor.storage()[geometry.byte_offset(index)], &word, sizeof word);
  });
  return tensor;
}

// The depth of 4 x 4 x 2 x 4 positions of 32 channels reduced, the kept sizes of 1.
Attempt reductions_5d(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 2, 4, 1, 32}});
  a.inputs.push_back(with_words({types[1], {1, 2, 4, 4, 32}}, 0));
  a.inputs.push_back(HostTensor::from_values({types[2], {1, 1, 1, 1}}, {3}));
  return a;
}

// Each of 2 x 4 rows of 32 gammas given twice, for the two columns of a pair.
Attempt paired_gamma(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 2, 4, 64}});
  a.inputs.push_back(with_words({types[1], {1, 2, 4, 32}}, 0));
  return a;
}

// The moments of 2 x 4 positions of 64 channels, with the position weights of a running mean and the weights of
// the lanes' merge tree, as the chain of a layer norm over height, width and depth gives them.
Attempt moments_over_all(const Types& types) {
  constexpr size_t kPositions = 8;
  std::vector<double> tree;
  for (double count = kPositions; tree.size() < 6; count *= 2) tree.push_back(count / 2);
  Attempt a;
  a.outputs.push_back({types[0], {1, 1, 2, 32}});
  a.inputs.push_back(with_words({types[1], {1, 2, 4, 64}}, 0));
  a.inputs.push_back(welford_weights(kPositions).as({types[2], {1, 1, 1, 32 * kPositions}}));
  a.inputs.push_back(lane_vectors(tree).as({types[3], {1, 1, 1, 32 * 6}}));
  a.inputs.push_back(HostTensor::from_values({types[4], {1, 1, 1, 1}}, {0}));
  return a;
}

// A float16 image of 4 x 8 pixels of 32 channels upscaled four times into a band of 16 rows, under an argmax map
// that agrees nowhere, so that every output pixel is blended: no alignment, no half pixels, the first row 0.
Attempt argmax_resize(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 16, 32, 1}});
  a.inputs.push_back(with_words({types[1], {1, 4, 8, 32}}, 0));
  a.inputs.push_back(HostTensor::from_values({types[2], {1, 1, 32, 1}}, std::vector<double>(32, -1)));
  for (const float scalar : {0.0f, 0.0f, 0.25f, 0.0f, 0.25f, 3.0f}) a.inputs.push_back(HostTensor::scalar(scalar));
  return a;
}

// Every class that the map gives names a channel of the image.
void hold_classes(const std::string&, const Types&, const Attempt& a, const OpRun& run, bool, Walked& walked) {
  const size_t depth = a.inputs[0].dims()[3];
  for (const int32_t index : run.output().storage_as<int32_t>()) {
    if (index < 0 || static_cast<size_t>(index) >= depth) {
      walked.broken.push_back("gives the class " + std::to_string(index) + ", which names no channel");
      return;
    }
  }
}

// One block of 32 filters by 64 input channels of 8-bit codes of every value, expanded with a float16 scale (and
// an offset) for each filter that are the special values in turn.
Attempt code_expansion(const Types& types) {
  const bool offsets = types.size() == 7;
  std::vector<uint8_t> codes(64 * 32);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37 + i / 64);
  Attempt a;
  a.outputs.push_back({types[0], {1, 1, 64, 32}});
  a.inputs.push_back(HostTensor::from_storage({types[1], {1, 1, 32, 32}}, codes));
  a.inputs.push_back(each_special({types[2], {1, 1, 1, 32}}, 0));
  if (offsets) a.inputs.insert(a.inputs.end(), {each_special({types[3], {1, 1, 1, 32}}, 1), HostTensor::scalar(0.0f)});
  a.inputs.push_back(HostTensor::from_values({"ff", {1, 1, 1, 5}}, {0, 0, 64, 0, 1}));
  a.inputs.push_back(HostTensor::scalar(0));
  return a;
}

// Each weight whose filter's scale or offset is a NaN is a NaN: halfword h of a pair row belongs to filter h / 2.
void hold_expanded_codes(const std::string&, const Types&, const Attempt& a, const OpRun& run, bool, Walked& walked) {
  const std::vector<uint16_t> scales = a.inputs[1].storage_as<uint16_t>();
  const std::vector<uint16_t> offsets = a.inputs.size() == 6 ? a.inputs[2].storage_as<uint16_t>() : scales;
  const std::vector<uint16_t> weights = run.output().storage_as<uint16_t>();
  for (size_t i = 0; i < weights.size(); ++i) {
    const size_t filter = i % 64 / 2;
    if ((is_nan_word(scales[filter]) || is_nan_word(offsets[filter])) && !is_nan_word(weights[i])) {
      std::ostringstream text;
      text << "gives 0x" << std::hex << weights[i] << " for a weight whose filter's scale or offset is a NaN";
      walked.broken.push_back(text.str());
      return;
    }
  }
}

// A row of special values gives the moments NaN, stored as the one quiet NaN word of a float.
void hold_nan_moments(const std::string&, const Types&, const Attempt&, const OpRun& run, bool, Walked& walked) {
  for (const uint32_t word : run.output().storage_as<uint32_t>()) {
    if (word != 0x7FC00000) {
      std::ostringstream text;
      text << "gives the moment word 0x" << std::hex << word << " for rows that hold NaNs";
      walked.broken.push_back(text.str());
      return;
    }
  }
}

// 512 float16 weights, one group of the 6-bit stream.
Attempt fp6_quantization(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 1, 1, 512}});
  a.inputs.push_back(with_words({types[1], {1, 1, 16, 32}}, 0));
  return a;
}

// The same weights' stream, as the quantization gives it, back to float16.
Attempt fp6_dequantization(const Types& types) {
  const Attempt quantized = fp6_quantization({"fB", "xpe"});
  const OpRun stream = run_op("mxfp6_quant@fB.xpe", quantized.outputs, quantized.inputs);
  if (stream.status != 0) throw std::runtime_error("the quantization refused the weights");
  Attempt a;
  a.outputs.push_back({types[0], {1, 1, 16, 32}});
  a.inputs.push_back(stream.output().as({types[1], stream.output().dims()}));
  return a;
}

// The codes have no infinity or NaN: a weight that is one takes the largest code of its sign, 31 or 63. Code k of
// the group is the high six bits of byte k, for the first quarter of 128.
void hold_fp6_codes(const std::string&, const Types&, const Attempt& a, const OpRun& run, bool, Walked& walked) {
  const std::vector<uint16_t> weights = a.inputs[0].storage_as<uint16_t>();
  const std::vector<uint8_t> stream = run.output().storage_as<uint8_t>();
  constexpr size_t kGroup = 128;  // the scale bytes before the group
  for (size_t k = 0; k < 128; ++k) {
    const uint16_t word = weights[k];
    if ((word & 0x7C00) != 0x7C00) continue;
    const int code = stream[kGroup + k] >> 2, largest = word & 0x8000 ? 63 : 31;
    if (code != largest) {
      std::ostringstream text;
      text << "gives the code " << code << " for the weight 0x" << std::hex << word << ", where " << std::dec << largest
           << " is the largest of its sign";
      walked.broken.push_back(text.str());
      return;
    }
  }
}

// The biases of 32 channels: every special value in turn at the even channels, small ordinary values between.
std::vector<float> special_biases() {
  std::vector<float> biases;
  for (size_t o = 0; o < 32; ++o)
    biases.push_back(o % 2 == 0 ? float{kivra::Float16::from_bits(kSpecials[o / 2])}
                                : 0.25f * static_cast<float>(o % 5));
  return biases;
}

// An image of 6 x 8 pixels of 32 channels under a 3 x 3 filter of 32 outputs, each with the special values in its
// first pixel or tap, of stride 1, with biases that hold every special value and scales of 1; the dilated form spreads
// the taps two apart, the plain one takes two shapes that it does not read.
Attempt reference_convolution(const Types& types) {
  const bool dilated = types.size() == 7;
  Attempt a;
  a.outputs.push_back({types[0], dilated ? Dims{1, 2, 4, 32} : Dims{1, 4, 6, 32}});
  a.inputs.push_back(specials_first({types[1], {1, 6, 8, 32}}, 0));
  a.inputs.push_back(specials_first({types[2], {3, 3, 32, 32}}, 1));
  a.inputs.push_back(HostTensor::shape({1, 1, 1, 1}));
  a.inputs.push_back(each_special({"fe", {1, 1, 1, 32}}, 2));
  a.inputs.push_back(HostTensor::from_values({"ff", {1, 1, 1, 32}}, std::vector<double>(32, 1.0)));
  if (dilated) {
    a.inputs.push_back(HostTensor::from_values({"ff", {1, 1, 1, 2}}, {2, 2}));
  } else {
    a.inputs.insert(a.inputs.end(), {HostTensor::shape({1, 1, 1, 1}), HostTensor::shape({1, 1, 1, 1})});
  }
  return a;
}

// A NaN reaches every sum that takes it: the first output pixel, whose window holds the image's NaNs, is a NaN in
// every channel, and a channel whose bias is a NaN is one at every pixel.
void hold_convolution_nans(const OpRun& run, const std::vector<bool>& nan_bias, Walked& walked) {
  const std::vector<uint16_t> out = float16_words_of(run.output());
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t channel = i % nan_bias.size();
    if ((i < nan_bias.size() || nan_bias[channel]) && !is_nan_word(out[i])) {
      std::ostringstream text;
      text << "gives 0x" << std::hex << out[i] << std::dec << " at element " << i
           << (i < nan_bias.size() ? ", whose window holds NaNs" : ", whose channel's bias is a NaN");
      walked.broken.push_back(text.str());
      return;
    }
  }
}

void hold_reference_convolution(const std::string&, const Types&, const Attempt& a, const OpRun& run, bool,
                                Walked& walked) {
  std::vector<bool> nan_bias;
  for (const uint16_t word : float16_words_of(a.inputs[3])) nan_bias.push_back(is_nan_word(word));
  hold_convolution_nans(run, nan_bias, walked);
}

// A convolution of the matrix unit, its 3 x 3 filter packed as the host packs it and its biases every special value:
// of stride 2 over an image of 8 x 16 pixels already folded into 4 x 8 pixels of 128 channels, or of stride 1 with
// its taps two apart (the forms that take a dilation) over the image itself; the image and the filter hold the
// special values in their first pixel or tap. The forms with a control list take one stage that multiplies by 1
// and adds the biases.
Attempt matrix_convolution(const Types& types) {
  // A dilation comes before the option, a control list after it.
  const bool staged = types.back() == "fi", dilated = types.size() == (staged ? 7u : 6u);
  Fp16ConvLayer layer{.weights = specials_first({"fe", {3, 3, 32, 32}}, 1),
                      .biases = special_biases(),
                      .output = {types[0], dilated ? Dims{1, 4, 12, 32} : Dims{1, 3, 7, 32}},
                      .stride = dilated ? 1u : 2u,
                      .dilation_height = dilated ? 2u : 1u,
                      .dilation_width = dilated ? 2u : 1u,
                      .packed = types[2][1] == 'p',
                      .staged = staged};
  if (staged) layer.stages = {Fp16Stage{.biases = layer.biases}};
  const Fp16FilterPacking packing = fp16_filter_packing(layer);
  const OpRun packed = run_op(packing.signature, {packing.packed}, {layer.weights, HostTensor::shape(packing.stride)});
  if (packed.status != 0) throw std::runtime_error("the packing refused the filter");
  const HostTensor words = fp16_parameter_words(layer);
  Attempt a;
  a.outputs.push_back(layer.output);
  a.inputs.push_back(specials_first({types[1], dilated ? Dims{1, 8, 16, 32} : Dims{1, 4, 8, 128}}, 0));
  a.inputs.push_back(packed.output().as({types[2], packed.output().dims()}));
  a.inputs.push_back(words.as({types[3], words.dims()}));
  if (dilated) a.inputs.push_back(HostTensor::from_values({"ff", {1, 1, 1, 2}}, {2, 2}));
  a.inputs.push_back(HostTensor::scalar(layer.option));
  if (staged) a.inputs.push_back(fp16_control_list(layer));
  return a;
}

void hold_matrix_convolution(const std::string&, const Types&, const Attempt&, const OpRun& run, bool, Walked& walked) {
  std::vector<bool> nan_bias;
  for (const float bias : special_biases()) nan_bias.push_back(std::isnan(bias));
  hold_convolution_nans(run, nan_bias, walked);
}

// The patches of stride 2 that a 3 x 3 filter of 3 channels takes from an image of 19 x 21 pixels, each into one
// pixel of 32 channels.
Attempt im2col_patches(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 9, 10, 32}});
  a.inputs.push_back(with_words({types[1], {1, 19, 21, 3}}, 0));
  a.inputs.push_back(HostTensor::shape({3, 3, 3, 40}));
  a.inputs.push_back(HostTensor::shape({1, 2, 2, 1}));
  return a;
}

// Sixteen queries of four samples each over a value map of 4 x 8 pixels of 32 channels whose first pixel holds the
// special values: the samples' x coordinates and their attention weights are every special value in turn, their y
// coordinates ordinary; half-pixel centres.
Attempt deformable_attention(const Types& types) {
  constexpr uint32_t kSamples = 4, kQueries = 16;
  Attempt a;
  a.outputs = {{types[0], {1, 1, kQueries, 32}}, {types[1], {1, 1, 1, 3 * kSamples * kQueries}}};
  a.inputs.push_back(specials_first({types[2], {1, 4, 8, 32}}, 0));
  a.inputs.push_back(each_special({types[3], {1, kSamples, kQueries, 2}}, 1));
  a.inputs.push_back(each_special({types[4], {1, kSamples, kQueries, 1}}, 2));
  a.inputs.push_back(HostTensor::scalar(0.0f));
  return a;
}

// The scratch holds the locations and weights, queries first, bit for bit; and an align flag that is a NaN selects
// the corners' alignment, as one of 1 does.
void hold_deformable_attention(const std::string& signature, const Types&, const Attempt& a, const OpRun& run,
                               bool variadic, Walked& walked) {
  const std::vector<uint16_t> locations = a.inputs[1].storage_as<uint16_t>(),
                              weights = a.inputs[2].storage_as<uint16_t>(),
                              scratch = run.outputs[1].storage_as<uint16_t>();
  const size_t samples = a.inputs[2].dims()[1], queries = a.inputs[2].dims()[2];
  for (size_t p = 0; p < samples; ++p) {
    for (size_t q = 0; q < queries; ++q) {
      const size_t from = p * queries + q, to = q * samples + p;
      if (scratch[2 * to] != locations[2 * from] || scratch[2 * to + 1] != locations[2 * from + 1] ||
          scratch[2 * samples * queries + to] != weights[from]) {
        walked.broken.push_back("changes the locations or weights that it moves into its scratch");
        return;
      }
    }
  }
  Attempt flagged = a;
  flagged.inputs[3] = HostTensor::scalar(std::numeric_limits<float>::quiet_NaN());
  const OpRun nan_flag = run_op(signature, flagged.outputs, flagged.inputs, {.variadic = variadic});
  flagged.inputs[3] = HostTensor::scalar(1.0f);
  const OpRun aligned = run_op(signature, flagged.outputs, flagged.inputs, {.variadic = variadic});
  if (nan_flag.status != 0 || aligned.status != 0 || nan_flag.output().storage() != aligned.output().storage()) {
    walked.broken.push_back("takes an align flag that is a NaN otherwise than one of 1");
  }
}

// The float16 sequence LSTM of two rows of 64 cells over three steps, its operands drawn as its own tests draw them
// but for the initial hidden and cell states and the forget gate's contributions, which are rows of special values.
Attempt sequence_lstm(const Types& types) {
  Fp16LstmOperands lstm({.steps = 3});
  lstm.h0 = with_words(lstm.h0.spec(), 0);
  lstm.c0 = with_words(lstm.c0.spec(), 1);
  HostTensor& forget = lstm.contributions[Fp16LstmOperands::kF];
  forget = with_words(forget.spec(), 2);
  Attempt a;
  const std::vector<TensorSpec> outputs = lstm.outputs();
  for (size_t i = 0; i < outputs.size(); ++i) a.outputs.push_back({types[i], outputs[i].dims});
  for (const HostTensor& input : lstm.inputs()) {
    const std::string& type = types[a.outputs.size() + a.inputs.size()];
    a.inputs.push_back(type == "t" ? input : input.as({type, input.dims()}));
  }
  return a;
}

// Each hidden state is the product of two squashings, which take a NaN or an infinity as the largest value of its
// sign, so it is a number at every step; and a cell state that starts as a NaN stays one.
void hold_sequence_lstm(const std::string&, const Types&, const Attempt& a, const OpRun& run, bool, Walked& walked) {
  for (const size_t hidden : {0, 2}) {
    for (const uint16_t word : float16_words_of(run.outputs[hidden])) {
      if ((word & 0x7C00) == 0x7C00) {
        std::ostringstream text;
        text << "gives the hidden state 0x" << std::hex << word << ", which is no number";
        walked.broken.push_back(text.str());
        return;
      }
    }
  }
  const std::vector<uint16_t> start = float16_words_of(a.inputs[13]), end = float16_words_of(run.outputs[1]);
  for (size_t i = 0; i < start.size(); ++i) {
    if (is_nan_word(start[i]) && !is_nan_word(end[i])) {
      std::ostringstream text;
      text << "gives the cell state 0x" << std::hex << end[i] << " where it starts as a NaN";
      walked.broken.push_back(text.str());
      return;
    }
  }
}

// Each 3 x 3 window of stride 4 over an image of 11 x 39 pixels of 32 channels folded into one pixel of 9 x 32.
Attempt stride_4_folding(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 3, 10, 9 * 32}});
  a.inputs.push_back(with_words({types[1], {1, 11, 39, 32}}, 0));
  return a;
}

// A 3 x 3 filter of 32 inputs and 32 outputs laid out for that folded image, or 1 x 1 weights over 4 x 64 channels
// laid out as the four taps of a 2 x 2 filter.
Attempt stride_4_weights(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 1, 9 * 32, 32}});
  a.inputs.push_back(with_words({types[1], {3, 3, 32, 32}}, 0));
  return a;
}

Attempt patch_weights(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {2, 2, 64, 32}});
  a.inputs.push_back(with_words({types[1], {1, 1, 256, 32}}, 0));
  return a;
}

// The normalization of an instance norm over 2 x 4 positions of 32 channels: its statistics (gamma times the mean,
// and the reciprocal deviation, of each channel) are ordinary, in the words of its form, and its gammas, each given
// twice, are every special value in turn.
template <bool kIeeeWords>
Attempt instance_normalization(const Types& types) {
  std::vector<double> moments(64);
  for (size_t c = 0; c < 32; ++c) moments[c] = 0.25 * static_cast<double>(c % 5), moments[32 + c] = 0.5 + c % 3;
  Attempt a;
  a.outputs.push_back({types[0], {1, 2, 4, 32}});
  a.inputs.push_back(with_words({types[1], {1, 2, 4, 32}}, 0));
  a.inputs.push_back(kIeeeWords ? HostTensor::from_values({types[2], {1, 1, 2, 32}}, moments)
                                : extended_words({types[2], {1, 1, 2, 32}}, moments));
  HostTensor gamma = each_special({types[3], {1, 1, 1, 64}}, 1);
  std::vector<uint8_t> paired = gamma.storage();
  for (size_t c = 0; c < 64; c += 2) std::memcpy(&paired[2 * c + 2], &paired[2 * c], 2);
  a.inputs.push_back(HostTensor::from_storage(gamma.spec(), paired));
  a.inputs.push_back(HostTensor::from_values({types[4], {1, 1, 1, 32}}, std::vector<double>(32, 0.5)));
  return a;
}

// A layer norm of each position of `kDepth` channels, over 2 x 4 x 32 / kDepth positions: gammas of 1 and betas of
// 0, and epsilon 1e-3.
template <uint32_t kDepth>
Attempt short_depth_norm(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 2, 4 * 32 / kDepth, kDepth}});
  a.inputs.push_back(with_words({types[1], {1, 2, 4 * 32 / kDepth, kDepth}}, 0));
  a.inputs.push_back(HostTensor::from_values({types[2], {1, 1, 1, 32}}, std::vector<double>(32, 1.0)));
  a.inputs.push_back(HostTensor::from_values({types[3], {1, 1, 1, 32}}, std::vector<double>(32, 0.0)));
  a.inputs.push_back(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1e-3}));
  return a;
}

// A position that holds a NaN or an infinity has no mean and deviation: every channel of it is a NaN.
void hold_short_depth_norm(const std::string&, const Types&, const Attempt& a, const OpRun& run, bool, Walked& walked) {
  const size_t depth = a.inputs[0].dims()[3];
  const std::vector<uint16_t> in = float16_words_of(a.inputs[0]), out = float16_words_of(run.output());
  for (size_t position = 0; position < in.size() / depth; ++position) {
    bool special = false, all_nan = true;
    for (size_t c = 0; c < depth; ++c) {
      special = special || (in[position * depth + c] & 0x7C00) == 0x7C00;
      all_nan = all_nan && is_nan_word(out[position * depth + c]);
    }
    if (special && !all_nan) {
      walked.broken.push_back("gives numbers at a position that holds a NaN or an infinity, position " +
                              std::to_string(position));
      return;
    }
  }
}

// Eight rows of 32 times the transpose of 32 rows of 32, each with the special values in its first row, plus biases
// that are every special value in turn.
Attempt product_with_bias(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 1, 8, 32}});
  a.inputs.push_back(specials_first({types[1], {1, 1, 8, 32}}, 0));
  a.inputs.push_back(specials_first({types[2], {1, 1, 32, 32}}, 1));
  a.inputs.push_back(each_special({types[3], {1, 1, 1, 32}}, 2));
  return a;
}

// The same rule as a convolution's: the first row of A holds NaNs, so the first output row is NaN, and so is every
// column whose bias is a NaN.
void hold_product_with_bias(const std::string&, const Types&, const Attempt& a, const OpRun& run, bool,
                            Walked& walked) {
  std::vector<bool> nan_bias;
  for (const uint16_t word : float16_words_of(a.inputs[2])) nan_bias.push_back(is_nan_word(word));
  hold_convolution_nans(run, nan_bias, walked);
}

// Averages of 3 x 3 windows of stride 1 over an image of 6 x 8 pixels of 32 channels padded by one pixel above and to
// the left, whose first pixel holds the special values.
Attempt padded_average(const Types& types) {
  Attempt a;
  a.outputs.push_back({types[0], {1, 4, 6, 32}});
  a.inputs.push_back(specials_first({types[1], {1, 6, 8, 32}}, 0));
  for (const Dims& shape : {Dims{1, 3, 3, 1}, Dims{1, 1, 1, 1}, Dims{0, 1, 1, 0}, Dims{0, 0, 0, 0}, Dims{1, 6, 8, 32}})
    a.inputs.push_back(HostTensor::shape(shape));
  return a;
}

// A family's operands, and the rules of its own that what it gives is held to beside the rules of every op: the check
// is handed the operands that ran and what they gave, and may run the variant again.
struct OwnOperands {
  const char* names;
  Attempt (*build)(const Types& types);
  void (*check)(const std::string& signature, const Types& types, const Attempt& a, const OpRun& run, bool variadic,
                Walked& walked) = nullptr;
};

const OwnOperands kOwnOperands[] = {
    {"GridSample.*", grid_sample},
    {"ScatterNd(\\.tcm)?", scatter_nd},
    {"ScatterNdRev(\\.tcm)?", scatter_nd_rev},
    {"DepthwiseConvLayer\\.opt\\.conv_weights(\\.tcm)?", depthwise_weights},
    {"ConvLayer_SpaceToDepth_stride2(\\.tcm)?", stride_2_packing},
    {"(MultiClassNms|DetectionOut\\.NMS)\\.fast(\\.tcm)?", fast_suppression},
    {"\\*Input(5D|Contiguous(_shape)?)", input_block},
    {"\\*InputSlice", input_slice},
    {"\\*InputSlicePad", input_slice_pad},
    {"\\*?Input(Gather2DDMA(Worker)?|OneHotMatMul)", input_rows_of_words},
    {"\\*?Input(Gather2DDMA\\.fp32|OneHotMatMulFloat)", input_rows_of_floats},
    {"\\*Output(Slice|Cast_fp16_to_fp32)?", output},
    {"ChannelShuffle\\.fp16(\\.tcm)?", channel_shuffle},
    {"Transpose\\.2D", transpose_two_axes},
    {"Transpose_impl(\\^010)?", blocked_transpose},
    {"Flatten", flatten},
    {"StridedSlice_bh_crt", strided_blocked_slice},
    {"Gather\\.fp16.*", float16_gather},
    {"DynamicDMA.*", dynamic_copy},
    {"topk_bitonic_mk", top_k_sort},
    {"bitonic_topk_2k_to_k", top_k_merge},
    {"space_rearrange", space_rearrange_by_four},
    {"space_rearrange_ref", space_rearrange_reference},
    {"Padzap(_inplace|\\.tcm_inplace)", zapped_in_place},
    {"MatMul_LUT_w2_gen_lut\\.fp16\\.tcm", lut_tables},
    {"MatMul_LUT_w2_lookup(_partial)?\\.fp16\\.tcm", lut_lookup},
    {"NonZero(\\.fast)?", nonzero},
    {"MultiClassNms\\.reg(\\.tcm)?", regular::build<regular::Form::kFull>, regular::check<regular::Form::kFull>},
    {"DetectionOut\\.NMS\\.reg(\\.tcm)?", regular::build<regular::Form::kDetectionOut>,
     regular::check<regular::Form::kDetectionOut>},
    {"d\\.nms\\.reg\\.noheap(\\.tcm)?", regular::build<regular::Form::kNoheap>, regular::check<regular::Form::kNoheap>},
    {"nms\\.reg\\.post(\\.tcm)?", regular::build<regular::Form::kPost>, regular::check<regular::Form::kPost>},
    {"ScoreSelect\\.reg", regular::build<regular::Form::kSelect>, regular::check<regular::Form::kSelect>},
    {"NonMaxSuppression\\.reg", regular::build<regular::Form::kRows>, regular::check<regular::Form::kRows>},
    {"NonMaxSuppression_tiled\\.reg", regular::build<regular::Form::kTiledRows>,
     regular::check<regular::Form::kTiledRows>},
    {"reduce_(sum|mean|min|max)\\.fp16\\.5d\\.ref", reductions_5d},
    {"preprocess_gamma\\.fp16", paired_gamma},
    {"layernorm_fp16_moments_hwd_sf(\\.tcm)?", moments_over_all, hold_nan_moments},
    {"ArgmaxResize\\.f16\\.depth(\\.tcm)?", argmax_resize, hold_classes},
    {"packed_quant(_offset)?_to_fp16(\\^010)?", code_expansion, hold_expanded_codes},
    {"mxfp6_quant", fp6_quantization, hold_fp6_codes},
    {"mxfp6_dequant", fp6_dequantization},
    {"ConvLayer|ConvLayer_valid\\.dilated", reference_convolution, hold_reference_convolution},
    {"ConvLayer\\.fp16\\.s2\\.tcm|DilatedConvLayer_s1\\.fp16", matrix_convolution, hold_matrix_convolution},
    {"ConvLayer\\.opt\\.inconv_im2col(\\.tcm|\\.tcmout)?", im2col_patches},
    {"fused_deform_attn\\.fp16\\.(sum|mean|max|min)", deformable_attention, hold_deformable_attention},
    {"lstm\\.monolithic\\.fp16", sequence_lstm, hold_sequence_lstm},
    {"ConvLayer\\.opt\\.conv3x3s4_s2d(\\.tcm)?", stride_4_folding},
    {"ConvLayer\\.opt\\.conv3x3s4_weights", stride_4_weights},
    {"d2s_conv_weights", patch_weights},
    {"InstanceNorm_sf\\.fp16(\\.tcm)?(\\.relu)?", instance_normalization<true>},
    {"InstanceNorm\\.fp16(\\.tcm)?", instance_normalization<false>},
    {"fp16_layernorm_short_depth_4\\.tcm", short_depth_norm<4>, hold_short_depth_norm},
    {"fp16_layernorm_short_depth_8\\.tcm", short_depth_norm<8>, hold_short_depth_norm},
    {"fp16_layernorm_short_depth_16\\.tcm", short_depth_norm<16>, hold_short_depth_norm},
    {"MatMul_bias|MatMul_bias_flat\\.fp16(\\.tcm)?", product_with_bias, hold_product_with_bias},
    {"AvgPool_with_pad(\\.tcm)?", padded_average},
};

uint64_t digest_of(int32_t status, const std::vector<HostTensor>& outputs) {
  uint64_t hash = 0xcbf29ce484222325u;
  const auto add = [&](uint8_t byte) { hash = (hash ^ byte) * 0x100000001b3u; };
  for (size_t byte = 0; byte < 4; ++byte) add(static_cast<uint8_t>(status >> 8 * byte));
  for (const HostTensor& output : outputs) {
    for (const uint8_t byte : element_bytes(output)) add(byte);
  }
  return hash;
}

// A NaN that an op computes is the one quiet NaN; an op that moves or picks elements, or works on their signs, may
// keep the payload of an input's NaN, with either sign, made quiet or not. Any other NaN word depends on something
// outside the op's operands.
void check_nan_words(const Attempt& a, const OpRun& run, Walked& walked) {
  constexpr uint16_t kPayload = 0x7DFF;  // all but the sign and the quiet bit
  std::set<uint16_t> allowed = {kNanBits & kPayload};
  for (const HostTensor& input : given(a)) {
    for (const uint16_t word : float16_words_of(input)) {
      if (is_nan_word(word)) allowed.insert(word & kPayload);
    }
  }
  for (const uint16_t word : a.carried) {
    if (is_nan_word(word)) allowed.insert(word & kPayload);
  }
  // Where the output has the sizes of the first float16 input, element by element.
  for (const HostTensor& input : a.inputs) {
    if (!is_float16(input.spec().type)) continue;
    const std::vector<uint16_t> in = float16_words_of(input);
    const std::vector<uint16_t> out = run.outputs.empty() ? std::vector<uint16_t>{} : float16_words_of(run.output());
    if (out.size() == in.size() && run.output().dims() == input.dims()) {
      for (size_t i = 0; i < in.size(); ++i) walked.nan_lost += is_nan_word(in[i]) && !is_nan_word(out[i]);
    }
    break;
  }
  for (const HostTensor& output : run.outputs) {
    for (const uint16_t word : float16_words_of(output)) walked.kept_words += is_nan_word(word) && word != kNanBits;
  }
  for (const HostTensor& output : run.outputs) {
    for (const uint16_t word : float16_words_of(output)) {
      if (is_nan_word(word) && !allowed.contains(word & kPayload)) {
        std::ostringstream text;
        text << "gives the NaN word 0x" << std::hex << word << ", which no rule of its operands names";
        walked.broken.push_back(text.str());
        return;
      }
    }
  }
}

// The ops that state another result than a NaN for a NaN element, by the whole name before the '@', and why.
struct OwnRule {
  const char* names;
  const char* reason;
};

const OwnRule kOwnRules[] = {
    {"ElementWiseSign_fp16.*", "the sign of a NaN is 0, as that of a zero"},
    {"(Tanh|Sigmoid)\\.fp16.*",
     "the fixed-point tanh, and the sigmoid built on it, take a NaN as the largest magnitude of its sign"},
    {"reduce_m(ax|in)\\.fp16.*",
     "minima and maxima pass over a NaN, so a line of one NaN gives their start, the largest finite float16 of the "
     "other sign"},
};

bool states_its_own_nan(const std::string& signature) {
  const std::string name = signature.substr(0, signature.find('@'));
  return std::any_of(std::begin(kOwnRules), std::end(kOwnRules),
                     [&](const OwnRule& rule) { return std::regex_match(name, std::regex(rule.names)); });
}

// A NaN in the place of one ordinary element of the first float16 input: where the output has that input's sizes
// and only its element there changes, the op works element by element, and that element must be a NaN unless the op
// states otherwise.
void check_nan_reaches(const std::string& signature, Attempt a, const OpRun& run, bool variadic, Walked& walked) {
  constexpr size_t kPlace = 37;  // in a row of ordinary values
  if (states_its_own_nan(signature)) return;
  if (run.outputs.empty() || !is_float16(run.output().spec().type)) return;
  const auto input =
      std::find_if(a.inputs.begin(), a.inputs.end(), [](const HostTensor& t) { return is_float16(t.spec().type); });
  if (input == a.inputs.end() || input->dims() != run.output().dims()) return;
  if (element_count(input->dims()) <= kPlace) return;
  const Geometry geometry(input->spec());
  size_t i = 0;
  for_each_index(input->dims(), [&](const Index& index) {
    if (i++ != kPlace) return;
    std::memcpy(&input->storage()[geometry.byte_offset(index)], &kNanBits, sizeof kNanBits);
  });
  const OpRun again = run_attempt(signature, a, variadic);
  if (again.status != 0) return;
  const std::vector<uint16_t> before = float16_words_of(run.output()), after = float16_words_of(again.output());
  std::vector<size_t> changed;
  for (size_t e = 0; e < std::min(before.size(), after.size()); ++e) {
    if (before[e] != after[e]) changed.push_back(e);
  }
  if (changed == std::vector<size_t>{kPlace} && !is_nan_word(after[kPlace])) {
    std::ostringstream text;
    text << "turns a NaN into 0x" << std::hex << after[kPlace] << " where it works element by element";
    walked.broken.push_back(text.str());
  }
}

// The same operands with each float16 input's elements, in row-major order, given by `word(element, input)`.
Attempt refilled(Attempt a, const std::function<uint16_t(size_t, size_t)>& word) {
  size_t k = 0;
  for (HostTensor& input : a.inputs) {
    if (!is_float16(input.spec().type)) continue;
    const Geometry geometry(input.spec());
    size_t i = 0;
    for_each_index(input.dims(), [&](const Index& index) {
      const uint16_t w = word(i++, k);
      std::memcpy(&input.storage()[geometry.byte_offset(index)], &w, sizeof w);
    });
    ++k;
  }
  return a;
}

uint16_t word_of(double value) { return kivra::Float16(static_cast<float>(value)).bits(); }

// Ops whose every float16 result follows from one or two float16 operands at the same place by a plain real formula,
// by the whole name before the '@': where the formula's value is a float16 it is given exactly, and where its
// magnitude rounds past 65504 the result is an infinity of its sign. Where the formula picks between a zero and a
// zero of the other sign, or clamps at zero, the zero's sign is open.
struct Model {
  const char* names;
  double (*value)(double a, double b);
  bool zero_sign_open = false;
};

const Model kModels[] = {
    {"Add\\.fp16(_flat|_no_bc|\\.tcm_no_bc)?", [](double a, double b) { return a + b; }},
    {"Add\\.fp16\\.relu_no_bc(\\^010)?", [](double a, double b) { return a + b > 0 ? a + b : 0.0; }, true},
    {"Sub\\.fp16(_no_bc|\\.tcm_no_bc)?", [](double a, double b) { return a - b; }},
    {"Sub\\.fp16\\.relu_no_bc(\\^010)?", [](double a, double b) { return a - b > 0 ? a - b : 0.0; }, true},
    {"Mul\\.fp16(_flat|_no_bc)?", [](double a, double b) { return a * b; }},
    {"SquaredDifference\\.fp16(_no_bc)?", [](double a, double b) { return (a - b) * (a - b); }},
    {"Max\\.fp16", [](double a, double b) { return std::max(a, b); }, true},
    {"Min\\.fp16", [](double a, double b) { return std::min(a, b); }, true},
    {"ElementwiseAbs\\.fp16.*", [](double a, double) { return std::fabs(a); }},
    {"ElementwiseNeg\\.fp16.*", [](double a, double) { return -a; }},
};

// Pairs of operands at the edges of the range: sums, differences and products that overflow by a little or a lot,
// or round to the tie at 65520, beside exact answers among subnormals, signed zeros and 65504 itself.
constexpr double kTiny = 1.0 / (1 << 24);  // the least subnormal
constexpr double kModelPairs[][2] = {
    {65504, 65504}, {-65504, -65504}, {65504, -65504},    {-65504, 65504},    {32768, 32768}, {65504, 16},
    {-65504, -16},  {255, 257},       {-255, 257},        {256, 256},         {60000, 10000}, {65504, 0.5},
    {1, 2},         {0.25, -0.75},    {1024, 1},          {1.5, -1.5},        {0, -0.0},      {-0.0, -0.0},
    {kTiny, kTiny}, {-kTiny, kTiny},  {1.0 / 16384, 0.5}, {-1023 * kTiny, 2}, {65504, 1},     {-3, 7},
};

bool exact_in_float16(double value) {
  return std::isfinite(value) &&
         static_cast<double>(static_cast<float>(kivra::Float16::from_bits(word_of(value)))) == value;
}

void check_model(const std::string& signature, const Attempt& a, const OpRun& run, bool variadic, Walked& walked) {
  const auto model = std::find_if(std::begin(kModels), std::end(kModels),
                                  [&](const Model& m) { return name_matches(signature, m.names); });
  if (model == std::end(kModels) || run.outputs.empty() || !is_float16(run.output().spec().type)) return;
  size_t float16_inputs = 0;
  for (const HostTensor& input : a.inputs) {
    if (!is_float16(input.spec().type)) continue;
    if (input.dims() != run.output().dims()) return;
    ++float16_inputs;
  }
  if (float16_inputs == 0) return;
  const size_t pairs = std::size(kModelPairs);
  const Attempt edges =
      refilled(a, [&](size_t i, size_t k) { return word_of(kModelPairs[i % pairs][std::min<size_t>(k, 1)]); });
  const OpRun again = run_attempt(signature, edges, variadic);
  if (again.status != 0) {
    walked.broken.push_back("refuses operands at the edges of the range that it took in ordinary rows");
    return;
  }
  const std::vector<uint16_t> out = float16_words_of(again.output());
  for (size_t i = 0; i < out.size(); ++i) {
    const double* pair = kModelPairs[i % pairs];
    const double exact = model->value(pair[0], pair[1]);
    const bool overflows = std::fabs(exact) >= 65520;
    const uint16_t expected = overflows ? (exact > 0 ? 0x7C00 : 0xFC00) : word_of(exact);
    const bool zeros = model->zero_sign_open && exact == 0 && (out[i] & 0x7FFF) == 0;
    if ((overflows || exact_in_float16(exact)) && out[i] != expected && !zeros) {
      std::ostringstream text;
      text << "gives 0x" << std::hex << out[i] << " for " << pair[0] << " and " << pair[1] << ", where 0x" << expected
           << (overflows ? " (an overflow gives an infinity)" : " (an exact answer stays exact)") << " is right";
      walked.broken.push_back(text.str());
      return;
    }
  }
}

// Ops that move, pick, gather or scatter elements, or fill around them, by the whole name before the '@': every
// float16 they give that is no NaN is the word of an input's element, bit for bit, or a zero that they fill in, or a
// value that another operand gives them to fill with.
const char* const kMovers =
    "Transpose.*|Reshape.*|Flatten|Concat.*|ConcatDim|Slice.*|StridedSlice.*|AlignedSlice|SlicePad_shape.*|"
    "Gather.*|Pad|Pad_edge.*|Pad_value|MirrorPad.*|Padzap.*|DepthToSpace.*|DepthToFrame|FrameToDepth|d2s.*|s2d.*|"
    "SpaceToBatch.*|BatchToSpace|ChannelShuffle.*|Broadcast|DynamicDMA.*|flat_(to|from)_vtcm|"
    "\\*?Input(Contiguous.*|Slice.*|5D)|\\*?Output(Slice)?|ResizeNear_slice.*|RotateHW180|ElementwiseSelect.*|"
    "SelectScalar.*|ScatterNd|ScatterNd\\.tcm|ScatterNdRev.*|ScatterElements(_opt.*)?|Decimate.*|index_copy_|"
    "space_rearrange.*|x2s_opt|fp16_d2s_flat_to_crouton|DepthwiseConvLayer\\.opt\\.conv_weights.*|"
    "ConvLayer_SpaceToDepth_stride2.*|preprocess_gamma\\.fp16|ConvLayer\\.opt\\.inconv_im2col(\\.tcm|\\.tcmout)?|"
    "ConvLayer\\.opt\\.conv3x3s4_(s2d(\\.tcm)?|weights)|d2s_conv_weights";

void check_moved_words(const std::string& signature, const Attempt& a, const OpRun& run, Walked& walked) {
  if (!name_matches(signature, kMovers)) return;
  // The harness fills each output with a poison pattern before the run: an op that writes part of its output (the
  // pads that a zap clears, a copy whose predicate is off) leaves the rest as it was.
  constexpr uint16_t kUnwritten = kPoison * 0x101;
  std::set<uint16_t> allowed = {0x0000, kUnwritten};
  for (const HostTensor& input : given(a)) {
    if (is_float16(input.spec().type)) {
      for (const uint16_t word : float16_words_of(input)) allowed.insert(word);
    } else if (input.spec().type[0] != 's' && element_count(input.dims()) <= 64) {
      // A fill is given as a value, or as the word itself where the operand is open.
      for_each_index(input.dims(), [&](const Index& index) {
        const double value = input.value(index);
        allowed.insert(word_of(value));
        if (value >= 0 && value <= 0xFFFF && value == std::floor(value)) allowed.insert(static_cast<uint16_t>(value));
      });
    }
  }
  for (const HostTensor& output : run.outputs) {
    for (const uint16_t word : float16_words_of(output)) {
      if (!is_nan_word(word) && !allowed.contains(word)) {
        std::ostringstream text;
        text << "gives 0x" << std::hex << word << ", which is no input's element, where it moves elements";
        walked.broken.push_back(text.str());
        return;
      }
    }
  }
}

// Reductions and running sums, by the whole name before the '@', and what the first element of their output is
// where the first element of their input is +inf among positive ordinary values: that element takes part in it
// whatever the axes.
struct WithInfinity {
  const char* names;
  bool infinite;  // +inf, or else a finite value
};

const WithInfinity kWithInfinity[] = {
    {"reduce_(sum|mean|max)\\.fp16.*|CumSum\\.fp16.*|SummationAlong(Height|Width)\\.fp16\\.tcm", true},
    {"reduce_min\\.fp16.*", false},
};

void check_reduction(const std::string& signature, const Attempt& a, const OpRun& run, bool variadic, Walked& walked) {
  const auto rule = std::find_if(std::begin(kWithInfinity), std::end(kWithInfinity),
                                 [&](const WithInfinity& r) { return name_matches(signature, r.names); });
  if (rule == std::end(kWithInfinity) || run.outputs.empty() || !is_float16(run.output().spec().type)) return;
  const Attempt rows = refilled(a, [](size_t i, size_t k) {
    return k == 0 && i == 0 ? uint16_t{0x7C00} : word_of(0.25 * static_cast<double>(1 + (i + k) % 7));
  });
  const OpRun again = run_attempt(signature, rows, variadic);
  const std::vector<uint16_t> out = again.status == 0 ? float16_words_of(again.output()) : std::vector<uint16_t>{};
  if (out.empty()) return;
  const bool right = rule->infinite ? out[0] == 0x7C00 : (out[0] & 0x7C00) != 0x7C00;
  if (!right) {
    std::ostringstream text;
    text << "gives 0x" << std::hex << out[0] << " for a line that holds +inf among positive values";
    walked.broken.push_back(text.str());
  }
}

// ---- Casts

// A cast is a variant of one input and one output, element for element, between float16 and another type of numbers.
// Where a value that the source holds is also held exactly by the target, as the source's encoding and the target's
// read it (a code q of a fixed-point type stands for (q - offset) * step), the cast gives it exactly; a value whose
// magnitude rounds past 65504 becomes an infinity of its sign in float16, and a value beyond the codes of a fixed-point
// target its lowest or highest code, as the quantizers saturate; between float16 and float32 a NaN stays a NaN, in
// float16 the one quiet NaN. Each is tried at a few scales and offsets.
// A double holds every code of the others.
bool holds_numbers(Element element) { return element != Element::kInt64; }

// The float16 values of every finite word, and values past the range: ties, overflows by far, infinities.
std::vector<double> cast_values() {
  std::vector<double> values;
  for (uint32_t word = 0; word < 0x7C00; ++word) {
    const double v = static_cast<float>(kivra::Float16::from_bits(static_cast<uint16_t>(word)));
    values.insert(values.end(), {v, -v});
  }
  for (const double beyond : {65520.0, 65536.0, 70000.0, 1e9, 0x1p31, 0x1p100, HUGE_VAL}) {
    values.insert(values.end(), {beyond, -beyond});
  }
  return values;
}

// The scales and offsets of a fixed-point type: plain codes, fractions of a quarter about the middle code, steps small
// enough for float16's subnormals, and a step of 3, which takes 16-bit codes past 65504.
std::vector<Quantization> cast_quantizations(Element element) {
  const bool is_signed = element == Element::kInt8 || element == Element::kInt16 || element == Element::kInt32;
  const int32_t middle = is_signed ? 0 : element == Element::kUint8 ? 128 : element == Element::kUint16 ? 32768 : 0;
  return {{0, 1.0f}, {middle, 0.25f}, {middle + 3, 0x1p-20f}, {middle - 5, 3.0f}};
}

// Whether only the output's element at a place changes where the input's element there does: a cast's output follows
// its input element by element, where a sum, a table or a list of places built from the input does not.
bool follows_element_by_element(const std::string& signature, Attempt a, const OpRun& run, bool variadic) {
  constexpr size_t kPlace = 37;
  HostTensor& input = a.inputs[0];
  if (element_count(input.dims()) <= kPlace) return false;
  size_t i = 0;
  for_each_index(input.dims(), [&](const Index& index) {
    if (i++ != kPlace) return;
    if (input.geometry().element() == Element::kFloat16) {
      const uint16_t word = word_of(100);
      std::memcpy(&input.storage()[input.geometry().byte_offset(index)], &word, sizeof word);
    } else {
      // Another value, whatever the harness left there (a stored byte that a boolean reads as true, a float as -0).
      const bool is_float = !stored_codes(input.geometry().element()).is_integer();
      input.set_code(index, input.code(index) == (is_float ? 100 : 0) ? 7 : is_float ? 100 : 0);
    }
  });
  const OpRun again = run_op(signature, a.outputs, a.inputs, {.variadic = variadic});
  if (again.status != 0 || again.output().dims() != run.output().dims()) return false;
  const std::vector<double> before = run.output().codes(), after = again.output().codes();
  for (size_t e = 0; e < before.size(); ++e) {
    const bool same = before[e] == after[e] || (std::isnan(before[e]) && std::isnan(after[e]));
    if (same != (e != kPlace)) return false;
  }
  return true;
}

// One element of a cast and what it must give: the target's word or code, or nothing to hold it to.
struct CastCase {
  double source;                   // a value, or for a fixed-point source a code
  std::optional<double> expected;  // a value in float16, or for a fixed-point target a code
  uint32_t nan_bits = 0;           // for a NaN source between the float types, its word, and NaN is expected
};

bool exact_in(Element element, const Quantization& quant, double value, double& code) {
  switch (element) {
    case Element::kFloat16:
      code = value;
      return exact_in_float16(value) || value == 0;
    case Element::kFloat32:
      code = value;
      return static_cast<double>(static_cast<float>(value)) == value;
    case Element::kBFloat16:
      code = value;
      return static_cast<double>(static_cast<float>(kivra::BFloat16(value))) == value;
    default: {
      code = value / quant.step + quant.offset;
      const StoredCodes limits = stored_codes(element);
      return std::isfinite(code) && code == std::nearbyint(code) && code >= limits.lowest && code <= limits.highest &&
             (code - quant.offset) * static_cast<double>(quant.step) == value;
    }
  }
}

// The elements of a cast from `from` to `to`, the fixed-point side under `quant`.
std::vector<CastCase> cast_cases(Element from, Element to, const Quantization& quant) {
  std::vector<CastCase> cases;
  const bool fixed_source = stored_codes(from).is_integer();
  std::vector<double> sources;
  if (fixed_source && from != Element::kInt32) {
    const StoredCodes limits = stored_codes(from);
    for (double code = limits.lowest; code <= limits.highest; ++code) sources.push_back(code);
  } else {
    for (const double v : cast_values()) {
      double code;
      if (exact_in(from, quant, v, code) || (!fixed_source && std::isinf(v))) sources.push_back(code);
    }
    if (fixed_source) sources.insert(sources.end(), {stored_codes(from).lowest, stored_codes(from).highest});
  }
  for (const double source : sources) {
    const double value = fixed_source ? (source - quant.offset) * static_cast<double>(quant.step) : source;
    double target;
    std::optional<double> expected;
    if (exact_in(to, quant, value, target)) {
      expected = target;
    } else if (to == Element::kFloat16 && std::fabs(value) >= 65520) {
      expected = value > 0 ? HUGE_VAL : -HUGE_VAL;
    } else if (stored_codes(to).is_integer() && !std::isnan(target)) {
      const StoredCodes limits = stored_codes(to);
      if (target < limits.lowest) expected = limits.lowest;
      if (target > limits.highest) expected = limits.highest;
    }
    cases.push_back({source, expected});
  }
  // A NaN of either sign, quiet or signalling, stays a NaN between the float types.
  if (from == Element::kFloat32 && to == Element::kFloat16) {
    for (const uint32_t bits : {0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0x7FFFFFFFu}) cases.push_back({0, NAN, bits});
  }
  if (from == Element::kFloat16 && to == Element::kFloat32) {
    for (const uint32_t bits : {0x7E00u, 0xFE55u, 0x7C01u, 0xFFFFu}) cases.push_back({0, NAN, bits});
  }
  return cases;
}

// The casts that state another formula than the value's, by the whole name before the '@'.
struct CastRule {
  const char* names;
  const char* reason;
  bool reads_codes;                   // the stored integers, whatever the scale and offset
  double (*value)(double) = nullptr;  // of the source's value, where it is not that value
};

const CastRule kCastRules[] = {
    {"Cast(_flat)?", "the integer casts convert the stored codes and read no scale or offset", true},
    {"Cast_bool8_to_fp16", "a byte that is not zero is 1", true, [](double code) { return code != 0 ? 1.0 : 0.0; }},
};

void check_cast(const std::string& signature, const Attempt& a, const OpRun& run, bool variadic, Walked& walked) {
  if (a.outputs.size() != 1 || a.inputs.size() != 1 || run.outputs.size() != 1) return;
  const TensorSpec& out_spec = a.outputs[0];
  const TensorSpec& in_spec = a.inputs[0].spec();
  if (run.output().dims() != in_spec.dims) return;
  const Geometry out_geometry(out_spec), in_geometry(in_spec);
  if (out_geometry.kind() == Geometry::Kind::kShape || in_geometry.kind() == Geometry::Kind::kShape) return;
  const Element to = out_geometry.element(), from = in_geometry.element();
  if (to == from || !holds_numbers(to) || !holds_numbers(from)) return;
  if ((to == Element::kFloat16) == (from == Element::kFloat16)) return;
  if (!follows_element_by_element(signature, a, run, variadic)) return;
  walked.cast = true;
  const bool fixed_from = stored_codes(from).is_integer(), fixed_to = stored_codes(to).is_integer();
  const auto rule = std::find_if(std::begin(kCastRules), std::end(kCastRules),
                                 [&](const CastRule& r) { return name_matches(signature, r.names); });
  const bool stated = rule != std::end(kCastRules);
  const bool scaled = (fixed_from && in_geometry.is_quantized()) || (fixed_to && out_geometry.is_quantized());
  const std::vector<Quantization> quantizations = scaled && !(stated && rule->reads_codes)
                                                      ? cast_quantizations(fixed_from ? from : to)
                                                      : std::vector<Quantization>{{0, 1.0f}};
  for (const Quantization& quant : quantizations) {
    std::vector<CastCase> cases = cast_cases(from, to, quant);
    if (stated && rule->value != nullptr) {
      for (CastCase& c : cases) c.expected = rule->value(c.source);
    }
    const auto rows = static_cast<uint32_t>((cases.size() + 511) / 512);  // of 16 pixels of 32 channels
    TensorSpec source{in_spec.type, at_rank(in_spec.type, {1, rows, 16, 32}),
                      in_geometry.is_quantized() ? quant : Quantization{}};
    TensorSpec target{out_spec.type, source.dims, out_geometry.is_quantized() ? quant : Quantization{}};
    HostTensor input(source);
    size_t i = 0;
    for_each_index(source.dims, [&](const Index& index) {
      const CastCase& c = cases[std::min(i++, cases.size() - 1)];
      uint8_t* at = &input.storage()[input.geometry().byte_offset(index)];
      if (from == Element::kFloat16) {
        const uint16_t word = c.nan_bits != 0 ? static_cast<uint16_t>(c.nan_bits) : word_of(c.source);
        std::memcpy(at, &word, sizeof word);
      } else if (c.nan_bits != 0) {
        std::memcpy(at, &c.nan_bits, sizeof c.nan_bits);
      } else {
        input.set_code(index, c.source);
      }
    });
    const OpRun cast = run_op(signature, {target}, {input}, {.variadic = variadic});
    if (cast.status != 0) {
      walked.broken.push_back("refuses a cast of every value of its types that it took in ordinary rows");
      return;
    }
    i = 0;
    size_t wrong = 0;
    std::ostringstream text;
    for_each_index(source.dims, [&](const Index& index) {
      const CastCase& c = cases[std::min(i++, cases.size() - 1)];
      if (!c.expected) return;
      const double got = cast.output().code(index);
      if (c.nan_bits != 0) {
        // Every float16 NaN of a cast is the one quiet NaN.
        uint16_t word = kNanBits;
        if (to == Element::kFloat16) {
          std::memcpy(&word, &cast.output().storage()[cast.output().geometry().byte_offset(index)], sizeof word);
        }
        if (std::isnan(got) && word == kNanBits) return;
        if (wrong++ < 3) {
          text << " a NaN of the word 0x" << std::hex << c.nan_bits << " gives ";
          if (to == Element::kFloat16) text << "0x" << word << std::dec << ";";
          if (to != Element::kFloat16) text << std::dec << got << ";";
        }
        return;
      }
      const bool same_zero = got != 0 || std::signbit(got) == std::signbit(*c.expected) || fixed_to;
      if (got == *c.expected && same_zero) return;
      if (wrong++ < 3) {
        text << " " << c.source << " gives " << got << " where " << *c.expected << " is right;";
      }
    });
    if (wrong != 0) {
      std::ostringstream why;
      why << "casts " << wrong << " values wrongly at offset " << quant.offset << " and step " << quant.step << ":"
          << text.str();
      walked.broken.push_back(why.str());
      return;
    }
  }
}

namespace regular {

// The thresholds of the dense form: every class of special value, and an ordinary one.
constexpr uint16_t kThresholds[] = {0xFC00, 0x8000, 0x0000, 0x0001, 0xB400, 0x3C00, 0x7BFF, 0x7C00, 0x7E00, 0xFE55};

// What a row of the results names: a class, the anchor of a box, a place in the class's list where the output tells
// it, and a score as the output stores it (a NaN of a float32 output as any NaN), where it has one.
struct Row {
  uint32_t cls, box, position, score;
  bool operator==(const Row&) const = default;
};

constexpr uint32_t kAnyNan = 0xFFFFFFFF, kUntold = 0xFFFFFFFE;

// What the rows of an output tell of a candidate.
struct Told {
  bool position, score, halves;
};

uint32_t score_key(uint16_t bits, bool halves) {
  if (halves) return bits;
  const float value = static_cast<float>(kivra::Float16::from_bits(bits));
  return std::isnan(value) ? kAnyNan : std::bit_cast<uint32_t>(value);
}

uint32_t float_key(uint32_t bits) { return std::isnan(std::bit_cast<float>(bits)) ? kAnyNan : bits; }

// The rows that every candidate kept gives, in rank order where the order is total: score descending, then class,
// then place (a NaN score ties with every other, so the compact lists have no order to hold).
std::vector<Row> expected_rows(const std::vector<Gathered>& candidates, const Told& told, bool ranked) {
  std::vector<Gathered> order = candidates;
  if (ranked) {
    std::stable_sort(order.begin(), order.end(),
                     [](const Gathered& a, const Gathered& b) { return value_of(a.bits) > value_of(b.bits); });
  }
  std::vector<Row> rows;
  for (const Gathered& g : order) {
    rows.push_back(
        {g.cls, g.box, told.position ? g.position : kUntold, told.score ? score_key(g.bits, told.halves) : kUntold});
  }
  return rows;
}

// Rows given in rank order must be those; others must be those in any order.
std::optional<std::string> compare_rows(const std::vector<Row>& got, std::vector<Row> expected, bool ordered) {
  std::ostringstream text;
  if (got.size() != expected.size()) {
    text << "gives " << got.size() << " rows for " << expected.size()
         << " candidates, where no box can suppress another and the rows hold them all";
    return text.str();
  }
  const auto less = [](const Row& a, const Row& b) {
    return std::tie(a.cls, a.box, a.position, a.score) < std::tie(b.cls, b.box, b.position, b.score);
  };
  std::vector<Row> sorted = got;
  if (!ordered) {
    std::sort(sorted.begin(), sorted.end(), less);
    std::sort(expected.begin(), expected.end(), less);
  }
  for (size_t j = 0; j < sorted.size(); ++j) {
    if (sorted[j] == expected[j]) continue;
    const auto show = [&](const Row& row) {
      text << "class " << std::dec << row.cls << ", box " << row.box << ", place " << int32_t(row.position)
           << ", score 0x" << std::hex << row.score;
    };
    text << (ordered ? "gives in row " : "gives among its rows ") << j << " ";
    show(sorted[j]);
    text << ", where ";
    show(expected[j]);
    text << " is right";
    return text.str();
  }
  return std::nullopt;
}

// The anchor whose box a row's four floats copy, bit for bit.
std::optional<uint32_t> anchor_of(const uint8_t* row) {
  for (uint32_t anchor = 0; anchor < kAnchors; ++anchor) {
    const std::array<float, 4> corners = box_of(anchor);
    if (std::memcmp(row, corners.data(), sizeof corners) == 0) return anchor;
  }
  return std::nullopt;
}

// The detection forms: the kept rows of boxes, scores and classes, then zeros, the count, and each detection's feature
// row from its anchor, a NaN as the quiet one, since features move as values.
std::optional<std::string> detections(Form form, const Attempt& a, const OpRun& run, std::vector<Row>& rows) {
  const HostTensor& boxes_out = run.outputs[scores_first(form) ? 1 : 0];
  const HostTensor& scores_out = run.outputs[scores_first(form) ? 0 : 1];
  const bool halves = is_float16(scores_out.spec().type);
  const std::vector<double> classes = run.outputs[2].values();
  const double count = run.outputs[3].values()[0];
  const std::vector<uint8_t> box_bytes = element_bytes(boxes_out), score_bytes = element_bytes(scores_out);
  const std::vector<uint16_t> features = float16_words_of(run.outputs.back());
  const std::vector<uint16_t> features_in = float16_words_of(a.inputs.back());
  for (uint32_t j = 0; j < kRows; ++j) {
    uint32_t score = 0;
    std::memcpy(&score, &score_bytes[j * (halves ? 2 : 4)], halves ? 2 : 4);
    const std::optional<uint32_t> anchor = anchor_of(&box_bytes[j * 16]);
    if (j >= count) {
      const bool zeros = std::all_of(&box_bytes[j * 16], &box_bytes[j * 16 + 16], [](uint8_t b) { return b == 0; });
      if (!zeros || score != 0 || classes[j] != 0) return "leaves a row after the kept ones other than zeros";
      continue;
    }
    if (!anchor) return "gives a box that is no input's box row";
    rows.push_back({uint32_t(classes[j]), *anchor, kUntold, halves ? score : float_key(score)});
    for (uint32_t e = 0; e < kFeature; ++e) {
      const uint16_t in = features_in[*anchor * kFeature + e];
      if (features[j * kFeature + e] != (is_nan_word(in) ? kNanBits : in)) {
        return "gives a feature row that is not its detection's";
      }
    }
  }
  if (count != double(rows.size())) return "counts other detections than it gives";
  return std::nullopt;
}

// ScoreSelect.reg's records: box, place, class and the float32 score, as many as it counts.
std::optional<std::string> records(const OpRun& run, std::vector<Row>& rows) {
  const std::vector<int32_t> words = run.outputs[0].storage_as<int32_t>();
  const double count = run.outputs[1].values()[0];
  if (!(count >= 0 && count * 4 <= double(words.size()))) return "counts more records than its output holds";
  for (size_t i = 0; i < size_t(count); ++i) {
    const int32_t* record = &words[i * 4];
    rows.push_back({uint32_t(record[2]), uint32_t(record[0]), uint32_t(record[1]), float_key(uint32_t(record[3]))});
  }
  return std::nullopt;
}

template <Form kForm>
void check(const std::string& signature, const Types& types, const Attempt& a, const OpRun& run, bool variadic,
           Walked& walked) {
  std::vector<Case> cases = {kCompact};
  if (has_dense_form(kForm)) {
    for (const uint16_t threshold : kThresholds) cases.push_back({true, threshold});
  }
  for (const Case& c : cases) {
    const bool main = &c == &cases.front();
    const Attempt again = main ? a : operands(types, kForm, c);
    const OpRun ran = main ? run : run_op(signature, again.outputs, again.inputs, {.variadic = variadic});
    // Each further run takes part in the variant's digest.
    if (!main) walked.digest = (walked.digest ^ digest_of(ran.status, ran.outputs)) * 0x100000001b3u;
    std::ostringstream where;
    where << (c.dense ? "dense, at the threshold 0x" : "compact") << std::hex;
    if (c.dense) where << c.threshold;
    if (ran.status != 0) {
      walked.broken.push_back(where.str() + ": refuses what it took in the compact form");
      return;
    }
    const std::vector<Gathered> candidates = gathered(c);
    std::vector<Row> rows;
    std::optional<std::string> fault;
    if (kForm == Form::kSelect) {
      fault = records(ran, rows);
      if (!fault) fault = compare_rows(rows, expected_rows(candidates, {true, true, false}, c.dense), c.dense);
    } else if (kForm == Form::kRows || kForm == Form::kTiledRows) {
      // Rows of (batch, class, box), the tile's offsets added, and after the last kept one copies of it, or zeros.
      const int32_t batch = kForm == Form::kTiledRows ? 1 : 0, cls = kForm == Form::kTiledRows ? 3 : 0;
      const std::vector<int32_t> words = ran.outputs[0].storage_as<int32_t>();
      const double count = ran.outputs[1].values()[0];
      constexpr int32_t kZeros[3] = {};
      const int32_t* last = count >= 1 && count <= kRows ? &words[(size_t(count) - 1) * 3] : kZeros;
      for (size_t j = 0; j < kRows && !fault; ++j) {
        const int32_t* row = &words[j * 3];
        if (j >= count) {
          if (!std::equal(row, row + 3, last)) fault = "leaves a row after the kept ones that does not repeat the last";
        } else if (row[0] != batch) {
          fault = "gives a row of another batch";
        } else {
          rows.push_back({uint32_t(row[1] - cls), uint32_t(row[2]), kUntold, kUntold});
        }
      }
      if (!fault) fault = compare_rows(rows, expected_rows(candidates, {false, false, false}, false), false);
    } else {
      const bool halves = is_float16(ran.outputs[scores_first(kForm) ? 0 : 1].spec().type);
      fault = detections(kForm, again, ran, rows);
      // The post form keeps the order in which its records come.
      const bool ordered = c.dense || kForm == Form::kPost;
      if (!fault) fault = compare_rows(rows, expected_rows(candidates, {false, true, halves}, c.dense), ordered);
    }
    if (fault) {
      walked.broken.push_back(where.str() + ": " + *fault);
      return;
    }
  }
}

}  // namespace regular

Walked walk(const std::string& signature, const std::vector<std::string>& types, size_t output_count, bool variadic) {
  Walked walked{signature};
  const std::vector<Recipe> all = recipes();
  // The op's own operands first, where its family has them, then those of the table of moves, then the recipes in
  // turn.
  std::vector<std::function<Attempt()>> tries;
  std::vector<const OwnOperands*> owners;  // of each try, or none for a recipe
  for (const OwnOperands& own : kOwnOperands) {
    if (!name_matches(signature, own.names)) continue;
    tries.emplace_back([&] { return own.build(types); });
    owners.push_back(&own);
  }
  for (Attempt& moved : move_attempts(signature, types, output_count)) {
    tries.emplace_back([moved = std::move(moved)] { return moved; });
  }
  for (const Recipe& recipe : all) tries.emplace_back([&] { return attempt(types, output_count, recipe); });
  owners.resize(tries.size(), nullptr);
  OpRun last{-1, {}};
  for (size_t r = 0; r < tries.size(); ++r) {
    Attempt a;
    OpRun run{-1, {}};
    try {
      a = tries[r]();
      run = run_attempt(signature, a, variadic);
    } catch (const std::exception& e) {
      if (std::getenv("VREK_FLOAT16_WALK_TRACE")) std::cout << signature << " try " << r << ": " << e.what() << "\n";
      continue;  // operands that these types cannot take
    }
    if (run.status != 0) {
      if (std::getenv("VREK_FLOAT16_WALK_TRACE")) std::cout << signature << " try " << r << ": " << run.status << "\n";
      last = std::move(run);
      continue;
    }
    walked.recipe = r;
    walked.digest = digest_of(run.status, run.outputs);
    if (const char* shown = std::getenv("VREK_FLOAT16_WALK_SHOW"); shown && signature == shown) {
      for (const HostTensor& output : run.outputs) {
        const std::vector<uint8_t> bytes = element_bytes(output);
        std::cout << signature << " output " << output.spec().type << ":";
        for (size_t b = 0; b < bytes.size(); ++b)
          std::cout << (b % 4 == 0 ? " " : "") << std::hex << +bytes[b] / 16 << +bytes[b] % 16;
        std::cout << std::dec << "\n";
      }
    }
    check_nan_words(a, run, walked);
    check_nan_reaches(signature, a, run, variadic, walked);
    check_model(signature, a, run, variadic, walked);
    check_moved_words(signature, a, run, walked);
    check_reduction(signature, a, run, variadic, walked);
    check_cast(signature, a, run, variadic, walked);
    if (a.misplaced) {
      std::string wrong;
      try {
        wrong = a.misplaced(run);
      } catch (const std::exception& e) {
        wrong = std::string(" an element that it cannot place: ") + e.what();
      }
      if (!wrong.empty()) walked.broken.push_back("misplaces" + wrong);
    }
    if (owners[r] != nullptr && owners[r]->check != nullptr)
      owners[r]->check(signature, types, a, run, variadic, walked);
    return walked;
  }
  walked.digest = digest_of(last.status, {});
  return walked;
}

std::vector<std::string> float16_variants() {
  std::vector<std::string> found;
  for (const std::string& signature : kivra::registered_op_deserializers()) {
    const kivra::BoundVariant* variant = kivra::BoundVariant::of(kivra::find_op_deserializer(signature)->deserializer);
    if (variant == nullptr || signature.starts_with("Fence")) continue;
    const std::vector<std::string> types = operand_types(signature);
    if (std::any_of(types.begin(), types.end(), is_float16)) found.push_back(signature);
  }
  return found;
}

std::map<std::string, std::string> stored_digests() {
  std::map<std::string, std::string> digests;
  std::ifstream file(VREK_FLOAT16_DIGESTS);
  for (std::string signature, digest; file >> signature >> digest;) digests[signature] = digest;
  return digests;
}

std::string hex(uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// The variants are walked in shares, which ctest runs side by side; writing the file takes one run of them all.
constexpr size_t kShares = 8;

class Float16Walk : public ::testing::TestWithParam<size_t> {};

TEST_P(Float16Walk, EveryFloat16VariantKeepsTheRulesOfItsResultsAndGivesTheSameBytesOnEveryMachine) {
  const LogCapture quiet;
  const bool write = std::getenv("VREK_FLOAT16_DIGESTS_WRITE") != nullptr;
  const bool trace = std::getenv("VREK_FLOAT16_WALK_TRACE") != nullptr;
  const char* const only = write ? nullptr : std::getenv("VREK_FLOAT16_WALK_ONLY");
  if (write && GetParam() != 0) GTEST_SKIP() << "the first share writes the file";
  const std::map<std::string, std::string> stored = stored_digests();
  const std::vector<std::string> variants = float16_variants();
  ASSERT_GT(variants.size(), 1000u);
  std::ostringstream table, differing;
  size_t ran = 0, walked_count = 0, casts = 0;
  for (size_t v = 0; v < variants.size(); ++v) {
    if (!write && v % kShares != GetParam()) continue;
    const std::string& signature = variants[v];
    if (only && !std::regex_search(signature, std::regex(only))) continue;
    const kivra::BoundVariant& variant = *kivra::BoundVariant::of(kivra::find_op_deserializer(signature)->deserializer);
    const auto start = std::chrono::steady_clock::now();
    // A variadic variant with no fixed count of outputs has one.
    const bool variadic = variant.function().variadic;
    const size_t outputs =
        variadic ? std::max<size_t>(variant.fixed_counts().outputs, 1) : variant.fixed_counts().outputs;
    const Walked walked = walk(signature, operand_types(signature), outputs, variadic);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ++walked_count;
    ran += walked.recipe.has_value();
    casts += walked.cast;
    for (const std::string& rule : walked.broken) ADD_FAILURE() << signature << " " << rule;
    const std::string digest = (walked.recipe ? "" : "refused:") + hex(walked.digest);
    table << signature << " " << digest << "\n";
    if (trace) {
      std::cout << signature << " recipe " << (walked.recipe ? std::to_string(*walked.recipe) : "none") << " " << digest
                << " nan_lost " << walked.nan_lost << " kept_words " << walked.kept_words
                << (walked.cast ? " cast" : "") << " ms " << took.count() << "\n";
    }
    const auto kept = stored.find(signature);
    if (!write && (kept == stored.end() || kept->second != digest)) {
      differing << signature << " " << digest << " where the file holds "
                << (kept == stored.end() ? std::string("nothing") : kept->second) << "\n";
    }
  }
  if (only == nullptr) {
    EXPECT_GT(ran, walked_count * 2 / 3) << "of " << walked_count << " variants, " << ran << " ran";
    EXPECT_GT(casts, 0u) << "no variant was held to the rule of casts";
  }
  if (write) {
    std::ofstream(VREK_FLOAT16_DIGESTS) << table.str();
    return;
  }
  EXPECT_EQ(differing.str(), "") << "variants whose bytes differ from those of the stored digests (write them afresh "
                                    "with VREK_FLOAT16_DIGESTS_WRITE=1 only where a change of results is meant)";
}

INSTANTIATE_TEST_SUITE_P(Shares, Float16Walk, ::testing::Range<size_t>(0, kShares));

}  // namespace
}  // namespace vrek::testing
