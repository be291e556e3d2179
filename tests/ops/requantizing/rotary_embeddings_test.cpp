// Rotary position embeddings over the range of their encodings: every registered 8- and 16-bit rotation, flat and
// blocked, plain and interleaved, with the parameter blocks and coefficient packs that the host prepares, at
// input-to-output step ratios from 2^-20 to 2^20 and with the zero points of x, of the output and of the tables at
// either end of the codes, against the rotation (x1 cos - x2 sin, x1 sin + x2 cos) and the pass-through of the other
// elements worked in double precision on the real values.
//
// x holds codes next to both ends and a spread between, the tables codes over their whole range. The host refuses to
// build a block whose factors its words cannot hold; such a case runs only where the op needs no block.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/records/rope_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace rotary_embeddings {

const double kRatios[] = {0x1p-20, 0.77 * 0x1p-8, 0.1925, 0.5, 1, 1.37, 63, 0x1p20};

// x's zero and the output's, as shares of the top code.
struct Zeros {
  double in, out;
};
const Zeros kZeros[] = {{0, 1}, {1, 0}, {0.5, 0.5}};

// A table's encoding: its zero as a share of the top code, and its step in units of 1 / top, so that the codes span
// [-1, 1], [0, 1] or [-1, 0].
struct TableEncoding {
  double zero, span;
};
const TableEncoding kTableEncodings[] = {{0.5, 2}, {0, 1}, {1, 1}};

double top_of(const std::string& type) { return type.back() == 'B' ? 255 : 65535; }

// Codes at both ends of the range and next to them, and a spread between, as many as asked for: of every eight, the
// first four are 0, the top, 1 and the top less 1.
std::vector<double> spread_codes(size_t count, double top, uint32_t seed) {
  const double ends[] = {0, top, 1, top - 1};
  std::vector<double> codes;
  uint32_t state = seed;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1664525 + 1013904223;
    codes.push_back(i % 8 < 4 ? ends[i % 8] : std::floor((state >> 8) * (top + 1) / double(1 << 24)));
  }
  return codes;
}

// The encodings of one case.
struct Encodings {
  Quantization in, out, table;

  static Encodings of(double ratio, Zeros zeros, TableEncoding table, double top) {
    const auto zero = [&](double share) { return static_cast<int32_t>(std::nearbyint(share * top)); };
    const float in_step = 0.25f;
    return {{zero(zeros.in), in_step},
            {zero(zeros.out), static_cast<float>(in_step / ratio)},
            {zero(table.zero), static_cast<float>(table.span / top)}};
  }
};

// Where each row's pairs lie, and which table entries they take.
struct Pairs {
  uint32_t rotary;
  bool interleaved;
};

// The expected codes of one row of x: each pair rotated by its entries' cosine and sine, the rest passed through.
using Entry = std::function<std::pair<double, double>(size_t pair)>;

// A rotation in floats may move a result by a share of its terms' sizes.
struct Allowance {
  double codes;
  double of_terms = 0;
};

std::string row_misses(const std::vector<double>& got, const std::vector<double>& x, size_t first, size_t depth,
                       const Pairs& pairs, const Entry& entry, const Quantization& out, double top,
                       const Allowance& allowance) {
  std::vector<double> real(x.begin() + first, x.begin() + first + depth);
  std::vector<double> terms(depth);
  const size_t half = pairs.rotary / 2;
  for (size_t p = 0; p < half; ++p) {
    const size_t a = pairs.interleaved ? 2 * p : p, b = pairs.interleaved ? 2 * p + 1 : p + half;
    const auto [c, s] = entry(p);
    real[a] = x[first + a] * c - x[first + b] * s;
    real[b] = x[first + a] * s + x[first + b] * c;
    terms[a] = terms[b] =
        std::abs(x[first + a]) * (std::abs(c) + std::abs(s)) + std::abs(x[first + b]) * (std::abs(c) + std::abs(s));
  }
  std::ostringstream wrong;
  for (size_t d = 0; d < depth; ++d) {
    const double code = out.offset + real[d] / out.step;
    const double allowed = allowance.codes + allowance.of_terms * terms[d] / out.step;
    const double low = std::clamp(std::ceil(code - allowed - 0.5), 0.0, top);
    const double high = std::clamp(std::floor(code + allowed + 0.5), 0.0, top);
    if (got[first + d] < low || got[first + d] > high) {
      wrong << "element " << first + d << ": " << got[first + d] << " for " << std::clamp(code, 0.0, top) << "; ";
      break;
    }
  }
  return wrong.str();
}

