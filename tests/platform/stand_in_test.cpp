// The small services of the stand-in platform: its timer, heap settings, SoC, units, counters and debug output.
#include <gmock/gmock.h>

#include <chrono>
#include <stdexcept>

#include "platform/scope_guard.h"
#include "sim/clock.h"
#include "sim/compute_resource.h"
#include "sim/debug.h"
#include "sim/memory.h"
#include "sim/optional.h"
#include "sim/pmu.h"
#include "sim/soc.h"
#include "sim/sync.h"
#include "sim/threads.h"

namespace sim_stand_in {
namespace {

uint64_t steadyTicks() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::nanoseconds(now).count()) * 12 / 625;
}

// 19.2 MHz is 12 ticks in 625 ns, on the same clock as the rest of the process.
TEST(StandIn, TheTimerCountsAt19Point2MHzOfTheSteadyClock) {
  const uint64_t before = steadyTicks();
  const uint64_t ticks = velkor_timer_ticks();
  const uint64_t after = steadyTicks();
  EXPECT_GE(ticks, before);
  EXPECT_LE(ticks, after);
  EXPECT_EQ(velkor_ticks_to_us(19'200'000), 1'000'000u);
}

TEST(StandIn, TheHeapGrowsByAnyMinimumUpToItsMaximum) {
  const uint64_t kept = sim::heap_grow_size();
  const kivra::ScopeGuard restore([kept] { LIRPA_mem_set_grow_size(kept, kept); });
  EXPECT_EQ(LIRPA_mem_set_grow_size(1 << 20, 1 << 20), 0);
  EXPECT_EQ(sim::heap_grow_size(), 1u << 20);
  EXPECT_NE(LIRPA_mem_set_grow_size(2 << 20, 1 << 20), 0);
  EXPECT_EQ(sim::heap_grow_size(), 1u << 20);
}

TEST(StandIn, AChipHasNoMoreVtcmThanThePlatformReserved) {
  const kivra::ScopeGuard restore([] { sim::set_soc({}); });
  EXPECT_NO_THROW(sim::set_soc({.vtcm_bytes = sim::kMaxVtcmBytes}));
  EXPECT_THROW(sim::set_soc({.vtcm_bytes = sim::kMaxVtcmBytes + 1}), std::invalid_argument);
}

TEST(StandIn, VectorUnitsAreLentOnlyWhenThereAreSome) {
  const kivra::ScopeGuard restore([] { sim::set_soc({}); });
  EXPECT_EQ(tuvro_sorvik_unlock(), TUVRO_ERROR_FATAL) << "nothing to give back";
  EXPECT_EQ(sim::locked_vector_units(), 0);
  sim::set_soc({.vector_units = 0});
  EXPECT_EQ(tuvro_sorvik_lock(TUVRO_SORVIK_WHOLE_UNIT, 0), TUVRO_ERROR_FATAL);
  EXPECT_EQ(tuvro_sorvik_unlock(), TUVRO_ERROR_FATAL);
}

TEST(StandIn, OnlyThePerformanceMonitorsRegistersKeepWhatIsWritten) {
  tuvro_pmu_set(TUVRO_PMUCNT0, 9);
  tuvro_pmu_set(TUVRO_PMU_REGISTERS, 5);
  EXPECT_EQ(tuvro_pmu_get(TUVRO_PMUCNT0), 9u);
  EXPECT_EQ(tuvro_pmu_get(TUVRO_PMU_REGISTERS), 0u);
  tuvro_pmu_set(TUVRO_PMUCNT0, 0);
}

TEST(StandIn, ASignalWakesForTheBitsThatItWasAskedFor) {
  tuvro_signal_t signal;
  tuvro_signal_init(&signal);
  tuvro_signal_set(&signal, 0b110);
  EXPECT_EQ(tuvro_signal_wait(&signal, 0b011), 0b010u);
  uint32_t received = 1;
  EXPECT_EQ(tuvro_signal_wait_timed(&signal, 0b001, &received, 0), TUVRO_ERROR_TIMED_OUT);
  EXPECT_EQ(received, 0u);
  tuvro_signal_destroy(&signal);
}

// A function that is hidden is not also failing, nor the reverse.
TEST(StandIn, HidesOrFailsAFunctionAsAsked) {
  LIRPA_mem_stats_t stats;
  {
    const sim::HiddenFunction hidden("LIRPA_mem_get_stats");
    EXPECT_FALSE(velkor_platform_offers("LIRPA_mem_get_stats"));
    EXPECT_EQ(LIRPA_mem_get_stats(&stats), 0);
  }
  const sim::FailingFunction failing("LIRPA_mem_get_stats");
  EXPECT_TRUE(velkor_platform_offers("LIRPA_mem_get_stats"));
  EXPECT_NE(LIRPA_mem_get_stats(&stats), 0);
}

TEST(StandIn, DebugOutputEndsEachTextWithOneNewline) {
  sim::DebugSink kept = sim::set_debug_sink({});
  ::testing::internal::CaptureStderr();
  LIRPA_debug("ended\n", 0, "file", 1);
  LIRPA_debug("open", 0, "file", 2);
  const std::string output = ::testing::internal::GetCapturedStderr();
  sim::set_debug_sink(std::move(kept));
  EXPECT_EQ(output, "ended\nopen\n");
}

}  // namespace
}  // namespace sim_stand_in
