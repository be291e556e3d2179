/*
 * Checks how message records are laid out in bytes, from the cursor that walks a message up to
 * whole graph records, and the checksum of a stream that comes in pieces. The expected bytes are
 * spelled out by hand, and the writers run twice, once over a cursor that only counts and once
 * over real memory. Reading then starts from a fresh cursor over the same bytes. A cursor moves as
 * it is used, so the order of calls within a case matters. Short, oversized and altered messages
 * show what the readers refuse and what they leave behind.
 */
#include <gmock/gmock.h>

#include "formats/wire/address_records.h"
#include "formats/wire/blob_records.h"
#include "formats/wire/crc32.h"
#include "formats/wire/graph_record.h"
#include "formats/wire/host_records.h"
#include "formats/wire/section_buffer.h"
#include "testing/byte_fixture.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// The cursor starts at position 0 and points into the vector, which must therefore stay alive and
// keep its size while the cursor is in use.
BinaryBuffer cursorOver(std::vector<uint8_t>& bytes) { return {bytes.size(), bytes.data(), 0}; }
ByteString cells(std::initializer_list<uint64_t> values) { return ByteString().u64(values); }

// Sizes a message, then writes it into zeros.
std::vector<uint8_t> written(auto&& write) {
  // A cursor without memory only adds up sizes. The callback runs once for it and once for the
  // real message, so it must give the same result both times.
  BinaryBuffer counter(0);
  EXPECT_TRUE(write(counter));
  std::vector<uint8_t> message(counter.totalSize());
  BinaryBuffer cursor = cursorOver(message);
  EXPECT_TRUE(write(cursor));
  // Nothing may be left over, or the counting pass and the writing pass disagree about the size.
  EXPECT_EQ(cursor.remaining(), 0u);
  return message;
}

// The record is written as these bytes, reads back from them, and does not from any fewer.
template <typename Record>
void expectWireForm(const Record& record, std::vector<uint8_t> bytes) {
  const LogCapture quiet;
  EXPECT_EQ(written([&](auto& cursor) { return writeFields(cursor, record); }), bytes);
  EXPECT_EQ(sizeOfFields(record), bytes.size());
  Record read{};
  BinaryBuffer whole = cursorOver(bytes);
  ASSERT_TRUE(readFields(whole, read));
  // Comparing the bytes of a second write, not the records, finds a field lost in reading without
  // asking the record type for an equality operator.
  EXPECT_EQ(written([&](auto& cursor) { return writeFields(cursor, read); }), bytes);
  forEachTruncation(bytes, [&](auto cut) {
    BinaryBuffer cursor = cursorOver(cut);
    EXPECT_FALSE(readFields(cursor, read));
  });
}

TEST(BinaryBuffer, PadsFieldsWithoutTouchingThePadding) {
  // The dots show which bytes a write leaves alone. The header takes 8 bytes, the length 8 and
  // "abc" 3, and the next five dots survive as padding up to 24.
  std::vector<uint8_t> message(24, '.');
  BinaryBuffer cursor(message.size(), message.data(), 3);
  setCommandHeader(cursor, 14);
  ASSERT_TRUE(cursor.writeString("abc"));
  EXPECT_EQ(message, ByteString().u32({24, 14}).u64({3}).text("abc....."));
  EXPECT_EQ(getCommandId(cursor), 14u);
  // Neither a cursor without memory nor a message of 7 bytes holds a whole 8-byte header, so there
  // is no command to report.
  EXPECT_EQ(getCommandId(BinaryBuffer(8)), kNoCommand);
  EXPECT_EQ(getCommandId(BinaryBuffer(7, message.data(), 8)), kNoCommand);
  EXPECT_EQ(getCommandId(BinaryBuffer(8, message.data(), 8)), 14u) << "a message may be its header alone";
  EXPECT_TRUE(BinaryBuffer(16, message.data(), 8).hasField());
  EXPECT_FALSE(BinaryBuffer(12, message.data(), 8).hasField()) << "only a whole field is peeked at";

  const LogCapture log;
  // The message is full at 24. One byte would take a padded field of 8, which is the size that the
  // log names, and the refused write must not move the position.
  EXPECT_FALSE(cursor.write("x", 1));
  EXPECT_EQ(cursor.position(), 24u);
  EXPECT_TRUE(log.contains("size to read/write: 8, buffer starting addr"));
  cursor.skip(1);
  EXPECT_FALSE(cursor.read(nullptr, 0));
}

