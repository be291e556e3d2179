/*
 * Sweeps op variants over a grid of parameters, step ratios and zero points, and compares the
 * codes they write with a real function in double precision. For each case of the grid the input
 * codes are laid out in rows, the op runs once, and each output code must fall in a band that the
 * formula gives for that element's row. A case yields a text, empty where it holds, so that a
 * failure prints the first misses beside the encoding that caused them. Nothing is kept between
 * cases except a count per variant of those that ran.
 */
#include "tests/ops/requantizing/function_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace vrek::testing {
namespace function_rows {

// Rows lie in a few blocks: eight high, and as wide as they need.
constexpr uint32_t kHeight = 8;

// Input step over output step, for families that list no ratios of their own.
const double kRatios[] = {0x1p-20, 0x1p-12, 0x1p-4, 0.77 * 0x1p-2, 1, 1.37, 0x1p3, 0x1p13, 0.77 * 0x1p18, 0x1p20};

// The codes of an operand, "any tensor" taking the type that the variant gives it.
CodeRange codes_of(const Variant& variant, size_t operand) {
  // Only the type is read, so the shape is a placeholder.
  return CodeRange::of(variant.operand(operand, {1, 1, 1, 1}).type);
}

// What one case got wrong, "" where it holds, or that the host could not prepare it.
struct Outcome {
  std::string wrong;
  // Set with an empty text, so a skipped case passes its check but does not count as run.
  bool skipped = false;
};

Outcome misses(const FunctionFamily& family, const Variant& variant, std::span<const double> parameters, double ratio,
               int32_t zero_in, Quantization out) {
  // Operand 0 is the output; a scratch output takes operand 1 and moves the data to 2.
  const size_t data_operand = 1 + (family.scratch_words > 0 ? 1 : 0);
  const CodeRange range = codes_of(variant, 0);
  const std::vector<double> codes = codes_for(codes_of(variant, data_operand), family.depth, family.rows);
  const auto rows = static_cast<uint32_t>(codes.size() / family.depth);
  // The number of rows is a multiple of kHeight, so this division leaves no remainder.
  const TensorSpec in_spec = variant.operand(data_operand, {1, kHeight, rows / kHeight, family.depth},
                                             {zero_in, static_cast<float>(ratio * out.step)});
  const HostTensor data = HostTensor::from_codes(in_spec, codes);
  std::vector<HostTensor> inputs{data};
  if (family.parameters_are_operands) {
    for (const double parameter : parameters) inputs.push_back(real_scalar(parameter));
  }
  if (family.more != nullptr) {
    try {
      // Only std::invalid_argument skips the case; any other exception leaves this function.
      std::ranges::move(family.more({variant, data, out, parameters}), std::back_inserter(inputs));
    } catch (const std::invalid_argument&) {
      return {.skipped = true};
    }
  }
  std::vector<TensorSpec> outputs{variant.operand(0, in_spec.dims, out)};
  if (family.scratch_words > 0) outputs.push_back(variant.operand(1, {1, 1, 1, family.scratch_words}));
  const OpRun run = run_op(variant.signature, outputs, inputs);
  // Tested before the status, because here a nonzero status is the right answer and there are no
  // codes to compare.
  if (family.refused != nullptr && family.refused(in_spec.quant, out)) {
    return {run.status != 0 ? "" : "answered 0 where it must refuse"};
  }
  if (run.status != 0) return {"status " + std::to_string(run.status)};
  const std::vector<double> got = run.output().codes(), values = data.values();
  std::ostringstream wrong;
  int reported = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const std::span<const double> row(&values[size_t{r} * family.depth], family.depth);
    for (uint32_t i = 0; i < family.depth; ++i) {
      const size_t at = size_t{r} * family.depth + i;
      const auto value = [&](std::span<const double> moved) { return family.function(moved, i, parameters); };
      const FormulaCodes formula = formula_codes(row, value, out, range, family.input_relative, family.input_absolute);
      // The shares add up in output codes: an input_share of 0.01 on an input of 100 at an output
      // step of 0.5 allows 0.01 * 100 / 0.5 = 2 codes more.
      const double allowed = family.codes + family.relative * std::abs(formula.as_it_stands - out.offset) +
                             family.input_share * std::abs(row[i]) / out.step +
                             (parameters.empty() ? 0 : family.parameter_share * std::abs(parameters[0]) / out.step);
      // The counter moves only on a miss, so seven misses print four entries and then "7 in all".
      if ((got[at] < formula.low - allowed || got[at] > formula.high + allowed) && reported++ < 4) {
        wrong << "code " << codes[at] << ": " << got[at] << " for " << formula.as_it_stands << "; ";
      }
    }
  }
  if (reported > 4) wrong << reported << " in all";
  return {wrong.str()};
}

}  // namespace function_rows

using function_rows::misses;

