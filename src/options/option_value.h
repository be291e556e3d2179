// The kinds of value that a graph option can have, and their text forms.
//
// Parsing never fails: a number ends at the first character that does not fit, and no digits mean zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivra {

using TextList = std::vector<std::string>;
using UnsignedList = std::vector<uint32_t>;

// One of a fixed set of words. It refers to constant text and owns nothing.
using CheckedText = std::string_view;

// Integers are decimal, octal ("010") or hexadecimal ("0x10") and keep as many low bits as their type has. A flag is
// set by any number but zero, so "true" clears it. List elements are separated by runs of commas.
void parse_option_value(const std::string& text, bool& value);
void parse_option_value(const std::string& text, int32_t& value);
void parse_option_value(const std::string& text, uint32_t& value);
void parse_option_value(const std::string& text, int64_t& value);
void parse_option_value(const std::string& text, float& value);
void parse_option_value(const std::string& text, double& value);
void parse_option_value(const std::string& text, std::string& value);
void parse_option_value(const std::string& text, CheckedText& value);
void parse_option_value(const std::string& text, TextList& value);
void parse_option_value(const std::string& text, UnsignedList& value);

// Flags read "0" or "1", floating-point values have six decimals, and lists are joined by single commas.
std::string format_option_value(bool value);
std::string format_option_value(int32_t value);
std::string format_option_value(uint32_t value);
std::string format_option_value(int64_t value);
std::string format_option_value(double value);
std::string format_option_value(std::string_view value);
std::string format_option_value(const TextList& value);
std::string format_option_value(const UnsignedList& value);

}  // namespace kivra
