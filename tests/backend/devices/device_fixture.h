// Adds to the contexts' fixture a platform whose hardware a test can choose, and whose calls it can make fail.
#pragma once

#include "../contexts/context_fixture.h"

namespace vrek::daxel {

using Keys = std::vector<DaxelDeviceKey>;

inline constexpr Status kLinkLost = VREK_COMMON_ERROR_SYSTEM_COMMUNICATION;

// A platform info of one hardware device.
struct Hardware {
  // `cores` is filled before its address is taken, since a later push_back could move the
  // elements. Hardware({0, 1}) gives one device with numCores 2 and the core ids 0 and 1, both of
  // `coreType`.
  explicit Hardware(const std::vector<uint32_t>& coreIds, uint32_t deviceId = 0, uint32_t coreType = 0) {
    for (const uint32_t id : coreIds) cores.push_back({VREK_DEVICE_CORE_INFO_VERSION_1, id, coreType});
    device = {VREK_DEVICE_HARDWARE_DEVICE_INFO_VERSION_1, deviceId, 0, static_cast<uint32_t>(cores.size()),
              cores.data()};
  }
  // `info` points to `device`, and `device` into `cores`; a copy would still point into the object
  // that it was made from. Deleting the copy also leaves the type without a move.
  Hardware(const Hardware&) = delete;

  std::vector<VrekDevice_CoreInfo_t> cores;
  VrekDevice_HardwareDeviceInfo_t device;
  VrekDevice_PlatformInfo_t info = {VREK_DEVICE_PLATFORM_INFO_VERSION_1, 1, &device};
};

// Stands in for OpenRouter and changes an answer only where a test has set the matching field. The
// fields are read at each call, so a test can change them between two calls.
class HardwareRouter : public OpenRouter {
 public:
  const VrekDevice_PlatformInfo_t* getPlatformInfo() const override {
    return hardware ? &hardware->info : OpenRouter::getPlatformInfo();
  }
  // Once the extension is offered, any custom config counts as a request for it, whatever its
  // option is.
  Status applyDeviceConfig(DaxelDevice& device, const VrekDaxelDevice_CustomConfig_t& config, bool creating) override {
    if (!offersExtension) return OpenRouter::applyDeviceConfig(device, config, creating);
    device.usesExtension = true;
    device.extensionName = "second skel";
    return VREK_SUCCESS;
  }
  // Counts the call even when `failure` makes it fail.
  Status setLogLevel(int32_t, velkor_nn_env_t) override {
    ++logLevelsSet;
    return failure;
  }
  Status setPowerConfig(DaxelDeviceKey key, std::span<const PowerRequest> requests) override {
    return failure ? failure : OpenRouter::setPowerConfig(key, requests);
  }
  // The base router has already destroyed the id when the failure is reported, so only the answer
  // is changed.
  Status destroyPowerConfigId(DaxelDeviceKey key, uint32_t id) override {
    const Status status = OpenRouter::destroyPowerConfigId(key, id);
    return id == stubbornPowerId ? VREK_DAXEL_PERF_ERROR_FAILED : status;
  }
  Status executeGraph(const Execution& execution) override {
    if (beforeExecution) beforeExecution();
    return OpenRouter::executeGraph(execution);
  }
  // Aborts nothing; it notes the ids in the order given, for a test to compare.
  Status abortMulticoreGraphForSSR(DaxelGraph&, std::span<const PendingInference> inferences) override {
    for (const PendingInference& inference : inferences) abortedInferences.push_back(inference.inferenceId);
    return VREK_SUCCESS;
  }
  PendingInferences getPendingInternalSignals(std::span<const DaxelDeviceKey>) override { return internalInferences; }
  // Reads the first hardware device as parts of these many cores, in turn.
  Status parseDynamicPartitioningPlatformInfo(DaxelDevice&, const VrekDevice_PlatformInfo_t& info,
                                              const PlatformInfoParser& parse) override {
    // With {2, 1} the parser runs twice, for a part of 2 cores and then for one of 1, and stops at
    // the first failure. A part is a shallow copy in which only the count differs, so each starts
    // at the device's first core, and no count may exceed the cores that are there.
    for (const uint32_t count : partitionSizes) {
      VrekDevice_HardwareDeviceInfo_t part = info.hwDevices[0];
      part.numCores = count;
      if (const Status status = parse({info.version, 1, &part})) return status;
    }
    return VREK_SUCCESS;
  }
  Status removeDeviceCacheFromExtension(DaxelDevice& device, DaxelDeviceKey key,
                                        std::span<const uint64_t> cacheIds) override {
    // One entry for each call, so a test can tell one call with two ids from two calls with one.
    droppedCaches.emplace_back(cacheIds.begin(), cacheIds.end());
    return OpenRouter::removeDeviceCacheFromExtension(device, key, cacheIds);
  }

