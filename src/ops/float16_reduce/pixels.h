// The channels of one pixel of a float16 blocked tensor, one by one: each 32-bit word of a block row holds one
// channel of two neighbouring columns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/crouton_image.h"
#include "ops_framework/foundation/image.h"

namespace kivra {

class ChannelsOf {
 public:
  explicit ChannelsOf(CroutonPixel<uint16_t> pixel) : pixel_(pixel) {}

  uint16_t& operator[](size_t channel) const {
    return pixel_.chunk(channel / kChunkChannels)[2 * (channel % kChunkChannels)];
  }
  CroutonPixel<uint16_t> pixel() const { return pixel_; }

 private:
  CroutonPixel<uint16_t> pixel_;
};

// Calls visit(b, output pixels, input pixels...) for every pixel; all tensors have the first tensor's sizes and
// channels that start a block.
template <typename Visit, typename... Tensors>
void for_each_blocked_pixel(Visit&& visit, Tensor& out, const Tensors&... in) {
  for (Coord b = 0; b < out.dim(kBatch); ++b) {
    const auto to = image_of<kCrouton16>(out, b);
    const auto images = std::make_tuple(image_of<kCrouton16>(in, b)...);
    for (size_t y = 0; y < out.dim(kHeight); ++y) {
      for (size_t x = 0; x < out.dim(kWidth); ++x) {
        std::apply([&](const auto&... from) { visit(ChannelsOf(to.pixel(y, x)), ChannelsOf(from.pixel(y, x))...); },
                   images);
      }
    }
  }
}

}  // namespace kivra
