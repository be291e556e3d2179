// Several of the ops that the host inserts carry a table: a length in bytes, and that many bytes of words.
#pragma once

#include "tensors/serial/word_stream.h"

namespace kivra {

// A stream of the table alone, so that reading it cannot run on into the next record.
inline WordStream read_payload(WordStream& record) { return WordStream(record.read_bytes(record.read_u32())); }

}  // namespace kivra
