// A table of checks, each a verification op on a dut, its reference and any parameter operands, with the status that
// its run must answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/harness/inspector.h"

namespace vrek::testing {

struct CheckCase {
  const char* what;
  std::string signature;
  HostTensor dut;
  HostTensor ref;
  std::vector<HostTensor> parameters;
  int32_t status;
};

// How many times `word` stands in `text`.
inline size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

inline void expect_statuses(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    std::vector<HostTensor> inputs = {c.dut, c.ref};
    inputs.insert(inputs.end(), c.parameters.begin(), c.parameters.end());
    EXPECT_EQ(run_op(c.signature, {}, inputs).status, c.status) << c.what;
  }
}

}  // namespace vrek::testing
