// While a list of contexts is created, the sizes that each binary asks for are recorded here. They are then condensed
// into a plan for the buffers that the contexts share. One thread does both.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vrek::daxel {

struct GraphSizeRecord {
  std::vector<uint64_t> nonSharedWeightsPerCore;
  uint64_t spillFillTotal = 0;
  uint64_t ioSize = 0;
  std::vector<uint64_t> spillFillPerCore;
};

struct ContextPriorityRecord {
  std::vector<uint64_t> sharedWeightsSizes;
  uint64_t vtcmSize = 0;
  std::map<std::string, GraphSizeRecord> graphs;
  uint32_t priority = 0;
};

class ContextPriorityRecords {
 public:
  // Both leave an existing record as it is.
  void addContext(uint32_t context, uint32_t priority);
  void addGraph(uint32_t context, const std::string& name);

  void updatePriority(uint32_t context, uint32_t priority);

  // Null, after an error line, when there is none.
  ContextPriorityRecord* findContext(uint32_t context);
  GraphSizeRecord* findGraph(uint32_t context, const std::string& name);

  const std::map<uint32_t, ContextPriorityRecord>& contexts() const { return contexts_; }

 private:
  std::map<uint32_t, ContextPriorityRecord> contexts_;
};

// The largest spill-fill needs among some graphs.
struct SpillFillNeeds {
  uint64_t total = 0;
  std::vector<uint64_t> perCore;
};

struct PriorityGroup {
  std::vector<uint32_t> contexts;
  std::map<uint64_t, std::vector<uint32_t>> contextsByVtcmSize;
  SpillFillNeeds spillFill;
};

struct SharedResourcePlan {
  struct Sizes {
    uint64_t largest = 0;
    uint64_t sum = 0;
  };

  Sizes sharedWeights;
  Sizes nonSharedWeights;
  Sizes graphIo;
  uint64_t largestContextIo = 0;
  SpillFillNeeds spillFill;
  std::map<int32_t, PriorityGroup> groups;  // only when planned for each priority
};

SharedResourcePlan buildSharedResourcePlan(const ContextPriorityRecords& records, bool perPriority);

}  // namespace vrek::daxel
