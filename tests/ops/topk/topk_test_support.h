// What the top-k tests share: a plain model of the selection, worked out with a sort, and runs of one op on one
// input with its k.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing::topk_model {

// (value, index) pairs of one row, best first: by value (descending, or ascending for the smallest), a NaN after
// every number, and the larger index first among equal values.
struct Pair {
  double value;
  int32_t index;
};

inline std::vector<Pair> ranked(const std::vector<double>& row, bool largest) {
  std::vector<Pair> pairs;
  for (size_t i = 0; i < row.size(); ++i) pairs.push_back({row[i], static_cast<int32_t>(i)});
  std::stable_sort(pairs.begin(), pairs.end(), [&](const Pair& a, const Pair& b) {
    const bool a_nan = std::isnan(a.value), b_nan = std::isnan(b.value);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.value != b.value) return largest ? a.value > b.value : a.value < b.value;
    return a.index > b.index;
  });
  return pairs;
}

// The first n pairs, completed with (filler, filler_index).
inline std::vector<Pair> best(const std::vector<double>& row, size_t n, bool largest, double filler = 0,
                              int32_t filler_index = 0) {
  std::vector<Pair> pairs = ranked(row, largest);
  pairs.resize(std::min(pairs.size(), n));
  while (pairs.size() < n) pairs.push_back({filler, filler_index});
  return pairs;
}

inline std::vector<double> values_of(const std::vector<Pair>& pairs) {
  std::vector<double> values;
  for (const Pair& p : pairs) values.push_back(p.value);
  return values;
}

inline std::vector<double> indices_of(const std::vector<Pair>& pairs) {
  std::vector<double> indices;
  for (const Pair& p : pairs) indices.push_back(p.index);
  return indices;
}

inline HostTensor k_of(int32_t k) { return HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(k)}); }

// The first `count` elements of a tensor's codes.
inline std::vector<double> first(const HostTensor& tensor, size_t count) {
  std::vector<double> codes = tensor.codes();
  codes.resize(std::min(codes.size(), count));
  return codes;
}

}  // namespace vrek::testing::topk_model
