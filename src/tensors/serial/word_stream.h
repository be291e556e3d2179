// A serialized graph is a stream of little-endian 32-bit words, read strictly forwards. A buffer of bytes is padded to
// a whole number of words. Every read is checked against the end of the stream and throws std::length_error there.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace kivra {

class WordStream {
 public:
  static constexpr size_t kWordBytes = 4;

  explicit WordStream(std::span<const std::byte> bytes)
      : start_(bytes.data()), cursor_(start_), end_(start_ + bytes.size()) {}

  uint32_t read_u32() { return read<uint32_t>(); }
  int32_t read_i32() { return read<int32_t>(); }
  float read_f32() { return read<float>(); }
  uint64_t read_u64() { return read<uint64_t>(); }

  template <size_t N>
  std::array<uint32_t, N> read_words() {
    return read<std::array<uint32_t, N>>();
  }

  // Any record of whole words.
  template <typename Record>
  Record read() {
    static_assert(std::endian::native == std::endian::little && sizeof(Record) % kWordBytes == 0);
    Record record;
    std::memcpy(&record, take(sizeof record), sizeof record);
    return record;
  }

  void deserialize_uint32_arr(uint32_t* words, size_t count) { deserialize_fread(words, count * kWordBytes, false); }
  void deserialize_skip_words(uint64_t count) { take(count * kWordBytes); }

  // Copies `size` bytes, or skips them if `destination` is null; with `pad`, skips on to the next word.
  void deserialize_fread(void* destination, size_t size, bool pad);
  // Both answer the number of bytes copied. The second reads that number from the stream, and throws above `max_size`.
  size_t deserialize_buf(size_t size, void* destination);
  size_t deserialize_buf_withlen(size_t max_size, void* destination);

  // A padded buffer where it lies in the stream.
  std::span<const std::byte> read_bytes(size_t size);

  // Throws unless that many words are left. Call it before a count from the stream sizes anything.
  void require_words(uint64_t count) const {
    if (count > words_left()) throw_underflow();
  }

  size_t words_left() const { return static_cast<size_t>(end_ - cursor_) / kWordBytes; }
  // In bytes from the start of the stream.
  size_t position() const { return static_cast<size_t>(cursor_ - start_); }
  std::span<const std::byte> bytes() const { return {start_, end_}; }

  // The bytes [base + from, base + to) of the stream, where `base` is a position that has been reached already.
  std::span<const std::byte> get_forward_span(uint32_t base, uint32_t from, uint32_t to) const;
  // Goes on reading behind a result of `get_forward_span`.
  void skip_to_after_span(std::span<const std::byte> span) { cursor_ = span.data() + span.size(); }

 protected:
  std::span<const std::byte> read_bytes_withlen(size_t max_size);

 private:
  const std::byte* take(uint64_t size) {
    if (size > static_cast<size_t>(end_ - cursor_)) [[unlikely]]
      throw_underflow();
    const std::byte* first = cursor_;
    cursor_ += size;
    return first;
  }

  void skip_padding() { take(-position() % kWordBytes); }
  [[noreturn]] static void throw_underflow();

  const std::byte* start_;
  const std::byte* cursor_;
  const std::byte* end_;
};

}  // namespace kivra
