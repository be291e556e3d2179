#include "formats/wire/section_buffer.h"

#include <algorithm>

namespace vrek {
namespace {

struct SectionTag {
  uint64_t version : 8;
  uint64_t id : 16;
  uint64_t mark : 8;
  uint64_t unused : 32;
};
static_assert(sizeof(SectionTag) == 8);

constexpr uint8_t kSectionMark = 0xBD;

struct SectionRange {
  uint16_t firstId;
  uint16_t lastId;
  uint8_t highestVersion;
};

constexpr SectionRange kSectionDirectory[] = {
    {1, 8, 1},   {9, 9, 4},   {10, 15, 1}, {16, 16, 2},       {17, 17, 1},
    {18, 19, 2}, {20, 20, 3}, {21, 21, 1}, {32767, 32767, 0},
};

}  // namespace

bool VrekDaxelBinaryBuffer::seekSection(uint16_t id) {
  const auto* entry = std::ranges::find_if(
      kSectionDirectory, [id](const SectionRange& range) { return range.firstId <= id && id <= range.lastId; });
  SectionTag tag{};
  if (entry == std::end(kSectionDirectory) || !read(&tag, sizeof tag)) return false;
  return tag.mark == kSectionMark && tag.id == id && tag.version <= entry->highestVersion;
}

}  // namespace vrek
