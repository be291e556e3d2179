// The encodings that a row of the table runs a variant over: input-to-output step ratios from 2^-20 to 2^20, some not
// powers of two, each with the zero points of its input and output at either end of their codes; and the report of
// the codes that a run gives outside what the model allows.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/registered_variants.h"

namespace vrek::testing::encoding_grid {

inline double largest_code(const std::string& type) { return type.back() == 'H' ? 65535 : 255; }

struct Encodings {
  Quantization in, out;

  bool same() const { return in.offset == out.offset && in.step == out.step; }
};

inline constexpr double kStepRatios[] = {0x1p-20, 0x1p-12,      0.77 * 0x1p-2, 1,     1.37,
                                         0x1p3,   0.77 * 0x1p7, 1.37 * 0x1p13, 0x1p20};

// Calls check(encodings) for every ratio and pair of zero points, the output's step 0.5; the input's codes are those
// of operand 1.
template <typename Check>
void for_each_encoding(const Variant& variant, Check check) {
  const auto in_top = static_cast<int32_t>(largest_code(variant.types.at(1)));
  const auto out_top = static_cast<int32_t>(largest_code(variant.types.at(0)));
  constexpr float kOutStep = 0.5f;
  for (const double ratio : kStepRatios) {
    for (const int32_t zero_in : {0, in_top}) {
      for (const int32_t zero_out : {0, out_top}) {
        check(Encodings{{zero_in, static_cast<float>(ratio * kOutStep)}, {zero_out, kOutStep}});
      }
    }
  }
}

inline std::string describe(const Encodings& e) {
  std::ostringstream text;
  text << "steps " << e.in.step << ", " << e.out.step << " zeros " << e.in.offset << ", " << e.out.offset;
  return text.str();
}

// The first few elements that lie outside [low, high], or nothing.
inline std::string codes_outside(const std::vector<double>& got, const std::vector<double>& low,
                                 const std::vector<double>& high) {
  std::ostringstream wrong;
  int count = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if ((got[i] < low[i] || got[i] > high[i]) && count++ < 4) {
      wrong << "element " << i << ": " << got[i] << " for " << (low[i] + high[i]) / 2 << "; ";
    }
  }
  if (count > 4) wrong << count << " in all";
  return wrong.str();
}

}  // namespace vrek::testing::encoding_grid
