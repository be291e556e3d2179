#include "platform/barrel.h"

#include <gmock/gmock.h>

#include <cstring>

#include "testing/log_capture.h"

namespace kivra {
namespace {

using testing::FieldsAre;
using Words = std::vector<uint32_t>;

std::span<const uint8_t> bytes_of(const Words& words) {
  return {reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4};
}

Words with(Words words, size_t index, uint32_t value) {
  words[index] = value;
  return words;
}

// clang-format off
const Words kHeader = {
    0x7309F72B, 0x00010010,
    0x64490002, 99,                       // Id
    0x7A530008, 20, 2, 3, 75, 5, 6, 777,  // Sz
    0x72560003, 0x352E3276, 0x00000031,   // Vr "v2.51"
    0,
};
// clang-format on

TEST(PickleHeader, IsReadWithAndWithoutItsOptionalWords) {
  PickleHeader header;
  ASSERT_EQ(read_pickle_header(bytes_of(kHeader), header), 0);
  EXPECT_THAT(header, FieldsAre(1, 16, 20, 2, 3, 75, 5, 6, "v2.51"));

  Words shortest_sizes = {0x3790FA5C, 0x0002001D, 0x7A530005, 1, 2, 3, 4, 0x72560015};
  shortest_sizes.resize(29, 0x61616161);
  ASSERT_EQ(read_pickle_header(bytes_of(shortest_sizes), header), 0);
  EXPECT_THAT(header, FieldsAre(2, 29, 1, 2, 3, 4, 0, 0, std::string(64, 'a')));
}

TEST(PickleHeader, NamesTheSectionThatIsWrong) {
  const struct {
    size_t index;
    uint32_t word;
    int result;
  } cases[] = {
      {0, 0x7309F72C, -1}, {1, 0x00010006, -1}, {2, 0x64490000, -2},  {2, 0x6449000E, -2},  {4, 0x7A540008, -3},
      {4, 0x7A530004, -3}, {4, 0x7A53000C, -3}, {12, 0x72570003, -4}, {12, 0x72560001, -4}, {12, 0x72560004, -4},
  };
  for (const auto& [index, word, result] : cases) {
    PickleHeader header;
    EXPECT_EQ(read_pickle_header(bytes_of(with(kHeader, index, word)), header), result) << std::hex << word;
  }
}

TEST(PickleHeader, CutAnywhereIsAnUnderflow) {
  const vrek::testing::LogCapture log;
  for (size_t size = 0; size < kHeader.size() * 4; ++size) {
    const std::vector<uint8_t> cut(bytes_of(kHeader).begin(), bytes_of(kHeader).begin() + size);
    PickleHeader header;
    EXPECT_THROW(read_pickle_header(cut, header), std::length_error) << size;
  }
}

TEST(PickleHeader, MeasuresThePayload) {
  uint64_t graph = 0;
  uint64_t constants = 0;
  const auto measure = [&](std::span<const uint8_t> data) { return pickle_payload_size(data, graph, constants); };
  EXPECT_EQ(measure(bytes_of(with(kHeader, 5, 0xFFFFFFFF))), 0);
  EXPECT_EQ(graph, 0x3FFFFFFFCu);
  EXPECT_EQ(constants, 320u);
  EXPECT_EQ(measure(bytes_of(with(kHeader, 4, 0x7A530005))), 1);
  EXPECT_EQ(measure(bytes_of(with(kHeader, 4, 0x7A530004))), 2);
  EXPECT_EQ(measure(bytes_of(with(kHeader, 2, 0x64490000))), 2);
  EXPECT_EQ(measure(bytes_of(with(kHeader, 0, 0x3790FA5C))), 3);
  EXPECT_EQ(measure(bytes_of(kHeader).first(8)), 3);
  EXPECT_EQ(measure(bytes_of(kHeader).first(31)), 4);
  EXPECT_EQ(measure(bytes_of(with(kHeader, 1, 6))), 4);
}

// Records of 16, 32 and 128 bytes from byte 64 on. The last is a pickle whose graph takes 80 bytes.
Words make_barrel() {
  // clang-format off
  Words barrel = {
      0x3790FA5C, 16,
      0x11110001,
      0x6354000D, 1, 4,  0x01000007, 1,  0xFFFFF0, 2,  0x10001, 8,  0, 0,  9, 1,
  };
  // clang-format on
  barrel.resize(28);
  barrel.insert(barrel.end(), kHeader.begin(), kHeader.end());
  barrel.resize(60);
  return barrel;
}

std::pair<size_t, size_t> locate(const Words& barrel, size_t size, uint32_t id) {
  const auto record = barrel_get_record(bytes_of(barrel).first(size), id);
  return {record.empty() ? 0 : record.data() - bytes_of(barrel).data(), record.size()};
}

TEST(Barrel, FindsRecordsByIdAndOnlyInsideItsBytes) {
  const Words barrel = make_barrel();
  EXPECT_THAT(locate(barrel, 240, 0xFFFFF0), FieldsAre(80, 32));
  EXPECT_THAT(locate(barrel, 240, 0x10001), FieldsAre(112, 128));
  for (const uint32_t id : {0u, 7u, 0x01000007u, 9u, 0xFFFFFFu}) EXPECT_THAT(locate(barrel, 240, id), FieldsAre(0, 0));

  // A pickle that was cut is measured by its own header, if the flag allows it.
  EXPECT_THAT(locate(barrel, 192, 0x10001), FieldsAre(112, 80));
  EXPECT_THAT(locate(barrel, 191, 0x10001), FieldsAre(0, 0));
  EXPECT_THAT(locate(with(barrel, 4, 2), 192, 0x10001), FieldsAre(0, 0));

  // In 32 bits this size would bring the next record back to the first one's start.
  EXPECT_THAT(locate(with(barrel, 7, 0x10000000), 240, 0xFFFFF0), FieldsAre(0, 0));
}

TEST(Barrel, NeedsAWellFormedContentSection) {
  const Words barrel = make_barrel();
  EXPECT_EQ(barrel_content_flag(bytes_of(barrel)), 1u);
  EXPECT_EQ(barrel_content(bytes_of(barrel)).entries.size(), 3u);
  for (const Words& broken : {with(barrel, 0, 0x7309F72B), with(barrel, 1, 15), with(barrel, 2, 0x11110000),
                              with(barrel, 3, 0x63540004), Words(barrel.begin(), barrel.begin() + 15)}) {
    EXPECT_THAT([&] { barrel_content_flag(bytes_of(broken)); },
                testing::ThrowsMessage<std::runtime_error>("Unable to get content record from barrel."));
    EXPECT_TRUE(barrel_get_record(bytes_of(broken), 0xFFFFF0).empty());
  }
}

}  // namespace
}  // namespace kivra
