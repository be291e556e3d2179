// `Deserializer` is the main reader of a load. It walks the whole serialized graph and owns the tables that the readers
// of segments share with it. It owns neither the stream nor the objects that it builds.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tensors/serial/deserz.h"

namespace kivra {

class Deserializer : public Deserz {
 public:
  Deserializer(std::span<const std::byte> bytes, Crate& crate) : Deserz(bytes, own_tables_, crate) {}

  // Reads the payload, `length` words, of the record that announces the sizes of the tables.
  void auxdata_temparr_sizes(uint32_t length);

  // Sizes the object tables for a concurrent load; `end` is one past the last object of each kind.
  void resize_object_tables(const ObjectNumbers& end);

  // Reads the payload of a class index, `length` words, and answers the names that it lists. A record that is
  // malformed, or that comes when its table is not empty, is reported through `fail(error_text)`.
  std::vector<std::string_view> read_class_names(uint32_t length, bool table_is_empty, const char* error_text);

 private:
  // Every object takes at least a word of the stream, which bounds what a table can need.
  void require_plausible(uint32_t object_count) const;

  LoadTables own_tables_;
};

}  // namespace kivra
