// Ops that only move, select or rearrange their data hand on the bits they were given: int32 values that a float
// cannot hold, and NaNs with payloads, signalling or quiet, of either sign. So do the parts of other ops that only
// move data, such as a nearest sample or the feature rows of kept detections. Each row of the shared table of moves
// names a signature and small sizes, and says where each element of the output it checks comes from; every registered
// placement of the signature in the two memories runs, and a data operand of any type runs as int32 and as float32.
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/moves/move_rows.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using moves::Input;
using moves::Move;
using moves::Source;
using moves::word_at;

// The word that element i of data input `input` holds: distinct in every element and input, and changed by any
// passage through a float.
uint32_t word_for(bool real, size_t input, size_t i) {
  if (real) {
    const auto payload = static_cast<uint32_t>((input << 12) + i + 1);
    return (i % 2 ? 0xFF800000u : 0x7F800000u) | (i % 3 == 0 ? 0x400000u : 0) | payload;
  }
  const int32_t magnitude = (input % 2 ? (1 << 30) + 13 : (1 << 24) + 1) + 8 * static_cast<int32_t>(i);
  return static_cast<uint32_t>(i % 2 ? -magnitude : magnitude);
}

bool holds_reals(const std::string& type) { return type.back() == 'f'; }

HostTensor data_tensor(const std::string& type, const Dims& dims, size_t input) {
  HostTensor tensor({type, dims});
  size_t i = 0;
  for_each_index(dims, [&](const Index& at) {
    const uint32_t word = word_for(holds_reals(type), input, i++);
    std::memcpy(&tensor.storage()[tensor.geometry().byte_offset(at)], &word, sizeof word);
  });
  return tensor;
}

// The operand types of a signature, outputs first; "t*", the rest of a variadic op's outputs, counts as one.
std::vector<std::string> operand_types(const std::string& signature) {
  std::vector<std::string> types;
  std::istringstream codes(signature.substr(signature.find('@') + 1));
  for (std::string code; std::getline(codes, code, '.');) {
    const size_t star = code.find('*');
    const size_t count = star == code.npos || star + 1 == code.size() ? 1 : std::stoul(code.substr(star + 1));
    types.insert(types.end(), count, code.substr(0, star == code.npos || star + 1 < code.size() ? star : code.npos));
  }
  return types;
}

// A type with its memory left open.
std::string anywhere(std::string type) {
  if (!type.empty()) type[0] = static_cast<char>(std::tolower(type[0]));
  return type;
}

// The registered variants that differ from the signature at most in which memory each operand lies in.
std::vector<Variant> placements(const std::string& signature) {
  const auto normalized = [](const std::string& registered) {
    std::vector<std::string> types = operand_types(registered);
    std::ranges::transform(types, types.begin(), anywhere);
    return types;
  };
  const std::string name = signature.substr(0, signature.find('@') + 1);
  std::vector<Variant> found;
  for (const std::string& registered : kivra::registered_op_deserializers()) {
    if (registered.starts_with(name) && normalized(registered) == normalized(signature)) {
      found.push_back({registered, operand_types(registered)});
    }
  }
  return found;
}

std::string index_text(const Dims& dims, const Index& at) {
  std::string text;
  for (size_t d = 0; d < dims.size(); ++d) text += (d ? "," : "(") + std::to_string(at[d]);
  return text + ")";
}

// Runs one placement with data of one type where the signature leaves it open, and lists the elements whose bits
// differ from the reference.
std::string misplaced_bits(const Move& move, const Variant& variant, const std::string& open_type) {
  const size_t output_count = variant.types.size() - move.inputs.size();
  // An open type of five dimensions is the five-dimensional type of the same elements.
  const auto type_of = [&](size_t operand, const Dims& dims) {
    if (!variant.types[operand].starts_with('t')) return variant.types[operand];
    return dims.size() == 5 ? open_type.substr(0, 1) + "5" + open_type.substr(1) : open_type;
  };
  std::vector<TensorSpec> outputs;
  for (size_t k = 0; k < output_count; ++k) outputs.push_back({type_of(k, move.outputs.at(k)), move.outputs.at(k)});
  std::vector<HostTensor> inputs;
  for (size_t k = 0; k < move.inputs.size(); ++k) {
    const std::string type = variant.types[output_count + k];
    if (const auto* dims = std::get_if<Dims>(&move.inputs[k])) {
      inputs.push_back(data_tensor(type_of(output_count + k, *dims), *dims, k));
    } else {
      const HostTensor& given = std::get<HostTensor>(move.inputs[k]);
      inputs.push_back(type == "t" || type == given.spec().type ? given : given.as({type, given.dims()}));
    }
  }
  const OpRun run = run_op(variant.signature, outputs, inputs, move.options);
  if (run.status != 0) return "status " + std::to_string(run.status);
  std::ostringstream wrong;
  const Dims& checked = outputs.at(move.checked).dims;
  for_each_index(checked, [&](const Index& at) {
    const std::optional<Source> source = move.origin(at, inputs);
    const uint32_t expected = source ? word_at(inputs.at(source->input), source->at) : 0;
    const uint32_t got = word_at(run.outputs.at(move.checked), at);
    if (got != expected) wrong << index_text(checked, at) << std::hex << " 0x" << got << " for 0x" << expected << "; ";
  });
  return wrong.str();
}

TEST(Moves, HandOnTheBitsOfTheirData) {
  for (const Move& move : moves::move_rows()) {
    const std::vector<Variant> variants = placements(move.signature);
    EXPECT_FALSE(variants.empty()) << move.signature << " is not registered";
    const bool open = std::ranges::count(operand_types(move.signature), "t") > 0;
    for (const Variant& variant : variants) {
      for (const char* open_type : open ? std::vector{"fi", "ff"} : std::vector{""}) {
        EXPECT_EQ(misplaced_bits(move, variant, open_type), "") << variant.signature << " " << open_type;
      }
    }
  }
}

}  // namespace
}  // namespace vrek::testing
