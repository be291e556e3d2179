// Pakro-D decodes graph inputs and outputs that the caller holds as compressed frames. This device has no such decoder,
// so binding a buffer that the options mark as one always fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivra {

struct GraphOptions;

// The frames among the inputs, or among the outputs, of a graph.
class PakrodSurfaces {
 public:
  PakrodSurfaces(const GraphOptions& options, bool input);

  bool enabled() const { return !types_.empty(); }
  bool is_frame(size_t index) const { return index < types_.size() && types_[index] != 0; }

  size_t expected_size(size_t index) const;
  // Prepares the surfaces of the first `count` tensors, and logs why it cannot.
  bool setup(size_t count) const;

 private:
  bool input_;
  std::span<const uint32_t> types_;
};

}  // namespace kivra
