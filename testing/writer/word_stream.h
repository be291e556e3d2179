// The 32-bit little-endian words that every format of the host is made of.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vrek::testing {

using Words = std::vector<uint32_t>;

class WordStream {
 public:
  void put(uint32_t word) { words_.push_back(word); }
  void put(const Words& words) { words_.insert(words_.end(), words.begin(), words.end()); }
  // The low word goes first.
  void put_u64(uint64_t value) { put({static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)}); }

  // Pads with zeros to a whole word.
  void put_bytes(const void* bytes, size_t count) {
    // Five bytes take two words, the last three bytes zero. With no bytes no word is added, and
    // words_[start] would lie past the end, hence the check.
    const size_t start = words_.size();
    words_.resize(start + (count + 3) / 4);
    if (count > 0) std::memcpy(&words_[start], bytes, count);
  }

  // The count is in bytes and leaves out the padding: five bytes give a 5 and two words.
  void put_counted_bytes(const void* bytes, size_t count) {
    put(static_cast<uint32_t>(count));
    put_bytes(bytes, count);
  }

  void put_string(std::string_view text) { put_counted_bytes(text.data(), text.size()); }

  // Counts `first` in words, not bytes. The stream doesn't grow, so the words must already be
  // there.
  void overwrite(size_t first, const Words& words) { std::ranges::copy(words, words_.begin() + first); }

  // The alignment is in bytes and must be a multiple of 4. At 256, a stream of 260 bytes grows to
  // 512.
  void pad_to(size_t alignment) { words_.resize((size_in_bytes() + alignment - 1) / alignment * alignment / 4); }

  uint32_t size_in_bytes() const { return static_cast<uint32_t>(words_.size() * 4); }
  const Words& words() const { return words_; }

  std::vector<uint8_t> bytes() const {
    const auto* first = reinterpret_cast<const uint8_t*>(words_.data());
    return {first, first + size_in_bytes()};
  }

 private:
  Words words_;
};

}  // namespace vrek::testing
