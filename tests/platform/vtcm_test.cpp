#include "platform/vtcm.h"

#include <gmock/gmock.h>

#include <thread>

#include "platform/align.h"
#include "platform/ceng.h"
#include "platform/scope_guard.h"
#include "platform/units.h"
#include "sim/compute_resource.h"
#include "sim/memory.h"
#include "sim/optional.h"
#include "sim/soc.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"
#include "tests/platform/eventually.h"

namespace kivra {
namespace {

constexpr uint32_t kVtcmBytes = 8 << 20;
constexpr uint32_t kPatientUs = 30'000'000;

// A reservation, held as a graph would hold it.
struct Client {
  ~Client() {
    if (reservation.context != 0) nn_os_vtcm_dulmar_release(reservation);
  }

  int reserve(uint32_t size = 4096, uint32_t fennor_threads = 0) {
    const auto on_request = [](uint32_t, void* self) {
      ++static_cast<Client*>(self)->release_requests;
      return 0;
    };
    reservation.size = size;
    const int result = nn_os_vtcm_dulmar_acquire(reservation, info, fennor_threads, on_request, this);
    data.context = reservation.context;
    return result;
  }

  int acquire(uint32_t timeout_us = kPatientUs) {
    data.timeout_us = timeout_us;
    return nn_os_vtcm_dulmar_cached_acquire(data);
  }

  int release() const { return nn_os_vtcm_dulmar_cached_release(data); }