TEST(BinaryBuffer, ConsumesAWrongMagicAndRefusesWideSizes) {
  const LogCapture log;
  ByteString message = cells({0xAB, 0xCD, 0x100000005});
  BinaryBuffer cursor = cursorOver(message);
  uint32_t size = 0;
  // The failed check still consumes 0xAB, so the tagged read below meets 0xCD as its tag and
  // 0x100000005 as its size. That size needs 33 bits: it must be refused, not cut down to 5. Only
  // this second failure marks the cursor as refused.
  EXPECT_FALSE(cursor.checkMagic(0xCD));
  ByteString wide = cells({0x1000000CD});
  EXPECT_FALSE(cursorOver(wide).checkMagic(0xCD)) << "the magic is a whole 64-bit word";
  EXPECT_FALSE(cursor.refused());
  EXPECT_FALSE(cursor.readTaggedSize(size, 0xCD));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(cursor.refused());
  EXPECT_TRUE(log.contains(" <E> Magic check failed. Expecting cd got ab\n"));
  EXPECT_TRUE(log.contains(" <W> size_t being trucated, value is probably INVALID. d=100000005\n"));
}

TEST(BinaryBuffer, SeeksOnlySectionsOfAcceptedVersions) {
  ByteString tags = cells({0xBD000904, 0xBD000905, 0xBD000A01, 0xBC000901});
  VrekDaxelBinaryBuffer cursor(tags.size(), tags.data(), 0);
  for (const bool accepted : {true, false, false, false}) EXPECT_EQ(cursor.seekSection(9), accepted);
}

TEST(BlobRecords, PointIntoTheMessage) {
  std::vector<uint8_t> message = written([](BinaryBuffer& cursor) {
    MutableBytes blob;
    const bool placed = writeBlobRecord(cursor, 5, blob, 77);
    // The writer hands back the place of the payload inside the message, to be filled afterwards.
    // The five bytes start at 16 and are padded to 24, where the 77 follows.
    std::ranges::fill(blob, 'x');
    return placed && writeAuxBlob(cursor, 0, blob);
  });
  EXPECT_EQ(message, cells({0xBE990032, 5}).text("xxxxx").padTo(24).u64({77, 0xBE990033, 0}));

  BinaryBuffer cursor = cursorOver(message);
  MutableBytes blob;
  uint64_t contextId = 0;
  ASSERT_TRUE(readBlobRecord(cursor, blob, contextId));
  // The blob is not copied: it is valid only as long as the message is.
  EXPECT_EQ(blob.data(), &message[16]);
  EXPECT_EQ(blob.size(), 5u);
  EXPECT_EQ(contextId, 77u);
  EXPECT_TRUE(readAuxBlob(cursor, blob));
}

TEST(BlobRecords, RefuseSizesThatWouldWrap) {
  const LogCapture quiet;
  // Only 8 bytes follow the size, so 9 is too many. Rounding UINT64_MAX or UINT64_MAX - 6 up to a
  // multiple of 8 wraps to 0. UINT64_MAX - 15 is such a multiple already, but adding the 16 bytes
  // before the payload wraps it to 0.
  for (const uint64_t size : {uint64_t{9}, UINT64_MAX, UINT64_MAX - 6, UINT64_MAX - 15}) {
    ByteString message = cells({0xBE990032, size, 0});
    BinaryBuffer cursor = cursorOver(message);
    MutableBytes blob;
    EXPECT_FALSE(readBlob(cursor, blob)) << size;
    EXPECT_TRUE(blob.empty());
  }
}

