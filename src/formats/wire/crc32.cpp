/*
 * Computes a CRC-32 by table lookup, eight bytes at a time and then singly for the tail. The
 * remainder carries over from one buffer to the next, so the checksum covers them as one stream.
 */
#include "formats/wire/crc32.h"

#include <array>

namespace vrek {
namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320;
constexpr size_t kStride = sizeof(uint64_t);

// kRemainders[n][b] is the remainder of byte b followed by n zero bytes.
constexpr auto kRemainders = [] {
  std::array<std::array<uint32_t, 256>, kStride> tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t remainder = byte;
    // The remainder is not reset between tables: eight more shifts append one more zero byte.
    for (auto& table : tables) {
      for (int bit = 0; bit < 8; ++bit) remainder = (remainder >> 1) ^ (remainder & 1 ? kReflectedPolynomial : 0);
      table[byte] = remainder;
    }
  }
  return tables;
}();

uint32_t crc32Update(uint32_t remainder, Bytes data) {
  for (; data.size() >= kStride; data = data.subspan(kStride)) {
    const uint64_t word = *loadAt<uint64_t>(data, 0) ^ remainder;
    remainder = 0;
    // Byte i of the word has 7 - i bytes after it, so byte 0 uses table 7 and byte 7 uses table 0.
    for (size_t i = 0; i < kStride; ++i) remainder ^= kRemainders[kStride - 1 - i][(word >> (8 * i)) & 0xFF];
  }
  for (const uint8_t byte : data) remainder = (remainder >> 8) ^ kRemainders[0][(remainder ^ byte) & 0xFF];
  return remainder;
}

}  // namespace

CrcStatus crc32_generate(std::span<const Bytes> buffers, uint32_t* crc) {
  if (buffers.empty() || !crc) return CrcStatus::InvalidArgument;
  // A list of only empty buffers therefore yields 0xFFFFFFFF, the complement of 0.
  uint32_t remainder = buffers.front().empty() ? 0 : 0xFFFFFFFF;
  for (const Bytes buffer : buffers) remainder = crc32Update(remainder, buffer);
  *crc = ~remainder;
  return CrcStatus::Ok;
}

CrcStatus crc32_check(std::span<const Bytes> buffers, uint32_t expected) {
  uint32_t crc = 0;
  if (const CrcStatus status = crc32_generate(buffers, &crc); status != CrcStatus::Ok) return status;
  return crc == expected ? CrcStatus::Ok : CrcStatus::Mismatch;
}

}  // namespace vrek
