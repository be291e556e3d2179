/*
 * Applies a multiplier and bias per channel, then a fixed-point rescale, to each pixel of a tensor
 * in blocks. The exported functions differ in code width and in how they unpack the scale; each
 * passes apply a callable that returns the shift and multiplier of a channel. The loops follow the
 * output's sizes, so the input must cover at least those.
 */
#include "kernels/batchnorm/batchnorm_kernels.h"

#include "kernels/arithmetic.h"
#include "kernels/crouton_image.h"

namespace kivra {
namespace {

struct ChannelScale {
  int left_shift;  // negative shifts right
  int16_t multiplier;
};

// Exact at every step: a product shifted past 32 bits still saturates at its own end, and a right shift past every
// bit of it leaves its sign, 0 or -1.
template <typename Code, typename ScaleOf>
void apply(const crouton_desc& out, const crouton_desc& in, uint32_t right_shift, const int16_t* mult,
           const int32_t* bias, ScaleOf scale_of) {
  // 64 bits are too few: acc can reach about 2^32, and a left shift of 31, a 16-bit multiplier and
  // the doubling take it to about 2^79.
  __extension__ typedef __int128 Wide;
  // The 16-bit codes of one pixel are every second element of a chunk, the 8-bit ones adjacent.
  constexpr size_t kStep = sizeof(Code) == 1 ? 1 : 2;
  constexpr int64_t kHighest = sizeof(Code) == 1 ? 255 : 65535;
  const uint32_t right = std::min(right_shift, 62u);
  const ImageOf<Code> from(in), to(out);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      const auto source = from.pixel(y, x), target = to.pixel(y, x);
      for (uint32_t d = 0; d < out.depth; ++d) {
        const size_t chunk = d / kChunkChannels, lane = d % kChunkChannels * kStep;
        const int64_t acc = int64_t{source.chunk(chunk)[lane]} * mult[2 * d] + bias[d];
        const ChannelScale scale = scale_of(d);
        const Wide shifted = scale.left_shift >= 0 ? Wide{acc} << std::min(scale.left_shift, 31)
                                                   : Wide{acc >> std::min(-scale.left_shift, 31)};
        const Wide p = (2 * shifted * scale.multiplier + (1 << 15)) >> 16;
        // A shift of 0 is handled apart because the rounding term would shift by -1. For p = 5 and
        // right = 1 the result is (5 + 1) >> 1 = 3.
        const Wide rounded = right == 0 ? p : (p + (Wide{1} << (right - 1))) >> right;
        target.chunk(chunk)[lane] = static_cast<Code>(std::clamp<Wide>(rounded, 0, kHighest));
      }
    }
  }
}

ChannelScale packed(uint32_t word) { return {static_cast<int>(word >> 24 & 31), static_cast<int16_t>(word & 0xFFFF)}; }

}  // namespace

void batchnorm_h_w1x1x1xd(const crouton_desc& out, const crouton_desc& in, uint32_t scale_word, const int16_t* mult,
                          const int32_t* bias) {
  apply<uint16_t>(out, in, scale_word >> 16 & 0xFF, mult, bias, [&](uint32_t) { return packed(scale_word); });
}

void batchnorm_pcq_h_w1x1x1xd(const crouton_desc& out, const crouton_desc& in, uint32_t right_shift,
                              const int16_t* mult, const int32_t* bias, const int32_t* channel_words) {
  apply<uint16_t>(out, in, right_shift, mult, bias, [&](uint32_t d) {
    const auto word = static_cast<uint32_t>(channel_words[d]);
    // Sign-extends six bits: 0x3E is 62 - 64 = -2, a right shift by 2.
    const int shift = static_cast<int>(word & 0x3F) - (word & 0x20 ? 64 : 0);
    return ChannelScale{shift, static_cast<int16_t>(word >> 16)};
  });
}

void batchnorm_b_w1x1x1xd(const crouton_desc& out, const crouton_desc& in, uint32_t, uint32_t scale_word,
                          const int16_t* mult, const int32_t* bias) {
  apply<uint8_t>(out, in, scale_word >> 16 & 0xFF, mult, bias, [&](uint32_t) { return packed(scale_word); });
}

}  // namespace kivra
