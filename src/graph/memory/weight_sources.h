// Where a load finds the contents of its constant pools. A graph either carries them inline in its memory plan, or
// uses constant extents: blocks of weights, each headed by a descriptor, that lie in the caller's buffers or behind the
// serialized graph.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "graph/memory/const_extent.h"

namespace fa {

struct WeightSources {
  static constexpr char kDefault[] = "<default>";
  static constexpr char kDefaultWeights[] = "<default_weights>";
  static constexpr char kDemandPaged[] = "<demand_paged_weights>";

  bool uses_const_extents = false;

  // The caller's buffers, which constant pools may point into for the life of the graph.
  std::map<std::string, std::span<std::byte>, std::less<>> buffers;
  // The descriptors that the serialized graph holds for buffers of the same name.
  std::map<std::string, kivra::ConstExtentDesc, std::less<>> descriptors;
  // What follows the serialized graph in its buffer. It is gone after the load, so it can only be copied from.
  std::span<const std::byte> appended;

  // Null data if there is no such buffer.
  std::span<std::byte> buffer(std::string_view name) const {
    const auto found = buffers.find(name);
    return found == buffers.end() ? std::span<std::byte>() : found->second;
  }
};

}  // namespace fa
