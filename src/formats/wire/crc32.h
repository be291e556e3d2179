// The checksum of the safe transport mode: the CRC-32 of IEEE 802.3 over a list of buffers, taken as one stream.
//
// The host applies the initial value together with the first buffer's first byte, so a list that opens with an empty
// buffer starts from 0 instead. Both sides must agree, and this side does the same.
#pragma once

#include "formats/bytes.h"

namespace vrek {

enum class CrcStatus : uint32_t { Ok = 0, InvalidArgument = 0x111, Mismatch = 0x222 };

// An empty list is an invalid argument.
CrcStatus crc32_generate(std::span<const Bytes> buffers, uint32_t* crc);
CrcStatus crc32_check(std::span<const Bytes> buffers, uint32_t expected);

}  // namespace vrek
