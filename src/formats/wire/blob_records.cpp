/*
 * Places large payloads in a message as a magic word, a size and the padded bytes, and gives the
 * caller a view of them there. Both kinds of blob share transferBlob and differ in their magic
 * word. The views own nothing, so the message's buffer must outlive them.
 */
#include "formats/wire/blob_records.h"

#include "formats/wire/fields.h"
#include "platform/api_log.h"

namespace vrek {
namespace {

using Direction = BinaryBuffer::Direction;

constexpr uint64_t kDataBlobMagic = 0xBE990032;
constexpr uint64_t kAuxBlobMagic = 0xBE990033;

bool transferBlob(BinaryBuffer& cursor, Direction direction, uint64_t magic, uint64_t size, MutableBytes& blob) {
  auto* block = static_cast<uint8_t*>(cursor.serializeBlock(size, direction, magic));
  // On a read, the size passed in is replaced by the message's. It may hold a false claim when the
  // block fails, so a null block gets length 0.
  blob = {block, block ? size : 0};
  // A block of 0 bytes still has a non-null place in the buffer, so null means failure unless
  // counting.
  return block || cursor.isCounting();
}

}  // namespace

bool readDataBlob(BinaryBuffer& cursor, MutableBytes& blob) {
  return transferBlob(cursor, Direction::Read, kDataBlobMagic, 0, blob);
}

bool writeDataBlob(BinaryBuffer& cursor, uint64_t size, MutableBytes& blob) {
  return transferBlob(cursor, Direction::Write, kDataBlobMagic, size, blob);
}

bool writeBlob(BinaryBuffer& cursor, uint64_t size, MutableBytes& blob) {
  const bool written = writeDataBlob(cursor, size, blob);
  API_VERBOSE("isMeasuring:%d, ptr:%p\n", cursor.isCounting(), blob.data());
  return written;
}

bool readBlobRecord(BinaryBuffer& cursor, MutableBytes& blob, uint64_t& contextId) {
  return readDataBlob(cursor, blob) && readFields(cursor, contextId);
}

bool writeBlobRecord(BinaryBuffer& cursor, uint64_t size, MutableBytes& blob, uint64_t contextId) {
  return writeDataBlob(cursor, size, blob) && writeFields(cursor, contextId);
}

bool readAuxBlob(BinaryBuffer& cursor, MutableBytes& blob) {
  return transferBlob(cursor, Direction::Read, kAuxBlobMagic, 0, blob);
}

bool writeAuxBlob(BinaryBuffer& cursor, uint64_t size, MutableBytes& blob) {
  return transferBlob(cursor, Direction::Write, kAuxBlobMagic, size, blob);
}

}  // namespace vrek
