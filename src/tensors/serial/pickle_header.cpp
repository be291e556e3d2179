/*
 * Walks the header's sub-records in order while counting down the words that are left, so no
 * record can claim more than the header's own length. Fields are stored as they are read, so a
 * failure can leave `header` partly filled and the stream somewhere inside the header.
 */
#include "tensors/serial/pickle_header.h"

#include <algorithm>
#include <array>

namespace kivra {
namespace {

constexpr std::array<uint32_t, 2> kMagicWords = {0x7309F72B, 0x3790FA5C};
constexpr uint32_t kMinHeaderWords = 7;
constexpr uint32_t kIdTag = 0x6449;
constexpr uint32_t kSizesTag = 0x7A53;
constexpr uint32_t kVersionTag = 0x7256;
constexpr uint32_t kMinSizeWords = 4;
constexpr uint32_t kMaxVersionWords = 16;

// The word that opens the header proper and each sub-record. The length is in words and counts this one.
struct TaggedLength {
  uint16_t length;
  uint16_t tag;
};

// `word_count` leaves out the tag word. Absent words become 0 and surplus ones are skipped: 4
// words leave the last two fields 0, 8 words skip two.
void read_sizes(WordStream& stream, uint32_t word_count, PickleHeader& header) {
  std::array<uint32_t, 6> words{};
  const uint32_t known = std::min<uint32_t>(word_count, words.size());
  stream.deserialize_uint32_arr(words.data(), known);
  stream.deserialize_skip_words(word_count - known);
  header.inline_constants_word = words[0];
  header.vtcm_size_256 = words[1];
  header.reserved_3 = words[2];
  header.min_architecture = words[3];
  header.reserved_5 = words[4];
  header.crate_size_16 = words[5];
}

}  // namespace

PickleHeaderStatus read_pickle_header(WordStream& stream, PickleHeader& header) {
  if (std::ranges::count(kMagicWords, stream.read_u32()) == 0) return kPickleBadMagicOrLength;
  const auto whole = stream.read<TaggedLength>();
  if (whole.length < kMinHeaderWords) return kPickleBadMagicOrLength;
  header.content_type = whole.tag;

  // Words of the header from the start of `record` on.
  uint32_t remaining = whole.length - 2;
  auto record = stream.read<TaggedLength>();
  if (record.tag == kIdTag) {
    // A length of 0 would make the skip count negative. The length must stay below `remaining`
    // because another record has to follow.
    if (record.length == 0 || record.length >= remaining) return kPickleBadId;
    stream.deserialize_skip_words(record.length - 1);
    remaining -= record.length;
    record = stream.read<TaggedLength>();
  }

  if (record.tag != kSizesTag || record.length <= kMinSizeWords || record.length >= remaining) return kPickleBadSizes;
  read_sizes(stream, record.length - 1, header);
  remaining -= record.length;

  record = stream.read<TaggedLength>();
  if (record.tag != kVersionTag || record.length <= 1 || record.length > remaining) return kPickleBadVersion;
  const uint32_t text_words = std::min<uint32_t>(record.length - 1, kMaxVersionWords);
  // One byte more than the longest copy, and zeroed, so the text is terminated even when it fills
  // all 16 words.
  std::array<char, kMaxVersionWords * WordStream::kWordBytes + 1> text{};
  stream.deserialize_buf(text_words * WordStream::kWordBytes, text.data());
  header.version = text.data();
  // Skips the version text beyond the cap and whatever else the header holds: with 20 words
  // remaining and a version record of 20, 16 are copied and 3 skipped.
  stream.deserialize_skip_words(remaining - 1 - text_words);
  return kPickleHeaderOk;
}

}  // namespace kivra
