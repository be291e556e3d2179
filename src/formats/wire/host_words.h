// The words that a host has written: a request, a queue's message, or an area of shared memory that describes an
// execution. Their bytes are reachable only through the field reader, so that every word is read for what its record
// says it is, at its full width, and a handler cannot take one raw.
#pragma once

#include <algorithm>

#include "formats/bytes.h"
#include "formats/wire/fields.h"

namespace vrek {

// How a read of a record went. Short: the words end before its fields do. Refused: a field holds a value that it
// cannot take, or a count of more entries than the words have room for.
enum class ReadOutcome : uint8_t { Read, Short, Refused };

class HostWords {
 public:
  HostWords() = default;
  // `hostAddress` is where the host sees the first byte; 0 for words that came in a call or a message.
  // `offset` says how far into those words the first byte lies, where they are a part of them.
  explicit HostWords(MutableBytes bytes, uint64_t hostAddress = 0, uint64_t offset = 0)
      : bytes_(bytes), hostAddress_(hostAddress), offset_(offset) {}

  uint64_t size() const { return bytes_.size(); }

  // The words from `offset` on, as a cursor for records that are read one after another.
  BinaryBuffer cursorAt(uint64_t offset) const {
    const uint64_t start = std::min<uint64_t>(offset, size());
    BinaryBuffer cursor(offset <= size() ? size() - start : 0, bytes_.data() + start, 0);
    cursor.setOrigin(hostAddress_, offset_ + start);
    return cursor;
  }

  // Reads the fields at `offset`.
  ReadOutcome read(uint64_t offset, auto&&... fields) const {
    BinaryBuffer cursor = cursorAt(offset);
    return outcomeOf(cursor, readFields(cursor, fields...));
  }

  static ReadOutcome outcomeOf(const BinaryBuffer& cursor, bool read) {
    if (read) return ReadOutcome::Read;
    return cursor.refused() ? ReadOutcome::Refused : ReadOutcome::Short;
  }

  // Writes the fields at `offset`, where a record of the host's asks for the library's answer. False, with nothing
  // written, where they do not fit.
  bool write(uint64_t offset, const auto&... fields) const {
    if (offset > size() || sizeOfFields(fields...) > size() - offset) return false;
    BinaryBuffer cursor(size() - offset, bytes_.data() + offset, 0);
    return writeFields(cursor, fields...);
  }

 private:
  MutableBytes bytes_;
  uint64_t hostAddress_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace vrek
