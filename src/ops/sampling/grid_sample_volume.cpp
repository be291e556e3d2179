// Grid sampling in real numbers over any tensor type, in two and three dimensions, and the fixed-point trilinear
// sampler of 16-bit volumes.
//
// The real-valued forms read and write every element through the tensors' own interfaces, in single precision; the
// nearest sample only picks an element, so it hands on its bits where the two tensors share an encoding. A normalized
// grid value g in −1 to 1 spans the pixel centres of an axis with aligned corners, else its outer edges.
#include <cmath>

#include "kernels/grid_sample.h"
#include "ops/sampling/bilinear_slice.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

namespace gs = grid_sample;

float unnormalize(float g, float size, bool aligned) {
  return aligned ? ((g + 1) * 0.5f) * (size - 1) : std::fma(g + 1, size, -1.0f) * 0.5f;
}

float clamp_to(float c, float size) { return c < 0 ? 0 : c > size - 1 ? std::max(size - 1, 0.0f) : c; }

// Folds a coordinate back into the axis: between the first and last centres with aligned corners, else between the
// outer edges.
float reflect(float c, float size, bool aligned) {
  if (aligned && size <= 1) return 0;
  const float span = aligned ? size - 1 : size;
  const float a = aligned ? std::fabs(c) : std::fabs(c + 0.5f);
  const float extra = std::fmod(a, span);
  const bool odd = std::fmod(std::floor(double{a} / span), 2.0) != 0;
  const float folded = (odd ? span - extra : extra) - (aligned ? 0 : 0.5f);
  return clamp_to(folded, size);
}

float pad(float c, float size, int64_t padding, bool aligned) {
  if (padding == 1) return clamp_to(c, size);
  if (padding == 2) return reflect(c, size, aligned);
  return c;
}

// A coordinate's cell as an integer that may lie outside any axis, however far or undefined the coordinate is.
int64_t whole(float c) { return std::fabs(c) < 1e9f ? static_cast<int64_t>(c) : -(int64_t{1} << 40); }

bool inside(int64_t i, Coord size) { return i >= 0 && i < size; }

// The channels of a nearest sample: those of the input pixel, or zeros where the sample lies outside the input.
void take_pixel(Tensor& out, const Tensor& in, const ElementCopy& copy, const Coord (&to)[3], const int64_t (&from)[3],
                bool valid) {
  for (Coord c = 0; c < in.dim(kDepth); ++c) {
    if (valid) {
      copy.at(out.element_addr(to[0], to[1], to[2], c), in.element_addr(from[0], from[1], from[2], c));
    } else {
      out.set_float(to[0], to[1], to[2], c, 0.0f);
    }
  }
}

struct RealGrid {
  bool aligned;
  int64_t mode, padding;

  static RealGrid of(const Tensor& align, const Tensor& mode, const Tensor& padding) {
    return {scalar<bool>(align), scalar<int64_t>(mode), scalar<int64_t>(padding)};
  }
};

// Two dimensions: output [B, Ho, Wo, D] from input [≥ B, H, W, D] at grid [≥ B, Ho, Wo, ≥ 2].
GraphStatus sample_reals(Tensor& out, const Tensor& in, const Tensor& grid, const Tensor& align, const Tensor& mode,
                         const Tensor& padding) {
  const Coord batches = grid.dim(kBatch), rows = grid.dim(kHeight), columns = grid.dim(kWidth);
  const Coord height = in.dim(kHeight), width = in.dim(kWidth), depth = in.dim(kDepth);
  if (in.dim(kBatch) < batches || grid.dim(kDepth) < 2 || out.dim(kBatch) != batches || out.dim(kHeight) != rows ||
      out.dim(kWidth) != columns || out.dim(kDepth) != depth) {
    return GraphStatus::ShapeMismatch;
  }
  const RealGrid how = RealGrid::of(align, mode, padding);
  const ElementCopy copy(out, in);
  const float h = float(height), w = float(width);
  for (Coord b = 0; b < batches; ++b) {
    for (Coord y = 0; y < rows; ++y) {
      for (Coord x = 0; x < columns; ++x) {
        const float ix = pad(unnormalize(grid.get_float(b, y, x, 0), w, how.aligned), w, how.padding, how.aligned);
        const float iy = pad(unnormalize(grid.get_float(b, y, x, 1), h, how.aligned), h, how.padding, how.aligned);
        if (how.mode == 1) {
          const int64_t xi = whole(std::nearbyint(ix)), yi = whole(std::nearbyint(iy));
          take_pixel(out, in, copy, {b, y, x}, {b, yi, xi}, inside(xi, width) && inside(yi, height));
        } else if (how.mode == 0) {
          const float fx0 = std::floor(ix), fy0 = std::floor(iy);
          const int64_t x0 = whole(fx0), y0 = whole(fy0);
          const float east = ix - fx0, west = fx0 + 1 - ix, south = iy - fy0, north = fy0 + 1 - iy;
          const auto value = [&](int64_t xk, int64_t yk, Coord c) {
            return inside(xk, width) && inside(yk, height) ? in.get_float(b, yk, xk, c) : 0.0f;
          };
          for (Coord c = 0; c < depth; ++c) {
            float sum = (east * north) * value(x0 + 1, y0, c);
            sum = std::fma(west * north, value(x0, y0, c), sum);
            sum = std::fma(west * south, value(x0, y0 + 1, c), sum);
            sum = std::fma(east * south, value(x0 + 1, y0 + 1, c), sum);
            out.set_float(b, y, x, c, sum);
          }
        }
        // Any other mode leaves the pixel as it was.
      }
    }
  }
  return GraphStatus::Ok;
}

