// The address window behind the mapping calls: which ranges are taken, and which buffer lies where. It takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "sim/mapping.h"

namespace sim {

// A shared buffer. Descriptor numbers are reused, so it is known by its file.
struct BufferFile {
  static std::optional<BufferFile> of(int fd);

  int fd;
  uint64_t id;
  uint64_t size;
};

class Window {
 public:
  Window();

  std::optional<uint64_t> map(const BufferFile& file, uint64_t offset, uint64_t size, uint32_t protection);
  bool unmap(uint64_t address, uint64_t size);

  std::optional<uint64_t> reserve(uint64_t size);
  // Also unmaps what is left inside.
  bool release_reserved(uint64_t address);
  // Mapping a buffer again where it lies, and unmapping it as often, is counted.
  bool map_reserved(uint64_t address, const BufferFile& file, uint64_t offset, uint64_t size, uint32_t protection);
  bool unmap_reserved(uint64_t address);

  void add_reference(const BufferFile& file) { ++references_[file.id]; }
  bool drop_reference(const BufferFile& file);
  std::optional<uint64_t> latest_mapping(const BufferFile& file) const;

  uint8_t* pointer(uint64_t address, uint64_t size, uint32_t protection) const;
  uint32_t address_of(const void* pointer) const;
  WindowUse use() const;

 private:
  // Whole pages that are spoken for, by one mapping or by a reservation.
  struct Range {
    uint64_t size;
    bool reserved;
  };

  struct Mapping {
    uint64_t size;
    uint32_t protection;
    uint64_t file;
    uint64_t offset;
    uint64_t serial;
    uint32_t uses = 1;
  };

  using Ranges = std::map<uint64_t, Range>;
  using Mappings = std::map<uint64_t, Mapping>;

  std::optional<uint64_t> take_range(uint64_t size, bool reserved);
  bool place(uint64_t address, const BufferFile& file, uint64_t offset, uint64_t size, uint32_t protection);
  Mappings::iterator remove(Mappings::iterator mapping);
  bool pages_are_free(uint64_t address, uint64_t size) const;
  bool is_pinned(const Mapping& mapping) const;

  uint8_t* base_;
  Ranges ranges_;
  Mappings mappings_;
  std::map<uint64_t, uint32_t> references_;
  uint64_t last_serial_ = 0;
};

}  // namespace sim
