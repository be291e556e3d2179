// A block of weights, appended to a graph or shared by several. It opens with a descriptor that divides it into
// extents and ends in the block's name. This is the little of it that a context's loader reads.
#pragma once

#include <vrek/error.h>

#include <string>
#include <vector>

#include "formats/bytes.h"

namespace vrek::daxel::blob {

struct WeightExtent {
  uint64_t size;
  bool far;  // need not be mapped where 32-bit addresses reach it
  bool demandPaged;
};

std::optional<std::vector<WeightExtent>> readWeightExtents(Bytes weights);

// A blob may be mapped far when all of its extents may.
Vrek_ErrorHandle_t checkSharedWeightBlobMappability(Bytes weights, bool& farMappable);

Vrek_ErrorHandle_t getSharedWeightBlobName(Bytes weights, std::string& name);

}  // namespace vrek::daxel::blob
