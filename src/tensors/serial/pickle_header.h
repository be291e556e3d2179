// The header that opens a serialized graph (a "pickle"): a magic word, a word with the header's length and the content
// type, and then the sub-records Id (optional), Sz and Vr.
#pragma once

#include <cstdint>
#include <string>

#include "tensors/serial/word_stream.h"

namespace kivra {

struct PickleHeader {
  static constexpr uint32_t kGraphContent = 1;

  uint32_t content_type = 0;

  // The six words of Sz; the last two are optional.
  uint32_t inline_constants_word = 0;  // Where the constants that follow the graph start, in words.
  uint32_t vtcm_size_256 = 0;          // In units of 256 bytes.
  uint32_t reserved_3 = 0;
  uint32_t min_architecture = 0;
  uint32_t reserved_5 = 0;
  uint32_t crate_size_16 = 0;  // In units of 16 bytes.

  std::string version;
};

enum PickleHeaderStatus : int {
  kPickleHeaderOk = 0,
  kPickleBadMagicOrLength = -1,
  kPickleBadId = -2,
  kPickleBadSizes = -3,
  kPickleBadVersion = -4,
};

// Leaves the stream behind the header. Throws, like any read, if the stream ends inside it.
PickleHeaderStatus read_pickle_header(WordStream& stream, PickleHeader& header);

}  // namespace kivra
