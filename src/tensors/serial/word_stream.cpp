/*
 * Copies, views and skips all advance through `take`, which checks the bounds before it moves the
 * cursor. Padding follows from the position in the stream and not from the size of a buffer.
 */
#include "tensors/serial/word_stream.h"

#include <algorithm>
#include <stdexcept>

#include "platform/log.h"

namespace kivra {

void WordStream::deserialize_fread(void* destination, size_t size, bool pad) {
  const std::byte* source = take(size);
  if (destination) std::copy_n(source, size, static_cast<std::byte*>(destination));
  // After 5 bytes read from position 8 the position is 13, and 3 bytes of padding lead on to 16.
  if (pad) skip_padding();
}

size_t WordStream::deserialize_buf(size_t size, void* destination) {
  deserialize_fread(destination, size, true);
  return size;
}

// `destination` must have room for `max_size` bytes, since the actual size is known only from the
// stream.
size_t WordStream::deserialize_buf_withlen(size_t max_size, void* destination) {
  const std::span<const std::byte> source = read_bytes_withlen(max_size);
  std::ranges::copy(source, static_cast<std::byte*>(destination));
  return source.size();
}

std::span<const std::byte> WordStream::read_bytes(size_t size) {
  const std::byte* first = take(size);
  skip_padding();
  return {first, size};
}

std::span<const std::byte> WordStream::read_bytes_withlen(size_t max_size) {
  const uint32_t size = read_u32();
  if (size > max_size) throw std::runtime_error("Deserializing too many bytes");
  return read_bytes(size);
}

std::span<const std::byte> WordStream::get_forward_span(uint32_t base, uint32_t from, uint32_t to) const {
  // With `from` below `to` the length cannot wrap, and the sum is formed in 64 bits for the same
  // reason. Base 100 with 8 and 24 gives the 16 bytes from 108 on; an empty range throws.
  if (from >= to || base > position() || uint64_t{base} + to > bytes().size()) {
    throw std::runtime_error("bad get_forward_span");
  }
  return bytes().subspan(size_t{base} + from, to - from);
}

void WordStream::throw_underflow() {
  KIVRA_ERROR("deserializer", 471, "over-read of serialized data\n");
  throw std::length_error("deserialize underflow");
}

}  // namespace kivra
