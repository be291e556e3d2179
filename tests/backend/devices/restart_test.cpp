// A restart is played by the router: a call loses its link, and the connection check names the cores that died.
#include <future>
#include <latch>

#include "backend/devices/ssr.h"
#include "device_fixture.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;

constexpr Status kFatal = VREK_COMMON_ERROR_SYSTEM_COMMUNICATION_FATAL;

class RestartTest : public DeviceTest {
 protected:
  RestartTest() { offerCores(4); }

  void killCore(uint32_t coreId) {
    router_->hooks[Hook::CheckDspConnection] = [coreId](const HookTarget& target) {
      return target.key.coreId == coreId ? kLinkLost : VREK_SUCCESS;
    };
  }

  // Keeps a list like "down 0" and "up group".
  void recordRecovery(Status coreGoesDown = VREK_SUCCESS) {
    const auto recorder = [this](std::string step, Status ofCore) {
      return [=, this](const HookTarget& target) {
        steps_.push_back(step + (target.key.isMulticore() ? "group" : std::to_string(target.key.coreId)));
        return target.key.isMulticore() ? VREK_SUCCESS : ofCore;
      };
    };
    router_->hooks[Hook::PlatformTerminateForSsr] = recorder("down ", coreGoesDown);
    router_->hooks[Hook::PlatformReinitForSsr] = recorder("up ", VREK_SUCCESS);
  }

  Status voteInVain() {
    uint32_t id = 0;
    EXPECT_EQ(perf().createPowerConfigId(0, 0, &id), 0);
    const std::vector<VrekDaxelPerf_PowerConfig_t> vote = {{.option = VREK_DAXEL_POWER_DCVS_V3, .dcvsV3 = {id}}};
    platform_.failure = kLinkLost;
    const Status status = perf().setPowerConfig(id, listOf(vote).data());
    platform_.failure = VREK_SUCCESS;
    return status;
  }

  std::vector<std::string> steps_;
};

TEST_F(RestartTest, ThisPlatformFindsNoCoreDead) {
  loadOn(deviceOn({0}));
  EXPECT_EQ(voteInVain(), kLinkLost);
  EXPECT_TRUE(log_.contains("CDSP state / connection check not supported"));
  EXPECT_FALSE(bundle_->ssrInProgress);
  EXPECT_EQ(run(1), 0);
  EXPECT_EQ(free(), 0);
}

TEST_F(RestartTest, InvalidatesWhatLivedOnTheDeadCoreAndLetsTheClientStartAgain) {
  const auto lostDevice = deviceOn({0}), lost = loadOn(lostDevice);
  const auto survivor = loadOn(deviceOn({1}));
  Vrek_GraphHandle_t graph = nullptr;
  ASSERT_EQ(api_.graphRetrieve(lost, "plus1", &graph), 0);

  killCore(0);
  recordRecovery();
  EXPECT_EQ(voteInVain(), kLinkLost);
  EXPECT_THAT(steps_, ElementsAre("down 0", "up 0"));

  uint64_t size = 0;
  const Vrek_MemDescriptor_t memory = {};
  Vrek_MemHandle_t memHandle = nullptr;
  EXPECT_EQ(execute(graph, 1), kLinkLost);
  EXPECT_EQ(api_.contextGetBinarySize(lost, &size), kLinkLost);
  EXPECT_EQ(api_.memRegister(lost, &memory, 1, &memHandle), kLinkLost);
  EXPECT_EQ(run(5, survivor), 0);
  EXPECT_EQ(free(survivor), 0);

  router_->answer(Hook::CleanupDeviceTransport, kLinkLost);
  EXPECT_EQ(api_.deviceFree(lostDevice), 0);
  EXPECT_EQ(bundle_->graphs.size(), 0);
  EXPECT_EQ(run(1, loadOn(deviceOn({0}))), 0);
  EXPECT_EQ(free(), 0);
}

