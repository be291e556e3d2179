// Writes a patch for a loaded graph, which must carry the same checksum:
//
//   graph.add_aux_record(checksum_record(0x1234));
//   const SerializedGraph bytes = graph.serialize();
//   const ByteVector patch = PatchWriter(0x1234).requantize(bytes.interface_numbers.at(tensor), {3, 0.5f}).serialize();
#pragma once

#include <span>
#include <vector>

#include "testing/writer/graph_plan.h"

namespace vrek::testing {

inline AuxRecord checksum_record(uint32_t checksum) { return {aux_tag("Gc", true), {checksum}}; }

class PatchWriter {
 public:
  explicit PatchWriter(uint32_t checksum);

  // Tensors of one element type and equal quantization share their interface, and change together.
  PatchWriter& requantize(uint32_t interface_number, Quantization quant);
  // The graph's replaceable pools count from 1.
  PatchWriter& replace_pool(uint32_t index, std::span<const uint8_t> data);
  PatchWriter& add_record(Words record);

  ByteVector serialize() const;

 private:
  std::vector<Words> records_;
};

}  // namespace vrek::testing
