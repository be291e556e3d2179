#include <gtest/gtest.h>

#include "formats/gbc/gbc_builder.h"
#include "formats/schemas/gbc_generated.h"
#include "testing/byte_fixture.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

using namespace daxel::blob;

// A container of 256 bytes with blobs "a" and "b". Its table of contents ends at byte 184.
struct HandWritten {
  struct Blob {
    uint64_t offset, size, alignment;
  };
  Blob a{192, 32, 64};
  Blob b{224, 32, 16};
  uint64_t dataOffset = 184;
  uint64_t totalSize = 256;
  uint64_t contentsSize = 152;

  ByteString bytes() const {
    ByteString out;
    out.u64({4, 1, 2, contentsSize});
    out.u32({16}).u16({10, 24, 8, uint16_t(totalSize ? 16 : 0), 4, 0});  // root offset, root vtable
    out.u32({12, 20}).u64({dataOffset, totalSize});                      // root table
    out.u32({2, 28, 56}).u16({14, 32, 4, 8, 16, 0, 24, 0, 0, 0});        // blob vector, blob vtable
    out.u32({20, 60}).u64({a.size, a.alignment, a.offset});
    out.u32({52, 36}).u64({b.size, b.alignment, b.offset});
    out.u32({1, 'a', 1, 'b'});
    return out.padTo(256);
  }
};

TEST(Gbc, ReadsAHandWrittenContainerAtAnyAddress) {
  for (const size_t shift : {0, 3}) {
    const ByteString shifted = ByteString().padTo(shift).append(HandWritten().bytes());
    const Bytes container = Bytes(shifted).subspan(shift);
    Vrek_Version_t version{};
    GBCBlobDescriptor blob;
    EXPECT_EQ(gbcValidateBuffer(container), 0u);
    EXPECT_EQ(gbcGetVersion(container, version), 0u);
    EXPECT_EQ(std::tie(version.major, version.minor, version.patch), std::tuple(4u, 1u, 2u));
    ASSERT_EQ(gbcGetBlobDescriptor(container, "b", blob), 0u);
    EXPECT_EQ(blob.data.data(), &container[224]);
    EXPECT_EQ(std::tie(blob.size, blob.alignment), std::tuple(32u, 16u));
    EXPECT_EQ(gbcGetBlobDescriptor(container, "c", blob), 5000u);
  }
}

TEST(Gbc, SaysWhatIsWrongWithAContainer) {
  const std::pair<HandWritten, const char*> kCases[] = {
      {{.contentsSize = 225}, "buffer size 256 insufficient for metadata (needs 257)"},
      {{.contentsSize = UINT64_MAX - 8}, "insufficient for metadata"},
      {{.contentsSize = 0}, "metadata structure verification failed"},
      {{.dataOffset = 183}, "data region offset 183 overlaps metadata (expected >= 184)"},
      {{.dataOffset = 257}, "data region offset 257 exceeds buffer size 256"},
      {{.totalSize = 257}, "buffer size 256 less than declared size 257 (file truncated)"},
      {{.a = {128, 8, 0}}, "blob 'a' at index 0 has invalid offset 128 (overlaps header region, minimum=184)"},
      {{.b = {232, 8, 16}}, "blob 'b' at index 1 has misaligned offset 232 (required alignment=16)"},
      {{.b = {225, 8, 16}}, "blob 'b' at index 1 has misaligned offset 225 (required alignment=16)"},
      {{.totalSize = 255}, "blob 'b' at index 1 extends beyond declared size (end=256 > declared=255)"},
      {{.b = {224, 33, 0}, .totalSize = 0}, "blob 'b' at index 1 extends beyond buffer (end=257 > size=256)"},
      {{.b = {224, UINT64_MAX - 200, 0}}, "extends beyond declared size"},
      {{.a = {220, 8, 0}, .b = {184, 37, 0}}, "blob 'b' (end=221) overlaps with blob 'a' (start=220)"},
      {{.a = {220, 8, 0}, .b = {223, 1, 0}}, "blob 'a' (end=228) overlaps with blob 'b' (start=223)"},
  };
  for (const auto& [container, message] : kCases) {
    const LogCapture log;
    EXPECT_EQ(gbcValidateBuffer(container.bytes()), 5000u) << message;
    EXPECT_TRUE(log.contains(message)) << log.text();
  }
  EXPECT_EQ(gbcValidateBuffer(HandWritten{.b = {200, 0, 0}}.bytes()), 0u) << "an empty blob overlaps nothing";
  const LogCapture log;
  EXPECT_EQ(gbcValidateBuffer(Bytes(HandWritten().bytes()).first(31)), 5000u);
  EXPECT_TRUE(log.contains("buffer size 31 is less than required 32 bytes")) << log.text();
}

