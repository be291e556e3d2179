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
  // Channels past the depth lie in the pixel's last block.
  static constexpr bool holds(size_t) { return true; }
  CroutonPixel<uint16_t> pixel() const { return pixel_; }

 private:
  CroutonPixel<uint16_t> pixel_;
};

// The same, element by element, for tensors whose channels do not start a block: only the real channels are there.
class ElementChannels {
 public:
  ElementChannels(const CroutonTensor<Float16>& tensor, Coord b, Coord h, Coord w)
      : tensor_(&tensor), b_(b), h_(h), w_(w) {}

  uint16_t& operator[](size_t channel) const {
    auto& element = const_cast<Float16&>(tensor_->at(b_, h_, w_, static_cast<Coord>(channel)));
    return *reinterpret_cast<uint16_t*>(&element);
  }
  bool holds(size_t channel) const { return channel < tensor_->dim(kDepth); }

 private:
  const CroutonTensor<Float16>* tensor_;
  Coord b_, h_, w_;
};

// Calls visit(output pixel, input pixels...) for every pixel; all tensors have the first tensor's sizes and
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

// The same for any offsets: as blocks where every tensor's channels start one, else element by element.
template <typename Visit, typename... Tensors>
void for_each_pixel_of(Visit&& visit, CroutonTensor<Float16>& out, const Tensors&... in) {
  if (has_images(out, in...)) {
    for_each_blocked_pixel(visit, out, in...);
    return;
  }
  for (Coord b = 0; b < out.dim(kBatch); ++b) {
    for (Coord h = 0; h < out.dim(kHeight); ++h) {
      for (Coord w = 0; w < out.dim(kWidth); ++w) visit(ElementChannels(out, b, h, w), ElementChannels(in, b, h, w)...);
    }
  }
}

}  // namespace kivra
