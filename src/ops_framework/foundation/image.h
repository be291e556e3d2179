// Blocked tensors as the kernels that work pixel by pixel see them.
#pragma once

#include "kernels/crouton_image.h"
#include "ops_framework/foundation/view.h"

namespace kivra {

// Whether the first channel of each is the first of a block. Only such tensors have images.
bool has_images(const std::derived_from<Tensor> auto&... tensors) {
  return ((tensors.pad(kDepth) % kChunkChannels == 0) && ...);
}

// One batch of a tensor whose blocks have that format.
template <BlockFormat kFormat>
CroutonImage<kFormat> image_of(const Tensor& tensor, Coord batch) {
  const BlockGrid grid(tensor);
  if (!has_images(tensor)) throw std::invalid_argument("channels start inside a block");
  return CroutonImage<kFormat>(
      grid.batch(batch), {static_cast<uint32_t>(grid.offset().height), static_cast<uint32_t>(grid.offset().width)});
}

template <typename Code>
ImageOf<Code> image_of(const TensorOf<Code>& tensor, Coord batch) {
  return image_of<kCroutonOf<Code>>(tensor, batch);
}

}  // namespace kivra
