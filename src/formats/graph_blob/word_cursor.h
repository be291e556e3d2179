// Reads fields of whole 32-bit words. Once a read has passed the end, it and all later ones yield 0, so that a reader
// need only ask `ok` after each record.
#pragma once

#include <utility>
#include <vector>

#include "formats/bytes.h"

namespace vrek {

class WordCursor {
 public:
  WordCursor(Bytes blob, uint64_t position) : blob_(blob), position_(position) {}

  bool ok() const { return position_ <= blob_.size(); }
  uint64_t position() const { return position_; }
  void skipWords(uint64_t count) { position_ = saturatingAdd(position_, count * sizeof(uint32_t)); }

  template <typename T = uint32_t>
  T read() {
    const T value = loadAt<T>(blob_, position_).value_or(T{});
    skipWords(sizeof(T) / sizeof(uint32_t));
    return value;
  }

  uint8_t readByteField() { return static_cast<uint8_t>(read()); }

  std::vector<uint32_t> readCountedWords() {
    std::vector<uint32_t> words;
    for (uint32_t left = read(); left > 0 && ok(); --left) words.push_back(read());
    return words;
  }

  // Behind a 64-bit size. The next field follows without padding.
  Bytes readCountedBytes() {
    const uint64_t size = read<uint64_t>();
    return sliceAt(blob_, std::exchange(position_, saturatingAdd(position_, size)), size).value_or(Bytes());
  }

 private:
  Bytes blob_;
  uint64_t position_;
};

}  // namespace vrek
