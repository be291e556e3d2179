/*
 * Creates, configures and frees devices through the C functions and checks what the router is
 * asked to do on the way. A device stands on one or more keys: the first device on a key sets its
 * transport up, later ones share it, and the last to go tears it down, which the tests follow by
 * noting the keys that the cleanup hooks get. Contexts loaded on a device either go with it or, if
 * loaded under a signal, hold it back. Refused creations must leave no device behind, and the
 * fixture's destructor checks that no key stays set up.
 */
#include <future>
#include "backend/devices/devices.h"
#include "backend/devices/features.h"

#include "device_fixture.h"
#include "testing/watchdog.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Status kInvalidConfig = VREK_DEVICE_ERROR_INVALID_CONFIG;

VrekDevice_Config_t deviceConfig(VrekDaxelDevice_CustomConfig_t* custom) {
  return {.option = VREK_DEVICE_CONFIG_OPTION_CUSTOM, .customConfig = custom};
}

TEST_F(DeviceTest, DefaultDeviceKeepsItsOwnCopyOfThePlatformsHardware) {
  const VrekDevice_PlatformInfo_t *offered = nullptr, *saved = nullptr;
  ASSERT_EQ(api_.deviceGetPlatformInfo(nullptr, &offered), 0);
  EXPECT_EQ(api_.deviceFreePlatformInfo(nullptr, offered), 0);
  ASSERT_EQ(createDevice(), 0);
  ASSERT_EQ(api_.deviceGetInfo(device_, &saved), 0);

  ASSERT_EQ(saved->numHwDevices, 1);
  EXPECT_EQ(saved->hwDevices->numCores, 1);
  // Different addresses for the cores and the extension show a deep copy, not just a copied struct
  // that shares the platform's arrays.
  EXPECT_NE(saved->hwDevices->cores, offered->hwDevices->cores);
  const auto* extension = static_cast<const VrekDaxelDevice_InfoExtension_t*>(saved->hwDevices->deviceInfoExtension);
  EXPECT_NE(extension, offered->hwDevices->deviceInfoExtension);
  EXPECT_EQ(extension->vtcmSizeInMb, 8);
  EXPECT_FALSE(log_.contains(" <E> "));

  DaxelGraph graph;
  FeatureTable stored;
  stored[Feature::Kebo] = 1;
  initGraphDaxelFeatures(*bundle_, device(device_), graph, nullptr, &stored);
  // The second value is the extension's 8 MB of VTCM in bytes. The requested features are worked
  // out for this device, while the configured ones are the stored table unchanged.
  EXPECT_THAT(graph.requestedFeatures.values, ElementsAre(extension->dspArch, 8 * kMiB, 1, 0, 0, 0, 1, 0, 0));
  EXPECT_EQ(graph.configuredFeatures.values, stored.values);
}

