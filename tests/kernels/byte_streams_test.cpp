// The passes over long arrays of bytes, against plain loops. The choice: lengths around the vectors and the 64-byte
// lines, conditions that are uniform over whole lines or break that with a single byte at either end of a vector,
// arrays at odd addresses, and a result written over one of its inputs. The comparison: one differing byte anywhere,
// in the stretches that are tested at once and in the rest after them.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernels/byte_streams.h"

namespace kivra {
namespace {

std::vector<uint8_t> plain_choice(const std::vector<uint8_t>& condition, const std::vector<uint8_t>& x,
                                  const std::vector<uint8_t>& y) {
  std::vector<uint8_t> out(condition.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = condition[i] != 0 ? x[i] : y[i];
  return out;
}

// Conditions for `count` bytes: whole lines of one choice, with one byte of the other here and there.
std::vector<uint8_t> condition_of(size_t count, int pattern, std::mt19937& random) {
  std::vector<uint8_t> condition(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t line = i / 64, at = i % 64;
    switch (pattern) {
      case 0:
        condition[i] = uint8_t(random());
        break;  // mostly all nonzero lines, some with a 0
      case 1:
        condition[i] = random() % 2 ? 7 : 0;
        break;  // every line mixed
      case 2:
        condition[i] = line % 3 == 0 ? 0 : 255;
        break;  // uniform lines of both kinds
      case 3:
        condition[i] = at == line % 64 ? 0 : 1;
        break;  // one 0 a line, at every place in turn
      default:
        condition[i] = at == 63 - line % 64 ? 9 : 0;
        break;  // one nonzero a line
    }
  }
  return condition;
}

TEST(ByteStreams, ChooseBytesTakesXWhereTheConditionIsNotZero) {
  std::mt19937 random(3);
  for (const size_t count : {0, 1, 15, 16, 31, 33, 63, 64, 65, 127, 128, 130, 1000, 8192}) {
    for (int pattern = 0; pattern < 5; ++pattern) {
      for (const size_t offset : {0, 1, 17}) {
        SCOPED_TRACE(std::to_string(count) + " bytes, pattern " + std::to_string(pattern) + ", offset " +
                     std::to_string(offset));
        // Every array starts `offset` bytes into its buffer, and the result one byte past a guard that must stay.
        const std::vector<uint8_t> condition = condition_of(count + offset, pattern, random);
        std::vector<uint8_t> x(count + offset), y(count + offset);
        for (size_t i = 0; i < x.size(); ++i) x[i] = uint8_t(random()), y[i] = uint8_t(random());
        const auto tail = [&](const std::vector<uint8_t>& all) { return std::vector(all.begin() + offset, all.end()); };
        const std::vector<uint8_t> want = plain_choice(tail(condition), tail(x), tail(y));
        std::vector<uint8_t> out(count + offset + 2, 0xA5);
        choose_bytes(count, out.data() + offset + 1, condition.data() + offset, x.data() + offset, y.data() + offset);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1 + static_cast<ptrdiff_t>(offset), out.end() - 1), want);
        EXPECT_EQ(out[offset], 0xA5);
        EXPECT_EQ(out.back(), 0xA5);
        const std::vector<uint8_t>* const inputs[] = {&condition, &x, &y};
        for (const std::vector<uint8_t>* over : inputs) {
          std::vector<uint8_t> in_place = *over;
          const auto input = [&](const std::vector<uint8_t>& own) {
            return (&own == over ? in_place.data() : own.data()) + offset;
          };
          choose_bytes(count, in_place.data() + offset, input(condition), input(x), input(y));
          EXPECT_EQ(tail(in_place), want);
        }
      }
    }
  }
}

TEST(ByteStreams, SameBytesFindsOneDifferenceAnywhere) {
  std::mt19937 random(5);
  for (const size_t count : {0, 1, 63, 64, 4095, 4096, 4097, 12288, 12345}) {
    std::vector<uint8_t> a(count + 3);
    for (uint8_t& byte : a) byte = uint8_t(random());
    for (const size_t shift : {0, 1}) {
      const std::vector<uint8_t> b = a;
      const uint8_t* first = a.data() + shift;
      const uint8_t* second = b.data() + shift;
      const size_t length = count + 3 - shift;
      EXPECT_TRUE(same_bytes(first, second, length)) << length;
      for (const size_t place : {size_t{0}, length / 2, length - 1, size_t{4095}, size_t{4096}, size_t{8191}}) {
        if (place >= length) continue;
        std::vector<uint8_t> changed = b;
        changed[shift + place] ^= 0x40;
        EXPECT_FALSE(same_bytes(first, changed.data() + shift, length)) << length << " bytes, at " << place;
        EXPECT_TRUE(same_bytes(first, changed.data() + shift, place)) << length << " bytes, before " << place;
      }
    }
  }
}

}  // namespace
}  // namespace kivra
