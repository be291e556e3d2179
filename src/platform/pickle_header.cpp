/*
 * Decodes the word-based header of a serialized graph in two ways. read_pickle_header walks the
 * sections in their fixed order and fills a PickleHeader, while pickle_payload_size has
 * find_header_section look for the size section and turns it into two byte counts. Both read
 * through words_at, so a read beyond the data throws, whereas a wrong tag or length within it
 * gives a result code.
 */
#include "platform/pickle_header.h"

#include <algorithm>
#include <stdexcept>

#include "platform/align.h"
#include "platform/log.h"
#include "platform/unaligned.h"

namespace kivra {
namespace {

constexpr size_t kWordBytes = 4;
constexpr size_t kFirstSectionWord = 2;
constexpr size_t kMinHeaderWords = 7;
constexpr size_t kMinDataBytes = 32;
constexpr size_t kRequiredSizeWords = 4;
constexpr size_t kMaxVersionWords = 16;

// Counts in whole words, so trailing bytes that do not fill a word cannot be reached: 11 bytes
// hold words 0 and 1, and asking for word 2 throws.
std::span<const uint8_t> words_at(std::span<const uint8_t> data, size_t first, size_t count) {
  if (!range_fits(first, count, data.size() / kWordBytes)) {
    KIVRA_ERROR("deserializer", 471, "over-read of serialized data\n");
    throw std::length_error("deserialize underflow");
  }
  return data.subspan(first * kWordBytes, count * kWordBytes);
}

uint32_t word_at(std::span<const uint8_t> data, size_t index) {
  return load_unaligned<uint32_t>(words_at(data, index, 1).data());
}

struct Section {
  uint32_t tag;
  size_t start;
  size_t words;

  size_t end() const { return start + words; }
  // The length includes the opening word, hence the + 1 and - 1. Callers rule out a length of 0
  // first, since words - 1 would wrap around.
  std::span<const uint8_t> content(std::span<const uint8_t> data) const { return words_at(data, start + 1, words - 1); }
};

// An opening word of 0x7A530007 gives tag 0x7A53 and 7 words, so such a section at word 2 ends
// just before word 9.
Section section_at(std::span<const uint8_t> data, size_t start) {
  const uint32_t opening = word_at(data, start);
  return {.tag = opening >> 16, .start = start, .words = opening & 0xFFFF};
}

// Fields that the content is too short for are set to 0 rather than left as they were, and words
// past the sixth are ignored.
void read_sizes(std::span<const uint8_t> content, PickleHeader& header) {
  size_t index = 0;
  for (uint32_t* field : {&header.constants_offset_words, &header.vtcm_units, &header.reserved,
                          &header.min_architecture, &header.constants_units, &header.crate_units}) {
    *field = index < content.size() / kWordBytes ? word_at(content, index) : 0;
    ++index;
  }
}

std::string read_version(std::span<const uint8_t> content) {
  const auto text = content.first(std::min(content.size(), kMaxVersionWords * kWordBytes));
  return {text.begin(), std::ranges::find(text, 0)};
}

}  // namespace

// Fields are stored as they are read, so a failing result can leave the header partly filled.
int read_pickle_header(std::span<const uint8_t> data, PickleHeader& header) {
  const uint32_t magic = word_at(data, 0);
  if (magic != kPickleMagic && magic != kBarrelMagic) return kHeaderBadStart;
  const Section whole = section_at(data, 1);
  if (whole.words < kMinHeaderWords) return kHeaderBadStart;
  header.content_type = whole.tag;
  header.header_words = whole.words;

  // Each of the three sections must leave at least one word of the header behind it.
  Section sizes = section_at(data, kFirstSectionWord);
  if (const Section id = sizes; id.tag == kIdSectionTag) {
    if (id.words == 0 || id.end() >= whole.words) return kHeaderBadIdSection;
    sizes = section_at(data, id.end());
  }
  // The length must cover the opening word and four sizes, so 5 is the smallest accepted.
  if (sizes.tag != kSizeSectionTag || sizes.words <= kRequiredSizeWords || sizes.end() >= whole.words) {
    return kHeaderBadSizeSection;
  }
  read_sizes(sizes.content(data), header);

  const Section version = section_at(data, sizes.end());
  if (version.tag != kVersionSectionTag || version.words < 2 || version.end() >= whole.words) {
    return kHeaderBadVersionSection;
  }
  // Taking the whole header first makes data shorter than the declared header throw, even when the
  // version itself is present.
  header.version = read_version(version.content(words_at(data, 0, whole.words)));
  return kHeaderOk;
}

int pickle_payload_size(std::span<const uint8_t> pickle, uint64_t& graph_bytes, uint64_t& constants_bytes) {
  if (pickle.size() / kWordBytes <= kFirstSectionWord || !starts_with_magic(pickle, kPickleMagic)) {
    return kPayloadNotAPickle;
  }
  if (pickle.size() < kMinDataBytes || section_at(pickle, 1).words < kMinHeaderWords) return kPayloadHeaderTooShort;
  const auto content = find_header_section(pickle, kSizeSectionTag);
  const size_t size_words = content ? content->size() / kWordBytes : 0;
  if (size_words < kRequiredSizeWords) return kPayloadNoSizeSection;

  PickleHeader header;
  read_sizes(*content, header);
  graph_bytes = header.constants_offset();
  constants_bytes = header.constants_bytes();
  // Four content words end before constants_units, so constants_bytes is then 0 and the result
  // says that the size was absent.
  return size_words == kRequiredSizeWords ? kPayloadNoConstantsSize : kPayloadOk;
}

bool starts_with_magic(std::span<const uint8_t> data, uint32_t magic) {
  return data.size() >= kWordBytes && word_at(data, 0) == magic;
}

std::optional<std::span<const uint8_t>> find_header_section(std::span<const uint8_t> data, uint16_t tag) {
  if (data.size() < kMinDataBytes) return std::nullopt;
  // A barrel may use the whole of word 1 for its length.
  const size_t header_words = starts_with_magic(data, kBarrelMagic) ? word_at(data, 1) : section_at(data, 1).words;
  // Cutting the declared length to what the data holds lets a truncated stream end the search with
  // nothing instead of an exception.
  const size_t end = std::min(data.size() / kWordBytes, header_words);
  for (size_t start = kFirstSectionWord; start < end;) {
    const Section section = section_at(data, start);
    // A length of 0 would leave start in place and loop for ever.
    if (section.words == 0 || section.end() > end) break;
    if (section.tag == tag) return section.content(data);
    start = section.end();
  }
  return std::nullopt;
}

}  // namespace kivra
