// The signatures that the tables of this folder run, as the regular expressions of their rows. Each file adds those
// of its own table as the program starts, so that the walk of the registry sees every row, wherever it is written.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "testing/registered_variants.h"

namespace vrek::testing {

inline std::vector<std::string>& table_patterns() {
  static std::vector<std::string> patterns;
  return patterns;
}

// The codes of an element type, by the last letter of its name: unsigned 8- and 16-bit codes (B, H), signed ones (b,
// h), and 32-bit ones (s).
struct CodeRange {
  double lowest, highest;

  static CodeRange of(char element) {
    switch (element) {
      case 'B':
        return {0, 255};
      case 'b':
        return {-128, 127};
      case 'H':
        return {0, 65535};
      case 'h':
        return {-32768, 32767};
      default:
        return {INT32_MIN, INT32_MAX};
    }
  }
  static CodeRange of(const std::string& type) { return of(type.back()); }

  // The zero points that a row tries: both ends of unsigned codes, and 0 for signed ones, their only zero.
  std::vector<int32_t> zeros() const {
    return lowest < 0 ? std::vector<int32_t>{0} : std::vector<int32_t>{0, static_cast<int32_t>(highest)};
  }
};

// The encodings that a row draws for codes of an element type, (0, 1) first: zeros at both ends, next to them and
// inside the range (for 32-bit codes far from 0 of either sign), at steps from 2^-20 to 243, most of which cannot
// hold 1.
inline std::vector<Quantization> drawn_encodings(char element) {
  std::vector<int32_t> zeros;
  switch (element) {
    case 'B':
      zeros = {0, 1, 127, 129, 254, 255};
      break;
    case 'H':
      zeros = {0, 1, 32767, 32769, 65534, 65535};
      break;
    case 'b':
      zeros = {0, -128, -127, 1, 126, 127};
      break;
    case 'h':
      zeros = {0, -32768, -32767, 1, 32766, 32767};
      break;
    default:
      zeros = {0, -70000, 12345, 1, INT32_MAX, INT32_MIN};
  }
  const float steps[] = {1, 0x1p-20f, 0.6f, 0.77f * 0x1p-7f, 243, 0.3f};
  std::vector<Quantization> all;
  for (size_t i = 0; i < zeros.size(); ++i) all.push_back({zeros[i], steps[i]});
  return all;
}

// A variant's signature and an encoding, for the report of a case.
inline std::string describe_case(const std::string& signature, Quantization q) {
  std::ostringstream text;
  text << signature << " zero " << q.offset << " step " << q.step;
  return text.str();
}

// Adds the pattern of every row of a table, or a list of patterns.
struct TableRows {
  template <typename Rows>
  explicit TableRows(const Rows& rows) {
    for (const auto& row : rows) table_patterns().emplace_back(row.pattern);
  }
  TableRows(std::initializer_list<const char*> patterns) {
    for (const char* pattern : patterns) table_patterns().emplace_back(pattern);
  }
};

// The rows of a table as the parameters of a parameterized test, and the names that those take from the rows.
template <typename Row, size_t kCount>
std::vector<const Row*> each_row(const Row (&rows)[kCount]) {
  std::vector<const Row*> all;
  for (const Row& row : rows) all.push_back(&row);
  return all;
}

struct RowName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param->name;
  }
};

// A family of rows whose variants each go through a check of the family's own.
struct VariantFamily {
  const char* name;
  const char* pattern;
  void (*check)(const Variant&);
};

// Every variant that the family's pattern matches, of which there is one at least, through the family's check.
inline void check_every_variant(const VariantFamily& family) {
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  for (const Variant& variant : variants) family.check(variant);
}

// Codes over the whole range: every 8-bit code, or for 16 bits the codes next to both ends and a spread between.
inline std::vector<double> codes_over_the_range(bool wide) {
  std::vector<double> codes;
  if (!wide) {
    for (int c = 0; c < 256; ++c) codes.push_back(c);
    return codes;
  }
  for (int c = 0; c < 24; ++c) codes.push_back(c);
  for (int c = 24; c < 65512; c += 1021) codes.push_back(c);
  for (int c = 65512; c < 65536; ++c) codes.push_back(c);
  return codes;
}

// The channels of `pixels` pixels, each holding the codes in an order of its own (channel c of pixel p the code at
// (c (2p + 1) + 37p) mod the count), so that neighbouring pixels differ by up to the whole range.
inline std::vector<double> pixel_codes(const std::vector<double>& codes, uint32_t pixels, uint32_t depth) {
  std::vector<double> laid;
  for (uint32_t p = 0; p < pixels; ++p) {
    for (uint32_t c = 0; c < depth; ++c) laid.push_back(codes[(c * (2 * p + 1) + 37 * p) % codes.size()]);
  }
  return laid;
}

}  // namespace vrek::testing
