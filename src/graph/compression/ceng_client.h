// A graph's connection to the compression engine, which expands data as it is read from a registered window of memory,
// an aperture. Without the device every registration fails and the statistics read 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/ceng.h"

namespace kivra {

struct Aperture {
  uint8_t type = 0;
  std::span<const std::byte> data;
  const std::byte* metadata = nullptr;
};

class CengClient {
 public:
  static constexpr size_t kMaxApertures = 8;

  CengClient();
  CengClient(const CengClient&) = delete;
  CengClient& operator=(const CengClient&) = delete;
  ~CengClient();

  // False when there are as many as the engine takes.
  bool add_aperture(const Aperture& aperture);
  size_t aperture_count() const { return apertures_.size(); }

  // Registers all that were added. Answers the sum of the driver's results, which is 0 for success.
  int register_apertures();
  // Also forgets them.
  void release_apertures();

  void clear_statistics();
  // The traffic of kind 1 or 2 since the statistics were cleared; 0 for any other kind.
  uint64_t read_statistic(uint32_t kind);

 private:
  struct Slot {
    Aperture aperture;
    uint32_t id = 0;  // the driver's, once registered
  };

  int handle_;
  std::vector<Slot> apertures_;
  CengStats statistics_ = {};
  bool cleared_and_unread_ = false;
};

}  // namespace kivra
