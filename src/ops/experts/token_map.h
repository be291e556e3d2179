// The token map of a mixture-of-experts layer: for every expert a row of 32-bit words that lists the tokens routed to
// it. Word 0 of a row is a header, -(((expert + 1) << 16) + count + 1), which is negative for every expert below
// 32767. Entries follow, (k << 16) | token, where k is the place of the expert among the token's choices, in ascending
// token order; -1 fills the rest of the row.
//
// A row whose word 0 is not negative has no header: all of its words are entries, and the number to use comes from
// elsewhere. Every op that reads a row decodes it here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/graph_status.h"
#include "platform/unaligned.h"
#include "tensors/tensor.h"

namespace kivra::experts {

inline constexpr int32_t kEmptyWord = -1;
inline constexpr size_t kMostTokens = size_t{1} << 16;
inline constexpr size_t kMostExperts = 32766;
inline constexpr size_t kMostRowWords = 65535;
inline constexpr uint32_t kMostStatedCount = 65534;

constexpr int32_t header_word(int64_t expert, uint64_t count) {
  const uint64_t stated = std::min<uint64_t>(count, kMostStatedCount) + 1;
  return static_cast<int32_t>(-(((expert + 1) << 16) + static_cast<int64_t>(stated)));
}

constexpr int32_t entry_word(uint32_t token, uint32_t choice) {
  return static_cast<int32_t>(choice << 16 | (token & 0xFFFF));
}
constexpr uint32_t token_of(int32_t entry) { return static_cast<uint32_t>(entry) & 0xFFFF; }
constexpr uint32_t choice_of(int32_t entry) { return static_cast<uint32_t>(entry) >> 16; }

// What word 0 of a row says.
struct RowHead {
  bool has_header = false;
  size_t count = 0;     // with a header, its count limited to the words after it; else every word
  int32_t expert = -1;  // -1 where the header names none
  size_t first = 0;     // the word of the first entry

  // The entries of a row without a header are as many as some other operand says, within the row.
  size_t entries_or(int64_t fallback) const {
    return has_header ? count : static_cast<size_t>(std::clamp<int64_t>(fallback, 0, static_cast<int64_t>(count)));
  }
};

constexpr RowHead read_head(std::span<const int32_t> row) {
  if (row.empty()) return {};
  if (row[0] >= 0) return {.count = row.size()};
  const uint32_t negated = 0u - static_cast<uint32_t>(row[0]);
  const size_t stated = (negated & 0xFFFF) != 0 ? (negated & 0xFFFF) - 1 : 0;
  return {.has_header = true,
          .count = std::min(stated, row.size() - 1),
          .expert = negated >= 0x10000 ? static_cast<int32_t>(negated >> 16) - 1 : -1,
          .first = 1};
}

// The words of a flat operand, of which there are `words`; nothing unless it lies in one buffer and holds them.
std::optional<std::span<const int32_t>> stored_words(const Tensor& tensor, size_t words);
std::optional<std::span<int32_t>> writable_words(Tensor& tensor, size_t words);

// A row of the map: dimension 3 of the operand gives its words.
inline std::optional<std::span<const int32_t>> row_words(const Tensor& row) { return stored_words(row, row.dim(3)); }

// The first element of a scalar operand, read as a real value and cut towards zero.
int32_t scalar_count(const Tensor& tensor);

// Where a count operand holds its value as a plain word, found when the op is compiled. Every op of an expert reads
// the count first, and an expert without tokens does nothing else, so that read is most of what it costs. Reads the
// same value as `scalar_count`.
class CountWord {
 public:
  CountWord() = default;
  explicit CountWord(const Tensor& count);

  int32_t read(const Tensor& count) const {
    // Sizes that an op set in this execution may leave the tensor without elements.
    return word_ && !count.has_run_time_dims() ? load_unaligned<int32_t>(word_) : scalar_count(count);
  }

 private:
  const void* word_ = nullptr;
};

}  // namespace kivra::experts
