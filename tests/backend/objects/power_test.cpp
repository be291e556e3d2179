/*
 * Checks that power requests become votes on the simulated platform, and that the votes disappear
 * together with their power config id. Requests arrive either as typed PowerRequest values or as
 * words in a host message, and votesOf() reads back what the platform holds for one id. The
 * simulated votes and the chip model are global state shared by the tests.
 */
#include <gmock/gmock.h>

#include "backend/power/power_configs.h"
#include "sim/memory.h"
#include "sim/optional.h"
#include "sim/power.h"
#include "soc/platform_settings.h"
#include "testing/log_capture.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;

std::map<uint32_t, std::array<uint32_t, 16>> votesOf(uint32_t powerConfigId) {
  std::map<uint32_t, std::array<uint32_t, 16>> votes;
  for (const sim::PowerVote& vote : sim::power_votes()) {
    // Keyed by request type, so a later vote of the same type replaces an earlier one in the
    // result.
    if (vote.client == powerClientOf(powerConfigId)) votes[vote.request.type] = vote.request.settings;
  }
  return votes;
}

std::span<const uint8_t> bytesOf(const std::vector<uint32_t>& words) {
  // A view without a copy: the words must outlive it, which a temporary vector does until the end
  // of the call it is passed to.
  return {reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4};
}

TEST(Power, VotesReachThePlatformAndGoWithTheirId) {
  const PowerRequest requests[] = {
      {7, {.option = VREK_DAXEL_POWER_DCVS_V3, .dcvsV3 = {.contextId = 7, .coreCorners = {32, 64, 96}}}},
      {7, {.option = VREK_DAXEL_POWER_CENG, .ceng = {{1, 2, 3}, 4}}},
      {8, {.option = VREK_DAXEL_POWER_DDR_PERF_MODE, .ddrPerfMode = 1}},
  };
  ASSERT_EQ(setPerfInfraPowerConfig(requests), 0u);
  EXPECT_EQ(votesOf(7).at(LIRPA_POWER_DCVS_V3)[14], 64u);
  // The platform takes the first two values in swapped order, 1, 2, 3 becoming 2, 1, 3; the unused
  // settings are 0.
  EXPECT_EQ(votesOf(7).at(LIRPA_POWER_CENG), (std::array<uint32_t, 16>{2, 1, 3, 4}));

  EXPECT_EQ(destroyPerfPowerConfig(7), 0u);
  EXPECT_TRUE(votesOf(7).empty());
  EXPECT_EQ(votesOf(8).size(), 1u);

  ASSERT_EQ(setRpcPollingTime(900), 0u);
  EXPECT_EQ(sim::power_votes().back().request.type, LIRPA_POWER_RPC_POLLING_TIME);
  // Makes the platform call fail until the end of the scope, so it has to come after the votes
  // that should succeed.
  const sim::FailingFunction refusing("LIRPA_power_set");
  EXPECT_EQ(setRpcControlLatency(1), 13006u);
}

TEST(Power, TheHostsRequestsAreBoundedByTheirSize) {
  const testing::LogCapture log;
  std::vector<uint32_t> power = {1, 1, 9, VREK_DAXEL_POWER_DULMAR_V2, 1, 0x100};
  // Two leading words and one entry of 18 words; those not listed are zero.
  power.resize(2 + 18);
  ASSERT_EQ(applyPerfSettings(bytesOf(power)), 0u);
  EXPECT_EQ(votesOf(9).at(LIRPA_POWER_DULMAR_V2)[1], 0x100u);
  EXPECT_EQ(destroyPerfContext(bytesOf({9})), 0u);
  EXPECT_TRUE(votesOf(9).empty());

  EXPECT_EQ(applyPerfSettings(bytesOf({2, 1, 1, 1 << 20})), 0u);
  EXPECT_EQ(sim::heap_grow_size(), 1u << 20);

  // The second word announces two entries, but the message has words for one, so it is refused
  // before reading past the end.
  EXPECT_EQ(applyPerfSettings(bytesOf({2, 2, 1, 4096})), 13001u);
  EXPECT_EQ(applyPerfSettings(bytesOf({2, 1, 2, 4096})), 13002u);
  EXPECT_EQ(applyPerfSettings(bytesOf({3, 0})), 13006u);
  EXPECT_EQ(destroyPerfContext({}), 13001u);
}

TEST(PowerConfigIds, AreNotReusedAndTheDefaultDependsOnTheSoc) {
  PowerConfigIdRegistry registry;
  uint32_t ids[3];
  registry.createPowerConfigId(&ids[0]);
  registry.createPowerConfigId(&ids[1]);
  EXPECT_EQ(registry.destroyPowerConfigId(ids[0]), 0u);
  registry.createPowerConfigId(&ids[2]);
  // The third id is 3 although 1 was free again, so a stale id cannot come to mean a newer config.
  EXPECT_THAT(ids, ElementsAre(1, 2, 3));
  EXPECT_EQ(registry.checkPowerConfigId(ids[0]), 13001u);

  // Of these models only 30 accepts the default id. setSocModel changes global state, which the
  // loop leaves at 0.
  for (const auto& [model, status] : {std::pair{30, 0u}, {57, 13001u}, {0x7FFFFFFF, 13001u}, {0, 13001u}}) {
    setSocModel(model);
    EXPECT_EQ(registry.checkPowerConfigId(kDefaultPowerConfigId), status) << model;
  }
}

}  // namespace
}  // namespace vrek::daxel