HostTensor word(double value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {value}); }
HostTensor real(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

// The host's parameter block, or nothing where its words cannot hold the factors.
template <typename Params>
std::optional<HostTensor> block_of(const Params& params) {
  try {
    return params.record().tensor();
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// Every row of x against the model; rows are the last axis, their tables' entries as `entry(b, h, s)` gives them.
std::string misses(const OpRun& run, const HostTensor& in, const Pairs& pairs,
                   const std::function<Entry(int b, int h, int s)>& entry_of, const Allowance& allowed) {
  if (run.status != 0) return "status " + std::to_string(run.status);
  const std::vector<double> got = run.output().codes(), x = in.values();
  const Dims& dims = in.dims();
  const double top = top_of(in.spec().type);
  std::string wrong;
  int rows_wrong = 0;
  for (uint32_t b = 0; b < dims[0]; ++b) {
    for (uint32_t h = 0; h < dims[1]; ++h) {
      for (uint32_t s = 0; s < dims[2]; ++s) {
        const size_t first = ((size_t(b) * dims[1] + h) * dims[2] + s) * dims[3];
        const std::string row = row_misses(got, x, first, dims[3], pairs, entry_of(int(b), int(h), int(s)),
                                           run.output().spec().quant, top, allowed);
        if (!row.empty() && rows_wrong++ < 3) wrong += row;
      }
    }
  }
  return wrong;
}

std::string describe(double ratio, Zeros zeros, TableEncoding table, const Dims& dims) {
  std::ostringstream text;
  text << " ratio " << ratio << " zeros " << zeros.in << ", " << zeros.out << " table zero " << table.zero << " dims "
       << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3];
  return text.str();
}

// Calls run(ratio, zeros, table, n) for every case of the grid, n counting them.
template <typename Run>
void for_each_case(Run run) {
  size_t n = 0;
  for (const double ratio : kRatios) {
    for (const Zeros zeros : kZeros) {
      for (const TableEncoding table : kTableEncodings) run(ratio, zeros, table, n++);
    }
  }
}

HostTensor tensor_of(const TensorSpec& spec, uint32_t seed) {
  size_t count = 1;
  for (const uint32_t d : spec.dims) count *= d;
  return HostTensor::from_codes(spec, spread_codes(count, top_of(spec.type), seed));
}

// rope: tables [batch, 1, position, entry] by sequence index; fewer elements than a vector rotate in floats, more in
// the fixed point of the block.
void check_flat(const Variant& variant) {
  const bool narrow = variant.types[0].back() == 'B';
  const double top = narrow ? 255 : 65535;
  // Each case takes one of the shapes in turn: a small one in floats and a larger one in fixed point, each with its
  // pairs apart and interleaved, an odd rotary dimension among them.
  struct Shape {
    Dims dims;
    Pairs pairs;
  };
  const Shape shapes[] = {{{1, 1, 3, 21}, {15, false}},
                          {{2, 1, 3, 48}, {48, false}},
                          {{1, 1, 3, 21}, {20, true}},
                          {{2, 1, 3, 48}, {40, true}}};
  for_each_case([&](double ratio, Zeros zeros, TableEncoding table, size_t n) {
    const auto& [dims, pairs] = shapes[n % std::size(shapes)];
    const Encodings e = Encodings::of(ratio, zeros, table, top);
    const bool in_floats = dims[0] * dims[1] * dims[2] * dims[3] < (narrow ? 128u : 64u);
    const std::optional<HostTensor> block = narrow ? block_of(RopeParams8{e.in, e.table, e.table, e.out})
                                                   : block_of(RopeParams16{e.in, e.table, e.table, e.out});
    if (!in_floats && !block) return;
    const HostTensor in = tensor_of(variant.operand(1, dims, e.in), 1);
    const Dims table_dims{dims[0], 1, dims[2], uint32_t(pairs.rotary / 2)};
    const HostTensor cosines = tensor_of(variant.operand(2, table_dims, e.table), 2);
    const HostTensor sines = tensor_of(variant.operand(3, table_dims, e.table), 3);
    const OpRun run = run_op(variant.signature, {variant.operand(0, dims, e.out)},
                             {in, cosines, sines, HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {0}),
                              word(pairs.interleaved ? 2 : 0), word(double(pairs.rotary)), block ? *block : word(0)});
    const auto entry_of = [&](int b, int, int s) -> Entry {
      return [&, b, s](size_t p) {
        const Index at{b, 0, s, int(p)};
        return std::pair{cosines.value(at), sines.value(at)};
      };
    };
    EXPECT_EQ(misses(run, in, pairs, entry_of, {1, in_floats ? 0x1p-22 : 0}), "")
        << variant.signature << describe(ratio, zeros, table, dims) << " rotary " << pairs.rotary;
  });
}

// rope.crouton: one batch whose rows are heads and columns positions; a table of the rows of x serves row by row in
// 16 bits, else its row 0 serves every row. Channels past the rotary dimension pass through by the block's factor.
void check_blocked(const Variant& variant) {
  const bool narrow = variant.types[0].back() == 'B', q31_pass = variant.signature.find("^010") != std::string::npos;
  const double top = narrow ? 255 : 65535;
  const Dims dims{1, 3, 5, 72};
  const Pairs pairs{40, false};
  for_each_case([&](double ratio, Zeros zeros, TableEncoding table, size_t) {
    const Encodings e = Encodings::of(ratio, zeros, table, top);
    const std::optional<HostTensor> block = narrow ? block_of(RopeParams8{e.in, e.table, e.table, e.out})
                                                   : block_of(RopeParams16{e.in, e.table, e.table, e.out, q31_pass});
    if (!block) return;
    const HostTensor in = tensor_of(variant.operand(1, dims, e.in), 1);
    const Dims table_dims{1, narrow ? 1u : dims[1], dims[2], uint32_t(pairs.rotary / 2)};
    const HostTensor cosines = tensor_of(variant.operand(2, table_dims, e.table), 2);
    const HostTensor sines = tensor_of(variant.operand(3, table_dims, e.table), 3);
    const OpRun run = run_op(variant.signature, {variant.operand(0, dims, e.out)},
                             {in, cosines, sines, word(0), word(double(pairs.rotary)), *block});
    const auto entry_of = [&](int, int h, int s) -> Entry {
      return [&, h, s](size_t p) {
        const Index at{0, narrow ? 0 : h, s, int(p)};
        return std::pair{cosines.value(at), sines.value(at)};
      };
    };
    EXPECT_EQ(misses(run, in, pairs, entry_of, {1}), "") << variant.signature << describe(ratio, zeros, table, dims);
  });
}

// The interleaved blocked forms through the chain that packs their coefficients: in 16 bits the packs hold the
// tables' deviations times factors that the host chooses with the final shift, so that the largest coefficient fills
// 14 bits, as far as the post-adds hold the output's zero at that shift.
void check_interleaved(const Variant& variant) {
  const bool narrow = variant.types[0].back() == 'B';
  const double top = narrow ? 255 : 65535;
  const Dims dims{1, 3, 5, 48};
  const Pairs pairs{40, true};
  const std::string pack_type = narrow ? "FB" : "FH";
  for_each_case([&](double ratio, Zeros zeros, TableEncoding table, size_t) {
    const Encodings e = Encodings::of(ratio, zeros, table, top);
    const Dims table_dims{1, 1, dims[2], uint32_t(pairs.rotary / 2)};
    const HostTensor cosines = tensor_of({pack_type, table_dims, e.table}, 2);
    const HostTensor sines = tensor_of({pack_type, table_dims, e.table}, 3);
    // Coefficient = deviation × table step × ratio × 2^shift, its largest below 2^14, so that a sum of two products
    // stays within 32 bits.
    const double per_deviation = double(e.table.step) * ratio;
    const int room = e.out.offset > 0 ? int(std::floor(std::log2(2147483647.0 / e.out.offset))) : 30;
    const int shift = std::clamp(int(std::floor(std::log2(16383 / (per_deviation * top)))), 0, room);
    const double factor = std::ldexp(per_deviation, shift);
    std::vector<HostTensor> packs;
    for (const char* name : {"xrot", "yrot"}) {
      std::vector<HostTensor> inputs{cosines, sines};
      if (!narrow) inputs.insert(inputs.end(), {real(factor), real(factor)});
      const OpRun pack = run_op(std::string("rope.coeff_pack.") + name + (narrow ? ".u8@FB*3" : "@FH*3.ff*2"),
                                {{pack_type, {1, 1, dims[2], pairs.rotary}}}, inputs);
      ASSERT_EQ(pack.status, 0);
      packs.push_back(HostTensor::from_codes(variant.operand(2, {1, 1, dims[2], pairs.rotary}), pack.output().codes()));
    }
    const std::optional<HostTensor> block = narrow ? block_of(RopeParams8{e.in, e.table, e.table, e.out})
                                                   : block_of(RopeParams16{e.in, e.table, e.table, e.out, true});
    if (!block) return;
    const HostTensor in = tensor_of(variant.operand(1, dims, e.in), 1);
    std::vector<HostTensor> inputs{in, packs[0], packs[1], word(double(pairs.rotary)), *block};
    if (!narrow) {
      const double postadd = std::ldexp(double(e.out.offset), shift);
      inputs.insert(inputs.end(), {word(postadd), word(postadd), word(shift)});
    }
    const OpRun run = run_op(variant.signature, {variant.operand(0, dims, e.out)}, inputs);
    const auto entry_of = [&](int, int, int s) -> Entry {
      return [&, s](size_t p) {
        const Index at{0, 0, s, int(p)};
        return std::pair{cosines.value(at), sines.value(at)};
      };
    };
    // A coefficient is good to half a unit of 2^-shift output steps for each step of x's deviation.
    EXPECT_EQ(misses(run, in, pairs, entry_of, {narrow ? 1 : 1 + std::ldexp(top, -shift)}), "")
        << variant.signature << describe(ratio, zeros, table, dims);
  });
}

// Apply_RoPE.SORVIK: tables of the first half's shape, with no block; the op works out its factor from the steps of x,
// the cosines and the output. Its tables' codes stand for (code - 32768) steps of the cosines' step, whatever zero the
// tables declare.
void check_applied(const Variant& variant) {
  const Dims dims{1, 3, 5, 34};
  const Pairs pairs{34, false};
  for_each_case([&](double ratio, Zeros zeros, TableEncoding table, size_t) {
    const Encodings e = Encodings::of(ratio, zeros, table, 65535);
    const HostTensor in = tensor_of(variant.operand(1, dims, e.in), 1);
    const Dims table_dims{dims[0], dims[1], dims[2], dims[3] / 2};
    const HostTensor cosines = tensor_of(variant.operand(2, table_dims, e.table), 2);
    const HostTensor sines = tensor_of(variant.operand(3, table_dims, e.table), 3);
    const OpRun run = run_op(variant.signature, {variant.operand(0, dims, e.out)}, {in, cosines, sines});
    const auto entry_of = [&](int b, int h, int s) -> Entry {
      return [&, b, h, s](size_t p) {
        const Index at{b, h, s, int(p)};
        const auto value = [&](const HostTensor& t) { return (t.code(at) - 32768) * e.table.step; };
        return std::pair{value(cosines), value(sines)};
      };
    };
    EXPECT_EQ(misses(run, in, pairs, entry_of, {1}), "") << variant.signature << describe(ratio, zeros, table, dims);
  });
}

const VariantFamily kRotaryFamilies[] = {
    {"FlatRotations", "rope(\\^010)?@.*", check_flat},
    {"BlockedRotations", "rope\\.crouton(\\^010|\\.u8)?@.*", check_blocked},
    {"InterleavedRotations", "rope\\.crouton\\.intrl(\\^010|\\.u8)@.*", check_interleaved},
    {"AppliedRotations", "Apply_RoPE\\.SORVIK@.*", check_applied},
};
const TableRows kTableRows(kRotaryFamilies);
// The packs run in the chain of the interleaved forms.
const TableRows kPackRows{"rope\\.coeff_pack\\..*"};

class RotaryEmbeddings : public ::testing::TestWithParam<const VariantFamily*> {};

TEST_P(RotaryEmbeddings, FollowTheRotationAtEveryStepRatio) { check_every_variant(*GetParam()); }

INSTANTIATE_TEST_SUITE_P(Families, RotaryEmbeddings, ::testing::ValuesIn(each_row(kRotaryFamilies)), RowName());

}  // namespace rotary_embeddings
}  // namespace vrek::testing
