#include "formats/graph_blob/graph_blob.h"

#include <gmock/gmock.h>

#include "formats/graph_blob/program_blob.h"
#include "formats/graph_blob/weight_blob.h"
#include "testing/byte_fixture.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

using namespace daxel::blob;
using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

std::string weightName(char fill) { return '<' + std::string(43, fill) + '>'; }

// A descriptor of 128 bytes with two extents, of 1 and 3 units.
ByteString weights(uint32_t firstKind, uint32_t secondKind) {
  ByteString out = ByteString().u32({0x71C43C9B, 1 << 24 | 2, 2, 1, firstKind << 8, 2, 1, 0, secondKind << 8, 3, 3, 0});
  return out.padTo(80).text(weightName('w')).u8({0, 0xBE, 0xEB});
}

// 256 bytes of graph, then 128 of weights. Field k of its memory record is (k + 1) * `unit`.
ByteString pickle(uint32_t unit, const ByteString& names = {}) {
  const uint32_t nameWords = 1 + names.size() / 4;
  ByteString out = ByteString().u32({0x7309F72B, 1 << 16 | (27 + nameWords)});
  out.u32({0x7A53'0006, 64, 9, 0, 68, 2, 0x7256'0002, 'v', 0x6D4D'0011});
  for (uint32_t field = 0; field < 16; ++field) out.u32({(field + 1) * unit});
  return out.u32({0x7357'0000 + nameWords}).append(names).padTo(256).append(weights(0x30, 0x10));
}

ByteString twoCoreBarrel() {
  ByteString out = ByteString().u32({0x3790FA5C, 9, 0x6354'0007, 2, 3, 0x20000, 24, 0x10000, 24});
  return out.padTo(48).append(pickle(5)).append(pickle(2));
}

// A loop node whose graph is a pickle, and a plain node whose graph is a barrel.
ByteString program() {
  ByteString out = ByteString().u32({0x47504500, 2, 0, 0, 0, 2, 32, 124, 0, 2});
  out.u32({0}).u64({160, 384}).u32({2, 1, 7, 0, 1, 10});
  out.u32({1}).u64({544, 816}).u32({1, 0, 1, 7, 0xFFFFFFFF});
  out.u32({2, 1, 0}).u64({4096}).u32({0, 0});
  return out.padTo(160).append(pickle(1)).append(twoCoreBarrel());
}

TEST(GraphBlob, ReadsThePicklesHeader) {
  const ByteString graph = pickle(1);
  EXPECT_EQ(getBlobFormat(graph), BlobFormat::Pickle);
  EXPECT_THAT(getPickleWeightOffsets(graph), Optional(ElementsAre(FieldsAre(256, 128))));
  EXPECT_EQ(getFarWeightsSize(graph), 3 * 64u) << "the first far extent is demand-paged";
  EXPECT_THAT(getGraphMemoryFigures(graph), Optional(FieldsAre(14, 15, true, 7 * 256, 13 * 256, 4 * 256, 2 * 256)));
  EXPECT_FALSE(getGraphSpillFillBufferSizes(graph, 2));

  const ByteString bare = ByteString().u32({0x7309F72B, 1 << 16 | 9, 0x7A53'0005, 9, 0, 0, 68, 0x7256'0002, 'v'});
  EXPECT_EQ(getBarrelMemorySize(bare, MemoryField::SpillFill), 0u);
  EXPECT_EQ(getFarWeightsSize(bare), 0u);
  EXPECT_FALSE(getBarrelMemorySize(ByteString().text("no graph"), MemoryField::Crate));
}

TEST(GraphBlob, FindsEachCoreOfABarrelByItsId) {
  EXPECT_THAT(getGraphSpillFillBufferSizes(twoCoreBarrel(), 2),
              Optional(FieldsAre(ElementsAre(22 * 256, 55 * 256), 77 * 256)));
  EXPECT_FALSE(getGraphSpillFillBufferSizes(twoCoreBarrel(), 3));
}

TEST(GraphBlob, CombinesTheNodesOfAProgram) {
  const ByteString graph = program();
  uint64_t intermediate = 0;
  EXPECT_EQ(kivra::gpe::GpeBlobTools::getIntermediateBufferSize(graph, intermediate), 0);
  EXPECT_EQ(intermediate, 4096u);
  EXPECT_EQ(getBarrelMemorySize(graph, MemoryField::Crate), 3 * 256u);
  EXPECT_EQ(getGraphSpillFillBufferSizes(graph, 1)->total, 22 * 256u);
  EXPECT_THAT(getPickleWeightOffsets(graph),
              Optional(ElementsAre(FieldsAre(160 + 256, 128), FieldsAre(544 + 48 + 384 + 256, 128))));
}

TEST(GraphBlob, TakesSharedWeightNamesOnlyFromAWellFormedRecord) {
  const std::string a = weightName('a') + '\0';
  const std::string b = weightName('b') + '\0';
  const std::string marker("*\0", 2);
  const auto namesIn = [](const std::string& record) {
    return *collectSharedWeightNamesFromPickle(pickle(1, ByteString().text(record).padTo(96)));
  };
  EXPECT_THAT(namesIn(marker + b + a), ElementsAre(weightName('a'), weightName('b')));
  EXPECT_THAT(namesIn(a + b), ElementsAre(weightName('b')));
  EXPECT_THAT(namesIn("*x" + a + b), IsEmpty());
  EXPECT_THAT(namesIn(marker + a + weightName('\0')), IsEmpty());
}

TEST(GraphBlob, SurvivesDamage) {
  forEachTruncation(program(), [](auto cut) { EXPECT_FALSE(findPickles(cut)); });
  forEachMutation(program(), 6000, [](auto mutated) {
    getFarWeightsSize(mutated);
    getGraphMemoryFigures(mutated);
    collectSharedWeightNamesFromPickle(mutated);
    for (const Bytes found : findPickles(mutated).value_or(std::vector<Bytes>()))
      EXPECT_LE(&found.back(), &mutated.back());
  });
}

TEST(WeightBlob, HasANameAndIsFarWhenAllExtentsAre) {
  const LogCapture quiet;
  std::string name;
  bool far = false;
  EXPECT_EQ(getSharedWeightBlobName(weights(0, 0), name), 0u);
  EXPECT_EQ(name, weightName('w'));
  EXPECT_TRUE(checkSharedWeightBlobMappability(weights(0x10, 0x10), far) == 0 && far);
  EXPECT_TRUE(checkSharedWeightBlobMappability(weights(0x10, 0), far) == 0 && !far);
  EXPECT_EQ(checkSharedWeightBlobMappability(pickle(1), far), 5000u);
  forEachTruncation(weights(0, 0), [&](auto cut) {
    EXPECT_EQ(getSharedWeightBlobName(cut, name), 5000u);
    EXPECT_EQ(checkSharedWeightBlobMappability(cut, far), cut.size() < 48 ? 5000u : 0u);
  });
}

}  // namespace
}  // namespace vrek::testing
