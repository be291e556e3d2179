// A type signature is the text by which a serialized graph names an op variant: "Pad@cB*2.t".
//
// The variant's name is followed by "@" and the type codes of its operands, outputs first, separated by dots. A run of
// equal codes is written once, with "*" and its length. "t" is any tensor, and a code that starts with "y" any tensor
// of one layout. In a variadic op, "t*" stands for the remaining outputs and the last code for the remaining inputs. A
// final dot marks a variant that needs the graph.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tensors/tensor_type.h"

namespace kivra {

// What one operand may be. With neither a type nor a layout, anything.
struct OperandType {
  const TensorType* type = nullptr;
  const Layout* layout = nullptr;
  bool is_output_list = false;

  bool matches(const TensorType& actual) const;
  std::string_view code() const;
  bool operator==(const OperandType&) const = default;
};

struct OpSignature {
  std::string name;
  std::vector<OperandType> operands;
  bool needs_graph = false;

  // Accepts runs that are not merged yet, such as "cB.cB". Throws std::invalid_argument.
  static OpSignature parse(std::string_view text);

  // The one spelling that serialized graphs use.
  std::string text() const;
};

// The signatures that a pattern stands for. "{a,b}" is each of its choices in turn, and "$1" repeats the choice made in
// the first such group: "Concat@{f,F}B.t.$1B*2" is "Concat@fB.t.fB*2" and "Concat@FB.t.FB*2". "[a,b]" before a code
// gives each operand of its run each choice in turn, so that "Add@[f,F]i*2" is "Add@fi.fi", "Add@fi.Fi", "Add@Fi.fi"
// and "Add@Fi.Fi"; it stands outside braces, and runs merge only when the signature is read.
std::vector<std::string> expand_signature_pattern(std::string_view pattern);

}  // namespace kivra
