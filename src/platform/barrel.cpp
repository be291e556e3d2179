#include "platform/barrel.h"

#include <algorithm>
#include <stdexcept>

#include "platform/align.h"
#include "platform/unaligned.h"

namespace kivra {
namespace {

constexpr uint64_t kUnitBytes = 16;
constexpr uint32_t kIdMask = 0xFFFFFF;
constexpr uint32_t kRecordsMayBeCut = 1;

struct ContentStart {
  uint32_t flag;
  uint32_t first_unit;
};

struct ContentPair {
  uint32_t id;
  uint32_t units;
};

// A pickle whose appended constants were split off is shorter than its listed size.
std::span<const uint8_t> measure_cut_pickle(std::span<const uint8_t> rest) {
  uint64_t graph_bytes = 0;
  uint64_t constants_bytes = 0;
  if (pickle_payload_size(rest, graph_bytes, constants_bytes) != kPayloadOk || graph_bytes > rest.size()) return {};
  return rest.first(graph_bytes);
}

// The search stops at the first pair with these 24 bits, and finds nothing if that pair has further bits set.
const BarrelEntry* listed_entry(const BarrelContent& content, uint32_t id) {
  if (id == 0 || id >= kIdMask) return nullptr;
  const auto entry = std::ranges::find(content.entries, id, [](const BarrelEntry& e) { return e.id & kIdMask; });
  return entry == content.entries.end() || entry->id != id ? nullptr : &*entry;
}

std::span<const uint8_t> record_bytes(std::span<const uint8_t> barrel, const BarrelContent& content,
                                      const BarrelEntry& entry) {
  if (range_fits(entry.offset, entry.size, barrel.size())) return barrel.subspan(entry.offset, entry.size);
  if (content.flag != kRecordsMayBeCut || entry.offset >= barrel.size()) return {};
  return measure_cut_pickle(barrel.subspan(entry.offset));
}

}  // namespace

std::optional<BarrelContent> find_barrel_content(std::span<const uint8_t> barrel) {
  if (!starts_with_magic(barrel, kBarrelMagic)) return std::nullopt;
  const auto section = find_header_section(barrel, kContentSectionTag);
  if (!section || section->size() < sizeof(ContentStart) + sizeof(ContentPair)) return std::nullopt;

  const auto start = load_unaligned<ContentStart>(section->data());
  BarrelContent content{.flag = start.flag, .first_offset = start.first_unit * kUnitBytes};
  uint64_t offset = content.first_offset;
  for (size_t at = sizeof start; at + sizeof(ContentPair) <= section->size(); at += sizeof(ContentPair)) {
    const auto pair = load_unaligned<ContentPair>(&(*section)[at]);
    if (pair.id == 0 && pair.units == 0) break;
    content.entries.push_back({.id = pair.id, .offset = offset, .size = pair.units * kUnitBytes});
    offset += content.entries.back().size;
  }
  return content;
}

BarrelContent barrel_content(std::span<const uint8_t> barrel) {
  auto content = find_barrel_content(barrel);
  if (!content) throw std::runtime_error("Unable to get content record from barrel.");
  return *std::move(content);
}

uint32_t barrel_content_flag(std::span<const uint8_t> barrel) { return barrel_content(barrel).flag; }

std::span<const uint8_t> barrel_get_record(std::span<const uint8_t> barrel, uint32_t id) {
  const auto content = find_barrel_content(barrel);
  const BarrelEntry* entry = content ? listed_entry(*content, id) : nullptr;
  return entry == nullptr ? std::span<const uint8_t>() : record_bytes(barrel, *content, *entry);
}

bool barrel_record_cut_off(std::span<const uint8_t> barrel, uint32_t id) {
  const auto content = find_barrel_content(barrel);
  const BarrelEntry* entry = content ? listed_entry(*content, id) : nullptr;
  return entry != nullptr && !range_fits(entry->offset, entry->size, barrel.size()) &&
         record_bytes(barrel, *content, *entry).empty();
}

}  // namespace kivra
