// Products outside the matrix unit's chains: the matrix product of 16-bit activations by 8-bit weights that sums
// exactly and rescales once, the einsum "nkctv,nkvw->nctw" of reals summed in double, and the sparse convolution
// from a table of neighbours. Each runs step ratios (the
// inputs' steps over the output's) from 2^-20 to 2^20, zero points at both ends and codes over the whole range,
// against the sum in double precision.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "tests/ops/requantizing/product_model.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace other_products {

using product_model::input_code;
using product_model::weight_code;

const double kRatios[] = {0x1p-20, 0.77 * 0x1p-12, 0.3, 1.37, 0x1p7, 0.77 * 0x1p20};

struct Zeros {
  int32_t a, b, out;
};

// The first few codes further than `allowed(i)` from the exact ones, which are limited to [0, largest] after the
// allowance is taken, so that an answer at the wrong end shows.
template <typename Allowed>
std::string codes_off(const std::vector<double>& got, const std::vector<double>& exact, double largest,
                      Allowed allowed) {
  std::ostringstream wrong;
  int count = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double low = std::clamp(exact[i] - allowed(i), 0.0, largest);
    const double high = std::clamp(exact[i] + allowed(i), 0.0, largest);
    if ((got[i] < low || got[i] > high) && count++ < 4)
      wrong << "element " << i << ": " << got[i] << " for " << exact[i] << "; ";
  }
  if (count > 4) wrong << count << " in all";
  return wrong.str();
}

// ---- The matrix product with a bias: out[m, n] = bias[n] + sum over k of a[m, k] * b[n, k]

constexpr uint32_t kRows = 7, kColumns = 5, kDepth = 33;

std::string matmul_bias_misses(double ratio, Zeros zeros) {
  const float a_step = 0x1p-12f, b_step = 1.0f / 32;
  std::vector<double> a_codes, b_codes, biases;
  for (uint32_t m = 0; m < kRows; ++m) {
    for (uint32_t k = 0; k < kDepth; ++k) a_codes.push_back(input_code(m * kDepth + k, k, kRows * kDepth, 65535));
  }
  for (uint32_t n = 0; n < kColumns; ++n) {
    for (uint32_t k = 0; k < kDepth; ++k) b_codes.push_back(std::round(weight_code(k, n, 255)));
  }
  const auto out_step = static_cast<float>(a_step * b_step / ratio);
  for (uint32_t n = 0; n < kColumns; ++n) biases.push_back((n % 2 ? -37.5 : 1000.25) * out_step);
  const HostTensor a = HostTensor::from_codes({"fH", {1, 1, kRows, kDepth}, {zeros.a, a_step}}, a_codes);
  const HostTensor b = HostTensor::from_codes({"fB", {1, 1, kColumns, kDepth}, {zeros.b, b_step}}, b_codes);
  const HostTensor bias = HostTensor::from_values({"ff", {1, 1, 1, kColumns}}, biases);
  const OpRun run =
      run_op("MatMul_bias@fH*2.fB.t", {{"fH", {1, 1, kRows, kColumns}, {zeros.out, out_step}}}, {a, b, bias});
  if (run.status != 0) return "status " + std::to_string(run.status);
  // The sum is exact; single precision takes 2^-24 of it as it is scaled, and as much of the code as it is offset.
  std::vector<double> exact, allowed;
  for (uint32_t m = 0; m < kRows; ++m) {
    for (uint32_t n = 0; n < kColumns; ++n) {
      double sum = biases[n], magnitude = std::abs(sum);
      for (uint32_t k = 0; k < kDepth; ++k) {
        const double term = (a_codes[m * kDepth + k] - zeros.a) * a_step * (b_codes[n * kDepth + k] - zeros.b) * b_step;
        sum += term;
        magnitude += std::abs(term);
      }
      exact.push_back(zeros.out + sum / out_step);
      allowed.push_back(0.5 + 1e-3 + 0x1p-21 * (magnitude / out_step + 65535));
    }
  }
  return codes_off(run.output().codes(), exact, 65535, [&](size_t i) { return allowed[i]; });
}

