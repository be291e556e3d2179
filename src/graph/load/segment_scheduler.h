// Runs the three stages of every segment of a concurrent load in an order that is safe: a segment is fixed up once it
// has been read and the one before it fixed up, and compiled after that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/graph_status.h"

namespace kivra {

enum class SegmentStage : uint8_t { Deserialize, FixUp, Compile };

// Must let no exception escape.
using SegmentJob = std::function<GraphStatus(SegmentStage stage, size_t segment)>;

// Both stop handing out jobs at the first failure, and answer it.
GraphStatus run_segments_on_threads(size_t segment_count, size_t thread_count, const SegmentJob& job);

// For debugging, all on the calling thread: reads each group of `thread_count` segments last to first, so that
// references are deferred as if that many threads had raced.
GraphStatus run_segments_serially(size_t segment_count, size_t thread_count, const SegmentJob& job);

}  // namespace kivra
