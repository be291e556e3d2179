#include "ops_framework/op_signature.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace kivra {
namespace {

constexpr std::string_view kAnyTensor = "t";
constexpr std::string_view kOutputList = "t*";

[[noreturn]] void reject(std::string_view part) {
  throw std::invalid_argument("cannot read \"" + std::string(part) + "\" in an op signature");
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t end; (end = text.find(separator)) != text.npos; text.remove_prefix(end + 1)) {
    parts.push_back(text.substr(0, end));
  }
  parts.push_back(text);
  return parts;
}

OperandType parse_code(std::string_view code) {
  if (code == kAnyTensor) return {};
  if (const TensorType* type = find_tensor_type(code)) return {.type = type};
  if (const Layout* layout = find_generic_layout(code)) return {.layout = layout};
  reject(code);
}

void append_run(std::vector<OperandType>& operands, std::string_view token) {
  if (token == kOutputList) {
    operands.push_back({.is_output_list = true});
    return;
  }
  const size_t star = token.find('*');
  uint8_t length = 1;
  if (star != token.npos) {
    const char* end = token.data() + token.size();
    const auto [stop, error] = std::from_chars(token.data() + star + 1, end, length);
    if (error != std::errc{} || stop != end) reject(token);
  }
  operands.insert(operands.end(), length, parse_code(token.substr(0, star)));
}

void expand(std::string done, std::string_view rest, std::vector<std::string_view>& choices,
            std::vector<std::string>& results);

// Expands "[f,F]i*3" at the start of `rest`: each of the run's operands takes each class in turn.
void expand_placements(const std::string& done, std::string_view rest, std::vector<std::string_view>& choices,
                       std::vector<std::string>& results) {
  const size_t close = rest.find(']');
  const size_t end = std::min(rest.find('.'), rest.size());
  if (close == rest.npos || close > end) reject(rest);
  const std::vector<std::string_view> classes = split(rest.substr(1, close - 1), ',');
  const std::string_view run = rest.substr(close + 1, end - close - 1);
  const size_t star = run.find('*');
  const std::string_view code = run.substr(0, star);
  size_t length = 1;
  if (star != run.npos) {
    const auto [stop, error] = std::from_chars(run.data() + star + 1, run.data() + run.size(), length);
    if (error != std::errc{} || stop != run.data() + run.size() || length == 0) reject(rest);
  }
  if (run.find_first_of("{}[]$,") != run.npos) reject(rest);

  std::vector<size_t> picks(length, 0);  // The class of each operand, counted like the digits of a number.
  for (;;) {
    std::string placed = done;
    for (size_t i = 0; i < length; ++i) placed.append(i ? "." : "").append(classes[picks[i]]).append(code);
    expand(std::move(placed), rest.substr(end), choices, results);
    size_t digit = length;
    while (digit > 0 && ++picks[digit - 1] == classes.size()) picks[--digit] = 0;
    if (digit == 0) return;
  }
}

// Appends to `results` every way in which `rest` can go on from `done`.
void expand(std::string done, std::string_view rest, std::vector<std::string_view>& choices,
            std::vector<std::string>& results) {
  const size_t special = rest.find_first_of("{$[");
  done += rest.substr(0, special);
  if (special == rest.npos) {
    results.push_back(std::move(done));
    return;
  }
  rest.remove_prefix(special);

  if (rest.front() == '$') {
    const size_t group = rest.size() > 1 ? rest[1] - '1' : choices.size();
    if (group >= choices.size()) reject(rest);
    expand(done.append(choices[group]), rest.substr(2), choices, results);
    return;
  }
  if (rest.front() == '[') {
    expand_placements(done, rest, choices, results);
    return;
  }
  const size_t close = rest.find('}');
  if (close == rest.npos) reject(rest);
  for (const std::string_view choice : split(rest.substr(1, close - 1), ',')) {
    if (choice.find('[') != choice.npos) reject(rest);
    choices.push_back(choice);
    expand(done + std::string(choice), rest.substr(close + 1), choices, results);
    choices.pop_back();
  }
}

}  // namespace

bool OperandType::matches(const TensorType& actual) const {
  if (type) return actual.id == type->id;
  return !layout || actual.layout.id == layout->id;
}

std::string_view OperandType::code() const {
  if (type) return type->code;
  if (layout) return layout->generic_code;
  return is_output_list ? kOutputList : kAnyTensor;
}

OpSignature OpSignature::parse(std::string_view text) {
  const size_t at = text.find('@');
  if (at == 0 || at == text.npos) reject(text);
  OpSignature signature{.name = std::string(text.substr(0, at)), .needs_graph = text.ends_with('.')};
  if (signature.needs_graph) text.remove_suffix(1);
  for (const std::string_view token : split(text.substr(at + 1), '.')) append_run(signature.operands, token);
  return signature;
}

std::string OpSignature::text() const {
  std::string text = name + '@';
  for (auto run = operands.begin(); run != operands.end();) {
    const auto run_end = std::find_if(run, operands.end(), [&](const OperandType& next) { return next != *run; });
    if (run != operands.begin()) text += '.';
    text += run->code();
    if (run_end - run > 1) text += '*' + std::to_string(run_end - run);
    run = run_end;
  }
  if (needs_graph) text += '.';
  return text;
}

std::vector<std::string> expand_signature_pattern(std::string_view pattern) {
  std::vector<std::string_view> choices;
  std::vector<std::string> signatures;
  expand({}, pattern, choices, signatures);
  return signatures;
}

}  // namespace kivra