TEST(MatrixProductWithBias, FollowsTheSumAtEveryRatio) {
  for (const double ratio : kRatios) {
    for (const Zeros zeros : {Zeros{0, 255, 65535}, Zeros{65535, 0, 0}, Zeros{32768, 128, 32768}}) {
      EXPECT_EQ(matmul_bias_misses(ratio, zeros), "")
          << "ratio " << ratio << " zeros " << zeros.a << ", " << zeros.b << ", " << zeros.out;
    }
  }
}

// ---- Einsum: out[n, c, t, w] = sum over k and v of a[n, k, c, t, v] * b[n, k, v, w]

constexpr uint32_t kN = 1, kK = 3, kC = 2, kT = 3, kV = 5, kW = 3;

std::string einsum_misses(double ratio, Zeros zeros) {
  const Dims a_dims = {kN, kK, kC, kT, kV}, b_dims = {kN, kK, kV, kW};
  std::vector<double> a_codes, b_codes;
  for (uint32_t i = 0; i < kN * kK * kC * kT * kV; ++i) a_codes.push_back(input_code(i, i % 7, kK * kC * kT * kV, 255));
  for (uint32_t i = 0; i < kN * kK * kV * kW; ++i) b_codes.push_back(std::round(weight_code(i / kW, i % kW, 255)));
  const float a_step = 1.0f / 64, b_step = 1.0f / 32;
  const auto out_step = static_cast<float>(a_step * b_step / ratio);
  const HostTensor a = HostTensor::from_codes({"f5B", a_dims, {zeros.a, a_step}}, a_codes);
  const HostTensor b = HostTensor::from_codes({"fB", b_dims, {zeros.b, b_step}}, b_codes);
  const OpRun run = run_op("Einsum@fB.f5B.fB", {{"fB", {kN, kC, kT, kW}, {zeros.out, out_step}}}, {a, b});
  if (run.status != 0) return "status " + std::to_string(run.status);
  std::vector<double> exact;
  for (uint32_t c = 0; c < kC; ++c) {
    for (uint32_t t = 0; t < kT; ++t) {
      for (uint32_t w = 0; w < kW; ++w) {
        double sum = 0;
        for (uint32_t k = 0; k < kK; ++k) {
          for (uint32_t v = 0; v < kV; ++v) {
            const double x = (a_codes[(((k * kC) + c) * kT + t) * kV + v] - zeros.a) * a_step;
            sum += x * (b_codes[(k * kV + v) * kW + w] - zeros.b) * b_step;
          }
        }
        exact.push_back(zeros.out + sum / out_step);
      }
    }
  }
  // The sum is stored in single precision and rounded once more.
  return codes_off(run.output().codes(), exact, 255,
                   [&](size_t i) { return 0.5 + 1e-3 + 0x1p-22 * std::abs(exact[i]); });
}

TEST(Einsum, FollowsTheSumAtEveryRatio) {
  for (const double ratio : kRatios) {
    for (const Zeros zeros : {Zeros{0, 255, 255}, Zeros{255, 0, 0}, Zeros{128, 128, 128}}) {
      EXPECT_EQ(einsum_misses(ratio, zeros), "")
          << "ratio " << ratio << " zeros " << zeros.a << ", " << zeros.b << ", " << zeros.out;
    }
  }
}

// A first operand of four axes has too few for its five labels.
TEST(Einsum, RefusesAFirstOperandOfFourAxes) {
  const HostTensor a = HostTensor::from_codes({"fB", {1, 3, 2, 5}, {0, 0.5f}}, std::vector<double>(30, 1));
  const HostTensor b = HostTensor::from_codes({"fB", {1, 3, 5, 3}, {0, 0.5f}}, std::vector<double>(45, 1));
  EXPECT_EQ(run_op("Einsum@fB*3", {{"fB", {1, 2, 1, 3}, {0, 0.25f}}}, {a, b}).status, kShapeMismatch);
}

// ---- The sparse convolution: from each channel's base code, the sum of every kernel offset rescaled to the output's
// step, rounded half away from zero and added in turn, the partial result clamped to 0..255 after each

constexpr uint32_t kSlots = 6, kInChannels = 5, kOutChannels = 4, kOffsets = 3;