// Evaluates the function on the row as given and, for each nonzero precision, on the row scaled or
// shifted to either side; with both that makes nine rows. All elements of a row move together.
FormulaCodes formula_codes(std::span<const double> row, const std::function<double(std::span<const double>)>& value,
                           Quantization out, CodeRange range, double input_relative, double input_absolute) {
  std::vector<double> factors{1}, offsets{0};
  if (input_relative > 0) factors.insert(factors.end(), {1 - input_relative, 1 + input_relative});
  if (input_absolute > 0) offsets.insert(offsets.end(), {-input_absolute, input_absolute});
  // The bounds start crossed, so the first code replaces both.
  FormulaCodes codes{0, range.highest, range.lowest};
  std::vector<double> moved(row.size());
  for (const double factor : factors) {
    for (const double offset : offsets) {
      std::ranges::transform(row, moved.begin(), [&](double x) { return x * factor + offset; });
      const double exact = out.offset + value(moved) / out.step;
      // NaN must go before the clamp, which would pass it on; it counts as code 0, or the end of
      // the range nearest to 0. Infinities land on an end.
      const double code = std::clamp(std::isnan(exact) ? 0.0 : exact, range.lowest, range.highest);
      if (factor == 1 && offset == 0) codes.as_it_stands = code;
      codes.low = std::min(codes.low, code);
      codes.high = std::max(codes.high, code);
    }
  }
  return codes;
}

// A span of 255 gives every code once: 0 to 199 above the lowest, then 200 to 255. A span of 65535
// gives 200 codes at the bottom, 498 at a stride of 131 and 201 at the top, 899 in all.
std::vector<double> codes_for(CodeRange range, uint32_t depth, bool rows) {
  using function_rows::kHeight;
  std::vector<double> codes;
  const int span = static_cast<int>(range.highest - range.lowest);
  for (int c = 0; c < 200 && c <= span; ++c) codes.push_back(range.lowest + c);
  for (int c = 200; c<span - 200; c += span> 255 ? 131 : 1) codes.push_back(range.lowest + c);
  for (int c = std::max(span - 200, 200); c <= span; ++c) codes.push_back(range.lowest + c);
  const size_t row_count = rows ? codes.size() : (codes.size() + depth - 1) / depth;
  // Pads with the highest code: 256 codes at depth 3 need 86 rows, rounded up to 88, so 264 codes.
  codes.resize((row_count + kHeight - 1) / kHeight * kHeight * (rows ? 1 : depth), range.highest);
  if (!rows) return codes;
  std::vector<double> laid;
  for (const double c : codes) {
    // In a range of 0 to 255, code 10 becomes 10, 245, 10, 9, repeated along deeper rows.
    const double others[] = {c, range.lowest + range.highest - c, c, std::max(c - 1, range.lowest)};
    for (uint32_t i = 0; i < depth; ++i) laid.push_back(others[i % 4]);
  }
  return laid;
}

HostTensor real_scalar(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

void expect_every_variant_follows(const FunctionFamily& family) {
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern << " matches nothing";
  const size_t data_operand = 1 + (family.scratch_words > 0 ? 1 : 0);
  for (const Variant& variant : variants) {
    size_t ran = 0;
    const std::vector<int32_t> zeros_in = function_rows::codes_of(variant, data_operand).zeros();
    const std::vector<int32_t> zeros_out = function_rows::codes_of(variant, 0).zeros();
    for (const std::vector<double>& parameters : family.parameter_sets) {
      for (const double ratio : family.ratios.empty() ? std::span<const double>(function_rows::kRatios)
                                                      : std::span<const double>(family.ratios)) {
        // A fixed input step of 0.5 at ratio 8 gives an output step of 0.0625, which misses
        // multiplies back to 0.5.
        const auto out_step = family.in_step != 0 ? static_cast<float>(family.in_step / ratio) : family.out.step;
        if (ratio * out_step >= family.largest_in_step) continue;
        std::vector<Quantization> outs;
        for (const int32_t zero_out : zeros_out) {
          // With the output's zero unused, only the turn of zero 0 adds an encoding, and it
          // carries the family's own offset.
          if (zero_out != 0 && !family.zero_out_used) continue;
          outs.push_back({family.zero_out_used ? zero_out : family.out.offset, out_step});
        }
        // These bring their own steps, so the input step follows them at each ratio.
        outs.insert(outs.end(), family.other_outputs.begin(), family.other_outputs.end());
        for (const int32_t zero_in : zeros_in) {
          for (const Quantization& out : outs) {
            const function_rows::Outcome outcome = misses(family, variant, parameters, ratio, zero_in, out);
            ran += outcome.skipped ? 0 : 1;
            EXPECT_EQ(outcome.wrong, "") << variant.signature << " parameters " << ::testing::PrintToString(parameters)
                                         << " ratio " << ratio << " zero in " << zero_in << ", output step " << out.step
                                         << " zero " << out.offset;
          }
        }
      }
    }
    // Without this, a variant whose cases were all skipped would pass untested.
    EXPECT_GT(ran, 0u) << variant.signature << ": the host prepares no case";
  }
}

}  // namespace vrek::testing
