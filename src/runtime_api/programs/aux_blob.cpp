/*
 * Reads the records one after another through a bounds-aware cursor and yields either the whole
 * list or nothing.
 */
#include "runtime_api/programs/aux_blob.h"

#include "formats/graph_blob/word_cursor.h"
#include "runtime_api/programs/handles.h"

namespace kivra::gpe {

std::optional<std::vector<AuxRecord>> parse_aux_blob(vrek::Bytes blob) {
  vrek::WordCursor cursor(blob, 0);
  if (cursor.read() != kProgramMarker) return std::nullopt;
  std::vector<AuxRecord> records;
  // The cursor is asked before each record, so a count larger than the blob ends the loop early.
  for (uint32_t left = cursor.read(); left > 0 && cursor.ok(); --left) {
    // Braced initialisers run from left to right, so the reads follow the order of the fields.
    records.push_back(
        {.node_id = cursor.read(), .tensor_ids = cursor.readCountedWords(), .graph = cursor.readCountedBytes()});
  }
  if (!cursor.ok()) return std::nullopt;
  return records;
}

}  // namespace kivra::gpe
