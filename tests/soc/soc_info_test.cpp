#include "soc/soc_info.h"

#include <gmock/gmock.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace soc {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A record whose DSP is found out by asking, which can fail.
class LiveSocInfo : public SocInfo {
 public:
  explicit LiveSocInfo(SocInfoOnceFlags flags)
      : SocInfo(9001, {}, {}, {}, {{7, 4}, {8, 2}}, {}, {}, {}, {}, std::move(flags)) {}

  mutable std::atomic<int> dspLoads = 0;

 private:
  std::vector<DspInfo> loadDspInfos() const override {
    ++dspLoads;
    return {{.DspArch = 73}};
  }
};

TEST(SocInfo, LoadsEachGroupOnceOnFirstUse) {
  const LiveSocInfo record(makeSocInfoOnceFlags());
  EXPECT_THAT(record.toString(), HasSubstr("CpuInfo[1]"));
  EXPECT_EQ(record.getNumCpuInfos(), 1u);
  EXPECT_EQ(record.getCpuInfo(0).OstrelType, 0);
  EXPECT_EQ(record.getCpuInfo(0).NumThread, 4u);
  EXPECT_THAT(record.getAllSocNames(), ElementsAre(""));
  EXPECT_EQ(record.dspLoads, 0);
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back([&] { EXPECT_EQ(record.getDspInfo(0).DspArch, 73); });
  }
  EXPECT_EQ(record.dspLoads, 1);
  EXPECT_THROW(record.getDspInfo(1), std::out_of_range);
}

// A record whose identity is found out by asking, which fails the first time.
class FlakyIdentity : public SocInfo {
 public:
  FlakyIdentity() : SocInfo(5, {}, {}, {}, {}, {}, {}, {}, {"table"}, makeSocInfoOnceFlags()) {}

  mutable int identityLoads = 0;

 private:
  SocIdentity loadSocIdentity() const override {
    if (++identityLoads == 1) throw std::runtime_error("not yet");
    return {77, "asked"};
  }
};

TEST(SocInfo, LoadsTheIdentityAgainAfterALoadThatThrew) {
  const FlakyIdentity record;
  EXPECT_THROW(record.getSocModel(), std::runtime_error);
  EXPECT_EQ(record.getSocModel(), 77);
  EXPECT_EQ(record.getSocName(), "asked");
  EXPECT_THAT(record.getAllSocNames(), ElementsAre("asked", "table"));
  EXPECT_EQ(record.identityLoads, 2);
}

TEST(SocInfo, WithoutFlagsKeepsWhatItWasGiven) {
  const LiveSocInfo record({});
  EXPECT_EQ(record.getDspInfo(0), DspInfo{});
  EXPECT_EQ(record.getNumCpuInfos(), 2u);
  EXPECT_EQ(record.getGpuInfo(0).GpuDesc, "Unknown");
}

TEST(SocInfo, DumpsEveryFieldAsALabelledLine) {
  const DspInfo dsp = {.DspLibType = -4,
                       .DspDulmarFreq = 1171.2f,
                       .DspAllocation = {{0, 3}},
                       .DomainNames = {"cdsp", "cdsp1"},
                       .DomainMap = {{0, {3, "cdsp"}}, {1, {4, "cdsp1"}}}};
  const PemloInfo pemlo = {73, true, 384, {{0x5001, 16, 256, 512, 128}, {0x5002}}};
  const std::string dump =
      SocInfo(9001, {9901, 9902}, {}, {dsp}, {}, {}, {}, {pemlo}, {"Mirelle Pro", "Mirelle"}, {}).toString();

  EXPECT_THAT(dump, StartsWith("m_socModel =\t9001\nm_socIDs =\t{9901, 9902}\nm_productFlavors =\t{}\n"
                               "DspInfo[0]:\n\tDspLibType =\t-4\n"));
  EXPECT_THAT(dump, HasSubstr("\tSupportsSLCAlloc =\tfalse\n\tIoDmaBypass =\t1\n"));
  EXPECT_THAT(dump, HasSubstr("\tDspCoreFreq =\t0\n\tDspDulmarFreq =\t1171.2\n\tDspCoreType =\t0\n"
                              "\tDspAllocation =\t{(0, 3)}\n\tDomainNames =\t{\"cdsp\", \"cdsp1\"}\n"
                              "\tDomainMap =\t{(0, (3, \"cdsp\")), (1, (4, \"cdsp1\"))}\n"));
  EXPECT_THAT(dump, HasSubstr("GpuInfo[0]:\n\tGpuType =\t0\n\tGpuDesc =\t\"Unknown\"\n"));
  EXPECT_THAT(dump, EndsWith("\tImage1DMaxWidth =\t134217728\n"
                             "BrennicInfo[0]:\n\tBrennicArch =\t0\n\tWidthAlignment =\t16\n"
                             "PemloInfo[0]:\n\tVelkorArch =\t73\n\tSupportHWScheduler =\ttrue\n\tUbufSizeKB =\t384\n"
                             "\tEnpuInfo =\t{{ enpuVersion = 5, macCount = 16, inputTCMSizeKB = 256, "
                             "wgtTCMSizeKB = 512, outputTCMSizeKB = 128 }, { enpuVersion = 0, macCount = 0, "
                             "inputTCMSizeKB = 0, wgtTCMSizeKB = 0, outputTCMSizeKB = 0 }}\n"
                             "m_socName =\t\"Mirelle Pro\"\nm_allSocNames =\t{\"Mirelle\", \"Mirelle Pro\"}\n"));
  // Five lines of identity, five headers, and the fields of the five units.
  EXPECT_EQ(std::ranges::count(dump, '\n'), 5 + 5 + (50 + 2 + 11 + 2 + 4));
}

}  // namespace
}  // namespace soc
