// One description of a record for reading, writing and sizing it.
//
// A record lists its fields in wire order, to a `wire` that is either of the two classes below:
//
//   static bool fields(auto& wire, auto& self) { return wire(self.contextId, Magic{0xBE600013}, self.graphIds); }
//
// A field is an integer, a bool, a string, an array of integers (packed into one field), a Magic, a Bounded integer,
// a Packed integer, a Verbatim public record, Unread bytes, another record, or a vector of these behind its count. A
// transfer stops at the first field that fails; earlier ones stay transferred.
//
// The messages of the commands give every field 8 bytes. The execute areas and the queues' messages pack some words
// instead, as wide as their types: those are Packed, and every value of their bytes is one that they hold.
//
// Every field is read at the width that the message gives it, all of its 8 bytes, and a value that the field cannot
// hold is refused as the message's fault (`BinaryBuffer::refused`), never cut to its low bytes: an unsigned field takes
// 0 to its type's largest value, a bool 0 or 1, a signed field of 32 bits or fewer its value sign-extended or its bits
// under a high word of 0, and a Bounded setting 0 to its bound.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "formats/wire/binary_buffer.h"

namespace vrek {

// A constant that guards a record: written as it is, and checked when read.
struct Magic {
  uint64_t value;
};

// A field whose use takes only 0 to `highest`, though its type could hold more.
template <std::integral T>
struct Bounded {
  T& value;
  uint64_t highest;
};

template <std::integral T>
Bounded<T> bounded(T& value, uint64_t highest) {
  return {value, highest};
}

// A field of exactly the width of its type, beside its neighbours without padding.
template <std::integral T>
struct Packed {
  T& value;
};

template <std::integral T>
Packed<T> packed(T& value) {
  return {value};
}

// A public record that the host passes as it is, packed: its bytes are copied, and its own checks judge its values.
template <typename T>
requires std::is_trivially_copyable_v<T>
struct Verbatim {
  T& value;
};

template <typename T>
Verbatim<T> verbatim(T& value) {
  return {value};
}

// Bytes of a record that the host writes for its own purposes: stepped over, and written as zeros.
struct Unread {
  uint64_t size;
};

// A host's address and the length of a host's buffer lie in the window that host buffers are mapped into, whose
// addresses fit 32 bits. So do the counts of a request.
inline constexpr uint64_t kLargestWindowValue = UINT32_MAX;
auto asAddress(std::integral auto& field) { return bounded(field, kLargestWindowValue); }
auto asLength(std::integral auto& field) { return bounded(field, kLargestWindowValue); }
auto asCount(std::integral auto& field) { return bounded(field, kLargestWindowValue); }

// What the 8 bytes of a field of type T take.
template <std::integral T>
constexpr FieldRange rangeOf() {
  if constexpr (std::same_as<T, bool>) {
    return {FieldRange::Shape::Upto, 1};
  } else if constexpr (std::is_unsigned_v<T>) {
    return {FieldRange::Shape::Upto, std::numeric_limits<T>::max()};
  } else if constexpr (sizeof(T) < sizeof(uint64_t)) {
    return {FieldRange::Shape::Signed, std::numeric_limits<std::make_unsigned_t<T>>::max()};
  } else {
    return {FieldRange::Shape::Any};
  }
}

// An element of a list whose entries are each an address or a length of the host's.
struct WindowValue {
  uint64_t value = 0;

  static bool fields(auto& wire, auto& self) { return wire(bounded(self.value, kLargestWindowValue)); }
};

// Whether the 8 bytes of a field hold a value of type T, and which.
template <std::integral T>
std::optional<T> fieldValue(uint64_t word) {
  if constexpr (std::same_as<T, bool>) {
    return word <= 1 ? std::optional<T>(word == 1) : std::nullopt;
  } else if constexpr (std::is_unsigned_v<T>) {
    return word <= std::numeric_limits<T>::max() ? std::optional<T>(static_cast<T>(word)) : std::nullopt;
  } else {
    using Bits = std::make_unsigned_t<T>;
    const auto wide = static_cast<int64_t>(word);
    if (wide >= std::numeric_limits<T>::min() && wide <= std::numeric_limits<T>::max()) return static_cast<T>(wide);
    if (word <= std::numeric_limits<Bits>::max()) return static_cast<T>(static_cast<Bits>(word));
    return std::nullopt;
  }
}

class FieldReader {
 public:
  explicit FieldReader(BinaryBuffer& cursor) : cursor_(cursor) {}

  bool operator()(auto&&... fields) { return (transfer(fields) && ...); }

  // Appends `count` elements. The vector grows only as they arrive, so a false count costs no memory; one that runs
  // past the message, or that names more elements than its bytes could hold, is refused as such when an element fails.
  template <typename T>
  bool list(std::vector<T>& elements, uint64_t count) {
    const bool fits = cursor_.holdsFields(count);
    for (uint64_t i = 0; i < count; ++i) {
      T element{};
      if (!transfer(element)) return cursor_.overran() || !fits ? cursor_.refuse() : false;
      elements.push_back(std::move(element));
    }
    return true;
  }

  // A part that is there only if the next field holds its tag, all of it.
  bool section(uint32_t tag, bool /*present*/, auto&& transferBody) {
    switch (cursor_.peekTag(tag)) {
      case BinaryBuffer::Tag::Absent:
        return true;
      case BinaryBuffer::Tag::Present:
        return cursor_.read(nullptr, sizeof(uint64_t)) && transferBody();
      case BinaryBuffer::Tag::Refused:
        return false;
    }
    return false;
  }

 private:
  bool transfer(Magic magic) { return cursor_.checkMagic(magic.value); }
  bool transfer(std::string& text) { return cursor_.readString(text); }
  bool transfer(Unread bytes) { return cursor_.readPacked(nullptr, bytes.size); }

