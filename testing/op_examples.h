// Tables of small examples for elementwise ops. Each example is run through every variant that matches it, on tensors
// of one row with one channel.
#pragma once

#include <gtest/gtest.h>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"

namespace vrek::testing {

struct Operand {
  std::vector<double> codes;
  Quantization quant = {};
};

struct Example {
  const char* signatures;  // A regular expression.
  Quantization out_quant;
  std::vector<Operand> inputs;
  std::vector<double> expected_codes;
  // Passed whole after the inputs, so their types and sizes do not follow the variant.
  std::vector<HostTensor> further_inputs = {};
};

// Operand 0 of a variant is its output and the inputs count from 1, so the number of inputs built
// so far plus 1 names the next one.
inline void check_example(const Variant& variant, const Example& example) {
  // Three codes give the sizes 1, 1, 3, 1.
  const auto row = [](const std::vector<double>& codes) { return Dims{1, 1, static_cast<uint32_t>(codes.size()), 1}; };
  std::vector<HostTensor> inputs;
  for (const Operand& input : example.inputs) {
    inputs.push_back(
        HostTensor::from_codes(variant.operand(1 + inputs.size(), row(input.codes), input.quant), input.codes));
  }
  inputs.insert(inputs.end(), example.further_inputs.begin(), example.further_inputs.end());

  const OpRun run =
      run_op(variant.signature, {variant.operand(0, row(example.expected_codes), example.out_quant)}, inputs);
  // A failed run leaves only this function, so its output is not compared and check_examples goes
  // on to the next variant.
  ASSERT_EQ(run.status, 0) << variant.signature;
  EXPECT_EQ(run.output().codes(), example.expected_codes) << variant.signature;
}

inline void check_examples(const std::vector<Example>& examples) {
  for (const Example& example : examples) {
    const std::vector<Variant> variants = variants_matching(example.signatures);
    // Without this, an expression that matches no variant would pass, as the loop below would run
    // nothing.
    EXPECT_FALSE(variants.empty()) << example.signatures;
    for (const Variant& variant : variants) check_example(variant, example);
  }
}

}  // namespace vrek::testing
