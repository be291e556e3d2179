/*
 * Transfers fields at a single position in a buffer that the caller owns. Reads and writes first
 * check that the field fits, padding included unless it is packed, then advance through skip.
 * Without a buffer, skip adds to the total instead, so the same row of writes can first measure a
 * message and then fill it. Two flags outlive a failed call: overran_ records that the bytes ran
 * out, and refused_ that a field claims something it may not. Strings, magic words and blocks are
 * built from these transfers.
 */
#include "formats/wire/binary_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "formats/bytes.h"
#include "platform/api_log.h"

namespace vrek {
namespace {

constexpr uint64_t kFieldAlignment = 8;

struct MessageHeader {
  uint32_t size;
  uint32_t commandId;
};
static_assert(sizeof(MessageHeader) == kMessageHeaderSize);

// Saturates, so that an absurd size stays too large for any message.
uint64_t padded(uint64_t size) { return saturatingRoundUp(size, kFieldAlignment); }

// A counting cursor may have a large enough total but has no bytes to access, so the size alone
// does not decide.
bool hasHeader(const BinaryBuffer& message) {
  return !message.isCounting() && message.totalSize() >= kMessageHeaderSize;
}

// Shared by all cursors and not owned. The release store pairs with the acquire load in noteField,
// so a reading thread sees the observer fully built.
std::atomic<FieldObserver*> fieldObserver = nullptr;

constexpr FieldRange kWindowRange{FieldRange::Shape::Upto, UINT32_MAX};

}  // namespace

void observeFields(FieldObserver* observer) { fieldObserver.store(observer, std::memory_order_release); }

// Call it after the transfer, since the field's start is found by going back from the cursor: with
// an origin offset of 100, position 24 and width 8, it reports 116.
void BinaryBuffer::noteField(uint64_t width, FieldRange range) const {
  FieldObserver* const observer = fieldObserver.load(std::memory_order_acquire);
  if (observer && observed_ && !isCounting() && position_ >= width)
    observer->seen(origin_, originOffset_ + position_ - width, width, range);
}

BinaryBuffer::BinaryBuffer(uint64_t totalSize, void* buffer, uint64_t headerOffset)
    : totalSize_(totalSize), start_(static_cast<uint8_t*>(buffer)) {
  // Needs start_ already set, because skip chooses by it: a header of 12 bytes puts a real cursor
  // at position 16, and gives a counting one a total of 16.
  skip(padded(headerOffset));
}

BinaryBuffer::BinaryBuffer(BinaryBuffer&& other) noexcept : BinaryBuffer(0) { *this = std::move(other); }

// The source is left as a counting cursor with a total of 0, so it no longer reaches the buffer.
BinaryBuffer& BinaryBuffer::operator=(BinaryBuffer&& other) noexcept {
  totalSize_ = std::exchange(other.totalSize_, 0);
  start_ = std::exchange(other.start_, nullptr);
  position_ = std::exchange(other.position_, 0);
  origin_ = std::exchange(other.origin_, 0);
  originOffset_ = std::exchange(other.originOffset_, 0);
  observed_ = std::exchange(other.observed_, false);
  overran_ = std::exchange(other.overran_, false);
  refused_ = std::exchange(other.refused_, false);
  return *this;
}

bool BinaryBuffer::write(const void* data, uint64_t size) {
  if (!isCounting()) {
    // The padding needs room too: 5 bytes with 6 remaining fail. Null data fails here even for
    // size 0, but passes when counting.
    if (checkOverflow(padded(size)) || !data) return false;
    std::memcpy(start_ + position_, data, size);
  }
  skip(padded(size));
  return true;
}

bool BinaryBuffer::read(void* out, uint64_t size) {
  void* field = nullptr;
  if (!reserve(size, field)) return false;
  if (out) std::memcpy(out, field, size);
  return true;
}

bool BinaryBuffer::reserve(uint64_t size, void*& field) {
  if (isCounting() || checkOverflow(padded(size))) return false;
  field = start_ + position_;
  skip(padded(size));
  return true;
}

bool BinaryBuffer::writePacked(const void* data, uint64_t size) {
  if (!isCounting()) {
    if (checkOverflow(size) || !data) return false;
    std::memcpy(start_ + position_, data, size);
  }
  skip(size);
  return true;
}

bool BinaryBuffer::readPacked(void* out, uint64_t size) {
  if (isCounting() || checkOverflow(size)) return false;
  if (out) std::memcpy(out, start_ + position_, size);
  skip(size);
  return true;
}

void BinaryBuffer::skip(uint64_t size) {
  uint64_t& advanced = isCounting() ? totalSize_ : position_;
  // Saturating keeps a huge size from wrapping round to a small position or total that later
  // checks would accept.
  advanced = saturatingAdd(advanced, size);
}

bool BinaryBuffer::checkOverflow(uint64_t size) {
  // The position is tested as well because remaining() is 0 both at the end and beyond it; a
  // transfer of 0 bytes may succeed only at the end.
  if (position_ <= totalSize_ && size <= remaining()) return false;
  overran_ = true;
  API_ERROR("BinaryBuffer Overflow occurred! Current addr in the buffer: %p, size to read/write: %" PRIu64
            ", buffer starting addr: %p,  total buffer size %" PRIu64 "\n",
            reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(start_) + position_), size, start_, totalSize_);
  return true;
}

