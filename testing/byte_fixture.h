// Stored bytes for tests: spelled out by hand, and then damaged.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <span>
#include <string_view>
#include <vector>

namespace vrek::testing {

// Appends little-endian values with no padding between them.
struct ByteString : std::vector<uint8_t> {
  ByteString& u8(std::initializer_list<uint8_t> values) { return append(values); }
  ByteString& u16(std::initializer_list<uint16_t> values) { return append(values); }
  ByteString& u32(std::initializer_list<uint32_t> values) { return append(values); }
  ByteString& u64(std::initializer_list<uint64_t> values) { return append(values); }
  ByteString& text(std::string_view characters) { return append(characters); }

  ByteString& padTo(size_t length) {
    resize(length);
    return *this;
  }

  ByteString& append(const auto& values) {
    for (const std::byte byte : std::as_bytes(std::span(values))) push_back(static_cast<uint8_t>(byte));
    return *this;
  }
};

inline std::string_view asText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Writes `to` over the first little-endian word that holds `from`, so that a writer can put a small marked value where
// a test wants one that it could not write; false where there is none.
inline bool replaceWord(std::span<uint8_t> bytes, uint32_t from, uint32_t to) {
  const auto word = [](uint32_t value) { return std::bit_cast<std::array<uint8_t, sizeof(value)>>(value); };
  const auto found = std::ranges::search(bytes, word(from));
  if (found.empty()) return false;
  std::ranges::copy(word(to), found.begin());
  return true;
}

// These two hand out buffers of the exact size, so that the address sanitizer sees any read past the end.

void forEachTruncation(std::span<const uint8_t> intact, auto&& use) {
  for (size_t size = 0; size < intact.size(); ++size) use(std::vector(intact.begin(), intact.begin() + size));
}

// The same mutations on every run: a few bytes each, nudged or set to values that counts and offsets trip over.
void forEachMutation(std::span<const uint8_t> intact, int count, auto&& use) {
  std::mt19937 random(intact.size());
  for (int i = 0; i < count; ++i) {
    std::vector mutated(intact.begin(), intact.end());
    for (int changes = 1 + i % 4; changes > 0; --changes) {
      uint8_t& byte = mutated[random() % mutated.size()];
      const int choices[] = {0, 0xFF, byte + 1, byte - 1, byte + 4, static_cast<int>(random() % 256)};
      byte = static_cast<uint8_t>(choices[random() % std::size(choices)]);
    }
    use(std::move(mutated));
  }
}

}  // namespace vrek::testing
