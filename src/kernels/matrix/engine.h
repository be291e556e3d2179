// The one engine behind all quantized convolution kernels. It convolves one image without padding: output (y, x) sums
// the window whose first tap is input (y, x). docs/matrix-unit.md describes the model.
#pragma once

#include <array>
#include <cstdint>

#include "kernels/crouton.h"
#include "kernels/matrix/dulmar_params.h"
#include "kernels/matrix/kernel_kind.h"

namespace kivra {

// The control words of the output stage. A stage whose scales are pairs of words has two, unless the weights have 16
// bits; only its first counts.
struct dulmar_cvt_controls {
  static constexpr uint32_t kMaxStages = 8;

  uint32_t stages = 1;
  std::array<uint32_t, 2 * kMaxStages> words = {};
};

namespace matrix {

class WideWeights;

uint32_t control_words_per_stage(KernelKind kind, const ConvGeometry& geometry);

// Writes whole rows of the output's blocks, padding columns and channels included. No controls mean one plain stage.
// Nothing is checked: see Reduction::fits. `wide`, if given, are the same weights widened for this reduction.
void convolve(KernelKind kind, const crouton_desc& out, const crouton_desc& in, const int8_t* weights,
              const uint32_t* table, const dulmar_params& params, const dulmar_cvt_controls* controls,
              const WideWeights* wide = nullptr);

// The number of groups of 32 columns that the tiles of such a convolution sum, for widening its weights.
size_t summed_groups(KernelKind kind, const crouton_desc& out);

}  // namespace matrix
}  // namespace kivra
