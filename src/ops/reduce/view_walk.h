// The two walks that every quantized reduction is made of, each taking a fold that says what a reduced group becomes:
// over a view of a flat tensor that the host describes, and over boxes of element coordinates in any layout.
//
// A fold has an accumulator that `start` answers, `add(accumulator, run, count, stride)` takes `count` codes from
// `run`, `stride` codes apart, and `finish(accumulator)` answers the output element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/address_map.h"
#include "kernels/index4.h"

namespace kivra {

// An input read as in[outermost][outer][first][middle][second][inner] and an output as out[outer][middle][inner],
// both row-major; the reduction runs over the outermost, first and second indices.
struct ReductionExtents {
  uint64_t outermost = 1, outer = 1, first = 1, middle = 1, second = 1, inner = 1;

  uint64_t reduced() const { return outermost * first * second; }
};

template <typename Out, typename Code, typename Fold>
void fold_view(Out* out, const Code* in, const ReductionExtents& view, const Fold& fold) {
  // An extent of 0 leaves the others unchecked against the tensors, so nothing loops over them then.
  if (view.outer == 0 || view.middle == 0 || view.inner == 0) return;
  const bool none_reduced = view.outermost == 0 || view.first == 0 || view.second == 0;
  const uint64_t outer_stride = view.first * view.middle * view.second * view.inner;
  const uint64_t outermost_stride = view.outer * outer_stride;
  for (uint64_t a = 0; a < view.outer; ++a) {
    for (uint64_t i = 0; i < view.middle; ++i) {
      Out* row = out + (a * view.middle + i) * view.inner;
      for (uint64_t j = 0; j < view.inner; ++j) {
        auto accumulator = fold.start();
        for (uint64_t z = 0; z < (none_reduced ? 0 : view.outermost); ++z) {
          for (uint64_t b = 0; b < view.first; ++b) {
            const uint64_t first =
                z * outermost_stride + a * outer_stride + (b * view.middle + i) * view.second * view.inner;
            fold.add(accumulator, in + first + j, view.second, view.inner);
          }
        }
        row[j] = fold.finish(accumulator);
      }
    }
  }
}

// Each output element of `sizes` takes the box of `box` at its own index in the input.
template <typename Out, typename Code, typename Fold>
void fold_boxes(const AddressMap& out, const AddressMap& in, const Index4& sizes, const Index4& box, const Fold& fold) {
  for_each_index(sizes, [&](ptrdiff_t b, ptrdiff_t h, ptrdiff_t w, ptrdiff_t d) {
    auto accumulator = fold.start();
    for_each_index(box, [&](ptrdiff_t bb, ptrdiff_t bh, ptrdiff_t bw, ptrdiff_t bd) {
      Code code;
      std::memcpy(&code, in.at(Index4(b + bb, h + bh, w + bw, d + bd)), sizeof code);
      fold.add(accumulator, &code, 1, 1);
    });
    const Out result = fold.finish(accumulator);
    std::memcpy(out.at(Index4(b, h, w, d)), &result, sizeof result);
  });
}

}  // namespace kivra
