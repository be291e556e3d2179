#include "platform/power.h"

#include <gmock/gmock.h>

#include "platform/pmu_sampler.h"
#include "sim/optional.h"
#include "sim/power.h"
#include "testing/log_capture.h"
#include "tests/platform/eventually.h"

namespace kivra {
namespace {

class Power : public testing::Test {
 protected:
  ~Power() override {
    configureDulmarTimeoutInterval(300'000);
    nn_os_destroy_client(this);
  }

  vrek::testing::LogCapture log;
};

TEST_F(Power, WithoutHysteresisVotesGoStraightToThePlatform) {
  nn_os_init_perf_hysteresis(false);
  EXPECT_EQ(sim::count_threads("DAXEL_PERF"), 0);
  EXPECT_EQ(nn_os_dulmar_power_on(this), 0);
  EXPECT_THAT(sim::power_votes(), testing::ElementsAre(testing::Field(&sim::PowerVote::client, this)));
  EXPECT_TRUE(sim::dulmar_powered());
  EXPECT_EQ(nn_os_dulmar_power_off(this), 0);
  EXPECT_FALSE(sim::dulmar_powered());

  const sim::HiddenFunction hidden("LIRPA_power_destroy_client");
  EXPECT_EQ(nn_os_destroy_client(this), static_cast<int>(0x8000046C));
  nn_os_deinit_perf_hysteresis();
}

TEST_F(Power, HysteresisKeepsTheUnitOnUntilTheLastClientLeaves) {
  configureDulmarTimeoutInterval(UINT32_MAX);
  nn_os_init_perf_hysteresis(true);
  nn_os_init_perf_hysteresis(true);
  const uint64_t votes_before = sim::power_vote_count();
  for (int execution = 0; execution < 3; ++execution) {
    EXPECT_EQ(nn_os_dulmar_power_on(this), 0);
    EXPECT_EQ(nn_os_dulmar_power_off(this), 0);
  }
  nn_os_dulmar_power_off(this);
  EXPECT_EQ(sim::power_vote_count() - votes_before, 1u);

  nn_os_deinit_perf_hysteresis();
  EXPECT_TRUE(sim::dulmar_powered());
  EXPECT_EQ(sim::count_threads("DAXEL_PERF"), 1);
  nn_os_deinit_perf_hysteresis();
  EXPECT_TRUE(sim::power_votes().empty());
  EXPECT_EQ(sim::count_threads("DAXEL_PERF"), 0);
  EXPECT_EQ(log.text(), "");

  nn_os_deinit_perf_hysteresis();
  EXPECT_TRUE(log.contains(":259::ERROR:DAXEL_PERF: number of clients is less than 0 (0)\n"));
}

TEST_F(Power, GraphsThatDisagreeOnHysteresisLeaveNothingBehind) {
  for (const bool first : {false, true}) {
    nn_os_init_perf_hysteresis(first);
    EXPECT_EQ(nn_os_dulmar_power_on(this), 0);
    nn_os_init_perf_hysteresis(!first);
    EXPECT_EQ(nn_os_dulmar_power_off(this), 0);
    nn_os_deinit_perf_hysteresis();
    nn_os_deinit_perf_hysteresis();
    EXPECT_FALSE(sim::dulmar_powered());
    EXPECT_EQ(sim::count_threads("DAXEL_PERF"), 0);
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(Power, TheVoterTurnsTheUnitOffOnlyWhenItIsIdle) {
  configureDulmarTimeoutInterval(200);
  nn_os_init_perf_hysteresis(true);
  SetLogPriorityLevel(VELKOR_LOG_DEBUG);
  for (int round = 0; round < 2; ++round) {
    nn_os_dulmar_power_on(this);
    nn_os_dulmar_power_on(this);
    nn_os_dulmar_power_off(this);
    log.clear();
    EXPECT_TRUE(eventually([&] { return log.contains("hysteresis status 47"); }));
    EXPECT_TRUE(sim::dulmar_powered());
    nn_os_dulmar_power_off(this);
    EXPECT_TRUE(eventually([] { return !sim::dulmar_powered(); }));
  }
  nn_os_deinit_perf_hysteresis();
}

TEST_F(Power, FailuresAreReportedAndLeaveItUsable) {
  {
    const sim::FailingFunction failing("tuvro_thread_create");
    EXPECT_THROW(nn_os_init_perf_hysteresis(true), std::runtime_error);
  }
  nn_os_init_perf_hysteresis(true);
  {
    const sim::FailingFunction failing("LIRPA_power_set");
    EXPECT_NE(nn_os_dulmar_power_on(this), 0);
    EXPECT_TRUE(log.contains(":294::ERROR:DAXEL_PERF: error power on dulmar\n"));
  }
  EXPECT_EQ(nn_os_dulmar_power_on(this), 0);
  EXPECT_TRUE(sim::dulmar_powered());
  nn_os_dulmar_power_off(this);
  nn_os_deinit_perf_hysteresis();
  EXPECT_FALSE(sim::dulmar_powered());
}

TEST(PmuRegs, SpreadAnEventOverTwoRegisters) {
  tuvro_pmu_set(4, 0xFFFF);
  tuvro_pmu_set(5, 0);
  tuvro_pmu_set(10, 0x11223344);
  PmuRegs regs(true);
  EXPECT_TRUE(regs.set_event(5, 0x2A7));
  EXPECT_TRUE(regs.set_event(3, 0x081));
  EXPECT_FALSE(regs.set_event(8, 1));
  regs.write_regs();
  EXPECT_EQ(tuvro_pmu_get(4), 0xFB3Fu);
  EXPECT_EQ(tuvro_pmu_get(5), 0x81000000u);
  EXPECT_EQ(tuvro_pmu_get(10), 0x1122A744u);
  EXPECT_EQ(regs.get_event(5), 0x2A7);
  EXPECT_EQ(regs.get_event(8), -1);

  PmuRegs(false).write_regs();
  EXPECT_EQ(tuvro_pmu_get(10), 0x1122A744u);
}

uint64_t echo_counter(uint32_t event, uint32_t counter) { return event * 10 + counter; }

TEST(PmuSampler, TabulatesItsEventsInTheOrderConfigured) {
  PmuSampler sampler(echo_counter);
  ASSERT_TRUE(sampler.configure(5, 3));
  ASSERT_TRUE(sampler.configure(1029, 0));
  sampler.set_period(1000);
  sampler.reserve_samples(2);
  sampler.start();
  sampler.begin_sampling();
  EXPECT_TRUE(eventually([&] { return sampler.samples_taken() == 2; }));
  EXPECT_EQ(sampler.sample_count(), 0u);  // until the run is over
  sampler.stop();
  EXPECT_EQ(sampler.sample_count(), 2u);

  using testing::_;
  uint32_t table[9] = {};
  EXPECT_TRUE(sampler.get_samples(std::span(table).first(3)));
  EXPECT_THAT(table, testing::ElementsAre(_, _, 13, 0, 0, 0, 0, 0, 0));
  EXPECT_FALSE(sampler.get_samples(table));
  EXPECT_EQ(table[3], 0u);
  EXPECT_TRUE(sampler.get_samples(std::span(table).first(8)));
  EXPECT_THAT(table, testing::ElementsAre(_, _, 13, 10290, table[0] + 1000, _, 13, 10290, 0));

  // An execution that fails before sampling begins must not hang.
  sampler.start();
  sampler.stop();
  EXPECT_EQ(sampler.sample_count(), 0u);
}

TEST(PmuSampler, RefusesWhatASampleHasNoRoomFor) {
  const vrek::testing::LogCapture log;
  PmuSampler sampler(echo_counter);
  EXPECT_FALSE(sampler.configure(1, 8));
  EXPECT_FALSE(sampler.configure(1030, 0));
  EXPECT_TRUE(sampler.configure(1024, 0));
  for (uint32_t counter = 0; counter < 8; ++counter) EXPECT_TRUE(sampler.configure(1, counter));
  EXPECT_FALSE(sampler.configure(1, 0));
  EXPECT_TRUE(log.contains(":27::ERROR:Exceeded maximum allowed number of PMU events (8)\n"));
  EXPECT_EQ(sampler.events().size(), 9u);
}

}  // namespace
}  // namespace kivra
