// Pakro-D decodes graph inputs and outputs that the caller holds as compressed frames. This device has no such decoder,
// so binding a buffer that the options mark as one always fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
  // For `count` tensors: sets the decoder up once, and prepares their surfaces for each execution. Both log why they
  // cannot. Options that give fewer types than there are tensors ask for no decoder.
  bool setup_hardware(size_t count) const;
  bool setup(size_t count) const;

 private:
  std::optional<size_t> first_frame(size_t count) const;
  const char* side() const { return input_ ? "Input" : "Output"; }

  bool input_;
  std::span<const uint32_t> types_;
};

}  // namespace kivra
