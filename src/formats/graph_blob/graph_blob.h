// What the headers of a stored graph tell before it is loaded: where its weights lie and how much memory it needs.
//
// A stored graph is a pickle, a barrel with a pickle for each core, or a program whose nodes are pickles or barrels.
// Every function here takes any of the three, and gives nothing for bytes that are none of them or lack the core.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "formats/bytes.h"

namespace vrek::daxel::blob {

enum class BlobFormat { Pickle = 0, Barrel = 1, Program = 2, Unknown = 3 };
BlobFormat getBlobFormat(Bytes graph);

std::optional<Bytes> getCoreBlobFromBarrel(Bytes barrel, uint32_t core);

// The pickles that one core loads.
std::optional<std::vector<Bytes>> findPickles(Bytes graph, uint32_t core = 0);

// Where the headers place the weights behind each pickle of core 0. They may since have been moved out of the graph.
struct WeightRange {
  uint64_t offset;  // from the start of the graph
  uint64_t size;
};
std::optional<std::vector<WeightRange>> getPickleWeightOffsets(Bytes graph);

// The same for one node of a program. The range is known unless the answer is NoGraph.
enum class ContentRecord { Weights = 0, NoWeights = 1, NoGraph = 2 };
ContentRecord getContentRecordFromBarrel(Bytes pickleOrBarrel, WeightRange& weights);

// The size of the appended weights that can stay in far memory.
std::optional<uint64_t> getFarWeightsSize(Bytes graph);

// The names of the shared-weight blobs that the pickles of core 0 use.
std::optional<std::set<std::string>> collectSharedWeightNamesFromPickle(Bytes graph);

// The sizes in a pickle's memory record. One that the record does not reach, or a missing record, counts as 0.
enum class MemoryField : uint32_t {
  Crate = 0,
  ImpureMemory = 1,
  NonSharedWeights = 3,
  PickleData = 5,
  GraphIo = 6,
  SpillFill = 10,
  OpData = 12,
};
enum class Combine { Sum, Maximum };  // over the pickles of a program

std::optional<uint64_t> getBarrelMemorySize(Bytes graph, MemoryField field, uint32_t core = 0,
                                            Combine combine = Combine::Sum);

struct SpillFillSizes {
  std::vector<uint64_t> perCore;
  uint64_t total = 0;
};
std::optional<SpillFillSizes> getGraphSpillFillBufferSizes(Bytes graph, uint32_t numCores);

// The figures of core 0 that a context binary reports for a graph.
struct GraphMemoryFigures {
  uint64_t nativeKChannelSize = 0;
  uint64_t nativeVChannelSize = 0;
  bool isSafeShareIO = false;
  uint64_t graphIOTensorSize = 0;
  uint64_t opDataSize = 0;
  uint64_t constSize = 0;
  uint64_t ddrTensorSize = 0;
};
std::optional<GraphMemoryFigures> getGraphMemoryFigures(Bytes graph);

}  // namespace vrek::daxel::blob
