// Small graphs written with the project's graph writer, from which the seeds of several targets are made.
#pragma once

#include <cstdint>
#include <vector>

#include "testing/writer/graph_writer.h"

namespace vrek::fuzz {

// The checksum that the patchable graph carries, and that a patch for it must name.
inline constexpr uint32_t kPatchChecksum = 0x5EED;

// Adds a constant of its first replaceable pool to four codes, and carries kPatchChecksum.
testing::GraphWriter patchableGraph();

// Graphs of a few ops each: sums, a chain from floats to floats, a pooling, and the patchable one. All constants are
// inline.
std::vector<testing::SerializedGraph> sampleGraphs();

}  // namespace vrek::fuzz
