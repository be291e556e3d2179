// Queues the copy of one buffer or block that may come from a pool of constants, whose addresses carry tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ops_framework/graph_handle.h"
#include "tensors/tensor.h"

namespace kivra {

// The cache hint that the host has chosen for loads of a tensor.
uint32_t load_flags(const Tensor& source);

// An address without its pool's tag. Compressed data logs an error and has none, since no engine could expand it.
std::optional<std::byte*> plain_address(const GraphHandle& graph, const void* tagged);

// Returns with the copy in flight. Compressed data fails.
GraphStatus queue_load(GraphHandle& graph, void* to, const void* tagged_from, size_t bytes, uint32_t flags);
// The same, unless the graph's last execution left all of those bytes in VTCM for this one.
GraphStatus load_unless_kept(GraphHandle& graph, void* to, const void* tagged_from, size_t bytes, uint32_t flags);

}  // namespace kivra
