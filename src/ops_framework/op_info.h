// What is known about an op class apart from how to read it, keyed by the class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "ops_framework/op_registry.h"

namespace kivra {

struct op_info_t {
  float cost = 0;
  uint32_t flags = 0;
  bool from_package = false;
  std::string name;
};

// The first registration of a class stays.
void register_op_info(std::type_index type, op_info_t info);
std::optional<op_info_t> op_info_map_lookup(std::type_index type);
void clear_pkg_op_info();

// `register_op_class` for an op that the host inserts to keep a graph running. All of these cost the same.
template <typename OpClass>
bool register_runtime_op(std::string_view name, std::source_location where = std::source_location::current()) {
  constexpr float kRuntimeOpCost = 256;
  register_op_info(typeid(OpClass), {.cost = kRuntimeOpCost, .name = std::string(name)});
  return register_op_class<OpClass>(name, where);
}

}  // namespace kivra
