// Statistics that normalization ops hand to each other in small 32-bit tensors, and how a variance becomes a
// reciprocal standard deviation at the end of such a chain.
//
// Two word formats travel between the ops: IEEE floats, and the vector unit's extended floats as its registers hold
// them (extended_float.h). Arithmetic is `float` in both, so a format only says how a word is read and written:
//
//   const float mean = Words::load(partial[c]);
//   out[c] = Words::store(reciprocal_std(variance, kLayerNormReduce));
//
// Each family finishes its variance with its own number of Newton steps and its own guard for tiny values; the
// policies below name them, so that every op of a family, and any later user, takes the same steps.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels/extended_float.h"
#include "kernels/float_math.h"

namespace kivra {

// IEEE single precision. A NaN is stored as the one quiet NaN: which NaN a sum of several passes on depends on how the
// compiler ordered its operands for the instruction set.
struct IeeeWords {
  static constexpr uint32_t kNanWord = 0x7FC00000;
  static float load(uint32_t word) { return std::bit_cast<float>(word); }
  static uint32_t store(float value) { return value != value ? kNanWord : std::bit_cast<uint32_t>(value); }
};

// The vector unit's extended float words.
struct ExtendedWords {
  static float load(uint32_t word) { return from_extended_float(word); }
  static uint32_t store(float value) { return to_extended_float(value); }
};

// How a family turns a variance into 1 / sqrt(variance). Every step rounds to float as it is formed.
struct RsqrtPolicy {
  enum class Guard : uint8_t {
    kNone,
    // A variance below the smallest normal float, zero included, is scaled up by 2^24 first and the result by 2^12, so
    // zero gives about 2^75 rather than an infinity.
    kScaleSmall,
    // A variance within 1e-9 of zero is returned as it is, so a constant group normalizes to its offset.
    kPassTiny,
  };
  enum class Step : uint8_t {
    kHalfFirst,    // y * (1.5 - ((v / 2) * y) * y)
    kSquareFirst,  // y * (1.5 - (v / 2) * (y * y))
    kFused,        // y * fma(-(v / 2) * y, y, 1.5)
  };

  int steps;
  Guard guard = Guard::kNone;
  Step step = Step::kHalfFirst;
};

// The merges and their finishing.
inline constexpr RsqrtPolicy kWelfordFinish{2};
// The IEEE layer-norm reduce and the short-depth layer norm.
inline constexpr RsqrtPolicy kLayerNormReduce{3, RsqrtPolicy::Guard::kScaleSmall};
// The IEEE one-shot layer-norm moments.
inline constexpr RsqrtPolicy kOneShotMoments{3, RsqrtPolicy::Guard::kNone, RsqrtPolicy::Step::kSquareFirst};
// The group-norm collection: the IEEE form passes tiny variances, the other does not.
inline constexpr RsqrtPolicy kGroupCollect{3, RsqrtPolicy::Guard::kPassTiny, RsqrtPolicy::Step::kFused};
inline constexpr RsqrtPolicy kGroupCollectCompat{3, RsqrtPolicy::Guard::kNone, RsqrtPolicy::Step::kFused};

namespace moment_steps {

inline float refine(float y, float half, RsqrtPolicy::Step step) {
  switch (step) {
    case RsqrtPolicy::Step::kHalfFirst:
      return refine_inverse_sqrt(y, half);
    case RsqrtPolicy::Step::kSquareFirst:
      return refine_inverse_sqrt_by_square(y, half);
    case RsqrtPolicy::Step::kFused:
      return y * std::fma(-half * y, y, 1.5f);
  }
  return y;
}

inline float estimate_and_refine(float v, const RsqrtPolicy& policy) {
  float y = inverse_sqrt_estimate(v);
  const float half = 0.5f * v;
  for (int i = 0; i < policy.steps; ++i) y = refine(y, half, policy.step);
  return y;
}

}  // namespace moment_steps

// The family's steps, over every float as inverse_sqrt_over_floats sets its edges (+infinity gives 0).
inline float reciprocal_std(float variance, const RsqrtPolicy& policy) {
  const auto steps = [&](float v) { return moment_steps::estimate_and_refine(v, policy); };
  switch (policy.guard) {
    case RsqrtPolicy::Guard::kNone:
      break;
    case RsqrtPolicy::Guard::kScaleSmall:
      return inverse_sqrt_over_floats<true>(variance, steps);
    case RsqrtPolicy::Guard::kPassTiny:
      if (variance >= -1e-9f && variance <= 1e-9f) return variance;
      break;
  }
  return inverse_sqrt_over_floats<false>(variance, steps);
}

}  // namespace kivra
