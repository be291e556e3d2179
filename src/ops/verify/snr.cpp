// The signal-to-noise checks: the ratio, in decibels, of the reference's energy to that of its difference from the
// tensor under test, over the whole tensor or over the depth of each location. A ratio below the threshold fails, and
// so does one that is NaN: data holding NaN is not close to anything.
//
// Every element takes part, in row-major order, whatever the rank. A tensor of rank below 4 is walked as 4-D with
// sizes of 1 at the end; above rank 4, the per-location check folds the leading sizes into the first.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "ops/verify/element_walk.h"
#include "ops/verify/verify_flags.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_utility.h"

namespace kivra {
namespace {

constexpr const char* kSource = "close";
constexpr float kDefaultThreshold = 40.0f;
constexpr float kEpsilon = 1e-10f;

struct Energies {
  float signal = 0;
  float noise = 0;

  void add(float ref, float dut) {
    signal = std::fma(ref, ref, signal);
    noise = std::fma(ref - dut, ref - dut, noise);
  }
};

Energies energies(const Tensor& dut, const Tensor& ref, size_t first, size_t count) {
  Energies sums;
  for (size_t i = first; i < first + count; ++i) sums.add(ref.get_float(i), dut.get_float(i));
  return sums;
}

// Tensors of one shape that hold their values.
GraphStatus check_operands(const Tensor& dut, const Tensor& ref, const char* name) {
  if (const GraphStatus shapes = check_dims(ref, dut); failed(shapes)) return shapes;
  return verify::refuse_without_values(dut, ref, name);
}

float decibels(float signal, float noise) { return 10.0f * (std::log10(signal) - std::log10(noise)); }

// Fails a ratio below the threshold, or one that is NaN. A NaN threshold fails nothing.
bool falls_short(float snr, float threshold) { return std::isnan(snr) || threshold > snr; }

GraphStatus snr_threshold(const Tensor& dut, const Tensor& ref, float threshold) {
  if (const GraphStatus operands = check_operands(dut, ref, "SNR_Threshold"); failed(operands)) return operands;
  const Energies sums = energies(dut, ref, 0, dut.element_count());
  if (sums.noise == 0) {
    KIVRA_DEBUG(kSource, 912, "SNR of: %f (s=%f, n=%f) is greater than specified threshold of: %f\n",
                double{std::numeric_limits<float>::infinity()}, double{sums.signal}, double{sums.noise},
                double{threshold});
    return GraphStatus::Ok;
  }
  const float snr = decibels(sums.signal, sums.noise);
  if (falls_short(snr, threshold)) {
    KIVRA_DEBUG(kSource, 918, "SNR of: %f is less than specified threshold of: %f\n", double{snr}, double{threshold});
    return GraphStatus::ValueMismatch;
  }
  KIVRA_DEBUG(kSource, 921, "SNR of: %f (s=%f, n=%f) is greater than specified threshold of: %f\n", double{snr},
              double{sums.signal}, double{sums.noise}, double{threshold});
  return GraphStatus::Ok;
}

GraphStatus snr_threshold_epsilon(const Tensor& dut, const Tensor& ref, float threshold) {
  if (const GraphStatus operands = check_operands(dut, ref, "SNR_Threshold_Epsilon"); failed(operands)) return operands;
  const Energies sums = energies(dut, ref, 0, dut.element_count());
  const float snr = decibels(sums.signal + kEpsilon, sums.noise + kEpsilon);
  if (falls_short(snr, threshold)) {
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 944,
                      "SNR Threshold FAILED: SNR_eps of %f is less than specified threshold of %f\n", double{snr},
                      double{threshold});
  }
  KIVRA_DEBUG(kSource, 948, "SNR_eps of %f (s=%f, n=%f) is greater than specified threshold of %f\n", double{snr},
              double{sums.signal}, double{sums.noise}, double{threshold});
  return GraphStatus::Ok;
}

GraphStatus snr_threshold_depth(const Tensor& dut, const Tensor& ref, float threshold) {
  if (const GraphStatus operands = check_operands(dut, ref, "SNR_Threshold_Depth"); failed(operands)) return operands;
  // The sizes as (b, h, w, depth): the leading ones folded into b, or sizes of 1 added at the end.
  const size_t rank = dut.rank();
  std::array<size_t, 4> sizes = {1, 1, 1, 1};
  for (size_t axis = 0; axis < rank; ++axis) {
    const size_t to = rank > 4 ? std::max<size_t>(axis + 4, rank) - rank : axis;
    sizes[to] *= dut.dim(axis);
  }
  const size_t height = sizes[1], width = sizes[2], depth = sizes[3];
  if (depth == 0) return GraphStatus::Ok;
  const size_t locations = dut.element_count() / depth;
  for (size_t location = 0; location < locations; ++location) {
    const Energies sums = energies(dut, ref, location * depth, depth);
    if (sums.noise == 0) continue;
    const float snr = decibels(sums.signal, sums.noise);
    if (!falls_short(snr, threshold)) continue;
    const size_t w = location % width, h = location / width % height, b = location / width / height;
    KIVRA_DEBUG(kSource, 985, "Location [%zu, %zu, %zu] SNR of: %f is less than specified threshold of: %f\n", b, h, w,
                double{snr}, double{threshold});
    return GraphStatus::ValueMismatch;
  }
  return GraphStatus::Ok;
}

template <GraphStatus (*kCheck)(const Tensor&, const Tensor&, float)>
GraphStatus with_default(const Tensor& dut, const Tensor& ref) {
  return kCheck(dut, ref, kDefaultThreshold);
}

template <GraphStatus (*kCheck)(const Tensor&, const Tensor&, float)>
GraphStatus with_threshold(const Tensor& dut, const Tensor& ref, const Tensor& threshold) {
  return kCheck(dut, ref, scalar<float>(threshold));
}

constexpr OpVariant kVariants[] = {
    {op<with_default<snr_threshold>>, {"SNR_Threshold@t*2"}, verify::kFlags},
    {op<with_threshold<snr_threshold>>, {"SNR_Threshold@t*3"}, verify::kFlags},
    {op<with_default<snr_threshold_epsilon>>, {"SNR_Threshold_Epsilon@t*2"}, verify::kFlags},
    {op<with_threshold<snr_threshold_epsilon>>, {"SNR_Threshold_Epsilon@t*3"}, verify::kFlags},
    {op<with_default<snr_threshold_depth>>, {"SNR_Threshold_Depth@t*2"}, verify::kFlags},
    {op<with_threshold<snr_threshold_depth>>, {"SNR_Threshold_Depth@t*3"}, verify::kFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
