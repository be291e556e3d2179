// The nearest-neighbour slice engine: each output pixel is a copy of the input pixel that the records name, with
// positions biased by 0x10000 along rows and columns (0x80 along the batch). Rows, columns and batches are clamped
// to the input. Codes are copied bit for bit, so any element of that size serves, float16 as well as 16-bit codes.
#pragma once

#include "ops/sampling/resize_records.h"

namespace kivra {

// Answers ShapeMismatch unless the output has the records' sizes, the output's batches and the input's depth.
template <typename Code>
GraphStatus nearest_slice(Tensor& out, const Tensor& in, const ResizeRecords& records);

}  // namespace kivra