  template <std::integral T>
  bool transfer(Packed<T> field) {
    if (!cursor_.readPacked(&field.value, sizeof field.value)) return false;
    cursor_.noteField(sizeof field.value, {FieldRange::Shape::Any});
    return true;
  }

  template <typename T>
  bool transfer(Verbatim<T> record) {
    if (!cursor_.readPacked(&record.value, sizeof record.value)) return false;
    cursor_.noteField(sizeof record.value, {FieldRange::Shape::Any});
    return true;
  }

  template <std::integral T>
  bool transfer(Bounded<T> setting) {
    uint64_t word = 0;
    if (!cursor_.read(&word, sizeof word)) return false;
    constexpr FieldRange kRange = rangeOf<T>();
    cursor_.noteField(sizeof word, kRange.shape == FieldRange::Shape::Upto
                                       ? FieldRange{FieldRange::Shape::Upto, std::min(kRange.value, setting.highest)}
                                       : FieldRange{FieldRange::Shape::Upto, setting.highest});
    const std::optional<T> value = fieldValue<T>(word);
    if (!value || word > setting.highest) return cursor_.refuseValue(word);
    setting.value = *value;
    return true;
  }

  template <std::integral T, size_t N>
  bool transfer(std::array<T, N>& packed) {
    if (!cursor_.read(packed.data(), sizeof packed)) return false;
    cursor_.noteField(sizeof packed, {FieldRange::Shape::Any});
    return true;
  }

  template <typename T>
  bool transfer(std::vector<T>& elements) {
    uint32_t count = 0;
    elements.clear();
    return cursor_.readSize(count) && list(elements, count);
  }

  template <typename T>
  bool transfer(T& field) {
    if constexpr (std::integral<T>) {
      uint64_t word = 0;
      if (!cursor_.read(&word, sizeof word)) return false;
      cursor_.noteField(sizeof word, rangeOf<T>());
      const std::optional<T> value = fieldValue<T>(word);
      if (!value) return cursor_.refuseValue(word);
      field = *value;
      return true;
    } else {
      return T::fields(*this, field);
    }
  }

  BinaryBuffer& cursor_;
};

class FieldWriter {
 public:
  explicit FieldWriter(BinaryBuffer& cursor) : cursor_(cursor) {}

  bool operator()(const auto&... fields) { return (transfer(fields) && ...); }

  template <typename T>
  bool list(const std::vector<T>& elements, uint64_t /*count*/) {
    for (const T& element : elements) {
      if (!transfer(element)) return false;
    }
    return true;
  }

  bool section(uint32_t tag, bool present, auto&& transferBody) {
    return !present || (cursor_.writeU64(tag) && transferBody());
  }

 private:
  bool transfer(Magic magic) { return cursor_.writeU64(magic.value); }
  bool transfer(const std::string& text) { return cursor_.writeString(text); }

  bool transfer(Unread bytes) {
    constexpr uint8_t kZeros[16] = {};
    for (uint64_t left = bytes.size; left > 0; left -= std::min<uint64_t>(left, sizeof kZeros)) {
      if (!cursor_.writePacked(kZeros, std::min<uint64_t>(left, sizeof kZeros))) return false;
    }
    return true;
  }

  template <std::integral T>
  bool transfer(Packed<T> field) {
    return cursor_.writePacked(&field.value, sizeof field.value);
  }

  template <typename T>
  bool transfer(Verbatim<T> record) {
    return cursor_.writePacked(&record.value, sizeof record.value);
  }

  template <std::integral T>
  bool transfer(Bounded<T> setting) {
    return transfer(setting.value);
  }

  template <std::integral T, size_t N>
  bool transfer(const std::array<T, N>& packed) {
    return cursor_.write(packed.data(), sizeof packed);
  }

  template <typename T>
  bool transfer(const std::vector<T>& elements) {
    return cursor_.writeU64(elements.size()) && list(elements, elements.size());
  }

  template <typename T>
  bool transfer(const T& field) {
    if constexpr (std::integral<T>) {
      return cursor_.write(&field, sizeof field);
    } else {
      return T::fields(*this, field);
    }
  }

  BinaryBuffer& cursor_;
};

bool readFields(BinaryBuffer& cursor, auto&&... fields) { return FieldReader(cursor)(fields...); }
bool writeFields(BinaryBuffer& cursor, const auto&... fields) { return FieldWriter(cursor)(fields...); }

uint64_t sizeOfFields(const auto&... fields) {
  BinaryBuffer counter(0);
  writeFields(counter, fields...);
  return counter.totalSize();
}

using Triple = std::array<uint32_t, 3>;

// Reads a count and appends that many elements; those read before a failure stay.
template <typename T>
bool appendVector(BinaryBuffer& cursor, std::vector<T>& elements) {
  uint32_t count = 0;
  return cursor.readSize(count) && FieldReader(cursor).list(elements, count);
}

inline constexpr auto& readU32Vector = appendVector<uint32_t>;
inline constexpr auto& readU64Vector = appendVector<uint64_t>;
inline constexpr auto& readTripleVector = appendVector<Triple>;

// For giving a record's reader and writer their names.
template <typename Record>
bool readRecord(BinaryBuffer& cursor, Record& record) {
  return readFields(cursor, record);
}

template <typename Record>
bool writeRecord(BinaryBuffer& cursor, const Record& record) {
  return writeFields(cursor, record);
}

inline constexpr auto& writeU32Vector = writeRecord<std::vector<uint32_t>>;
inline constexpr auto& writeU64Vector = writeRecord<std::vector<uint64_t>>;
inline constexpr auto& writeTripleVector = writeRecord<std::vector<Triple>>;

}  // namespace vrek
