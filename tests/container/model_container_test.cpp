#include "container/model_container.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "container/cache_selection.h"
#include "formats/file_bytes.h"
#include "platform/scope_guard.h"
#include "testing/byte_fixture.h"
#include "testing/context/context_writer.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<uint8_t> cache(uint32_t socModel, uint32_t dspArch, uint64_t vtcmBytes,
                           uint32_t backendId = daxel::kBackendId) {
  const Vrek_Tensor_t tensor{.version = VREK_TENSOR_VERSION_1};
  const daxel::blob::GraphMetadata graph{
      .name = "net", .vtcmSize = static_cast<uint32_t>(vtcmBytes), .inputs = {tensor}, .outputs = {tensor}};
  return makeContextBinary({.metadata = {.graphs = {graph}},
                            .graphs = {{1}},
                            .backendId = backendId,
                            .socModel = socModel,
                            .dspArch = dspArch});
}

// Packs the records with the ordinary command-line tool.
std::vector<uint8_t> zipped(const std::vector<ContainerRecord>& records, const std::string& options) {
  std::string folder = ::testing::TempDir() + "containerXXXXXX";
  EXPECT_TRUE(mkdtemp(folder.data()));
  const kivra::ScopeGuard removal([&] { std::filesystem::remove_all(folder); });
  std::string command = "cd '" + folder + "' && echo comment | zip -q " + options + " model.zip";
  for (const auto& [name, data] : records) {
    std::ofstream(folder + "/" + name, std::ios::binary) << asText(data);
    command += " '" + name + "'";
  }
  std::vector<uint8_t> archive;
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(readFileToBytes(folder + "/model.zip", archive));
  return archive;
}

std::vector<std::string> namesOf(Bytes archive, OrxenRecordType type, bool selectCache) {
  OrxenContainer container;
  EXPECT_EQ(systemOrxenOpenFromBuffer(archive, container), 0u);
  std::vector<std::string> names;
  for (const auto& record : systemOrxenGetRecordHandlesByType(container, type, selectCache))
    names.emplace_back(record.name);
  return names;
}

TEST(ModelContainer, OpensWhatTheZipToolWroteInPlace) {
  const auto [model, arch, vtcm] = runningCacheTarget();
  const std::vector<ContainerRecord> records = {{"daxel.cache.other.0", cache(model + 1, arch, vtcm)},
                                                {"daxel.cache.ours.0", cache(model, arch, vtcm)},
                                                {"empty", {}}};
  for (const std::string options : {"-0", "-0 -fz", "-0 -z", "-0 -fd"}) {
    const std::vector<uint8_t> archive = zipped(records, options);
    EXPECT_EQ(isOrxenContainer(archive), options == "-0 -fz");
    OrxenContainer container;
    ASSERT_EQ(systemOrxenOpenFromBuffer(archive, container), 0u) << options;
    EXPECT_EQ(container.records.size(), 3u);

    const auto selected = systemOrxenGetRecordHandlesByType(container, OrxenRecordType::Cache, true);
    Bytes data;
    ASSERT_EQ(selected.size(), 1u) << options;
    ASSERT_EQ(systemOrxenGetRecordData(selected[0], data), 0u);
    EXPECT_EQ(reinterpret_cast<const char*>(data.data()),
              &asText(archive)[asText(archive).find(asText(records[1].data))]);
    EXPECT_EQ(data.size(), records[1].data.size());
  }
}

TEST(ModelContainer, NeverPassesCompressedOrEncryptedBytesAsData) {
  for (const char* options : {"-9", "-0 -P secret"}) {
    const std::vector<uint8_t> archive = zipped({{"daxel.cache.0", cache(0, 0, 0)}}, options);
    OrxenContainer container;
    Bytes data;
    ASSERT_EQ(systemOrxenOpenFromBuffer(archive, container), 0u);
    EXPECT_EQ(systemOrxenGetRecordData(container.records.at(0), data), 30002u);
    EXPECT_THAT(namesOf(archive, OrxenRecordType::Cache, true), IsEmpty());
  }
}

TEST(ModelContainer, SelectsTheCachesThatSuitTheSocBest) {
  const auto [model, arch, vtcm] = runningCacheTarget();
  std::vector<ContainerRecord> records = {{"daxel.cache.model", cache(model + 1, arch, vtcm)},
                                          {"daxel.cache.arch", cache(model, arch + 1, vtcm)},
                                          {"daxel.cache.older", cache(model, arch - 1, vtcm)},
                                          {"daxel.cache.elsewhere", cache(model, arch, vtcm, daxel::kBackendId + 1)},
                                          {"daxel.cache.vtcm", cache(model, arch, vtcm + 1)},
                                          {"daxel.cache.junk", {1, 2, 3}},
                                          {"other.cache", cache(model, arch, vtcm)}};
  const auto selected = [&] { return namesOf(makeModelContainer(records), OrxenRecordType::Cache, true); };
  EXPECT_EQ(namesOf(makeModelContainer(records), OrxenRecordType::Cache, false).size(), 6u);
  EXPECT_THAT(selected(), IsEmpty());
  records.push_back({"daxel.cache.any", cache(0, arch, vtcm)});
  EXPECT_THAT(selected(), ElementsAre("daxel.cache.any"));
  records.push_back({"daxel.cache.0", cache(model, arch, vtcm)});
  EXPECT_THAT(selected(), ElementsAre("daxel.cache.0"));
  records.insert(records.begin(), {"daxel.cache.1", cache(model, arch, vtcm / 2)});
  EXPECT_THAT(selected(), ElementsAre("daxel.cache.1", "daxel.cache.0"));
}

