// A context in a model container: its binary is a cache record, and each blob of shared weights a record of its own
// that the cache depends on. Later contexts can refer to those weights by way of their metadata records.
#pragma once

#include <set>

#include "backend/router/router_base.h"

namespace vrek::daxel {

// Serves one serialization, and frees the record handles that it was given when that ends.
class ContainerRecords {
 public:
  ContainerRecords(SystemInterface& system, SystemInterface::Container container)
      : system_(system), container_(container) {}
  ContainerRecords(const ContainerRecords&) = delete;
  ContainerRecords& operator=(const ContainerRecords&) = delete;
  ~ContainerRecords();

  Status getExistingReferenceSharedWeights(std::vector<ExistingSharedWeights>& existing);
  // The metadata may be empty.
  Status addSharedWeights(const std::string& name, Bytes weights, Bytes metadata);
  // The weights that it names must be in the container.
  Status addCache(Bytes binary, uint32_t socModel, const std::set<std::string>& sharedWeightNames);

 private:
  using Record = SystemInterface::Record;

  Status createOrxenRecord(const SystemInterface::RecordDescription& description, Bytes data, Record& record);
  Status readSharedWeights(Record metadata, uint32_t index, ExistingSharedWeights& found);
  std::string getCacheRecordName(uint32_t socModel);
  void own(std::span<const Record> records) { owned_.insert(owned_.end(), records.begin(), records.end()); }

  SystemInterface& system_;
  const SystemInterface::Container container_;
  std::vector<Record> owned_;
};

}  // namespace vrek::daxel