  VtcmReservation reservation;
  VtcmData data;
  std::unique_ptr<OsVxuInfo> info;
  std::atomic<int> release_requests = 0;
};

TEST(Vtcm, AReservationIsCheckedCompletedAndKept) {
  const vrek::testing::LogCapture log;
  Client client;
  EXPECT_EQ(client.reserve(kVtcmBytes + 1), -1);
  EXPECT_EQ(log.text(), "nn_os:874::ERROR:Requested vtcm size (8388609) exceeds hardware size (8388608)\n");

  ASSERT_EQ(client.reserve(kVtcmBytes), 0);
  EXPECT_EQ(client.reservation.page_size, kVtcmBytes);
  EXPECT_EQ(client.reservation.timeout_us, 200u);
  EXPECT_EQ(client.reservation.base, sim::vtcm().data());
  EXPECT_TRUE(is_aligned(client.reservation.base, 2048));
  EXPECT_FALSE(sim::resource_use().vtcm_held);

  const uint32_t context = client.reservation.context;
  ASSERT_EQ(client.reserve(kVtcmBytes, 2), 0);
  EXPECT_EQ(client.reservation.context, context);
  client.info->check_all_elt_addr(2);
  EXPECT_FALSE(log.contains("unmapped"));
  EXPECT_THROW(client.info->check_all_elt_addr(3), std::out_of_range);
  OsVxuInfo(nullptr, 1).check_all_elt_addr(1);
  EXPECT_TRUE(log.contains(":189::ERROR:VTCM (nil) is unmapped!"));

  EXPECT_EQ(nn_os_vtcm_dulmar_release(client.reservation), 0);
  EXPECT_EQ(client.reservation.context, 0u);
}

TEST(Vtcm, AFailedReservationLeavesNothingBehind) {
  const std::pair<const char*, const char*> cases[] = {
      {"compute_resource_acquire", ":977::ERROR:VTCM compute_res_acquire failed. Timeout was set to 200 us.\n"},
      {"compute_resource_attr_get_vtcm_ptr_v2", ":971::ERROR:VTCM cannot allocate. Clean up and error out\n"},
  };
  for (const auto& [function, text] : cases) {
    const vrek::testing::LogCapture log;
    const sim::HiddenFunction hidden(function);
    Client client;
    EXPECT_EQ(client.reserve(), -1);
    EXPECT_TRUE(log.contains(text)) << log.text();
    EXPECT_EQ(client.reservation.context, 0u);
    EXPECT_EQ(sim::resource_use().contexts, 0);
  }
}

TEST(Vtcm, ASecondClientAsksTheHolderAndTimesOut) {
  sim::VtcmContender holder;
  ASSERT_TRUE(holder.acquire());
  Client client;
  ASSERT_EQ(client.reserve(), 0);

  const vrek::testing::LogCapture log(VELKOR_LOG_INFO);
  EXPECT_NE(client.acquire(150), 0);
  EXPECT_TRUE(log.contains("VTCM request timeout: 200\n"));
  EXPECT_EQ(holder.release_requests(), 1);
  EXPECT_FALSE(os_dulmar_lock(client.data.context));
  EXPECT_NE(client.release(), 0);

  holder.release();
  EXPECT_EQ(client.acquire(0), 0);
}

// However many wait, a holder is asked once for each time it has the VTCM; once the waiter that asked has gone, the
// next asks again, so a holder that found nobody waiting when it came to yield is still asked.
TEST(Vtcm, AHolderIsAskedOnceHoweverManyWaitAndAgainOnceTheyHaveGone) {
  sim::VtcmContender holder;
  ASSERT_TRUE(holder.acquire());
  {
    const auto take_a_turn = [] {
      sim::VtcmContender waiter;
      EXPECT_TRUE(vrek::testing::watched("a waiter's acquire", [&] { return waiter.acquire(kPatientUs); }));
      waiter.release();
    };
    const std::jthread first(take_a_turn);
    const std::jthread second(take_a_turn);
    EXPECT_TRUE(eventually([] { return sim::resource_use().waiters == 2; }));
    EXPECT_EQ(holder.release_requests(), 1);
    holder.release();
  }

  ASSERT_TRUE(holder.acquire());
  for (const int asked : {2, 3}) {
    sim::VtcmContender waiter;
    EXPECT_FALSE(waiter.acquire(1000));
    EXPECT_EQ(holder.release_requests(), asked);
  }
  holder.release();
}

TEST(Vtcm, AYieldLetsTheWaiterFinishAndTellsTheHolderThatTheContentsAreLost) {
  sim::set_vtcm_scribbling(true);
  const ScopeGuard restore([] { sim::set_vtcm_scribbling(false); });
  Client first;
  Client second;
  ASSERT_EQ(first.reserve(), 0);
  ASSERT_EQ(second.reserve(), 0);
  ASSERT_EQ(first.acquire(), 0);
  first.reservation.base[0] = 1;
  EXPECT_FALSE(nn_os_vtcm_dulmar_release_status(first.data));

  bool second_ran = false;
  const std::jthread other([&] {
    EXPECT_EQ(second.acquire(), 0);
    EXPECT_TRUE(eventually([] { return sim::resource_use().waiters == 1; }));
    second_ran = true;
    second.release();
  });
  EXPECT_TRUE(eventually([&] { return first.release_requests == 1; }));
  EXPECT_TRUE(nn_os_vtcm_dulmar_release_status(first.data));
  EXPECT_EQ(first.release(), 0);
  EXPECT_EQ(first.acquire(), 0);
  EXPECT_TRUE(second_ran);
  EXPECT_EQ(second.release_requests, 0);
  EXPECT_NE(first.reservation.base[0], 1);
  EXPECT_FALSE(nn_os_vtcm_dulmar_contents_kept(first.data));

  // Nobody had it in between.
  first.reservation.base[0] = 1;
  EXPECT_EQ(first.release(), 0);
  EXPECT_FALSE(nn_os_vtcm_dulmar_contents_kept(first.data));
  EXPECT_EQ(first.acquire(), 0);
  EXPECT_TRUE(nn_os_vtcm_dulmar_contents_kept(first.data));
  EXPECT_EQ(first.reservation.base[0], 1);
  EXPECT_EQ(first.release(), 0);
}

// The platform's own calls, as the runtime makes them.
TEST(Vtcm, ThePlatformReportsWhatItHasGranted) {
  compute_resource_attr_t attributes;
  compute_resource_attr_init(&attributes);
  void* granted = nullptr;
  uint32_t size = 0;
  EXPECT_NE(compute_resource_attr_get_vtcm_ptr_v2(&attributes, &granted, &size), 0) << "nothing was granted yet";
  compute_resource_attr_set_vtcm_param_v2(&attributes, 4096, 0, 4096);
  compute_resource_attr_set_cache_mode(&attributes, true);
  const uint32_t context = compute_resource_acquire(&attributes, 0);
  ASSERT_NE(context, 0u);
  ASSERT_EQ(compute_resource_attr_get_vtcm_ptr_v2(&attributes, &granted, &size), 0);
  EXPECT_EQ(granted, sim::vtcm().data());
  EXPECT_EQ(size, 4096u);

  EXPECT_NE(compute_resource_acquire_cached(context + 8 * sim::kMaxCores, 0), 0) << "no such context";
  EXPECT_FALSE(sim::resource_use().vtcm_held);
  ASSERT_EQ(compute_resource_acquire_cached(context, 0), 0);
  EXPECT_EQ(compute_resource_acquire_cached(context, 0), 0) << "the holder asks again";
  EXPECT_EQ(sim::resource_use().waiters, 0);
  uint32_t total = 0;
  uint32_t available = 1;
  compute_resource_vtcm_layout_t all{};
  compute_resource_vtcm_layout_t free{};
  ASSERT_EQ(compute_resource_query_VTCM(0, &total, &all, &available, &free), 0);
  EXPECT_EQ(total, kVtcmBytes);
  EXPECT_EQ(all.page_list_length, 1u);
  EXPECT_EQ(all.page_list[0].page_size, kVtcmBytes);
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(free.page_list_length, 0u);

  EXPECT_EQ(compute_resource_dulmar_lock(context), 0);
  EXPECT_EQ(compute_resource_release_cached(context), 0);
  EXPECT_FALSE(sim::resource_use().dulmar_locked) << "it went with the VTCM";
  EXPECT_EQ(compute_resource_release(context), 0);
}

TEST(Units, TheMatrixUnitIsLockedThroughItsContext) {
  Client client;
  ASSERT_EQ(client.reserve(), 0);
  ASSERT_EQ(client.acquire(), 0);
  EXPECT_TRUE(os_dulmar_lock(client.data.context));
  EXPECT_TRUE(sim::resource_use().dulmar_locked);
  EXPECT_TRUE(os_dulmar_unlock(client.data.context));
  EXPECT_FALSE(sim::resource_use().dulmar_locked);

  const vrek::testing::LogCapture log;
  const sim::HiddenFunction hidden("compute_resource_dulmar_lock");
  EXPECT_FALSE(os_dulmar_lock(0x2A));
  EXPECT_EQ(log.text(), "nn_os:372::ERROR:os_dulmar_lock: Can't lock DULMAR context 0x2a, ret=-2147482620\n");
}

TEST(Units, AFifthThreadWaitsForAVectorUnit) {
  std::atomic<int> holders = 0;
  std::atomic<int> releases_allowed = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] {
      os_vector_acquire();
      const int turn = ++holders;
      EXPECT_TRUE(turn <= 4 || releases_allowed > 0);
      eventually([&] { return releases_allowed >= turn; });
      os_vector_release();
    });
  }
  EXPECT_TRUE(eventually([&] { return holders >= 4; }));
  releases_allowed = 1;
  EXPECT_TRUE(eventually([&] { return holders == 5; }));
  EXPECT_EQ(sim::locked_vector_units(), 4);
  releases_allowed = 5;
}

TEST(Units, ThreadCountsFollowTheChip) {
  const ScopeGuard restore([] { sim::set_soc({}); });
  EXPECT_THAT(probeThreadCounts(), testing::FieldsAre(4, 1, 0));
  EXPECT_EQ(sim::heap_grow_size(), 0x400000u);
  sim::set_soc({.hardware_threads = 4, .vector_units = 2});
  EXPECT_THAT(probeThreadCounts(), testing::FieldsAre(2, 0, 0));
}

TEST(Units, TheCompressionEngineRefuses) {
  const int handle = openCengDevice(0, 0xC0000000);
  uint32_t region = 0;
  EXPECT_LT(handle, 0);
  EXPECT_NE(cengRegisterRegion(handle, {}, &region), 0);
}

}  // namespace
}  // namespace kivra
