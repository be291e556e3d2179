// A slice-pad puts its input behind some padding and cuts a window of the output's sizes from the result:
//
//   |<- before ->|<------ input ------>|
//   |<- start ->|<--------- output --------->|
//
// So output element i is input element i + start - before where there is one, and a fill value everywhere else.
#pragma once

#include <cstdint>

#include "ops_framework/foundation/transfer.h"

namespace kivra {

// Both are unsigned words, whose difference is meant to be signed.
constexpr ptrdiff_t window_shift(uint32_t before, uint32_t start) { return static_cast<int32_t>(start - before); }

// For four axes, from `first_axis` on.
Index4 window_shift(std::span<const uint32_t> before, std::span<const uint32_t> start, size_t first_axis = 0);

// The box that the window and the input have in common. It may be empty.
struct Overlap {
  Overlap(const Index4& out_sizes, const Index4& in_sizes, const Index4& shift);

  Region in_output(const Region& out) const { return out.window(out_corner, sizes); }
  Region in_input(const Region& in) const { return in.window(in_corner, sizes); }

  Index4 out_corner;
  Index4 in_corner;
  Index4 sizes;
};

// Moves stored elements. The fill is an `ElementBits`, or the `AddressMap` of a backdrop.
template <typename Fill>
void slice_pad(const Region& out, const Region& in, const Index4& shift, const Fill& fill) {
  const Overlap overlap(Index4(out.sizes()), Index4(in.sizes()), shift);
  copy(overlap.in_output(out), overlap.in_input(in));
  fill_around(out, overlap.out_corner, overlap.sizes, fill);
}

// Moves values, and fills with a real value.
void slice_pad_values(Tensor& out, const Tensor& in, const Index4& shift, float fill);

struct slicepad_flat_parms {
  uint32_t element_bytes;
  uint32_t fill;  // the low bytes count
  void* destination;
  const void* source;
  Dims4 in_dims;
};

// The same for plain row-major arrays.
void slicepad_flat_bytes(const slicepad_flat_parms& parms, const Dims4& before, const Dims4& start,
                         const Dims4& out_dims);

}  // namespace kivra
