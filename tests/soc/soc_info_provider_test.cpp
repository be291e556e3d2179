#include "soc/soc_info_provider.h"

#include <gmock/gmock.h>

#include <cstdlib>

#include "sim/optional.h"
#include "sim/soc.h"
#include "soc/os_info.h"
#include "testing/log_capture.h"

namespace soc {
namespace {

using ::testing::ElementsAre;

// The chip family is asked for once in a process, so each chip needs a process of its own.
template <typename Check>
void inFreshProcess(Check check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(SocInfoProvider, IdentifiesEachSimulatedChipWithItsUnits) {
  const std::pair<sim::Soc, int32_t> chips[] = {
      {{}, 57}, {sim::kSmallSoc, 62}, {sim::kLargeSoc, 94}, {sim::kMultiCoreSoc, 103}};
  for (const auto& chip : chips) {
    SCOPED_TRACE(chip.second);
    inFreshProcess([&] {
      sim::set_soc(chip.first);
      const SocInfoProvider& provider = SocInfoProvider::getInstance();
      const DspInfo& dsp = provider.getCurrentSocInfo().getDspInfo(0);
      return provider.getCurrentSocModel() == chip.second && provider.isCurrentSocSupported() &&
             dsp.VtcmSizeInMB << 20 == sim::soc().vtcm_bytes && dsp.NumOfSorvikThreads == sim::soc().vector_units;
    });
  }
}

TEST(SocInfoProvider, APlatformThatCannotTellIsTheDefaultModel) {
  inFreshProcess([] {
    sim::set_soc(sim::kLargeSoc);
    const sim::HiddenFunction noFamily("LIRPA_get_chip_family_id");
    const sim::HiddenFunction noFormattedOutput("LIRPA_debug_v2");
    const vrek::testing::LogCapture log(VELKOR_LOG_WARNING, VREK_LOG_LEVEL_DEBUG);
    return SocInfoProvider::getInstance().getCurrentSocModel() == kDefaultSocModel &&
           log.contains("getChipFamilyId returns cachedChipFamilyId: 0");
  });
}

TEST(SocInfoProvider, AForcedModelReplacesDetection) {
  const vrek::testing::LogCapture log(VELKOR_LOG_WARNING, VREK_LOG_LEVEL_DEBUG);
  SocInfoProvider& provider = SocInfoProvider::getInstance();
  const struct {
    int32_t forced, current;
    bool above67, withFp16;
  } cases[] = {{17, 17, false, false}, {30, 30, true, false}, {94, 94, true, true}, {300, 0, false, false}};
  for (const auto& [forced, current, above67, withFp16] : cases) {
    SCOPED_TRACE(forced);
    provider.setSocModel(forced);
    provider.useDefaultSocModelIfUnset();
    EXPECT_EQ(provider.getCurrentSocModel(), current);
    EXPECT_EQ(SocInfoProvider::currentDspArchAbove67(), above67);
    EXPECT_EQ(SocInfoProvider::currentDspArchAbove67WithFp16(), withFp16);
  }

  provider.resetSocModel();
  const DspInfo& detected = provider.getCurrentSocInfo().getDspInfo(0);
  EXPECT_EQ(provider.getDspArchName(detected.DspArch), "GEN4");
  EXPECT_TRUE(detected.SupportsFP16);
  EXPECT_TRUE(log.contains("getChipFamilyId returns cachedChipFamilyId: 105"));
}

TEST(SocInfoProvider, TheChipFamilyLineWaitsForTheDebugLevel) {
  const vrek::testing::LogCapture log(VELKOR_LOG_WARNING, VREK_LOG_LEVEL_VERBOSE);
  EXPECT_EQ(getChipFamilyId(), 105u);
  EXPECT_EQ(log.text(), "");
}

TEST(SocInfoProvider, NameListsAreUpperCasedAndLookedUp) {
  SocInfoProvider& provider = SocInfoProvider::getInstance();
  std::vector<std::string> names = {"kept"};
  EXPECT_TRUE(provider.parseSocNameList("norvil64p,,other,", names));
  EXPECT_THAT(names, ElementsAre("kept", "NORVIL64P", "", "OTHER"));
  EXPECT_EQ(provider.getSocName(64), "NORVIL64P");
}

TEST(SocInfoProvider, TheDefaultRecordTakesNoIds) { EXPECT_FALSE(SocInfoProvider::getInstance().addSocId(0, 5000)); }

TEST(SocInfoProvider, ChipIdsNameTheSeparateDeviceAndItsTwin) {
  const SocInfoProvider& provider = SocInfoProvider::getInstance();
  EXPECT_EQ(provider.getSocInfoByAltId(2).getSocModel(), kDeviceSocModel);
  EXPECT_EQ(provider.getSocInfoByAltId(1).getSocModel(), kTwinDeviceSocModel);
  EXPECT_EQ(provider.getSocInfoByAltId(3).getSocModel(), kUnknownSocModel);
}

TEST(BuildInformation, ValuesAreTrimmedOfPunctuation) {
  const struct {
    const char* line;
    bool found;
    const char* value;
  } cases[] = {
      {"  \"Product_Flavor\": \"a b:c\",\n", true, "a b:c"},
      {"Product_Flavor: x\r\n", true, "x\r"},
      {"Product_Flavor: \"\",", false, ""},
      {"Product_Flavor x", false, "untouched"},
      {"Meta_Build_ID: x", false, "untouched"},
  };
  for (const auto& [line, found, expected] : cases) {
    std::string value = "untouched";
    EXPECT_EQ(parseProductFlavor(line, value), found) << line;
    EXPECT_EQ(value, expected) << line;
  }
  std::string buildId;
  EXPECT_TRUE(parseMetaBuildId("\"Meta_Build_ID\": \"DAXEL.PERF.2.0-00204\",\n", buildId));
  EXPECT_TRUE(isKnownPerfBuild(buildId));
  EXPECT_FALSE(isCurrentBuildKnownPerfBuild());
}

}  // namespace
}  // namespace soc