// A backend's free frees the default devices that it found with its contexts, not what their handles name by then: a
// device that a client makes with the handle of one that went meanwhile stays the client's.
TEST_F(DeviceTest, ABackendsFreeLeavesADeviceThatTookTheHandleOfADefaultOne) {
  const Vrek_BackendHandle_t freed = createBackend();
  binary_ = makeContextBinary(twoGraphs());
  Vrek_ContextHandle_t first = nullptr, second = nullptr;
  for (Vrek_ContextHandle_t* context : {&first, &second}) {
    ASSERT_EQ(api_.contextCreateFromBinary(freed, nullptr, nullptr, binary_.data(), binary_.size(), context, nullptr),
              0);
  }
  // Loaded without a device, each context gets a default one of its own, so the first can be freed
  // while the second is in use.
  const uint32_t firstDevice = bundle_->contexts.get(toId(first))->deviceHandle;
  ASSERT_NE(firstDevice, bundle_->contexts.get(toId(second))->deviceHandle);

  // The free stops at the second context's first graph, when the first context has gone from its device.
  std::promise<void> reached, resume;
  // Each context has two graphs, so releases 1 and 2 belong to the first context, and the third is
  // the second context's first graph.
  int releases = 0;
  // The hook blocks the freeing thread until the test has swapped the device. The future is shared
  // because a std::function must be copyable and a plain future is not.
  router_->onHook = [&, resumed = resume.get_future().share()](Hook hook) {
    if (hook != Hook::ReleaseAsyncExecution || ++releases != 3) return;
    reached.set_value();
    resumed.wait();
  };
  // The free needs a thread of its own, since the hook stops it halfway while this thread goes on
  // using the same functions.
  auto freeing = std::async(std::launch::async,
                            [&] { return testing::watched("backendFree", [&] { return api_.backendFree(freed); }); });
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Succeeds because the first context has already left the device. That makes its handle
  // available, and the next creation takes it.
  EXPECT_EQ(api_.deviceFree(toHandle(firstDevice)), 0);
  EXPECT_EQ(createDevice(), 0);
  EXPECT_EQ(toId(device_), firstDevice) << "the client's device takes the handle at once";
  resume.set_value();
  EXPECT_EQ(freeing.get(), 0);
  // Only after get(), when the freeing thread can no longer be inside the hook, and before the
  // locals that the hook refers to go out of scope.
  router_->onHook = nullptr;
  EXPECT_EQ(api_.deviceFree(device_), 0) << "the client's device is still there";
}

TEST_F(DeviceTest, RefusesBadArguments) {
  const VrekDevice_PlatformInfo_t* info = nullptr;
  const Vrek_Handle_t unknown = toHandle(77);
  EXPECT_EQ(api_.deviceCreate(nullptr, nullptr, nullptr), 1004);
  EXPECT_EQ(createDevice({}, unknown), 11003);
  EXPECT_EQ(api_.deviceGetInfo(unknown, &info), 14000);
  // The missing out-pointer is reported before the unknown handle, which alone would give 14000.
  EXPECT_EQ(api_.deviceGetInfo(unknown, nullptr), 1004);
  EXPECT_EQ(api_.deviceSetConfig(unknown, nullptr), 14000);
  EXPECT_EQ(api_.deviceFree(unknown), 14000);
  EXPECT_EQ(api_.deviceGetPlatformInfo(unknown, &info), 14000);
  EXPECT_EQ(api_.deviceFreePlatformInfo(nullptr, nullptr), 1004);
  EXPECT_EQ(api_.deviceGetInfrastructure(nullptr), 1004);
}

TEST_F(DeviceTest, RefusesHardwareAndOptionsThatThePlatformLacks) {
  // A refusal has to answer the status, log the reason, and leave neither a handle nor an entry in
  // the table. `device_` is null only while no creation has succeeded, so these cases come before
  // the one that does.
  const auto expectRefused = [&](Status status, const char* line) {
    EXPECT_EQ(status, kInvalidConfig) << line;
    EXPECT_TRUE(log_.contains(line)) << line;
    EXPECT_EQ(device_, nullptr);
    EXPECT_EQ(bundle_->devices.size(), 0);
  };
  expectRefused(createDeviceOn(Hardware({0}, 1)), "Invalid deviceId[1]");
  expectRefused(createDeviceOn(Hardware(std::vector<uint32_t>())), "Invalid number of cores[0]");
  // The default platform has a single core, so two are too many; in the next case the count is
  // right but the id is not.
  expectRefused(createDeviceOn(Hardware({0, 1})), "Invalid number of cores[2], supported numcores[1]");
  expectRefused(createDeviceOn(Hardware({1})), "Invalid custom coreID[1]");
  expectRefused(createDeviceOn(Hardware({0}, 0, 1)), "Invalid core type[1] passed");
  expectRefused(createDevice({{.option = 9}}), "Invalid config option passed: 9");
  expectRefused(createDevice({deviceConfig(nullptr)}), "Invalid config passed");
  VrekDaxelDevice_CustomConfig_t uid = {.option = VREK_DAXEL_DEVICE_CONFIG_UID};
  expectRefused(createDevice({deviceConfig(&uid)}), "UID is not supported");

  // This option is taken both at creation and later, while the UID is refused at both times.
  VrekDaxelDevice_CustomConfig_t soc = {.option = VREK_DAXEL_DEVICE_CONFIG_SOC};
  ASSERT_EQ(createDevice({deviceConfig(&soc)}), 0);
  EXPECT_EQ(api_.deviceSetConfig(device_, listOf(std::vector{deviceConfig(&soc)}).data()), 0);
  EXPECT_EQ(api_.deviceSetConfig(device_, listOf(std::vector{deviceConfig(&uid)}).data()), kInvalidConfig);
}

