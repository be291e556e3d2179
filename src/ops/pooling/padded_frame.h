// The operands of an average pooling with explicit padding. They describe one tile of a larger pooling: the input
// lies `before_pad` into a padded space, and the windows fill the frame of `total_size` at `start_offset` in it.
#pragma once

#include <optional>

#include "ops/pooling/reference.h"
#include "ops_framework/op_variants.h"

namespace kivra {

struct PaddedFrame {
  Index4 before_pad;
  Index4 start_offset;
  Index4 total_size;
  Pooling pooling;

  // `operands` are the window, the stride and the three above. Answers nothing if a pooled axis has a stride of 0.
  static std::optional<PaddedFrame> read(Inputs operands, size_t first_pooled_axis);
};

}  // namespace kivra
