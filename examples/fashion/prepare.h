// What a host's compiler does ahead of time: turn the trained network into a context binary.
#pragma once

#include <cstdint>
#include <vector>

#include "examples/fashion/model.h"

namespace fashion {

// The binary holds one graph. It takes an Image as tensor 1 and gives its Scores as tensor 2.
inline constexpr char kGraphName[] = "fashion";

std::vector<uint8_t> prepare_context_binary(const Model& model);

}  // namespace fashion
