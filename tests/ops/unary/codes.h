// Inputs that hold every code of a width once, in order.
#pragma once

#include <cstddef>
#include <vector>

namespace vrek::testing {

// The codes 0, 1, ... count - 1, and then again from 0 until `total` are listed.
inline std::vector<double> every_code(size_t count, size_t total = 0) {
  std::vector<double> codes(total == 0 ? count : total);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<double>(i % count);
  return codes;
}

}  // namespace vrek::testing
