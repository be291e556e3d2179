// What a call that uses a graph keeps while it does, so that deleting the graph waits for the call.
#pragma once

#include "graph/held_here.h"

namespace kivra {

class Graph;

// A live graph, kept from being destroyed for as long as the hold lasts. Empty where there is no such graph.
using GraphHold = Hold<Graph>;
template <>
void Hold<Graph>::release();

}  // namespace kivra