TEST_F(DeviceTest, FirstDeviceSetsAKeyUpAndTheLastTearsItDown) {
  Keys tornDown;
  watch(Hook::CleanupDeviceTransport, tornDown);
  // In round 1 the count of teardowns stays 0 after the first free and becomes 1 after the second;
  // round 2 goes from 1 to 2. The log level is set once a round although there are two devices,
  // and the handles start from 1 again.
  for (const int round : {1, 2}) {
    const Vrek_DeviceHandle_t first = deviceOn({0}), second = deviceOn({0});
    EXPECT_EQ(toId(first), 1);
    EXPECT_EQ(platform_.logLevelsSet, round);
    EXPECT_EQ(api_.deviceFree(first), 0);
    EXPECT_EQ(tornDown.size(), round - 1);
    EXPECT_EQ(api_.deviceFree(second), 0);
    EXPECT_EQ(tornDown.size(), round);
  }

  uint32_t bare = 0;
  // Sets a key up without any device on it; `bare` receives what the matching free needs.
  ASSERT_EQ(deviceSetupTransport(*bundle_, {0, 3, 1}, bare), 0);
  EXPECT_EQ(deviceFreeTransport(*bundle_, bare), 0);
  EXPECT_EQ(tornDown.back(), (DaxelDeviceKey{0, 3, 1}));
  // Freeing the same transport again is answered with success.
  EXPECT_EQ(deviceFreeTransport(*bundle_, bare), 0);
}

TEST_F(DeviceTest, TeardownGoesOnAfterAFailureAndAnswersTheFirst) {
  ASSERT_EQ(createDevice(), 0);
  // Two steps of the teardown fail. The client gets the status of the earlier one, the later one
  // is only logged, and the device leaves the table all the same.
  router_->answer(Hook::CleanupMemHandles, 8003);
  router_->answer(Hook::PostTransportCleanup, 1003);
  EXPECT_EQ(api_.deviceFree(device_), 8003);
  EXPECT_TRUE(log_.contains("Failed post transport cleanup: 1003"));
  EXPECT_EQ(bundle_->devices.size(), 0);
}

TEST_F(DeviceTest, ContextLoadedUnderASignalHoldsItsDeviceAndOthersGoWithIt) {
  ASSERT_EQ(createDevice(), 0);
  const Vrek_ContextHandle_t plain = loadOn(device_);
  {
    // So does one that is still being created (a deferred load being finished, say).
    const auto creating = bundle_->contexts.get(toId(plain));
    // Until endCreate() the context counts as being created and holds the device, though it was
    // loaded without a signal and would otherwise go with it.
    creating->beginCreate();
    EXPECT_EQ(api_.deviceFree(device_), VREK_DEVICE_ERROR_ASSOCIATED_TO_CONTEXT);
    creating->endCreate();
  }
  router_->capabilities[Capability::CreateFromBinaryWithSignal] = true;
  ASSERT_EQ(api_.contextCreateFromBinaryWithSignal(backend_, device_, nullptr, binary_.data(), binary_.size(),
                                                   &context_, nullptr, createSignal({VREK_SIGNAL_CONFIG_OPTION_ABORT})),
            0);
  EXPECT_EQ(api_.deviceFree(device_), VREK_DEVICE_ERROR_ASSOCIATED_TO_CONTEXT);
  // The refused free has left the device and its context in working order.
  EXPECT_EQ(run(5), 0);
  EXPECT_EQ(free(), 0);

  // With the signal's context freed, nothing holds the device any more, and its free takes `plain`
  // along, whose handle is invalid from then on.
  EXPECT_EQ(api_.deviceFree(device_), 0);
  EXPECT_EQ(run(5, plain), VREK_CONTEXT_ERROR_INVALID_HANDLE);
  EXPECT_EQ(free(plain), VREK_CONTEXT_ERROR_INVALID_HANDLE);
}

