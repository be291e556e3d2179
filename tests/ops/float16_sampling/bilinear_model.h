// The bilinear blend that the samplers are checked against, in double precision.
#pragma once

#include <cmath>

#include "testing/writer/host_tensor.h"

namespace vrek::testing {

// Channel c of batch b at pixel position (x, y), scaled by `weight`; corners outside the image add nothing.
inline double bilinear_at(const HostTensor& image, int b, double x, double y, int c, double weight = 1) {
  const int height = int(image.dims()[1]), width = int(image.dims()[2]);
  const double x0 = std::floor(x), y0 = std::floor(y);
  double sum = 0;
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const int cx = int(x0) + dx, cy = int(y0) + dy;
      if (cx < 0 || cx >= width || cy < 0 || cy >= height) continue;
      sum += weight * (dx ? x - x0 : 1 - (x - x0)) * (dy ? y - y0 : 1 - (y - y0)) * image.value({b, cy, cx, c});
    }
  }
  return sum;
}

}  // namespace vrek::testing
