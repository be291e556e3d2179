// What callers of the exported functions hold: a graph, or a program of graphs.
#pragma once

#include <cstdint>

struct VelkorNNGraph {
  uintptr_t marker = 0;  // Only a program sets it.
};
