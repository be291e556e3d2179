// How the blocked vector forms of the reductions and norms accumulate: a 128-byte vector of a block row holds the 32
// channels of two neighbouring columns, so each form keeps one sum for the even column and one for the odd, lane by
// lane over the channels. This gives the value of one such lane for the output at `at`: the reduced coordinates are
// walked in the order batch, height, column (every column of that parity), channel group (channels lane, lane + 32,
// ...); kept coordinates stay those of `at`.
#pragma once

#include <cstddef>

#include "kernels/float16.h"
#include "kernels/index4.h"
#include "ops/float16_reduce/reduce_axes.h"
#include "tensors/typed_tensor.h"

namespace kivra {

template <typename Combine>
float pair_lane(const CroutonTensor<Float16>& in, const AxisSet& axes, const Index4& at, size_t parity, size_t lane,
                float initial, Combine combine) {
  struct Range {
    Coord first, end, step;
  };
  const auto along = [&](size_t axis, Coord kept, Coord first, Coord step) {
    return axes[axis] ? Range{first, static_cast<Coord>(in.dim(axis)), step} : Range{kept, kept + 1, 1};
  };
  const Range bs = along(0, at.batch, 0, 1), hs = along(1, at.height, 0, 1);
  const Range ws = along(2, at.width, static_cast<Coord>(parity), 2);
  const Range ds = along(3, at.depth, static_cast<Coord>(lane), 32);
  float acc = initial;
  for (Coord b = bs.first; b < bs.end; ++b) {
    for (Coord h = hs.first; h < hs.end; ++h) {
      for (Coord w = ws.first; w < ws.end; w += ws.step) {
        for (Coord d = ds.first; d < ds.end; d += ds.step) acc = combine(acc, float{in.at(b, h, w, d)});
      }
    }
  }
  return acc;
}

}  // namespace kivra
