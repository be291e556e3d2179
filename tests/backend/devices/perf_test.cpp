#include <set>
#include <thread>

#include "device_fixture.h"
#include "sim/memory.h"
#include "sim/power.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Vote = VrekDaxelPerf_PowerConfig_t;
using Votes = std::vector<Vote>;

constexpr Status kInvalid = VREK_DAXEL_PERF_ERROR_INVALID_INPUT;
constexpr Status kNotOnArch = VREK_DAXEL_PERF_ERROR_UNSUPPORTED;

Vote dcvs(VrekDaxelPerf_Corners_t bus = {}, uint32_t setCore = 0) {
  return {.option = VREK_DAXEL_POWER_DCVS_V3,
          .dcvsV3 = {.setBusParams = 1, .busCorners = bus, .setCoreParams = setCore}};
}
Vote expandedDcvs(uint32_t setBus = 0, uint32_t corner = 0, uint32_t perfMode = 0) {
  return {.option = VREK_DAXEL_POWER_DCVS_V3_EXP,
          .dcvsV3Exp = {.setBusParams = setBus, .busCorners = {0, corner, 0}, .busPerfMode = perfMode}};
}
Vote dulmar(uint32_t corner = 0, uint32_t perfMode = 0) {
  return {.option = VREK_DAXEL_POWER_DULMAR_V2, .dulmarV2 = {7, {0, 0, corner}, perfMode}};
}
Vote ceng(uint32_t option, uint32_t corner = 0, uint32_t perfMode = 0) {
  return {.option = option, .ceng = {{corner, 0, 0}, perfMode}};
}
Vote word(uint32_t option, uint32_t value) { return {.option = option, .ddrPerfMode = value}; }

class PerfTest : public DeviceTest {
 protected:
  uint32_t createId() {
    uint32_t id = 0;
    EXPECT_EQ(perf().createPowerConfigId(0, 0, &id), 0);
    return id;
  }

  Status cast(uint32_t id, Votes votes) {
    for (Vote& vote : votes) {
      if (vote.option == VREK_DAXEL_POWER_DCVS_V3) vote.dcvsV3.contextId += id;
      if (vote.option == VREK_DAXEL_POWER_DCVS_V3_EXP) vote.dcvsV3Exp.contextId += id;
    }
    return perf().setPowerConfig(id, listOf(votes).data());
  }

  void pretendArch(uint32_t arch) { bundle_->supportedFeatures.at(0)[Feature::Arch] = arch; }

  // The settings of the id's standing votes, by type.
  static std::map<uint32_t, std::array<uint32_t, 16>> standing(uint32_t id) {
    std::map<uint32_t, std::array<uint32_t, 16>> votes;
    for (const sim::PowerVote& vote : sim::power_votes()) {
      if (vote.client == powerClientOf(id)) votes[vote.request.type] = vote.request.settings;
    }
    return votes;
  }
};

TEST_F(PerfTest, VotesReachThePlatformUntilTheirIdIsDestroyed) {
  pretendArch(75);
  const uint32_t id = createId();
  ASSERT_EQ(cast(id, {dcvs({32, 64, 96}, 1)}), 0);
  EXPECT_THAT(standing(id).at(LIRPA_POWER_DCVS_V3), ElementsAre(id, 0, 0, 0, 0, 0, 0, 0, 1, 32, 64, 96, 1, 0, 0, 0));
  EXPECT_EQ(standing(id).at(LIRPA_POWER_DULMAR_V2)[0], 1) << "the default that comes with a vote for the core";

  ASSERT_EQ(cast(id, {dulmar(0x100)}), 0);
  ASSERT_EQ(cast(id, {dcvs({}, 1)}), 0);
  EXPECT_EQ(standing(id).at(LIRPA_POWER_DULMAR_V2)[0], 7) << "the default does not displace the client's vote";

  EXPECT_EQ(perf().destroyPowerConfigId(id), 0);
  EXPECT_THAT(standing(id), IsEmpty());
  EXPECT_EQ(perf().destroyPowerConfigId(id), kInvalid) << "destroyed already";
  EXPECT_EQ(perf().destroyPowerConfigId(id + 1000), kInvalid) << "never issued";
  EXPECT_EQ(cast(id, {dcvs()}), kInvalid);
}

