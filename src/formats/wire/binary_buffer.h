// The cursor on which every message between the host and the DSP is written and read.
//
// A message is a row of fields without type tags, each padded to a multiple of 8 bytes. Padding is skipped, never
// written; a reader takes a field of 8 bytes or fewer at all 8, so a host that writes one puts its padding to 0.
// The cursor owns no memory; without a buffer it only counts the bytes that a row of writes would take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vrek {

// What a field of a host's request takes, as its reader checks it.
struct FieldRange {
  enum class Shape : uint8_t {
    Upto,     // 0 to `value`
    Signed,   // a signed word of 32 bits: its value sign-extended, or its bits under a high word of 0
    Exact,    // `value`, all 64 bits of it
    Section,  // the tag `value`, or a word that holds nothing of it in its low half
    Any,      // every value its bytes can hold
  };
  Shape shape;
  uint64_t value = 0;
};

// Sees every field that a reader takes from a host's words: where the words lie (the host's address of their first
// byte, or 0 for words that came in a call or a message), the field's offset and width there, and what it takes. The
// tests sweep the fields so found; without an observer a read costs one load more.
class FieldObserver {
 public:
  virtual void seen(uint64_t origin, uint64_t offset, uint64_t width, FieldRange range) = 0;

 protected:
  ~FieldObserver() = default;
};
void observeFields(FieldObserver* observer);

class BinaryBuffer {
 public:
  enum class Direction : uint32_t { Read = 0, Write = 1 };

  // Starts behind the first `headerOffset` bytes of `buffer`. A null buffer makes a counting cursor.
  BinaryBuffer(uint64_t totalSize, void* buffer, uint64_t headerOffset);
  // A counting cursor.
  explicit BinaryBuffer(uint64_t headerSize) : BinaryBuffer(0, nullptr, headerSize) {}
  BinaryBuffer(BinaryBuffer&& other) noexcept;
  BinaryBuffer& operator=(BinaryBuffer&& other) noexcept;

  bool isCounting() const { return start_ == nullptr; }
  uint8_t* start() const { return start_; }
  uint64_t totalSize() const { return totalSize_; }
  uint64_t position() const { return position_; }
  uint64_t remaining() const { return position_ < totalSize_ ? totalSize_ - position_ : 0; }

  // One field each. A transfer that does not fit is logged, and moves nothing.
  bool write(const void* data, uint64_t size);
  bool read(void* out, uint64_t size);  // a null `out` steps over the field
  bool reserve(uint64_t size, void*& field);
  // A field of exactly `size` bytes, as records that pack their words hold them.
  bool writePacked(const void* data, uint64_t size);
  bool readPacked(void* out, uint64_t size);

  // Where the first byte lies, for the observer of fields: `offset` bytes into the words at `hostAddress`. Only a
  // cursor that knows this is observed; one that reads a block inside a request does not.
  void setOrigin(uint64_t hostAddress, uint64_t offset) {
    origin_ = hostAddress;
    originOffset_ = offset;
    observed_ = true;
  }
  // Tells the observer, if there is one, of a field of `width` bytes that ends at the cursor.
  void noteField(uint64_t width, FieldRange range) const;

  // These two take their size as it is, without padding.
  void skip(uint64_t size);
  bool checkOverflow(uint64_t size);
  // Whether a transfer has found the message too short for it.
  bool overran() const { return overran_; }

  // Whether a whole field is left to read, and whether `count` are: no field is shorter than 8 bytes, so a count of
  // more runs past the end whatever its elements are.
  bool hasField() const;
  bool holdsFields(uint64_t count) const { return count <= remaining() / 8; }

  // Whether the next field opens an optional part with `tag`. A field that holds the tag only in its low word is
  // neither the tag nor something else, and is refused.
  enum class Tag { Absent, Present, Refused };
  Tag peekTag(uint64_t tag);

  bool writeU64(uint64_t value) { return write(&value, sizeof value); }
  bool checkMagic(uint64_t expected);

  // Sizes travel as 64 bits. Reading refuses one that its 32 bits cannot hold.
  bool writeSize(uint32_t size) { return writeU64(size); }
  bool readSize(uint32_t& size);
  bool writeTaggedSize(uint32_t size, uint64_t magic) { return writeU64(magic) && writeSize(size); }
  bool readTaggedSize(uint32_t& size, uint64_t magic) { return checkMagic(magic) && readSize(size); }

  bool writeString(const std::string& text);
  bool readString(std::string& text);

  // Transfers a magic word and a size, and returns where the block's bytes lie in the message. Null on failure, and
  // when counting.
  void* serializeBlock(uint64_t& size, Direction direction, uint64_t magic);

  // Whether a read met a field that the message does not hold: a length or a count above 32 bits, a string, block or
  // list that runs past the end, or a value that its field cannot take. A request that fails so is refused for that,
  // whatever else it names.
  bool refused() const { return refused_; }
  bool refuse() {
    refused_ = true;
    return false;
  }
  bool refuseValue(uint64_t value);

 private:
  bool readBlockSize(uint64_t& size);

  uint64_t totalSize_;
  uint8_t* start_;
  uint64_t position_ = 0;
  uint64_t origin_ = 0;
  uint64_t originOffset_ = 0;
  bool observed_ = false;
  bool overran_ = false;
  bool refused_ = false;
};

// The cursor over a transport request.
using DaxelBinaryBuffer = BinaryBuffer;

// Copies as much as both sides hold and returns that count.
uint32_t boundedCopy(void* destination, uint32_t destinationSize, const void* source, uint32_t sourceSize);

// Every request opens with its size and its command id, 32 bits each.
inline constexpr uint64_t kMessageHeaderSize = 8;
inline constexpr uint32_t kNoCommand = 0xFFFFFFFF;
void setCommandHeader(BinaryBuffer& message, uint32_t commandId);
uint32_t getCommandId(const BinaryBuffer& message);

}  // namespace vrek
