// The forms of blocked tensor that a graph's options switch off.
#pragma once

#include "ops_framework/graph_handle.h"

namespace kivra {

bool tensor_wide_crouton_disabled(const GraphHandle& graph);
bool tensor_tall_crouton_disabled(const GraphHandle& graph);

}  // namespace kivra
