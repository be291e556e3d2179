// The bilinear slice paths that several resize ops share: the fixed-point path over any layout, and its choice
// between that path and the generic float routine.
#pragma once

#include <optional>
#include <type_traits>

#include "ops/sampling/bilinear_rules.h"

namespace kivra {

// Every output pixel of `out` (sizes [OB, OH, OW, D]) from the input by the records, requantized where that is
// needed. Falls back to the generic routine, through `out_values`, where the width record asks for more input columns
// than the fixed-point window holds, or the slice reads more.
template <typename Code>
GraphStatus bilinear_slice(const View<Code>& out, const Reals& out_values, const Tensor& in,
                           const ResizeRecords& records, const Requantization& requantization);

// Requantizes `count` codes in place.
void requantize_codes(uint8_t* codes, size_t count, const Requantization& requantization);
void requantize_codes(uint16_t* codes, size_t count, const Requantization& requantization);

// The requantization of codes that an op wrote in its input's quantization to its output's, or nothing where the two
// quantizations are one, whatever the tensors' layouts.
std::optional<Requantization> requantization_to(const Tensor& out, const Tensor& in);

// Requantizes where there is a requantization; plain integers have none.
template <typename Code>
void requantize_if(Code* codes, size_t count, const std::optional<Requantization>& requantization) {
  if constexpr (std::is_unsigned_v<Code>) {
    if (requantization) requantize_codes(codes, count, *requantization);
  }
}

// The same for the bytes of a flat tensor.
void requantize_flat_codes(uint8_t* codes, size_t count, const Requantization& requantization);

// Every element of a view.
template <typename Code>
void requantize_in_place(const View<Code>& view, const Requantization& requantization);

}  // namespace kivra
