// A row of a table of functions: every registered variant of an op that maps quantized codes through a real function
// (of each element, or of a row of elements along the depth), run at input-to-output step ratios from 2^-20 to 2^20
// with the zero points at either end of the codes, for each of its sets of parameters, against the function in double
// precision.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {

// The real value of element i of a row of real inputs, under one set of parameters.
using Function = double (*)(std::span<const double> row, size_t i, std::span<const double> parameters);

// What the operands after the data are made for.
struct OneCase {
  const Variant& variant;
  const HostTensor& data;
  Quantization out;
  std::span<const double> parameters;
};

struct FunctionFamily {
  const char* name;
  const char* pattern;
  uint32_t depth;
  bool rows;  // whether the function takes the whole row, which then holds ties
  Quantization out;
  Function function;
  std::vector<std::vector<double>> parameter_sets;
  double codes = 1;     // what the op's stated rounding allows beyond the formula's code
  double relative = 0;  // and a share of the distance from the output's zero
  bool zero_out_used = true;
  // Operands that follow the data (and the parameters, where those are operands), made for the case. Where the host
  // cannot prepare them, it throws std::invalid_argument, and the case is not run.
  std::vector<HostTensor> (*more)(const OneCase& one) = nullptr;
  // The words that a host prepares hold input steps only below this.
  double largest_in_step = INFINITY;
  // Whether each parameter is a real scalar operand after the data; otherwise only `more` makes the operands.
  bool parameters_are_operands = true;
  // Where this says so, the op cannot hold the encodings and must refuse them.
  bool (*refused)(Quantization in, Quantization out) = nullptr;
  // Outputs after the first, such as a scratch area: their sizes in 32-bit words.
  uint32_t scratch_words = 0;
  // How far the op may move the real values of its inputs: by a share of each, and by an amount.
  double input_relative = 0;
  double input_absolute = 0;
  // A share of each element's own input, in output steps, that the op's multipliers may miss by.
  double input_share = 0;
  // A share of the first parameter's size, in output steps, that the op's fixed point may miss by.
  double parameter_share = 0;
  // Output encodings besides those of the grid (the family's step with its zero, or the zeros at both ends), each run
  // at every ratio of the grid and both input zeros: steps that cannot hold 1, zeros inside the range.
  std::vector<Quantization> other_outputs = {};
  // Step ratios in place of the grid's, such as those at which the factors of the host's words change their form.
  std::vector<double> ratios = {};
  // Where not 0, the input's step in every case, for an op whose fixed point serves that step alone: each ratio then
  // gives the output's step, this over the ratio, in place of the family's.
  float in_step = 0;
  // The domain that the parameters and encodings are drawn from, for the reader.
  const char* domain = "";
};

// Codes next to both ends and a spread between, in a whole number of rows of eight. Rows of more than one element hold
// a code, its mirror image in the range, the code again and the one below it, so that they hold ties and distances of
// every size.
std::vector<double> codes_for(CodeRange range, uint32_t depth, bool rows);

HostTensor real_scalar(double value);

// The codes that a real function of a row gives for one of its elements: for the row as it stands, and the least and
// the most for the row moved by an input's precision (by a share of each value, and by an amount), all within the
// output's codes.
struct FormulaCodes {
  double as_it_stands, low, high;
};
FormulaCodes formula_codes(std::span<const double> row, const std::function<double(std::span<const double>)>& value,
                           Quantization out, CodeRange range, double input_relative, double input_absolute);

// Runs every variant that the family's pattern matches over its grid, and reports each case that misses.
void expect_every_variant_follows(const FunctionFamily& family);

}  // namespace vrek::testing
