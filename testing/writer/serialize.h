// Turns a plan into the bytes that the runtime loads. docs/graph-format.md describes them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "testing/writer/graph_plan.h"

namespace vrek::testing {

enum class Constants {
  kInline,    // Inside the memory plan.
  kAppended,  // After the graph, in the same buffer.
  kSeparate,  // In a weights buffer that opens with its descriptor.
  kNamed,     // In a shared weights buffer, which the graph knows by name.
};

// The choices that the format leaves to the host. None of them changes what the graph computes.
struct Encoding {
  bool compact = true;        // Classes are named once, up front, and records have no filler words.
  bool raw_run_lists = true;  // The header gives the crate's size. Slices and other attributes need this.
  uint32_t segments = 0;      // For a concurrent load: at least 8, and no more than there are records. Needs `compact`.
  Constants constants = Constants::kInline;
  std::string weights_name = "weights";
  std::string version = "velkor-runtime-2.51.0";
  uint32_t least_architecture = 75;
  Words memory_record = Words(8);  // Estimates for whoever places the graph, in units of 256 bytes.
};

struct SerializedGraph {
  ByteVector graph;
  ByteVector weights;  // Only for separate and named constants.
  Constants constants;
  uint32_t vtcm_bytes;
  std::vector<TensorSpec> inputs;
  std::vector<TensorSpec> outputs;
  std::map<TensorId, uint32_t> interface_numbers;  // By which a patch names a tensor's quantization.
};

SerializedGraph serialize(GraphPlan plan, const Encoding& encoding = {});

}  // namespace vrek::testing