TEST_F(PerfTest, AppliesTheRulesOfEachOption) {
  constexpr uint32_t kLegacy = VREK_DAXEL_POWER_CENG, kExpanded = VREK_DAXEL_POWER_CENG_EXP;
  const auto timeout = std::bind_front(word, VREK_DAXEL_POWER_DULMAR_TIMEOUT);
  const Vote ddr = word(VREK_DAXEL_POWER_DDR_PERF_MODE, 1);
  const struct {
    uint32_t arch;
    Votes votes;
    Status expected;
  } kCases[] = {
      {75, {}, 0},
      {75, {word(11, 0)}, VREK_DAXEL_PERF_ERROR_UNSUPPORTED_CONFIG},
      {75, {{.option = VREK_DAXEL_POWER_DCVS_V3, .dcvsV3 = {.contextId = 1}}}, kInvalid},
      {75, {timeout(99)}, kInvalid},
      {75, {timeout(1'000'001)}, kInvalid},
      {75, {timeout(1'000'000), timeout(100)}, 0},
      {73, {dcvs(), dulmar()}, kNotOnArch},
      {75, {dulmar()}, kInvalid},
      {75, {dcvs(), dulmar(0x80)}, kInvalid},
      {75, {dcvs(), dulmar(0x100, 256)}, kInvalid},
      {75, {dcvs(), dulmar(0x100, 0x7FFFFFFF)}, kInvalid},
      {75, {dcvs(), dulmar(0x100, 0x80000000)}, kInvalid},
      {75, {dcvs(), dulmar(0x100, 0xFFFFFFFF)}, kInvalid},
      {75, {dcvs(), dulmar(0x100, 255)}, 0},
      {75, {dcvs({160, 160, 160}), ddr}, kNotOnArch},
      {81, {ddr}, kInvalid},
      {81, {dcvs({160, 128, 160}), ddr}, kInvalid},
      {81, {dcvs({160, 160, 160}), ddr}, 0},
      {81, {expandedDcvs()}, kNotOnArch},
      {85, {expandedDcvs(1, 0xFF)}, kInvalid},
      {85, {expandedDcvs(0, 0xFF)}, 0},
      {85, {expandedDcvs(1, 0x100, 256)}, kInvalid},
      {85, {expandedDcvs(1, 0x100, 0x80000000)}, kInvalid},
      {85, {dcvs(), expandedDcvs()}, kInvalid},
      {85, {expandedDcvs(), dcvs()}, kInvalid},
      {73, {dcvs(), ceng(kLegacy)}, kNotOnArch},
      {75, {ceng(kLegacy)}, kInvalid},
      {75, {dcvs(), ceng(kLegacy, 0x80)}, 0},
      {75, {dcvs(), ceng(kExpanded)}, kNotOnArch},
      {85, {dcvs(), ceng(kExpanded, 0x80)}, kInvalid},
      {85, {dcvs(), ceng(kExpanded, 0, 256)}, kInvalid},
      {85, {dcvs(), ceng(kExpanded, 0, 0xFFFFFFFF)}, kInvalid},
      {85, {dcvs(), ceng(kLegacy), ceng(kExpanded)}, kInvalid},
      {85, {dcvs(), ceng(kExpanded), ceng(kLegacy)}, kInvalid},
      {85, {expandedDcvs(), ceng(kExpanded, 0x100)}, 0},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(&test - kCases);
    pretendArch(test.arch);
    const uint32_t id = createId();
    EXPECT_EQ(cast(id, test.votes), test.expected);
    EXPECT_TRUE(test.expected == 0 || standing(id).empty()) << "a refusal sends nothing";
    EXPECT_EQ(perf().destroyPowerConfigId(id), 0);
  }
}

TEST_F(PerfTest, OneFormOfAVoteReplacesTheOtherFromAnEarlierCall) {
  pretendArch(85);
  const uint32_t id = createId();
  ASSERT_EQ(cast(id, {expandedDcvs()}), 0);
  ASSERT_EQ(cast(id, {dcvs({160, 160, 160})}), 0);
  pretendArch(81);
  EXPECT_EQ(cast(id, {word(VREK_DAXEL_POWER_DDR_PERF_MODE, 1)}), 0);
}