  // Empty means the platform info of OpenRouter. Setting it anew destroys the old cores, and
  // pointers to them with it.
  std::optional<Hardware> hardware;
  bool offersExtension = false;
  Status failure = VREK_SUCCESS;  // of setting the log level and of power votes
  std::optional<uint32_t> stubbornPowerId;
  PendingInferences internalInferences;
  std::function<void()> beforeExecution;
  std::vector<uint32_t> partitionSizes;

  std::vector<std::vector<uint64_t>> droppedCaches;

  int logLevelsSet = 0;
  std::vector<uint64_t> abortedInferences;
};

class DeviceTest : public ContextTest {
 protected:
  DeviceTest() : ContextTest(std::make_unique<HardwareRouter>()) {}
  // The hooks go first, because they may refer to locals of the test that are gone by now, or may
  // still answer with a failure. The loop walks a snapshot, since each free takes a device out of
  // the table. After that no key may be left, or some path has set one up without releasing it.
  ~DeviceTest() override {
    router_->hooks.clear();
    for (const auto& [handle, device] : bundle_->devices.snapshot()) EXPECT_EQ(api_.deviceFree(toHandle(handle)), 0);
    EXPECT_THAT(bundle_->deviceKeys.getAllDeviceKeys(), ::testing::IsEmpty());
  }

  // offerCores(4) offers the ids 0 to 3. The two answers are needed as well: without them a device
  // on more than one core is refused, however many the platform has.
  void offerCores(uint32_t count) {
    std::vector<uint32_t> ids(count);
    std::iota(ids.begin(), ids.end(), 0);
    platform_.hardware.emplace(ids);
    router_->answer(Hook::CheckMulticoreSupport, VREK_SUCCESS);
    router_->answer(Hook::SetupMulticoreTransport, VREK_SUCCESS);
  }

  // These leave the handle in `device_`.
  Status createDevice(const std::vector<VrekDevice_Config_t>& configs = {}, Vrek_LogHandle_t log = nullptr) {
    return api_.deviceCreate(log, listOf(configs).data(), &device_);
  }
  // The hardware is usually a temporary that goes with the caller's statement, so whatever a test
  // reads from the device later has to be the device's own copy.
  Status createDeviceOn(Hardware&& hardware) {
    return createDevice({{.option = VREK_DEVICE_CONFIG_OPTION_PLATFORM_INFO, .platformInfo = &hardware.info}});
  }
  Vrek_DeviceHandle_t deviceOn(const std::vector<uint32_t>& cores) {
    EXPECT_EQ(createDeviceOn(Hardware(cores)), 0);
    return device_;
  }

  // The binary is made on the first use and then shared, so contexts loaded one after another have
  // the same contents; a test may also fill `binary_` beforehand.
  Vrek_ContextHandle_t loadOn(Vrek_DeviceHandle_t device) {
    if (binary_.empty()) binary_ = makeContextBinary(twoGraphs());
    EXPECT_EQ(
        api_.contextCreateFromBinary(backend_, device, nullptr, binary_.data(), binary_.size(), &context_, nullptr), 0);
    return context_;
  }

  // The handle must name a live device, for the lookup is dereferenced unchecked.
  DaxelDevice& device(Vrek_DeviceHandle_t handle) const { return *bundle_->devices.get(toId(handle)); }

  // Notes the keys that the hook is run for.
  void watch(Hook hook, Keys& keys) {
    // Replaces whatever the hook had. `keys` is held by reference and grows in the order of the
    // calls, so a test can check the order of a teardown too.
    router_->hooks[hook] = [&keys](const HookTarget& target) {
      keys.push_back(target.key);
      return VREK_SUCCESS;
    };
  }

  const VrekDaxelPerf_Infrastructure_t& perf() const {
    const VrekDaxelDevice_Infrastructure_t* infrastructure = nullptr;
    EXPECT_EQ(api_.deviceGetInfrastructure(&infrastructure), 0);
    return infrastructure->perf;
  }

  // The cast holds because the constructor hands ContextTest a HardwareRouter.
  HardwareRouter& platform_ = static_cast<HardwareRouter&>(*router_);
  Vrek_DeviceHandle_t device_ = nullptr;
};

}  // namespace vrek::daxel