TEST(Gbc, GivesNoDataForABlobThatIsNotPlaced) {
  const ByteString container = HandWritten{.a = {0, 1 << 20, 0}}.bytes();
  GBCBlobDescriptor blob;
  EXPECT_EQ(gbcValidateBuffer(container), 0u);
  ASSERT_EQ(gbcGetBlobDescriptor(container, "a", blob), 0u);
  EXPECT_EQ(blob.size, 0u);
  EXPECT_TRUE(blob.data.empty());
}

// Every entry names one shared descriptor of a long name: small stored, huge once copied out.
TEST(Gbc, RefusesToCopyOutMoreThanItHolds) {
  for (const size_t entries : {size_t{1}, size_t{100}}) {
    flatbuffers::FlatBufferBuilder builder;
    const auto blob = schema::CreateGBCBlobDescriptor(builder, builder.CreateString(std::string(60'000, 'n')));
    const auto contents = schema::CreateGBCMetadata(builder, 0, 0, builder.CreateVector(std::vector(entries, blob)));
    builder.Finish(contents);
    ByteString container = ByteString().u64({4, 0, 6, builder.GetSize()});
    container.append(std::span(builder.GetBufferPointer(), builder.GetSize()));
    std::vector<GBCBlobDescriptor> blobs;
    EXPECT_EQ(gbcGetBlobDescriptors(container, blobs), entries == 1 ? 0u : 5000u) << entries;
  }
}

TEST(Gbc, SurvivesDamage) {
  const LogCapture quiet;
  forEachTruncation(HandWritten().bytes(), [](auto cut) { EXPECT_EQ(gbcValidateBuffer(cut), 5000u); });
  forEachMutation(HandWritten().bytes(), 4000, [](auto mutated) {
    gbcValidateBuffer(mutated);
    std::vector<GBCBlobDescriptor> blobs;
    gbcGetBlobDescriptors(mutated, blobs);
    for (const auto& blob : blobs) EXPECT_TRUE(blob.data.empty() || &blob.data.back() <= &mutated.back());
  });
}

TEST(GbcBuilder, PlacesTheMostAlignedBlobFirst) {
  const LogCapture log;
  const ByteString note = ByteString().text("note");
  GBCBuilder builder;
  builder.registerBlob({"p", 10, 4});
  builder.registerBlob({"q", 100, 64, "label", note});
  builder.registerBlob({"r", 8, 4});
  EXPECT_EQ(builder.registerBlob({"p", 1}), 5000u);

  std::vector<uint8_t> container(builder.calculateSize());
  MutableBytes slot;
  EXPECT_EQ(builder.initializeBuffer(MutableBytes(container).subspan(1), {4, 0, 6}), 5000u);
  EXPECT_EQ(builder.getBlobData("r", slot), 5000u);
  ASSERT_EQ(builder.initializeBuffer(container, {4, 0, 6}), 0u);
  ASSERT_EQ(builder.getBlobData("r", slot), 0u);

  std::vector<GBCBlobDescriptor> blobs;
  EXPECT_EQ(gbcValidateBuffer(container), 0u);
  ASSERT_EQ(gbcGetBlobDescriptors(container, blobs), 0u);
  ASSERT_EQ(blobs.size(), 3u);
  const uint64_t start = kivra::round_up(32 + *loadAt<uint64_t>(container, 24), 64);
  EXPECT_EQ(std::tie(blobs[0].name, blobs[0].offset), std::tuple("q", start));
  EXPECT_EQ(std::tie(blobs[1].name, blobs[1].offset), std::tuple("p", start + 100));
  EXPECT_EQ(slot.data(), &container[start + 112]);
  EXPECT_EQ(container.size(), start + 120);
  EXPECT_EQ(blobs[0].label, "label");
  EXPECT_EQ(asText(blobs[0].metadata), "note");
}

}  // namespace
}  // namespace vrek::testing