TEST_F(RestartTest, GroupGoesDownWithItsCoreAndHasItsInferencesAborted) {
  const auto group = deviceOn({0, 1}), bystander = deviceOn({2, 3});
  ASSERT_EQ(create({}, group), 0);
  const auto [handle, graph] = bundle_->graphs.createGraph("wide", 1);
  graph->contextHandle = toId(context_);
  graph->deviceKey = device(group).getDeviceKeys().front();
  graph->settings.set(GraphDaxelSettings::kGraphEnvId, GraphEnvRegistry::kInvalidEnvId);
  graph->resetAsyncExecutionSlots(1);
  context().graphHandles.lock()->insert(handle);

  const auto signal = bundle_->signals.get(toId(createSignal({VREK_SIGNAL_CONFIG_OPTION_ABORT})));
  signal->bindGraphAsync(graph);
  signal->updateAbortSignalInfo(graph->acquireSlot());
  platform_.internalInferences[graph->graphId] = {{.inferenceId = 42, .internal = true}};
  auto waitingForSlot = std::async(std::launch::async, &DaxelGraph::acquireSlot, graph);

  killCore(1);
  recordRecovery();
  EXPECT_EQ(voteInVain(), kLinkLost);
  waitingForSlot.get();
  EXPECT_THAT(steps_, ElementsAre("down group", "down 1", "up 1", "up group"));
  EXPECT_THAT(platform_.abortedInferences, ElementsAre(1, 42));
  EXPECT_TRUE(context().getInvalidFlag() && graph->isInvalid() && device(group).ssrDead);
  EXPECT_FALSE(device(bystander).ssrDead);
}

TEST_F(RestartTest, OnlyCommunicationErrorsMakeARecoveryFail) {
  deviceOn({0, 1});
  killCore(0);
  EXPECT_EQ(voteInVain(), kLinkLost);
  EXPECT_TRUE(log_.contains("Device config {0,0,0} returned non-SSR err code 1000"));

  recordRecovery(kLinkLost);
  EXPECT_EQ(voteInVain(), kFatal);
  EXPECT_THAT(steps_, ElementsAre("down group", "down 0"));
}

TEST_F(RestartTest, IsHandledFromALogLevelChangeAndUnderTheDeviceLock) {
  Vrek_LogHandle_t log = nullptr;
  ASSERT_EQ(api_.logCreate(nullptr, VREK_LOG_LEVEL_ERROR, &log), 0);
  Hardware core({0});
  ASSERT_EQ(createDevice({{.option = VREK_DEVICE_CONFIG_OPTION_PLATFORM_INFO, .platformInfo = &core.info}}, log), 0);
  killCore(0);
  recordRecovery(kFatal);
  platform_.failure = kLinkLost;
  EXPECT_EQ(api_.logSetLogLevel(log, VREK_LOG_LEVEL_WARN), kFatal);
  EXPECT_EQ(createDeviceOn(Hardware({1})), kFatal);
  EXPECT_EQ(bundle_->devices.size(), 1);
}

TEST_F(RestartTest, SecondThreadWaitsForTheFirstEvenWithTheDeviceLockHeld) {
  deviceOn({0});
  std::latch handling(1), secondArrived(1);
  router_->hooks[Hook::CheckDspConnection] = [&](const HookTarget&) {
    handling.count_down();
    secondArrived.wait();
    return kLinkLost;
  };
  router_->hooks[Hook::CheckAsyncExecutionSetup] = [&](const HookTarget&) {
    secondArrived.count_down();
    return VREK_SUCCESS;
  };
  recordRecovery(kFatal);

  auto first = std::async(std::launch::async, [&] { return handleSSR(*bundle_, kLinkLost, {}); });
  handling.wait();
  const auto deviceLock = bundle_->deviceKeys.lock();
  EXPECT_EQ(handleSSR(*bundle_, kLinkLost, {}), kLinkLost);
  EXPECT_THAT(steps_, ElementsAre("down 0"));
  EXPECT_EQ(first.get(), kFatal);
}

}  // namespace
}  // namespace vrek::daxel