bool BinaryBuffer::hasField() const { return !isCounting() && remaining() >= kFieldAlignment; }

BinaryBuffer::Tag BinaryBuffer::peekTag(uint64_t tag) {
  if (!hasField()) return Tag::Absent;
  const uint64_t field = loadAt<uint64_t>({start_, totalSize_}, position_).value_or(0);
  // noteField describes the field that ends at the cursor, so the cursor steps over the tag and
  // back. The caller consumes the tag itself.
  position_ += sizeof field;
  noteField(sizeof field, {FieldRange::Shape::Section, tag});
  position_ -= sizeof field;
  if (field == tag) return Tag::Present;
  // For tag 0x12, a field of 0x13 means the part is absent, while 0x100000012 is refused.
  if (static_cast<uint32_t>(field) != static_cast<uint32_t>(tag)) return Tag::Absent;
  API_ERROR("Field 0x%" PRIx64 " holds tag 0x%" PRIx64 " only in its low word\n", field, tag);
  refuse();
  return Tag::Refused;
}

bool BinaryBuffer::refuseValue(uint64_t value) {
  API_ERROR("Field value 0x%" PRIx64 " is out of the range of its field\n", value);
  return refuse();
}

bool BinaryBuffer::checkMagic(uint64_t expected) {
  uint64_t found = 0;
  const bool wasRead = read(&found, sizeof found);
  if (wasRead) noteField(sizeof found, {FieldRange::Shape::Exact, expected});
  if (wasRead && found == expected) return true;
  return API_FAIL(false, "Magic check failed. Expecting %" PRIx64 " got %" PRIx64 "\n", expected, found);
}

bool BinaryBuffer::readSize(uint32_t& size) {
  uint64_t wide = 0;
  if (!read(&wide, sizeof wide)) return false;
  noteField(sizeof wide, kWindowRange);
  if (wide > UINT32_MAX) {
    API_WARNING("size_t being trucated, value is probably INVALID. d=%" PRIx64 "\n", wide);
    return refuse();
  }
  size = static_cast<uint32_t>(wide);
  return true;
}

bool BinaryBuffer::writeString(const std::string& text) {
  return writeU64(text.size()) && write(text.data(), text.size());
}

bool BinaryBuffer::readString(std::string& text) {
  uint32_t length = 0;
  void* characters = nullptr;
  if (!readSize(length)) return false;
  // The length is checked against the message before the string grows, so a false one allocates
  // nothing.
  if (!reserve(length, characters)) return refuse();
  text.assign(static_cast<const char*>(characters), length);
  return true;
}

// A block's size is a length, which no message of the host's can hold more of than 32 bits count.
bool BinaryBuffer::readBlockSize(uint64_t& size) {
  if (!read(&size, sizeof size)) return false;
  noteField(sizeof size, kWindowRange);
  return true;
}

// The size is an input when writing and an output when reading. Since null also comes back from
// successful counting, callers must ask isCounting() to tell that from failure.
void* BinaryBuffer::serializeBlock(uint64_t& size, Direction direction, uint64_t magic) {
  const bool opened =
      direction == Direction::Write ? writeU64(magic) && writeU64(size) : checkMagic(magic) && readBlockSize(size);
  if (!opened) return nullptr;
  if (isCounting()) {
    skip(padded(size));
    return nullptr;
  }
  void* block = nullptr;
  // A size above 32 bits that was read gets this far and fails for lack of room. Only reading
  // refuses, because a write that does not fit is not the message's fault.
  if (!reserve(size, block)) {
    if (direction == Direction::Read) refuse();
    return nullptr;
  }
  return block;
}

uint32_t boundedCopy(void* destination, uint32_t destinationSize, const void* source, uint32_t sourceSize) {
  if (!destination || !source) return 0;
  const uint32_t size = std::min(destinationSize, sourceSize);
  std::memcpy(destination, source, size);
  return size;
}

// Records the whole buffer's size, not the cursor's position, and leaves the cursor where it is.
void setCommandHeader(BinaryBuffer& message, uint32_t commandId) {
  const MessageHeader header{static_cast<uint32_t>(message.totalSize()), commandId};
  if (hasHeader(message)) std::memcpy(message.start(), &header, sizeof header);
}

uint32_t getCommandId(const BinaryBuffer& message) {
  return hasHeader(message) ? loadAt<MessageHeader>({message.start(), kMessageHeaderSize}, 0)->commandId : kNoCommand;
}

}  // namespace vrek
