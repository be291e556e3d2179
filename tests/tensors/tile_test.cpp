/*
 * Tests moving tiles of 8 rows of 256 bytes between tensors and a buffer, for flat and blocked
 * layouts with 1, 2 and 4 byte elements. The helpers compute independently where an element sits
 * in a tile and whether a tile reaches it, and the tests compare read_tile, write_tile and
 * raw_copy_by_tiles with that. Fill bytes, 0xEE in buffers and 0xA5 in tensor storage, reveal what
 * was left untouched. The last test sends tiles through a window onto a slice of another tensor.
 */
#include "tensors/tile.h"

#include <gmock/gmock.h>

#include <cstring>

#include "tensors/fake_tensor.h"
#include "testing/owned_tensor.h"

namespace kivra::tileExt {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;
using vrek::testing::OwnedTensor;

constexpr const char* kTiledTypes[] = {"fB", "fH", "fi", "cB", "cH", "ci", "c4#B"};
constexpr uint8_t kUntouched = 0xEE;

uint32_t bits_at(const void* element, size_t bytes) {
  // Starts at zero so that elements narrower than four bytes compare without leftover bits.
  uint32_t bits = 0;
  std::memcpy(&bits, element, bytes);
  return bits;
}

uint32_t bits_at(const Tensor& tensor, const Index4& at) {
  return bits_at(tensor.element_addr(at.batch, at.height, at.width, at.depth), tensor.element_bytes());
}

uint32_t tile_bits(const void* tile, size_t bytes, uint32_t flags, size_t row, size_t column, size_t channel) {
  // 16-bit tiles store columns in pairs, alternating by channel. Column 3, channel 5 is at 1 * 64
  // + 5 * 2 + 1 = 75 when interleaved, and at 3 * 32 + 5 = 101 when unshuffled.
  const bool interleaved = bytes == 2 && !(flags & kUnshuffled);
  const size_t index = interleaved ? column / 2 * 64 + channel * 2 + column % 2 : column * 32 + channel;
  return bits_at(static_cast<const uint8_t*>(tile) + row * 256 + index * bytes, bytes);
}

void fill_distinct(Tensor& tensor) {
  for (size_t i = 0; i < tensor.element_count(); ++i) {
    // A one-byte element keeps bits 3 to 10 of the product. These move by 54 or 55 per element, so
    // neighbours differ, and the pattern repeats after 2048 elements.
    const uint32_t bits = (i + 1) * 2654435761u >> 3;
    std::memcpy(tensor.element_addr(i), &bits, tensor.element_bytes());
  }
}

TileBuffer untouched_buffer() {
  TileBuffer buffer;
  std::memset(&buffer, kUntouched, sizeof buffer);
  return buffer;
}

// Whether tiles reach a position: inside the sizes of a flat tensor, inside the blocks of a crouton.
bool reaches(const Tensor& tensor, const Index4& at) {
  for (size_t i = 0; i < 4; ++i) {
    // Signed, because an origin may be negative. With a pad of 3, height -2 is position 1 of a
    // crouton and can be read, while a flat tensor has nothing there.
    const ptrdiff_t position = at[i] + (tensor.is_flat() ? 0 : tensor.pad(i));
    if (position < 0 || position >= (tensor.is_flat() ? tensor.dim(i) : tensor.max_dim(i))) return false;
  }
  return true;
}

TEST(Tile, ReadsThePartInsideAndLeavesTheRest) {
  // The origins cover tiles that start before the tensor, run past its end, or miss it entirely,
  // as height 40 does.
  const Index4 origins[] = {{1, 0, 0, 0}, {0, -2, -3, 0}, {1, 5, 5, 32}, {0, 9, 10, 20}, {0, -5, 1, -7}, {1, 40, 0, 0}};
  for (const char* code : kTiledTypes) {
    OwnedTensor tensor(code, {2, 11, 13, 40}, {.pad = {0, 3, 3, 0}});
    fill_distinct(*tensor);
    const size_t bytes = tensor->element_bytes();
    // The low bits of the flags give the tile height, here 5 rows, and 0 means the full 8. With
    // kCopy the tile has to land in the buffer even where it could be handed out in place.
    for (const uint32_t flags : {kCopy, kCopy | kUnshuffled | 5}) {
      for (const Index4& origin : origins) {
        TileBuffer buffer = untouched_buffer();
        const uint32_t untouched = bits_at(&buffer, bytes);
        ASSERT_EQ(tensor->read_tile(flags, &buffer, origin.batch, origin.height, origin.width, origin.depth), &buffer);
        for_each_index({1, 8, tile_width(bytes), 32}, [&](int, int row, int column, int channel) {
          const Index4 at = origin + Index4(0, row, column, channel);
          const bool read = reaches(*tensor, at) && (flags == kCopy || row < 5);
          ASSERT_EQ(tile_bits(&buffer, bytes, flags, row, column, channel), read ? bits_at(*tensor, at) : untouched)
              << code << " at " << at.height << "," << at.width << "," << at.depth;
        });
      }
    }
  }
}

TEST(Tile, WritesExactlyTheClippedTile) {
  TileBuffer buffer;
  // Bytes stay at 126 or below, so no written element can pass for the 0xA5 fill, and as 127 does
  // not divide 256 the rows differ.
  for (size_t i = 0; i < sizeof buffer; ++i) buffer.bytes[i] = std::byte(i % 127);
  for (const char* code : kTiledTypes) {
    for (const uint32_t flags : {6u, 6u | kUnshuffled}) {
      for (const Index4& origin :
           {Index4(1, -4, -1, 0), Index4(0, 3, 6, 32), Index4(0, 5, 5, 0), Index4(1, 9, 12, 32)}) {
        OwnedTensor tensor(code, {2, 11, 13, 40}, {.pad = {0, 3, 3, 0}});
        const size_t bytes = tensor->element_bytes();
        const uint32_t untouched = bits_at(*tensor, {});
        tensor->write_tile(flags, &buffer, origin.batch, origin.height, origin.width, origin.depth);
        for_each_index({2, 11, 13, 40}, [&](int b, int h, int w, int d) {
          const auto [batch, row, column, channel] = Index4(b, h, w, d) - origin;
          const bool written =
              batch == 0 && size_t(row) < 6 && size_t(column) < tile_width(bytes) && size_t(channel) < 32;
          ASSERT_EQ(bits_at(*tensor, {b, h, w, d}),
                    written ? tile_bits(&buffer, bytes, flags, row, column, channel) : untouched)
              << code << " at " << h << "," << w << "," << d;
        });
        // The loop above looks at elements within the sizes; the guards catch writes that leave
        // the storage.
        EXPECT_TRUE(tensor.guards_intact()) << code;
      }
    }
  }
  // A block takes whole groups of 32 channels, wherever in its group the tile starts.
  for (const char* code : {"cB", "cH", "ci", "c4#B"}) {
    OwnedTensor aligned(code, {1, 8, 8, 64}), unaligned(code, {1, 8, 8, 64});
    aligned->write_tile(0, &buffer, 0, 0, 0, 32);
    // Channel 37 lies in the group that starts at 32, so this has to write what the call above
    // writes.
    unaligned->write_tile(0, &buffer, 0, 0, 0, 37);
    for_each_index({1, 8, 8, 64}, [&](int b, int h, int w, int d) {
      ASSERT_EQ(bits_at(*unaligned, {b, h, w, d}), bits_at(*aligned, {b, h, w, d})) << code << " at " << d;
    });
  }
}

TEST(Tile, BroadcastRepeatsEveryDimensionOfSizeOne) {
  for (const char* code : kTiledTypes) {
    // Bits 1, 2 and 4 give height, width and depth size one. The batch has size one throughout,
    // yet the tile is read at batch 3.
    for (uint32_t ones = 0; ones < 8; ++ones) {
      OwnedTensor tensor(code, {1, ones & 1 ? 1u : 16u, ones & 2 ? 1u : 16u, ones & 4 ? 1u : 64u});
      fill_distinct(*tensor);
      TileBuffer buffer = untouched_buffer();
      // The result may point into the tensor instead of the buffer, so the checks go through the
      // returned pointer.
      const void* tile = tensor->read_tile(kBroadcast, &buffer, 3, 8, 8, 32);
      for_each_index({1, 8, tile_width(tensor->element_bytes()), 32}, [&](int, int row, int column, int channel) {
        const Index4 at(0, ones & 1 ? 0 : 8 + row, ones & 2 ? 0 : 8 + column, ones & 4 ? 0 : 32 + channel);
        ASSERT_EQ(tile_bits(tile, tensor->element_bytes(), 0, row, column, channel), bits_at(*tensor, at))
            << code << " " << ones;
      });
    }
  }
}

TEST(Tile, IsHandedOutInPlaceOnlyFromOneBlockInItsOwnOrder) {
  const struct {
    const char* code;
    uint32_t flags;
    int h, w;
    bool in_place;
  } cases[] = {
      {"cB", 0, 8, 8, true},    {"cB", 3, 5, 8, true},  {"cB", 4, 5, 8, false},           {"cB", 0, 0, 4, false},
      {"cB", 0, 16, 0, false},  {"cH", 0, 0, 4, true},  {"cH", kUnshuffled, 0, 4, false}, {"ci", 0, 0, 2, true},
      {"c4#B", 0, 0, 0, false}, {"fB", 0, 0, 0, false},
  };
  for (const auto& [code, flags, h, w, in_place] : cases) {
    const OwnedTensor tensor(code, {1, 16, 16, 64});
    TileBuffer buffer = untouched_buffer();
    // The address is computed just for the in-place cases, as height 16 is outside the tensor.
    const void* expected = in_place ? tensor->element_addr(0, h, w, 32) : &buffer;
    EXPECT_EQ(tensor->read_tile(flags | kAddressOnly, &buffer, 0, h, w, 32), expected) << code;
    // An address-only call tells where the tile would be and leaves the buffer alone.
    EXPECT_EQ(bits_at(&buffer, 1), kUntouched);
    EXPECT_EQ(tensor->read_tile(flags, &buffer, 0, h, w, 32), expected) << code;
  }
}

TEST(Tile, CopiesThroughPaddedBlocksAndBack) {
  const std::pair<const char*, const char*> pairs[] = {{"fB", "cB"}, {"fB", "c4#B"}, {"fH", "cH"}, {"fi", "ci"}};
  for (const auto& [flat, blocked] : pairs) {
    // Depths 33 and 65 go one channel past a group of 32, and the padding puts source and
    // destination tiles at different places in their blocks.
    for (const uint32_t depth : {1, 17, 33, 65}) {
      // Tiles in either order of 16-bit columns carry the same elements.
      for (const uint32_t flags : {0u, kUnshuffled}) {
        const std::vector<uint32_t> sizes = {2, 11, 9, depth};
        OwnedTensor source(flat, sizes), result(flat, sizes);
        OwnedTensor padded(blocked, sizes, {.pad = {0, 3, 1, 5}}), aligned(blocked, sizes);
        fill_distinct(*source);
        raw_copy_by_tiles(*padded, *source, flags);
        raw_copy_by_tiles(*aligned, *padded, flags);
        raw_copy_by_tiles(*result, *aligned, flags);
        EXPECT_EQ(padded->get_checksum(), source->get_checksum()) << blocked << " " << depth << " " << flags;
        // The result started with the fill, so equal bytes mean that the whole chain of three
        // copies carried each element.
        EXPECT_EQ(std::memcmp(result->raw_data(), source->raw_data(), source->total_storage_bytes()), 0);
        EXPECT_TRUE(padded.guards_intact() && aligned.guards_intact() && result.guards_intact());
      }
    }
  }
}

TEST(Tile, RefusesTallTilesAndOtherLayouts) {
  TileBuffer buffer;
  OwnedTensor flat("fB", {1, 1, 1, 1});
  EXPECT_THAT([&] { flat->read_tile(9, &buffer, 0, 0, 0, 0); },
              ThrowsMessage<std::runtime_error>(StrEq("tile height")));
  OwnedTensor wider("fH", {1, 1, 1, 1});
  // Copying by tiles moves raw bits without conversion, so one-byte and two-byte tensors cannot be
  // paired.
  EXPECT_THROW(raw_copy_by_tiles(*flat, *wider), std::runtime_error);

  OwnedTensor weights("xwb", {1, 1, 32, 32});
  EXPECT_EQ(weights->tile_support_bits(), 0);
  // Capturing starts before the call because the type's name goes to stderr, while the exception
  // says just "error".
  testing::internal::CaptureStderr();
  EXPECT_THAT([&] { weights->write_tile(0, &buffer, 0, 0, 0, 0); }, ThrowsMessage<std::runtime_error>(StrEq("error")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unsupported: write tile on tensor type: SWeights\n");
}

TEST(TileStoreWindow, TakesTilesForASliceAndHasNoStorage) {
  // Height 9, width 5 and depth 35 are not multiples of a tile, so the last tiles must be clipped
  // or they would overwrite the rest of the whole tensor.
  const Dims4 full = {2, 12, 9, 50}, sizes = {1, 9, 5, 35}, origin = {1, 2, 3, 10};
  const std::pair<const char*, const char*> pairs[] = {{"fB", "cB"}, {"fH", "cH"}, {"fi", "ci"}};
  for (const auto& [flat, blocked] : pairs) {
    OwnedTensor whole(flat, {full.begin(), full.end()});
    OwnedTensor source(blocked, {sizes.begin(), sizes.end()});
    fill_distinct(*source);
    const size_t bytes = whole->element_bytes();
    // The window writes through the whole tensor's memory and owns none, so the whole tensor must
    // outlive it.
    TileStoreWindowTensor window({whole->raw_data(), bytes, full, sizes, origin}, whole->interface());

    raw_copy_by_tiles(window, *source);
    const uint32_t untouched = bits_at(std::vector<uint8_t>(4, 0xA5).data(), bytes);
    for_each_index(full, [&](int b, int h, int w, int d) {
      const Index4 at = Index4(b, h, w, d) - origin;
      const bool inside = at.batch == 0 && size_t(at.height) < 9 && size_t(at.width) < 5 && size_t(at.depth) < 35;
      ASSERT_EQ(bits_at(*whole, {b, h, w, d}), inside ? bits_at(*source, at) : untouched) << flat;
    });
    // The last element is origin plus sizes minus one: 1, 2 + 8, 3 + 4 and 10 + 34.
    EXPECT_EQ(window.element_addr(window.element_count() - 1), whole->element_addr(1, 10, 7, 44));
    EXPECT_EQ(window.raw_data(), nullptr);
    EXPECT_THAT([&] { window.total_storage_bytes(); },
                ThrowsMessage<FakeTensor_badmethod>(StrEq("total_storage_bytes")));
  }
}

}  // namespace
}  // namespace kivra::tileExt
