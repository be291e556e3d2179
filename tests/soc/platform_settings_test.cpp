#include "soc/platform_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "soc/soc_models.h"
#include "testing/log_capture.h"

namespace vrek {
namespace {

TEST(PlatformSettings, RefusedTextsLeaveTheSettingAlone) {
  testing::LogCapture log;
  const std::string longest(127, 'a');
  EXPECT_EQ(setSkelFilePath(longest.c_str()), 0);
  EXPECT_EQ(setStubName("stub"), 0);
  EXPECT_EQ(setSkelFilePath(std::string(128, 'b').c_str()), kTextTooLong);
  EXPECT_EQ(setStubName(nullptr), kNullText);

  EXPECT_EQ(getSkelFilePath(), longest);
  EXPECT_STREQ(getStubName(), "stub");
  EXPECT_TRUE(log.contains(" <E> fail to set skel file path bbb"));
  EXPECT_TRUE(log.contains(" <E> cannot set null pointer as stub name\n"));
}

TEST(PlatformSettings, Fp16FollowsTheSocModel) {
  testing::LogCapture log;
  const std::pair<int32_t, bool> cases[] = {{30, false}, {57, true}, {52, true}, {62, false}, {300, false}};
  for (const auto& [model, supported] : cases) {
    setSocModel(model);
    EXPECT_EQ(isFp16Supported(), supported) << model;
  }
  EXPECT_TRUE(log.contains("Unsupported CarvelModel = 300 by Daxel backend, assuming fp16 is not supported\n"));
}

TEST(PlatformSettings, VectorThreadsComeFromTheRecordOnlyForSeveralDsps) {
  testing::LogCapture log;
  setSocModel(soc::kFourDomainSocModel);
  EXPECT_EQ(getNumSorvikThreads(0), 8u);
  EXPECT_EQ(getNumSorvikThreads(1), 2u);
  EXPECT_EQ(getNumSorvikThreads(2), 4u);
  EXPECT_TRUE(log.contains(" <W> Unsupported dspCoreType(2), dpsInfo size(2)."));

  setSocModel(94);  // Its record says eight; the platform has four.
  EXPECT_EQ(getNumSorvikThreads(0), 4u);
}

// The separate device has no vector threads. It joins the host only when the table is built, so in a process of its
// own.
TEST(PlatformSettings, ARecordWithoutVectorThreadsGivesTheFallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VREK_FORCE_MISTREL_SOCID", "1", 1);
        const testing::LogCapture log;
        setSocModel(soc::kHostSocModel);
        const bool fellBack = getNumSorvikThreads(1) == 4 && log.contains(" <W> Invalid SoC detail (0).");
        std::_Exit(fellBack ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vrek
