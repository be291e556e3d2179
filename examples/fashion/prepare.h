// What a host's compiler does ahead of time: turn the trained network into a serialized graph and a context binary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "examples/fashion/model.h"
#include "examples/fashion/network.h"

namespace fashion {

// The network's graph with its weights behind it, in one buffer: what the graph runtime loads.
std::vector<uint8_t> serialize_graph(const Model& model);

// That graph, named kGraphName, in a context binary: what the Vrek API and the host transport load.
std::vector<uint8_t> prepare_context_binary(const Model& model);

// The two files that save_prepared writes into its folder.
inline constexpr char kBinaryFile[] = "fashion.bin";
inline constexpr char kGraphFile[] = "fashion.graph";

// Writes the context binary and the serialized graph into `folder`, which it creates if need be. Throws
// std::filesystem::filesystem_error, naming the folder or file and why, if one cannot be made or written whole.
void save_prepared(const Model& model, const std::filesystem::path& folder);

}  // namespace fashion