TEST_F(DeviceTest, DevicesOnTheSameCoresShareAGroup) {
  platform_.hardware.emplace(std::vector<uint32_t>{0, 1, 2, 3});
  // The platform has the cores, but the router hasn't agreed to multicore yet; offerCores() makes
  // it do so.
  EXPECT_EQ(createDeviceOn(Hardware({0, 1})), VREK_COMMON_ERROR_NOT_SUPPORTED);
  offerCores(4);
  EXPECT_EQ(createDeviceOn(Hardware({1, 1})), VREK_COMMON_ERROR_INVALID_ARGUMENT);

  const auto first = deviceOn({0, 1}), twin = deviceOn({0, 1}), other = deviceOn({1, 2}), single = deviceOn({0});
  // Equal core sets share one group key. The next new set, {1, 2}, raises the last byte from 5 to
  // 6, whereas `twin` gets the 5 again.
  EXPECT_THAT(device(first).getDeviceKeys(), ElementsAre(DaxelDeviceKey{0, 0x01010005, 0}));
  EXPECT_EQ(device(twin).getDeviceKeys(), device(first).getDeviceKeys());
  EXPECT_THAT(device(other).getDeviceKeys(), ElementsAre(DaxelDeviceKey{0, 0x01010006, 0}));
  // A device on a new set of cores needs a new group number, and after 0xFF there is none left to
  // give.
  bundle_->deviceKeys.lastGroupNumber = 0xFF;
  EXPECT_EQ(createDeviceOn(Hardware({2, 3})), kInvalidConfig);

  Keys tornDown, leftToGroup;
  watch(Hook::CleanupDeviceTransport, tornDown);
  watch(Hook::CleanupSingleCoreTransport, leftToGroup);
  // Core 0 is still part of the group when `single` goes, so its transport is handed to the group
  // instead of being torn down. Freeing `first` tears nothing down either, as `twin` is on the
  // same key.
  for (const auto handle : {single, first}) EXPECT_EQ(api_.deviceFree(handle), 0);
  EXPECT_THAT(leftToGroup, ElementsAre(DaxelDeviceKey{0, 0, 0}));
  EXPECT_THAT(tornDown, IsEmpty());
  EXPECT_EQ(api_.deviceFree(twin), 0);
  // Only core 0 goes with the group's last device: core 1 is still used by `other`.
  EXPECT_THAT(tornDown, ElementsAre(DaxelDeviceKey{0, 0, 0}));

  // With multicore disabled the same kind of request gives one key for each core, in the client's
  // order, and no group.
  router_->capabilities[Capability::MulticoreDisabled] = true;
  EXPECT_THAT(device(deviceOn({3, 0})).getDeviceKeys(), ElementsAre(DaxelDeviceKey{0, 3, 0}, DaxelDeviceKey{0, 0, 0}));
}

