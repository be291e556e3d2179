// Tables of 256 output codes, one for each code of an 8-bit input.
//
// A table keeps its entries in lookup order: within each half of 128 bytes, the entry of code v sits next to that of
// v + 64, so codes 0 to 63 of a half fill its even bytes and codes 64 to 127 its odd ones. Every op that reads or
// writes a table uses this order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tensors/interface.h"

namespace kivra::unary {

inline constexpr size_t kTableEntries = 256;

// The byte of a table that holds the entry of `code`.
constexpr size_t table_position(uint32_t code) { return (code & 0x80) | ((code & 0x3F) << 1) | ((code >> 6) & 1); }

using CodeTable = std::array<uint8_t, kTableEntries>;

// A table in lookup order, rearranged so that entry v lies at byte v.
inline CodeTable in_code_order(const uint8_t* table) {
  CodeTable plain;
  for (uint32_t code = 0; code < kTableEntries; ++code) plain[code] = table[table_position(code)];
  return plain;
}

// Fills a table in lookup order with the code, under `encoding`, of function(step * (code - zero)) for every code: the
// difference and the product are each rounded to float, and the result is stored to nearest, ties to even, saturated,
// with NaN stored as 0.
template <typename Function>
void fill_table(uint8_t* table, const Interface& encoding, float step, float zero, const Function& function) {
  for (uint32_t code = 0; code < kTableEntries; ++code) {
    const float x = step * (static_cast<float>(code) - zero);
    table[table_position(code)] = encoding.convert_from_float<uint8_t>(function(x));
  }
}

}  // namespace kivra::unary