TEST(ModelContainer, TellsWeightsFromTheirMetadata) {
  const std::vector<uint8_t> archive = makeModelContainer({{"<w>_metadata", {'m'}}, {"<w>", {'w'}}});
  EXPECT_THAT(namesOf(archive, OrxenRecordType::SharedWeights, false), ElementsAre("<w>"));
  OrxenContainer container;
  OrxenRecord record;
  ASSERT_EQ(systemOrxenOpenFromBuffer(archive, container), 0u);
  ASSERT_EQ(systemOrxenGetRecordHandlesByPrefix(container, "<w>", record), 0u);
  EXPECT_EQ(asText(*record.data), "w");
  EXPECT_EQ(systemOrxenGetRecordHandlesByPrefix(container, "<x>", record), 30002u);

  // The shortest name that has the prefix is the record, in whichever order they are stored. The container reads
  // the archive where it lies.
  const std::vector<uint8_t> reversed = makeModelContainer({{"<w>", {'w'}}, {"<w>_metadata", {'m'}}});
  ASSERT_EQ(systemOrxenOpenFromBuffer(reversed, container), 0u);
  ASSERT_EQ(systemOrxenGetRecordHandlesByPrefix(container, "<w>", record), 0u);
  EXPECT_EQ(asText(*record.data), "w");
}

// An entry is data only if its directory says that it is stored as it stands; the archive is refused if it spans
// disks, and its comment may hold anything, an end record too.
TEST(ModelContainer, ReadsTheDirectoryFieldsThatDecideWhatIsData) {
  const std::vector<uint8_t> intact = makeModelContainer({{"daxel.cache.0", {1, 2, 3, 4}}});
  const size_t header = asText(intact).find("PK\1\2");
  const size_t zip64Values = header + 46 + std::string_view("daxel.cache.0").size() + 4;
  const size_t zip64End = asText(intact).find("PK\6\6");
  const auto patched = [&](size_t at, auto value) {
    std::vector<uint8_t> archive = intact;
    std::memcpy(&archive[at], &value, sizeof value);
    return archive;
  };
  std::vector<uint8_t> commented = patched(intact.size() - 2, uint16_t{22});
  const ByteString strayEnd = ByteString().text("PK\5\6").padTo(20).u16({7});
  commented.insert(commented.end(), strayEnd.begin(), strayEnd.end());
  struct Case {
    const char* what;
    std::vector<uint8_t> archive;
    Vrek_ErrorHandle_t opens;
    bool isData;
  };
  const Case cases[] = {
      {"intact", intact, 0, true},
      {"commented", commented, 0, true},
      {"encrypted", patched(header + 8, uint16_t{1}), 0, false},
      {"deflated", patched(header + 10, uint16_t{8}), 0, false},
      {"larger when plain", patched(zip64Values, uint64_t{1} << 40), 0, false},
      {"on a second disk", patched(zip64End + 16, uint32_t{1}), 30010, false},
  };
  for (const auto& [what, archive, opens, isData] : cases) {
    OrxenContainer container;
    ASSERT_EQ(systemOrxenOpenFromBuffer(archive, container), opens) << what;
    if (opens != 0) continue;
    ASSERT_EQ(container.records.size(), 1u) << what;
    EXPECT_EQ(container.records[0].data.has_value(), isData) << what;
  }
}

TEST(ModelContainer, IsRecognizedByItsEndsAlone) {
  const auto ends = [](uint16_t version) {
    return ByteString().text("PK\3\4").u16({version}).text("PK\5\6").padTo(28);
  };
  EXPECT_TRUE(isOrxenContainer(ends(45)));
  EXPECT_FALSE(isOrxenContainer(ends(20)));
  EXPECT_FALSE(isOrxenContainer(ends(45).padTo(27)));
  EXPECT_FALSE(isOrxenContainer(ends(45).padTo(29)));
}

TEST(ModelContainer, SurvivesDamage) {
  const std::vector<ContainerRecord> records = {{"first", {1, 2, 3}}, {"second", {4}}};
  for (const auto& archive : {makeModelContainer(records, 1), zipped(records, "-0 -X")}) {
    OrxenContainer container;
    forEachTruncation(archive, [&](auto cut) {
      EXPECT_EQ(systemOrxenOpenFromBuffer(cut, container), cut.empty() ? 30001u : 30010u);
    });
    forEachMutation(archive, 5000, [&](auto mutated) {
      if (systemOrxenOpenFromBuffer(mutated, container) != 0) return;
      for (const auto& [name, data] : container.records) {
        EXPECT_LE(name.data() + name.size(), asText(mutated).data() + mutated.size());
        EXPECT_TRUE(!data || data->data() + data->size() <= mutated.data() + mutated.size());
      }
    });
  }
}

}  // namespace
}  // namespace vrek::testing
