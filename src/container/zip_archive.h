// The directory of a ZIP or ZIP64 archive that lies in memory.
//
// Entries are used where they lie, so only stored ones have data, and their checksums are not read: that would touch
// every page of gigabytes of weights.
#pragma once

#include <string_view>
#include <vector>

#include "formats/bytes.h"

namespace vrek::zip {

struct Entry {
  std::string_view name;
  std::optional<Bytes> data;  // nothing for a compressed or encrypted entry
};

// The entries, which point into the archive; nothing if any part of the directory or of an entry lies outside it.
std::optional<std::vector<Entry>> readDirectory(Bytes archive);

// Whether the archive opens with a ZIP64 entry and closes with a directory's end that has no comment.
bool looksLikeZip64(Bytes archive);

}  // namespace vrek::zip
