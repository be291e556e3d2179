// API tensors to and from their stored tables, for the metadata of both the context binary and the context blob.
//
// The steps that build and read metadata nest deeply and all fail the same way, so they throw BadMetadata; the
// function that starts them catches it.
#pragma once

#include <vrek/tensor.h>

#include <exception>

#include "formats/api/record_storage.h"
#include "formats/schemas/tensor_info_generated.h"

namespace vrek {

struct BadMetadata : std::exception {};

inline void require(bool condition) {
  if (!condition) throw BadMetadata();
}

template <typename Table>
const Table& required(const Table* table) {
  require(table != nullptr);
  return *table;
}

template <typename Table>
using TableVector = flatbuffers::Vector<flatbuffers::Offset<Table>>;

template <typename T>
auto buildVector(flatbuffers::FlatBufferBuilder& builder, std::span<const T> elements) {
  return builder.CreateVector(std::vector<T>(elements.begin(), elements.end()));
}

// A vector of the tables that `buildOne` makes of the records.
auto buildTables(flatbuffers::FlatBufferBuilder& builder, const auto& records, auto&& buildOne) {
  std::vector<decltype(buildOne(*std::begin(records)))> tables;
  for (const auto& record : records) tables.push_back(buildOne(record));
  return builder.CreateVector(tables);
}

// An array of the records that `readOne` makes of the tables; null if there are none.
template <typename Table>
auto* readTables(const TableVector<Table>* tables, RecordStorage& storage, auto&& readOne) {
  const uint32_t count = tables ? tables->size() : 0;
  auto* records = storage.allocate<decltype(readOne(*tables->Get(0)))>(count);
  for (uint32_t i = 0; i < count; ++i) records[i] = readOne(*tables->Get(i));
  return records;
}

flatbuffers::Offset<TableVector<schema::TensorInfo>> buildTensorInfos(flatbuffers::FlatBufferBuilder& builder,
                                                                      std::span<const Vrek_Tensor_t> tensors);

// `count` is what the enclosing table says. A tensor whose quantization cannot be read comes back without any.
Vrek_Tensor_t* readTensorInfos(const TableVector<schema::TensorInfo>* tables, uint32_t count, RecordStorage& storage);

}  // namespace vrek