TEST(HostRecords, HaveTheirWireForms) {
  expectWireForm(AsyncAbortRecord{1, 2, 3, 4, 5}, cells({1, 0xBE600012, 2, 3, 4, 5}));
  expectWireForm(DeferredCompileRecord{1, 2}, cells({1, 2}));
  expectWireForm(ContextFreeRecord{1, {7, 8}, true}, cells({1, 0xBE600013, 2, 7, 8, 1}));
  expectWireForm(GraphEnvSwitchRecord{1, 200, {7}}, cells({1, 200, 0xBE600013, 1, 7}));
  // An empty list leaves just its count of 0. The three 32-bit values of the other list's entry
  // take 12 bytes, and a zero fills them up to 16.
  expectWireForm(ContextConfigRecord{1, 50, {}, {{2, 3, 4}}}, cells({1, 50, 0, 1}).u32({2, 3, 4, 0}));
  expectWireForm(TripleListRecord{1, {}, {2, 3, 4}, {5, 6}}, cells({1, 0, 2, 3, 4, 5, 6}));
  expectWireForm(AddressRecord{.va = 2, .size = 3}, cells({0, 2, 3}));
  expectWireForm(PairListRecord{1, {{2, 3}, {4, 5}}}, cells({1, 2, 2, 3, 4, 5}));

  // Fields not named here keep their defaults, one of which is written as 0xFFFFFFFF. The two
  // records below add their own flags behind these shared fields.
  const daxel::VaResBufMapInfo buffer{.addresses = {{9}}, .size = 64, .mapOperation = 12};
  expectWireForm(daxel::SwVaResBufMapInfo{buffer, true}, cells({0, 1, 1, 9, 64, 0xFFFFFFFF, 0, 12, 1}));
  expectWireForm(daxel::NswVaResBufMapInfo{buffer, false, true}, cells({0, 1, 1, 9, 64, 0xFFFFFFFF, 0, 12, 0, 1}));

  // The pairs come out ordered by their first number, though {4, 1} is given before {2, 3}.
  EXPECT_EQ(written([](auto& cursor) {
              return writeSingleFeatureBufferRecord(cursor, 7, 8, 9, {{4, 1}, {2, 3}});
            }),
            cells({1, 7, 1, 9, 8, 2, 2, 3, 4, 1}));
}

// The name fills its 8 bytes exactly and needs no padding. The two counts stand here even when no
// section with entries follows.
ByteString fixedGraphFields(uint64_t numInputs, uint64_t numOutputs) {
  return cells({1, 0xBE600012, 2, 8})
      .text("resnet50")
      .u64({200, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})
      .u64({numInputs, numOutputs});
}

TEST(GraphRecord, CarriesOnlyTheSectionsThatItNeeds) {
  // The fields hold different numbers, so two that trade places on the wire show up.
  GraphRecord record{.name = "resnet50",
                     .graphId = 2,
                     .executionPriority = 200,
                     .sorvikThreads = 4,
                     .dulmarThreads = 5,
                     .vtcmTotalSize = 6,
                     .vtcmOffset = 7,
                     .flagA = 9,
                     .flagB = 10,
                     .ioDmaBypass = 11,
                     .contextId = 1,
                     .enablePravu = 8,
                     .slcMode = 12,
                     .loadedGraphFlag = 13,
                     .fp16ClampOverflow = 14};
  const auto expectBytes = [&](ByteString bytes) {
    EXPECT_EQ(written([&](auto& cursor) { return writeGraphRecord(cursor, record); }), bytes);
    // The tag appended here belongs to another kind of record. The reader has to look at it to
    // know that no further section comes, and must leave it for the next reader.
    BinaryBuffer cursor = cursorOver(bytes.u64({0xBE990032}));
    GraphRecord read;
    EXPECT_TRUE(readGraphRecord(cursor, read));
    EXPECT_EQ(read, record);
    EXPECT_EQ(cursor.remaining(), 8u) << "what follows the record is not consumed";
  };
  expectBytes(fixedGraphFields(0, 0));
  record.registrySlot = 33;
  expectBytes(fixedGraphFields(0, 0).u64({0xBE990035, 33}));
  record.numInputs = record.numOutputs = 1;
  record.inputs = {{{1, 2, 3, 4}, {5, 6}}};
  record.outputs = {{{7, 8, 9, 10}, {}}};
  // The tensor section precedes the slot section. Each tensor has four values, a count and that
  // many more: 2, 5, 6 for the input and a bare 0 for the output.
  expectBytes(fixedGraphFields(1, 1).u64({0xBE990034, 1, 2, 3, 4, 2, 5, 6, 7, 8, 9, 10, 0, 0xBE990035, 33}));

  EXPECT_EQ(written([&](auto& cursor) { return writeGraphConfigRecord(cursor, record); }),
            cells({1, 2, 200, 8, 4, 5, 6, 7, 12, 13, 14}));
}

