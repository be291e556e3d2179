#include "soc/soc_database.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <tuple>

#include "soc/soc_models.h"
#include "soc/soc_table.h"

namespace soc {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(SocDatabase, HoldsEveryRowUnderItsOwnModel) {
  const SocDatabase database;
  std::set<int32_t> models;
  std::map<int32_t, int> dspsByArch;
  std::set<std::tuple<int32_t, int32_t, int32_t>> libAndHardwareByArch;
  std::map<uint32_t, int> recordsByCpuThreads;
  std::map<size_t, int> recordsBySocIdCount;
  std::map<uint32_t, int> dspsByFennorThreads;
  int withoutIoDmaBypass = 0, withDulmarThread = 0, withPlatformLimits = 0, twoDigitSocIds = 0, supported = 0;
  for (const SocRow& row : socRows()) {
    const SocInfo& record = database.getSocInfo(row.model);
    models.insert(record.getSocModel());
    supported += database.isSocModelSupported(row.model);
    for (const DspInfo& dsp : record.getDspInfos()) {
      ++dspsByArch[dsp.DspArch];
      libAndHardwareByArch.emplace(dsp.DspArch < 68 ? dsp.DspArch : 68, dsp.DspLibType, dsp.DspHwType);
      withoutIoDmaBypass += dsp.IoDmaBypass != 1;
      withDulmarThread += dsp.NumDulmarBgThreads == 1;
      withPlatformLimits += dsp.HeapSizeMB == 1024 && dsp.MemoryAllocLimitMB == 3584;
      ++dspsByFennorThreads[dsp.NumOfFennorThreads];
    }
    ++recordsByCpuThreads[record.getCpuInfo(0).NumThread];
    ++recordsBySocIdCount[record.getSocIds().size()];
    twoDigitSocIds += std::ranges::count_if(record.getSocIds(), [](int32_t id) { return id >= 10 && id < 100; });
  }
  EXPECT_EQ(socRows().size(), 115u);
  EXPECT_EQ(models.size(), 115u);
  EXPECT_EQ(supported, 96);
  const std::map<int32_t, int> expected = {{0, 18}, {65, 4}, {66, 23}, {68, 10}, {69, 5}, {73, 26},
                                           {75, 4}, {79, 4}, {81, 18}, {85, 4},  {89, 1}};
  EXPECT_EQ(dspsByArch, expected);

