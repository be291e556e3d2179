// The container in which auxiliary graphs travel: the program marker, a count, and that many records.
#pragma once

#include <vector>

#include "formats/bytes.h"

namespace kivra::gpe {

struct AuxRecord {
  uint32_t node_id;
  std::vector<uint32_t> tensor_ids;
  vrek::Bytes graph;  // Inside the blob.
};

// Nothing for bytes that are no such blob, or one that is cut short.
std::optional<std::vector<AuxRecord>> parse_aux_blob(vrek::Bytes blob);

}  // namespace kivra::gpe
