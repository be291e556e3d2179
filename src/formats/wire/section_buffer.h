// The cursor over context metadata of the oldest form, a row of tagged sections.
//
// This library knows that form's sections but not their contents, so a loader refuses such metadata with
// VREK_CONTEXT_ERROR_BINARY_VERSION.
#pragma once

#include "formats/wire/binary_buffer.h"

namespace vrek {

class VrekDaxelBinaryBuffer : public BinaryBuffer {
 public:
  using BinaryBuffer::BinaryBuffer;

  // Reads a section tag; true if it opens section `id` in a version that the directory accepts.
  bool seekSection(uint16_t id);
};

}  // namespace vrek
