// The system library, which writes the records of a model container. It is no part of this backend: a platform that has
// it hands it out through its router.
#pragma once

#include <vrek/common.h>

#include <string>
#include <vector>

#include "backend/status.h"
#include "container/model_container.h"

namespace vrek::daxel {

class SystemInterface {
 public:
  using Container = Vrek_Handle_t;
  using Record = Vrek_Handle_t;  // whoever is given one frees it

  struct RecordDescription {
    std::string name;
    OrxenRecordType type;
    std::string identifier;
    uint32_t flags = 0;
    uint32_t alignment = 4096;
  };

  virtual Status createRecord(Container container, const RecordDescription& description, Record& record) = 0;
  virtual Status writeRecordData(Record record, Bytes data) = 0;
  virtual Status finalizeRecord(Record record) = 0;
  virtual Status setRecordRelation(Record parent, Record child) = 0;

  virtual Status recordExists(Container container, const std::string& name, bool& exists) = 0;
  virtual Status findRecord(Container container, const std::string& name, OrxenRecordType type, Record& record) = 0;
  virtual Status getRecordsByType(Container container, OrxenRecordType type, std::vector<Record>& records) = 0;
  virtual Status getDependentRecords(Record parent, std::vector<Record>& children) = 0;
  virtual Status getRecordName(Record record, const char*& name) = 0;
  // The data lives as long as the container.
  virtual Status getRecordData(Record record, Bytes& data) = 0;

  virtual Status freeRecord(Record record) = 0;

 protected:
  ~SystemInterface() = default;
};

}  // namespace vrek::daxel
