// A barrel carries several pickles, their multi-core metadata and other records under 24-bit ids.
//
// Its header is laid out like a pickle's. The content section holds one leading word, the start of the first record,
// and then an (id, size) pair for each of the records, which lie back to back. Starts and sizes count 16-byte units,
// and a pair of zeros ends the list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/pickle_header.h"

namespace kivra {

// A record as the content section lists it, which may reach past the barrel's end.
struct BarrelEntry {
  uint32_t id;
  uint64_t offset;  // In bytes from the barrel's start.
  uint64_t size;    // In bytes.
};

struct BarrelContent {
  // The layout version of a graph barrel, or the record count of a patch. At 1, a record that was cut short may be
  // measured by its own header.
  uint32_t flag;
  uint64_t first_offset;
  std::vector<BarrelEntry> entries;
};

// Nothing when the data is no barrel or lacks a content section with room for one pair.
std::optional<BarrelContent> find_barrel_content(std::span<const uint8_t> barrel);

// These two throw std::runtime_error instead.
BarrelContent barrel_content(std::span<const uint8_t> barrel);
uint32_t barrel_content_flag(std::span<const uint8_t> barrel);

// The bytes of a record; empty when it is not listed or does not lie inside the barrel.
std::span<const uint8_t> barrel_get_record(std::span<const uint8_t> barrel, uint32_t id);
// Whether the barrel lists the record but lacks its bytes, which lay beyond its end: a barrel that was cut short.
bool barrel_record_cut_off(std::span<const uint8_t> barrel, uint32_t id);

}  // namespace kivra
