// The one engine behind all quantized convolution kernels. It convolves one image without padding: output (y, x) sums
// the window whose first tap is input (y, x). docs/matrix-unit.md describes the model.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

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

// What a convolution works in while it runs: its copies of the input's codes, and the steps of its tiles. One made for
// a convolution holds all that it needs, whatever its weights, so that it allocates nothing; it also serves
// convolutions of the same kind with fewer rows or columns, and those that use it take turns.
class ConvRoom {
 public:
  struct Parts;

  ConvRoom();
  ConvRoom(KernelKind kind, const dulmar_params& params, const crouton_desc& out, const crouton_desc& in);
  ~ConvRoom();
  ConvRoom(const ConvRoom&) = delete;
  ConvRoom& operator=(const ConvRoom&) = delete;

  Parts& parts() const { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// Writes whole rows of the output's blocks, padding columns and channels included. No controls mean one plain stage.
// Nothing is checked: see Reduction::fits. `wide`, if given, are the same weights widened for this reduction. Without
// a `room`, the convolution takes one of those that convolutions without one share, which grow as they need to.
void convolve(KernelKind kind, const crouton_desc& out, const crouton_desc& in, const int8_t* weights,
              const uint32_t* table, const dulmar_params& params, const dulmar_cvt_controls* controls,
              const WideWeights* wide = nullptr, ConvRoom* room = nullptr);

// The number of groups of 32 columns that the tiles of such a convolution sum, for widening its weights.
size_t summed_groups(KernelKind kind, const crouton_desc& out);

}  // namespace matrix
}  // namespace kivra
