// What a host's compiler does ahead of time: turn the trained network into a context binary.
#pragma once

#include <cstdint>
#include <vector>

#include "examples/fashion/model.h"
#include "examples/fashion/network.h"

namespace fashion {

std::vector<uint8_t> prepare_context_binary(const Model& model);

}  // namespace fashion
