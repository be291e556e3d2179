// Wurl compression keeps weights, and if asked the spill/fill regions, compressed in main memory. The compression
// engine unpacks them on the fly inside windows, or apertures, that have been registered with it.
//
// A graph can do without its spill/fill apertures, but not without those of its weights.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/graph_status.h"

namespace kivra {

class Graph;

class Wurl {
 public:
  explicit Wurl(Graph& graph) : graph_(graph) {}
  Wurl(const Wurl&) = delete;
  Wurl& operator=(const Wurl&) = delete;
  ~Wurl() { finalize(); }

  // Does nothing once it has succeeded.
  GraphStatus setup();

  // Bit k is set when spill/fill region k is compressed.
  uint32_t aperture_mask() const { return aperture_mask_; }

 private:
  static constexpr size_t kRegions = 3;

  void lay_out_regions();
  bool spill_fill_setup();
  bool weight_setup();
  std::optional<size_t> combined_region() const;
  void finalize();

  Graph& graph_;
  bool is_set_up_ = false;
  uint32_t aperture_mask_ = 0;
  std::array<std::span<std::byte>, kRegions> regions_;
  std::array<std::byte*, kRegions> region_metadata_ = {};
};

}  // namespace kivra