TEST_F(PerfTest, RpcAndMemorySettingsTakeEffectAtOnce) {
  EXPECT_EQ(cast(createId(), {word(VREK_DAXEL_POWER_RPC_CONTROL_LATENCY, 123), word(11, 0)}), 13002);
  EXPECT_EQ(sim::power_votes().back().request.type, LIRPA_POWER_RPC_CONTROL_LATENCY);
  EXPECT_EQ(sim::power_votes().back().request.settings[0], 123);

  using Memory = std::vector<VrekDaxelPerf_MemoryConfig_t>;
  EXPECT_EQ(perf().setMemoryConfig(0, 0, listOf(Memory{{VREK_DAXEL_MEMORY_GROW_SIZE, 4096}}).data()), 0);
  EXPECT_EQ(perf().setMemoryConfig(0, 0, listOf(Memory{{VREK_DAXEL_MEMORY_GROW_SIZE, 8192}, {2, 0}}).data()), 13002);
  EXPECT_EQ(perf().setMemoryConfig(0, 0, nullptr), kInvalid);
  EXPECT_EQ(sim::heap_grow_size(), 4096);
}

// A refusal writes no id and reserves none, and a memory setting for a core that is not there changes nothing.
TEST_F(PerfTest, RefusesAnIdOrASettingForACoreThatIsNotThere) {
  constexpr uint32_t kUntouched = 0xC0FFEE;
  uint32_t id = 0;
  EXPECT_EQ(perf().createPowerConfigId(0, 0, nullptr), VREK_DAXEL_PERF_ERROR_FAILED);
  EXPECT_EQ(perf().createPowerConfigId(0, 1, &id), kInvalid);
  EXPECT_EQ(cast(id, {dcvs()}), kInvalid);
  EXPECT_EQ(perf().setPowerConfig(createId(), nullptr), kInvalid);

  const uint32_t before = createId();
  for (const auto& [device, core] : {std::pair{0u, 99u}, {77u, 0u}}) {
    id = kUntouched;
    EXPECT_EQ(perf().createPowerConfigId(device, core, &id), kInvalid);
    EXPECT_EQ(id, kUntouched);
  }
  EXPECT_EQ(createId(), before + 1);

  using Memory = std::vector<VrekDaxelPerf_MemoryConfig_t>;
  const Memory growth = {{VREK_DAXEL_MEMORY_GROW_SIZE, 4096}};
  ASSERT_EQ(perf().setMemoryConfig(0, 0, listOf(growth).data()), 0);
  const Memory other = {{VREK_DAXEL_MEMORY_GROW_SIZE, 12288}};
  EXPECT_EQ(perf().setMemoryConfig(0, 99, listOf(other).data()), kInvalid);
  EXPECT_EQ(perf().setMemoryConfig(77, 0, listOf(other).data()), kInvalid);
  EXPECT_EQ(sim::heap_grow_size(), 4096);
}

// A destroy that meets a creation finds the id issued and registered, or neither: it destroys a whole id and answers 0,
// or it is refused and the id that the creation answers is whole.
TEST_F(PerfTest, ADestroyOfTheNextIdFindsItWholeOrNotAtAll) {
  pretendArch(75);
  constexpr int kIds = 3000;
  std::atomic<uint32_t> last = createId();
  std::atomic<bool> done = false;
  std::set<uint32_t> destroyed;
  std::jthread destroyer([&] {
    while (!done) {
      const uint32_t next = last + 1;
      if (perf().destroyPowerConfigId(next) == 0) destroyed.insert(next);
    }
  });
  std::vector<uint32_t> created;
  for (int round = 0; round < kIds; ++round) {
    uint32_t id = 0;
    ASSERT_EQ(perf().createPowerConfigId(0, 0, &id), 0);
    created.push_back(id);
    last = id;
  }
  done = true;
  destroyer.join();
  int dead = 0;
  for (const uint32_t id : created) {
    if (destroyed.contains(id)) continue;
    dead += cast(id, {dcvs({32, 64, 96}, 1)}) != 0;
    EXPECT_EQ(perf().destroyPowerConfigId(id), 0);
  }
  EXPECT_EQ(dead, 0) << "ids that their creation answered 0 for, and that a refused destroy had taken apart";
}

TEST_F(PerfTest, LastDeviceOnACoreDestroysAllItsIds) {
  ASSERT_EQ(createDevice(), 0);
  const uint32_t ids[] = {createId(), createId(), createId()};
  for (const uint32_t id : ids) ASSERT_EQ(cast(id, {dcvs()}), 0);
  platform_.stubbornPowerId = ids[1];
  EXPECT_EQ(api_.deviceFree(device_), VREK_DAXEL_PERF_ERROR_FAILED);
  for (const uint32_t id : ids) EXPECT_THAT(standing(id), IsEmpty());
}

}  // namespace
}  // namespace vrek::daxel
