// Lets a test run every registered variant of an op, whatever the types of its operands.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ops_framework/op_registry.h"
#include "testing/writer/geometry.h"

namespace vrek::testing {

struct Variant {
  std::string signature;
  std::vector<std::string> types;  // One for each operand, outputs first.

  // A spec for an operand. Only blocked types take the padding, and "any tensor" becomes a block of bytes.
  TensorSpec operand(size_t index, Dims dims, Quantization quant = {}, Dims pad = {}) const {
    TensorSpec spec{types.at(index) == "t" ? "cB" : types.at(index), std::move(dims)};
    const Geometry geometry(spec);
    if (geometry.is_quantized()) spec.quant = quant;
    if (geometry.kind() == Geometry::Kind::kBlocked) spec.pad = std::move(pad);
    return spec;
  }

  size_t element_bytes(size_t index) const { return Geometry(operand(index, {1, 1, 1, 1})).element_bytes(); }
};

// The variants whose whole signature matches a regular expression.
inline std::vector<Variant> variants_matching(const char* expression) {
  const std::regex wanted(expression);
  std::vector<Variant> variants;
  for (const std::string& signature : kivra::registered_op_deserializers()) {
    if (!std::regex_match(signature, wanted)) continue;
    Variant& variant = variants.emplace_back(Variant{signature, {}});
    std::istringstream codes(signature.substr(signature.find('@') + 1));
    for (std::string code; std::getline(codes, code, '.');) {
      const size_t star = code.find('*');
      const int count = star == code.npos ? 1 : std::stoi(code.substr(star + 1));
      variant.types.insert(variant.types.end(), count, code.substr(0, star));
    }
  }
  return variants;
}

}  // namespace vrek::testing
