// Which average poolings of quantized blocks run in fixed point, and with what scale. Each kind of window has its own
// limits and rounding, so the choice shows in the results.
#pragma once

#include <optional>

#include "kernels/pooling/average_pool.h"
#include "ops/pooling/padded_frame.h"

namespace kivra {

// Answers nothing, in most cases after a warning, where the reference has to run.
std::optional<AverageScale> choose_average_scale(const Tensor& out, const Tensor& in, const PaddedFrame& frame,
                                                 bool serves_8x8);

}  // namespace kivra