  // Architectures from 68 on share one library type and one hardware type.
  const std::set<std::tuple<int32_t, int32_t, int32_t>> libAndHardware = {
      {0, 0, 0}, {65, 3, 2}, {66, 3, 1}, {66, 3, 2}, {68, 4, 2}};
  EXPECT_EQ(libAndHardwareByArch, libAndHardware);
  EXPECT_EQ(withoutIoDmaBypass, 1);
  EXPECT_EQ(withDulmarThread, 13);
  EXPECT_EQ(withPlatformLimits, 5);
  const std::map<uint32_t, int> fennorThreads = {{0, 111}, {2, 6}};
  EXPECT_EQ(dspsByFennorThreads, fennorThreads);
  const std::map<uint32_t, int> cpuThreads = {{0, 3}, {6, 112}};
  EXPECT_EQ(recordsByCpuThreads, cpuThreads);
  EXPECT_EQ(recordsBySocIdCount[1], 50);
  EXPECT_EQ(recordsBySocIdCount[2], 33);
  EXPECT_EQ(twoDigitSocIds, 1);
  EXPECT_THAT(database.getDefaultSocInfo().getSocIds(), ElementsAre(0));
}

TEST(SocDatabase, ChipFamiliesNameDistinctKnownModels) {
  const SocDatabase database;
  std::set<int32_t> models;
  for (uint32_t family = 105; family <= 182; ++family)
    models.insert(database.getKnownSocModel(socModelOfChipFamily(family)));
  models.erase(kUnknownSocModel);
  EXPECT_EQ(models.size(), 40u);
  EXPECT_EQ(std::ranges::count_if(models, [&](int32_t model) { return database.isSocModelSupported(model); }), 39);

  EXPECT_EQ(socModelOfChipFamily(0), kDefaultSocModel);
  for (uint32_t family : {1u, 104u, 106u, 183u}) EXPECT_EQ(socModelOfChipFamily(family), kUnknownSocModel) << family;
}

TEST(SocDatabase, WhatIsNotFoundIsTheDefaultRecord) {
  SocDatabase database;
  const SocInfo& unknown = database.getDefaultSocInfo();
  EXPECT_EQ(&database.getSocInfo(-1), &unknown);
  EXPECT_EQ(&database.getSocInfoByProductFlavor("5200_"), &unknown);
  EXPECT_EQ(&database.getSocInfoOfPlatformSocId(), &unknown);
  EXPECT_FALSE(database.findSocInfoBySocId(0).second);
  EXPECT_EQ(database.getSocName(300), "UNKNOWN_ZOLT");
  EXPECT_EQ(database.getKnownSocModel(300), 0);
  EXPECT_EQ(database.getSocModelByName("haldur57"), 0);
  EXPECT_EQ(database.getSocModelOfChipId(3), 0);
  EXPECT_FALSE(database.isSocModelSupported(0));
  EXPECT_TRUE(database.isSocModelSupported(kDynamicSocModel));
}

TEST(SocDatabase, SearchesFindTheSmallestModel) {
  SocDatabase database;
  EXPECT_EQ(database.getSocInfoByProductFlavor("7200_lv").getSocModel(), 72);
  EXPECT_EQ(database.getSocModelByName(""), 26);

  // Model 64 also lists the name and the platform id of model 65.
  EXPECT_EQ(database.findSocInfoBySocId(database.getSocInfo(65).getSocIds().front()).first.getSocModel(), 64);
  EXPECT_EQ(database.getSocName(64), "NORVIL64");
  EXPECT_EQ(database.getSocModelByName("NORVIL65"), 64);
  EXPECT_EQ(database.getSocName(64), "NORVIL65");
}

TEST(SocDatabase, AddedIdsAreListedOnce) {
  SocDatabase database;
  EXPECT_FALSE(database.addSocId(300, 5000));
  EXPECT_TRUE(database.addSocId(57, 5000));
  EXPECT_TRUE(database.addSocId(57, 5000));
  const auto [record, found] = database.findSocInfoBySocId(5000);
  EXPECT_TRUE(found);
  EXPECT_EQ(record.getSocModel(), 57);
  EXPECT_EQ(std::ranges::count(record.getSocIds(), 5000), 1);
}

TEST(SocDatabase, TwoDspSocsCarryTheirDomains) {
  const SocDatabase database;
  const DspInfo& compute = database.getSocInfo(kFourDomainSocModel).getDspInfo(0);
  EXPECT_THAT(compute.NumNspCores, ElementsAre(4));
  EXPECT_THAT(compute.DomainNames, ElementsAre("cdsp", "cdsp1", "cdsp2", "cdsp3"));
  EXPECT_THAT(compute.DomainMap.at(2), Pair(7, "cdsp2"));
  EXPECT_EQ(compute.DspDulmarFreq, 1171.2f);

  const DspInfo& auxiliary = database.getSocInfo(kTwoDomainSocModel).getDspInfo(1);
  EXPECT_EQ(auxiliary.DspCoreType, 1);
  EXPECT_THAT(auxiliary.NumNspCores, ElementsAre(1, 1));
  EXPECT_THAT(auxiliary.DspAllocation, ElementsAre(Pair(0, 3), Pair(1, 3)));
  EXPECT_THAT(auxiliary.DomainMap, ElementsAre(Pair(0, Pair(0, "adsp")), Pair(1, Pair(5, "adsp1"))));
}

std::vector<DspInfo> hostDspsWithOverride(const char* value) {
  setenv("VREK_FORCE_MISTREL_SOCID", value, 1);
  const SocDatabase database;
  unsetenv("VREK_FORCE_MISTREL_SOCID");
  return database.getSocInfo(database.getPresetSocModel()).getDspInfos();
}

TEST(SocDatabase, OverrideAppendsTheSeparateDeviceToTheHost) {
  for (const char* value : {"0", "01", "1 ", "true", ""}) EXPECT_EQ(hostDspsWithOverride(value).size(), 1u) << value;

  DspInfo device = SocDatabase().getSocInfo(kDeviceSocModel).getDspInfo(0);
  device.CbsModel = kTwinDeviceSocModel;
  EXPECT_EQ(device.DspArch, 89);
  EXPECT_THAT(hostDspsWithOverride("1"), ElementsAre(hostDspsWithOverride("0").front(), device));
}

}  // namespace
}  // namespace soc