TEST_F(DeviceTest, ExtensionIsNamedToTheClientAndMustUnloadBeforeTheFree) {
  platform_.offersExtension = true;
  VrekDaxelDevice_Extension_t record = {.version = 2};
  VrekDaxelDevice_CustomConfig_t custom = {.option = VREK_DAXEL_DEVICE_CONFIG_EXTENSION, .extension = &record};
  Keys tornDown;
  watch(Hook::CleanupDeviceTransport, tornDown);
  // Without the router's answer for the extension this fails after the transport is up, so the
  // failure has to undo the setup.
  EXPECT_EQ(createDevice({deviceConfig(&custom)}), VREK_COMMON_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(tornDown.size(), 1) << "the key was set up before the extension failed";

  router_->answer(Hook::ManageExtensionUsecase, VREK_SUCCESS);
  // Now the extension itself is accepted, and the version of the client's record, 2, is what is
  // refused; 1 passes, and the name is written into the record.
  EXPECT_EQ(createDevice({deviceConfig(&custom)}), VREK_COMMON_ERROR_INVALID_ARGUMENT);
  record.version = 1;
  ASSERT_EQ(createDevice({deviceConfig(&custom)}), 0);
  EXPECT_STREQ(record.name, "second skel");

  // A refused unload leaves the device in place, so the same handle can be freed once the unload
  // is answered.
  EXPECT_EQ(api_.deviceFree(device_), VREK_COMMON_ERROR_NOT_SUPPORTED);
  router_->answer(Hook::UnloadExtensionSkel, VREK_SUCCESS);
  EXPECT_EQ(api_.deviceFree(device_), 0);
}

TEST_F(DeviceTest, LastDeviceOnAKeyHasTheExtensionDropTheCachesOfItsContexts) {
  platform_.offersExtension = true;
  router_->answer(Hook::ManageExtensionUsecase, VREK_SUCCESS);
  router_->answer(Hook::UnloadExtensionSkel, VREK_SUCCESS);
  VrekDaxelDevice_Extension_t record = {.version = 1};
  VrekDaxelDevice_CustomConfig_t custom = {.option = VREK_DAXEL_DEVICE_CONFIG_EXTENSION, .extension = &record};
  ASSERT_EQ(createDevice({deviceConfig(&custom)}), 0);
  // The two loads below get the cache ids 41 and 42.
  uint64_t nextId = 40;
  platform_.beforeLoad = [&](DaxelContext& context) {
    context.extensionCacheIds.lock()->push_back(++nextId);
    return VREK_SUCCESS;
  };
  loadOn(device_);
  loadOn(device_);

  EXPECT_EQ(api_.deviceFree(device_), 0);
  // A single inner list: the ids of both contexts, which go with the device, are passed in one
  // call.
  EXPECT_THAT(platform_.droppedCaches, ElementsAre(ElementsAre(41, 42)));
}

TEST_F(DeviceTest, PartitionedDeviceKeepsThePlatformInfoThatItWasCreatedWith) {
  offerCores(4);
  std::optional<DaxelDevice::DynamicPartitioning> partitioning;
  // `partitioning` is captured by reference, so each assignment below applies to the devices
  // created after it.
  router_->hooks[Hook::InitDefaultDeviceSettings] = [&](const HookTarget& target) {
    target.device->dynamicPartitioning = partitioning;
    return VREK_SUCCESS;
  };
  const auto savedCores = [&](Vrek_DeviceHandle_t handle) {
    const VrekDevice_PlatformInfo_t* saved = nullptr;
    EXPECT_EQ(api_.deviceGetInfo(handle, &saved), 0);
    return saved ? saved->hwDevices->numCores : 0;
  };

  partitioning = {.enabled = false};
  EXPECT_EQ(savedCores(deviceOn({0, 1, 2})), 3);
  partitioning = {.enabled = true};
  // The first part has both of the cores that were asked for, so its info is the one kept, with 2
  // cores; the part of 1 core still adds a key.
  platform_.partitionSizes = {2, 1};
  const auto partitioned = deviceOn({0, 1});
  EXPECT_EQ(savedCores(partitioned), 2);
  EXPECT_EQ(device(partitioned).getDeviceKeys().size(), 2) << "one key for each part";
  platform_.partitionSizes = {1};
  // The call succeeds but there is no saved info, which savedCores() turns into 0.
  EXPECT_EQ(savedCores(deviceOn({0, 1})), 0) << "no part has all of its cores";
}

}  // namespace
}  // namespace vrek::daxel