// Rows of slots for each offset: whole rows, slots of none (-1) and past the map, and a row with no output site.
const std::vector<double> kNeighbours = {7, 0, 1, 2, 3, 3, 4, 5, 11, 5, -1, 0, 12, 1, 6, 2, -1, 4, 4, 4, 20, 2, 1, 0};

std::string sparse_misses(const std::string& signature, double ratio, int32_t feature_zero, int32_t weight_zero) {
  std::vector<double> features, weights;
  for (uint32_t i = 0; i < kSlots * kInChannels; ++i)
    features.push_back(input_code(i, i % 3, kSlots * kInChannels, 255));
  for (uint32_t i = 0; i < kOffsets * kInChannels * kOutChannels; ++i) {
    weights.push_back(std::round(weight_code(i / kOutChannels, i % kOutChannels + i / 17, 255)));
  }
  const std::vector<double> base = {0, 255, 17, 200};
  const float feature_step = 1.0f / 64, weight_step = 1.0f / 32;
  const auto out_step = static_cast<float>(feature_step * weight_step / ratio);
  const bool wide = signature.find("FH") != std::string::npos;
  const std::string map_type = signature.find("tcm") != std::string::npos ? "FB" : "fB";
  const uint32_t rows = static_cast<uint32_t>(kNeighbours.size() / (1 + kOffsets));
  const OpRun run =
      run_op(signature, {{wide ? "FH" : map_type, {1, 1, rows, kOutChannels}, {0, out_step}}},
             {HostTensor::from_codes({map_type, {1, 1, kSlots, kInChannels}, {feature_zero, feature_step}}, features),
              HostTensor::from_codes({map_type == "FB" ? "Fi" : "fi", {1, 1, rows, 1 + kOffsets}}, kNeighbours),
              HostTensor::from_codes({"f5B", {1, 1, kOffsets, kInChannels, kOutChannels}, {weight_zero, weight_step}},
                                     weights),
              HostTensor::from_codes({"fB", {1, 1, 1, kOutChannels}}, base)});
  if (run.status != 0) return "status " + std::to_string(run.status);
  const double scale = feature_step * weight_step / out_step;
  std::vector<double> exact;
  for (uint32_t r = 0; r < rows; ++r) {
    const double* row = kNeighbours.data() + r * (1 + kOffsets);
    for (uint32_t co = 0; co < kOutChannels; ++co) {
      double value = base[co];
      for (uint32_t t = 0; t < kOffsets; ++t) {
        double sum = 0;
        if (row[0] != -1 && row[1 + t] >= 0 && row[1 + t] < kSlots) {
          for (uint32_t ci = 0; ci < kInChannels; ++ci) {
            sum += (features[static_cast<size_t>(row[1 + t]) * kInChannels + ci] - feature_zero) *
                   (weights[(t * kInChannels + ci) * kOutChannels + co] - weight_zero);
          }
        }
        value = std::clamp(value + std::round(sum * scale), 0.0, 255.0);
      }
      exact.push_back(value);
    }
  }
  // A rescaled sum within single precision of a half may round either way at each offset.
  return codes_off(run.output().codes(), exact, 255, [](size_t) { return 1.0 * kOffsets; });
}

TEST(SparseConvolutions, FollowTheStepsAtEveryRatio) {
  for (const char* signature :
       {"DoSparseConv@fB*2.fi.f5B.fB", "DoSparseConv.tcm@FB*2.Fi.f5B.fB", "DoSparseConv.tcm@FH.FB.Fi.f5B.fB"}) {
    for (const double ratio : kRatios) {
      for (const auto& [feature_zero, weight_zero] : {std::pair{0, 255}, std::pair{255, 0}, std::pair{128, 128}}) {
        EXPECT_EQ(sparse_misses(signature, ratio, feature_zero, weight_zero), "")
            << signature << " ratio " << ratio << " zeros " << feature_zero << ", " << weight_zero;
      }
    }
  }
}

const TableRows kProductRows{"MatMul_bias@fH\\*2\\.fB\\.t", "Einsum@fB(\\*3|\\.f5B\\.fB)", "DoSparseConv(\\.tcm)?@.*"};

}  // namespace other_products
}  // namespace vrek::testing
