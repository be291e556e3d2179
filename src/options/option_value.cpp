#include "options/option_value.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace kivra {
namespace {

// The first entry also stands for every text that is not in the table.
constexpr std::array<CheckedText, 5> allowed_option_values = {"unknown_option_value", "none", "bg", "fg", ""};

CheckedText lookup_allowed_value(std::string_view text) {
  const auto entry = std::ranges::find(allowed_option_values, text);
  return entry != allowed_option_values.end() ? *entry : allowed_option_values.front();
}

uint64_t parse_integer(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

double parse_double(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Leading commas yield an empty first element; trailing ones yield nothing.
TextList parse_text_list(const std::string& text) {
  TextList pieces;
  for (size_t start = 0; start < text.size();) {
    const size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma - start));
    start = text.find_first_not_of(',', comma);
  }
  return pieces;
}

UnsignedList parse_unsigned_list(const std::string& text) {
  UnsignedList numbers;
  for (const std::string& piece : parse_text_list(text)) numbers.push_back(static_cast<uint32_t>(parse_integer(piece)));
  return numbers;
}

template <typename List>
std::string join(const List& elements) {
  std::string text;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) text += ',';
    text += format_option_value(elements[i]);
  }
  return text;
}

}  // namespace

void parse_option_value(const std::string& text, bool& value) { value = parse_integer(text) != 0; }
void parse_option_value(const std::string& text, int32_t& value) { value = static_cast<int32_t>(parse_integer(text)); }
void parse_option_value(const std::string& text, uint32_t& value) {
  value = static_cast<uint32_t>(parse_integer(text));
}
void parse_option_value(const std::string& text, int64_t& value) { value = static_cast<int64_t>(parse_integer(text)); }
void parse_option_value(const std::string& text, float& value) { value = static_cast<float>(parse_double(text)); }
void parse_option_value(const std::string& text, double& value) { value = parse_double(text); }
void parse_option_value(const std::string& text, std::string& value) { value = text; }
void parse_option_value(const std::string& text, CheckedText& value) { value = lookup_allowed_value(text); }
void parse_option_value(const std::string& text, TextList& value) { value = parse_text_list(text); }
void parse_option_value(const std::string& text, UnsignedList& value) { value = parse_unsigned_list(text); }

std::string format_option_value(bool value) { return value ? "1" : "0"; }
std::string format_option_value(int32_t value) { return std::to_string(value); }
std::string format_option_value(uint32_t value) { return std::to_string(value); }
std::string format_option_value(int64_t value) { return std::to_string(value); }
std::string format_option_value(double value) { return std::to_string(value); }
std::string format_option_value(std::string_view value) { return std::string(value); }
std::string format_option_value(const TextList& value) { return join(value); }
std::string format_option_value(const UnsignedList& value) { return join(value); }

}  // namespace kivra