// Three dimensions of one volume: output [Do, Ho, Wo, K] from input [D, H, W, K] at grid [Do, Ho, Wo, ≥ 3] (x, y, z).
// Any mode but 0 takes the nearest voxel.
GraphStatus sample_volume_reals(Tensor& out, const Tensor& in, const Tensor& grid, const Tensor& align,
                                const Tensor& mode, const Tensor& padding) {
  const Coord planes = grid.dim(kBatch), rows = grid.dim(kHeight), columns = grid.dim(kWidth);
  const Coord sizes[] = {in.dim(kWidth), in.dim(kHeight), in.dim(kBatch)};  // x, y, z
  const Coord depth = in.dim(kDepth);
  if (grid.dim(kDepth) < 3 || out.dim(kBatch) != planes || out.dim(kHeight) != rows || out.dim(kWidth) != columns ||
      out.dim(kDepth) != depth) {
    return GraphStatus::ShapeMismatch;
  }
  const RealGrid how = RealGrid::of(align, mode, padding);
  const ElementCopy copy(out, in);
  const auto inside3 = [&](const int64_t(&i)[3]) {
    return inside(i[0], sizes[0]) && inside(i[1], sizes[1]) && inside(i[2], sizes[2]);
  };
  for (Coord d = 0; d < planes; ++d) {
    for (Coord y = 0; y < rows; ++y) {
      for (Coord x = 0; x < columns; ++x) {
        float at[3];
        for (Coord axis = 0; axis < 3; ++axis) {
          const float size = float(sizes[axis]);
          at[axis] = pad(unnormalize(grid.get_float(d, y, x, axis), size, how.aligned), size, how.padding, how.aligned);
        }
        if (how.mode != 0) {
          const int64_t i[3] = {whole(std::nearbyint(at[0])), whole(std::nearbyint(at[1])),
                                whole(std::nearbyint(at[2]))};
          take_pixel(out, in, copy, {d, y, x}, {i[2], i[1], i[0]}, inside3(i));
          continue;
        }
        float low[3], frac[3];
        int64_t first[3];
        for (int axis = 0; axis < 3; ++axis) {
          low[axis] = std::floor(at[axis]);
          first[axis] = whole(low[axis]);
          frac[axis] = at[axis] - low[axis];
        }
        // Corners as (z, y, x) steps, in the order in which they are summed.
        constexpr int kCorners[8][3] = {{0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {0, 1, 1},
                                        {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
        for (Coord c = 0; c < depth; ++c) {
          float sum = 0;
          for (int k = 0; k < 8; ++k) {
            const int(&step)[3] = kCorners[k];
            const int64_t i[3] = {first[0] + step[2], first[1] + step[1], first[2] + step[0]};
            const float weight = (step[0] ? frac[2] : 1 - frac[2]) * (step[1] ? frac[1] : 1 - frac[1]) *
                                 (step[2] ? frac[0] : 1 - frac[0]);
            const float value = inside3(i) ? in.get_float(i[2], i[1], i[0], c) : 0.0f;
            sum = k == 0 ? weight * value : std::fma(weight, value, sum);
          }
          out.set_float(d, y, x, c, sum);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// The fixed-point trilinear sampler of a 16-bit volume: the grid's codes become 16.16 positions through the
// coordinate table, whose z axis follows those of x and y. Blends go along x, then y, then z, each rounded, in the
// input's codes, which are then requantized to the output's encoding where it is another.
GraphStatus sample_volume_codes(FlatTensor<uint16_t>& out, const FlatTensor<uint16_t>& in,
                                const FlatTensor<uint16_t>& grid, const Tensor&, const Tensor&,
                                const Tensor& padding_mode, const Tensor&, const Tensor& table) {
  const size_t points = grid.dim(kBatch) * grid.dim(kHeight) * grid.dim(kWidth), depth = in.dim(kDepth);
  const size_t stride = grid.dim(kDepth);
  if (stride < 3 || out.dim(kBatch) != grid.dim(kBatch) || out.dim(kHeight) != grid.dim(kHeight) ||
      out.dim(kWidth) != grid.dim(kWidth) || out.dim(kDepth) != depth || in.dim(kBatch) > INT16_MAX ||
      in.dim(kHeight) > INT16_MAX || in.dim(kWidth) > INT16_MAX) {
    return GraphStatus::ShapeMismatch;
  }
  const std::span<const int32_t> w = parameter_span<int32_t>(table, 18);
  const gs::Padding padding = gs::padding_of(scalar<int64_t>(padding_mode));
  const int32_t sizes[3] = {int32_t(in.dim(kWidth)), int32_t(in.dim(kHeight)), int32_t(in.dim(kBatch))};
  const uint16_t zero = static_cast<uint16_t>(in.interface_offset());
  const uint16_t* codes = grid.data();
  uint16_t* result = out.data();
  for (size_t k = 0; k < points; ++k, codes += stride, result += depth) {
    gs::AxisPoint p[3];
    for (int axis = 0; axis < 3; ++axis) {
      const int32_t position = gs::position_of_code16(codes[axis], w[2 * axis], w[2 * axis + 1]);
      p[axis] = gs::pad_axis(position, padding, sizes[axis], w[8 + axis], w[12 + axis], w[11], w[15 + axis]);
    }
    const auto row = [&](int dz, int dy, int dx) -> const uint16_t* {
      const int32_t x = dx ? gs::next_index(p[0].index) : p[0].index;
      const int32_t y = dy ? gs::next_index(p[1].index) : p[1].index;
      const int32_t z = dz ? gs::next_index(p[2].index) : p[2].index;
      if (!gs::inside(x, sizes[0]) || !gs::inside(y, sizes[1]) || !gs::inside(z, sizes[2])) return nullptr;
      return in.data() + ((size_t(z) * sizes[1] + y) * sizes[0] + x) * depth;
    };
    const uint16_t* corners[2][2][2];
    for (int dz = 0; dz < 2; ++dz) {
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) corners[dz][dy][dx] = row(dz, dy, dx);
      }
    }
    const auto at = [zero](const uint16_t* r, size_t c) -> uint32_t { return r ? r[c] : zero; };
    for (size_t c = 0; c < depth; ++c) {
      uint32_t planes[2];
      for (int dz = 0; dz < 2; ++dz) {
        const uint32_t top = gs::blend16_line(at(corners[dz][0][0], c), at(corners[dz][0][1], c), p[0].fraction);
        const uint32_t bottom = gs::blend16_line(at(corners[dz][1][0], c), at(corners[dz][1][1], c), p[0].fraction);
        planes[dz] = gs::blend16_line(top, bottom, p[1].fraction);
      }
      result[c] = gs::blend16_line(planes[0], planes[1], p[2].fraction);
    }
  }
  requantize_if(out.data(), points * depth, requantization_to(out, in));
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<sample_reals>, {"GridSample@t*4.fi*2"}},
    {op<sample_volume_reals>, {"GridSample5D.reduced@t*4.fi*2", "GridSample5D.reduced@fB*3.t.fi*2"}},
    {op<sample_volume_codes>,
     {"GridSample5D.reduced.d1@FH*3.t.fi*4", "GridSample5D.reduced.u16@fH*3.t.fi*4",
      "GridSample5D.reduced.u16.tcm@FH*3.t.fi*4"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