TEST(GraphRecord, TakesNoPriorityFromAShortMessage) {
  const LogCapture log;
  GraphRecord record{.executionPriority = 50};
  ByteString config = cells({1, 2, 200, 8});
  BinaryBuffer configCursor = cursorOver(config);
  EXPECT_FALSE(readGraphConfigRecord(configCursor, record));
  // The 200 did arrive, but the message ends early, so the record must keep its 50.
  EXPECT_EQ(record.executionPriority, 50u);
  EXPECT_TRUE(log.contains(" <E> Failed to read graph config data\n"));

  forEachTruncation(fixedGraphFields(0, 0), [&](auto cut) {
    BinaryBuffer cursor = cursorOver(cut);
    EXPECT_FALSE(readGraphRecord(cursor, record));
    // The full record differs: a failed read leaves 100, neither the earlier 50 nor the 200 in the
    // bytes.
    EXPECT_EQ(record.executionPriority, 100u);
  });
}

TEST(GraphRecord, AllocatesOnlyForEntriesThatArrive) {
  const LogCapture quiet;
  // The message claims 0xFFFFFFFF inputs and brings one. Reserving room for the claim would take
  // gigabytes, so the list may grow only as entries are read, and the one that arrived stays.
  ByteString message = fixedGraphFields(0xFFFFFFFF, 0).u64({0xBE990034, 1, 2, 3, 4, 1, 5});
  BinaryBuffer cursor = cursorOver(message);
  GraphRecord record;
  EXPECT_FALSE(readGraphRecord(cursor, record));
  EXPECT_THAT(record.inputs, ElementsAre(GraphIoTensorRecord{{1, 2, 3, 4}, {5}}));

  forEachMutation(message, 2000, [&](auto mutated) {
    BinaryBuffer damaged = cursorOver(mutated);
    // An altered message may still be valid, so the result is ignored and only the position is
    // checked.
    readGraphRecord(damaged, record);
    EXPECT_LE(damaged.position(), mutated.size());
  });
}

TEST(Crc32, DoesNotDependOnHowTheStreamIsSplit) {
  const ByteString digits = ByteString().text("123456789");
  const Bytes all = digits;
  // The first piece is never empty here, because an empty first buffer changes the result, as the
  // next test shows. The middle and last pieces may be empty.
  for (size_t first = 1; first <= all.size(); ++first) {
    for (size_t second = first; second <= all.size(); ++second) {
      const Bytes pieces[] = {all.first(first), all.subspan(first, second - first), all.subspan(second)};
      EXPECT_EQ(crc32_check(pieces, 0xCBF43926), CrcStatus::Ok);
      EXPECT_EQ(crc32_check(pieces, 0xCBF43927), CrcStatus::Mismatch);
    }
  }
  const ByteString sentence = ByteString().text("The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(crc32_check(std::array{Bytes(sentence)}, 0x414FA339), CrcStatus::Ok);
}

TEST(Crc32, StartsFromZeroBehindAnEmptyBuffer) {
  const ByteString abc = ByteString().text("abc");
  EXPECT_EQ(crc32_check(std::array{Bytes(), Bytes(abc)}, 0x359A672F), CrcStatus::Ok);
  EXPECT_EQ(crc32_check(std::array{Bytes()}, 0xFFFFFFFF), CrcStatus::Ok);
  // No buffers at all is an error, unlike one empty buffer, which has a checksum.
  EXPECT_EQ(crc32_check({}, 0), CrcStatus::InvalidArgument);
}

}  // namespace
}  // namespace vrek::testing
