// Large payloads inside a message, which are never copied through the cursor.
//
// A reader gets `blob` pointed at the bytes in the message. A writer gives the size, and gets `blob` pointed at the
// place where it must put the bytes; a counting cursor leaves it empty.
#pragma once

#include "formats/bytes.h"
#include "formats/wire/binary_buffer.h"

namespace vrek {

bool readDataBlob(BinaryBuffer& cursor, MutableBytes& blob);
bool writeDataBlob(BinaryBuffer& cursor, uint64_t size, MutableBytes& blob);

// The same bytes as a data blob; the writer also logs where they go.
inline constexpr auto& readBlob = readDataBlob;
bool writeBlob(BinaryBuffer& cursor, uint64_t size, MutableBytes& blob);

// A data blob followed by the id of the context that it belongs to.
bool readBlobRecord(BinaryBuffer& cursor, MutableBytes& blob, uint64_t& contextId);
bool writeBlobRecord(BinaryBuffer& cursor, uint64_t size, MutableBytes& blob, uint64_t contextId);

// The segment block of a context's load request, which has a magic word of its own.
bool readAuxBlob(BinaryBuffer& cursor, MutableBytes& blob);
bool writeAuxBlob(BinaryBuffer& cursor, uint64_t size, MutableBytes& blob);

}  // namespace vrek
