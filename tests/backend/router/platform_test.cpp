// What the router says about the platform: its devices, features, options and fixed answers.
#include <gmock/gmock.h>

#include "backend/router/config_options.h"
#include "backend/router/context_blobs.h"
#include "backend/router/router_velkor.h"
#include "backend/router/supported_features.h"
#include "sim/optional.h"
#include "soc/soc_info_provider.h"
#include "testing/context/context_writer.h"
#include "testing/log_capture.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

// For each device its number of cores, then "a" if they are auxiliary ones.
std::string outline(const VrekDevice_PlatformInfo_t& info) {
  std::string text;
  for (uint32_t id = 0; id < info.numHwDevices; ++id) {
    const VrekDevice_HardwareDeviceInfo_t& device = info.hwDevices[id];
    const VrekDevice_CoreInfo_t& last = device.cores[device.numCores - 1];
    EXPECT_EQ(device.deviceId, id);
    EXPECT_EQ(last.coreId, device.numCores - 1);
    text += (id ? " " : "") + std::to_string(device.numCores) + (last.coreType ? "a" : "");
  }
  return text;
}

TEST(DeviceDiscovery, DescribesTheRunningSocOrTheDefaultOne) {
  const LogCapture log;
  for (const bool identified : {true, false}) {
    std::optional<sim::HiddenFunction> hidden;
    if (!identified) hidden.emplace("LIRPA_get_chip_family_id");
    RouterVelkor router;
    EXPECT_EQ(router.getPlatformInfo(), nullptr);
    ASSERT_EQ(router.initSupportDevicePlatformInfo(), 0);
    ASSERT_EQ(outline(*router.getPlatformInfo()), "1");
    const auto& extension =
        *static_cast<VrekDaxelDevice_InfoExtension_t*>(router.getPlatformInfo()->hwDevices[0].deviceInfoExtension);
    EXPECT_EQ(extension.socModel, 57);
    EXPECT_EQ(extension.dspArch, 75);
    EXPECT_EQ(extension.vtcmSizeInMb, 8);
  }
}

TEST(DeviceDiscovery, LaysOutEachModelAndKeepsTheListAfterAFailure) {
  const LogCapture log;
  const struct {
    std::vector<int32_t> models;
    Status status;
    const char* devices;
  } cases[] = {
      {{52}, 0, "1 1"}, {{103}, 0, "4 3a"}, {{57, 113}, 0, "1 2 2a"},  {{112, 57}, 0, "1"},       {{112}, 14001, "1"},
      {{}, 14001, "1"}, {{300}, 1004, "1"}, {{0x7FFFFF00}, 1004, "1"}, {{0x7FFFFFFF}, 1004, "1"},
  };
  std::optional<PlatformInfo> info;
  for (const auto& [models, status, devices] : cases) {
    EXPECT_EQ(discoverDevices(models, info), status) << ::testing::PrintToString(models);
    EXPECT_EQ(outline(info->record), devices);
  }
  for (int32_t model = 1; model <= soc::kHostSocModel; ++model) {
    const bool separate = model == soc::kDeviceSocModel || model == soc::kTwinDeviceSocModel;
    EXPECT_EQ(discoverDevices(std::span(&model, 1), info), separate ? 14001 : 0) << model;
  }
}

TEST(DeviceDiscovery, AppliesEachLayoutToTheDspRecords) {
  const LogCapture log;
  const auto dsp = [](std::vector<uint32_t> cores, int32_t coreType = 0, uint32_t deviceType = 0) {
    return soc::DspInfo{.DeviceType = deviceType, .NumNspCores = std::move(cores), .DspCoreType = coreType};
  };
  const struct {
    DeviceLayout layout;
    std::vector<soc::DspInfo> dsps;
    std::string result;
  } cases[] = {
      {DeviceLayout::Single, {dsp({4}), dsp({2})}, "1"},
      {DeviceLayout::PerDsp, {dsp({}), dsp({4}, 1)}, "1 4a"},
      {DeviceLayout::PerDsp, {dsp({2}, 0, 1), dsp({4})}, "4"},
      {DeviceLayout::PerDsp, {dsp({1}, 2)}, "status 14001"},
      {DeviceLayout::PerZazDsp, {dsp({2}), dsp({4}, 1)}, "2"},
      {DeviceLayout::Dynamic, {dsp({3, 1, 2})}, "3 1 2"},
      {DeviceLayout::TwoDsp, {dsp({2})}, "status 14001"},
      {DeviceLayout::TwoDsp, {dsp({2}), dsp({1}, 2)}, "status 1004"},
  };
  for (const auto& [layout, dsps, result] : cases) {
    std::optional<PlatformInfo> info;
    const Status status = discoverDevices(soc::SocInfo(9, {}, {}, dsps, {}, {}, {}, {}, {"TEST"}, {}), layout, info);
    EXPECT_EQ(status ? "status " + std::to_string(status) : outline(info->record), result);
  }
}

TEST(Features, ComeFromTheSocRecord) {
  const LogCapture log;
  FeatureMap features;
  EXPECT_EQ(initSupportedFeatures(features, 0), 4004);
  ASSERT_EQ(startupOnLoad(features), 0);
  FeatureTable& supported = features.at(0);
  EXPECT_TRUE(isFeatureSupported(supported, Feature::VtcmSize, 8 << 20));
  EXPECT_FALSE(isFeatureSupported(supported, Feature::VtcmSize, (8 << 20) + 1));
  EXPECT_TRUE(isVtcmBelowFeatureSize(supported, Feature::VtcmSize, 4 << 20));
  EXPECT_FALSE(isVtcmBelowFeatureSize(supported, Feature::VtcmSize, uint64_t{1} << 32));

  FeatureTable configured;
  copyConfiguredFeatures(configured, nullptr, supported);
  EXPECT_THAT(configured.values, ElementsAre(75, 8 << 20, 1, 0, 0, 0, 1, 0, 0));

  supported[Feature::Fp16] = 0;
  EXPECT_FALSE(isFeatureSupported(supported, Feature::Fp16, 1));
  supported.socModel = 72;
  EXPECT_TRUE(isFeatureSupported(supported, Feature::Fp16, 1));

  ASSERT_EQ(initSupportedFeatures(features, soc::kFourDomainSocModel), 0);
  EXPECT_EQ(features.size(), 2);
  EXPECT_EQ(features.at(0)[Feature::NumCores], 4);
}

TEST(ConfigOptions, OfAGraphBecomeSettings) {
  const LogCapture log;
  FeatureMap features;
  ASSERT_EQ(startupOnLoad(features), 0);
  for (const auto& [requested, resolved] : {std::pair{0, 4}, {1001, 4}, {6, 4}, {2, 2}}) {
    EXPECT_EQ(resolveNumSorvikThreads(requested), resolved);
  }

  DaxelGraph graph;
  EXPECT_TRUE(applyOptimizationSetting(graph, {4, 1.0f}));
  EXPECT_TRUE(graph.settings.get(GraphDaxelSettings::kKebo));
  EXPECT_TRUE(applyOptimizationSetting(graph, {4, 0.5f}));
  EXPECT_FALSE(graph.settings.get(GraphDaxelSettings::kKebo));
  EXPECT_TRUE(applyOptimizationSetting(graph, {9, 2.9f}));
  EXPECT_EQ(graph.settings.get(GraphDaxelSettings::kCachedWeights), 2);
  EXPECT_FALSE(applyOptimizationSetting(graph, {5, 1.0f}));
  EXPECT_STREQ(getOptimizationOptionName(8), "vtcm_retention");
  EXPECT_EQ(getOptimizationOptionName(5), nullptr);
}

TEST(ConfigOptions, OfContextsAndDevicesAreSorted) {
  const LogCapture log;
  std::vector<uint32_t> refusedEarly, takenByContext, takenByDevice;
  DaxelContext context;
  for (uint32_t option = 0; option < 30; ++option) {
    const VrekDaxelContext_CustomConfig_t custom = {.option = option, .flag = 1};
    if (validatePreContextConfig({.option = option}) == 1000) refusedEarly.push_back(option);
    if (applyContextCustomConfig(context, &custom) != 1000) takenByContext.push_back(option);
    if (validateDeviceConfig({.option = option}) != 14001) takenByDevice.push_back(option);
  }
  EXPECT_THAT(refusedEarly, ElementsAre(5, 6, 7, 8, 10));
  EXPECT_THAT(takenByContext, ElementsAre(7, 12, 20, 22, 23, 26));
  EXPECT_THAT(takenByDevice, ElementsAre(0, 1));
  EXPECT_TRUE(context.settings.get(ContextDaxelSettings::kPrepareOnly));
  EXPECT_EQ(applyContextCustomConfig(context, nullptr), 5000);

  DaxelDevice device;
  VrekDevice_HardwareDeviceInfo_t hardware = {.deviceId = 3};
  EXPECT_EQ(validateSignedPdConfig({1, 1, &hardware}, device), 0);
  EXPECT_EQ(validateSignedPdConfig({1, 1, &hardware}, device), 14001) << "the default names device 0";

  PerfInfraState power;
  for (const uint32_t arch : {73, 68, 68}) {
    device.settings.set(DeviceDaxelSettings::kDspArch, arch);
    registerDefaultPowerConfig(power, device, {});
    EXPECT_EQ(power.registrations.count(0), arch == 68);
  }
}

TEST(FixedAnswers, ComeWithTheirLines) {
  LogCapture log(VELKOR_LOG_WARNING, VREK_LOG_LEVEL_VERBOSE);
  RouterVelkor router;
  const std::tuple<Hook, Status, const char*> cases[] = {
      {Hook::InitAsyncPath, 0, ""},
      {Hook::CheckAsyncExecutionSetup, 1000, ""},
      {Hook::ValidateOpConfig, 4003, " <V> RouterVelkor validateOpConfig disabled\n"},
      {Hook::GetPerformanceEstimates, 0, " <E> Performance Estimates not supported.\n"},
      {Hook::CheckDspConnection, 1000, " <E> CDSP state / connection check not supported\n"},
  };
  for (const auto& [hook, status, line] : cases) {
    log.clear();
    EXPECT_EQ(router.runHook(hook), status);
    EXPECT_THAT(log.text(), ::testing::EndsWith(line));
    EXPECT_EQ(log.text().empty(), *line == '\0');
  }
  EXPECT_TRUE(router.supports(Capability::Signal));
  EXPECT_FALSE(router.supports(Capability::GraphComposition));

  const ReservationResult reserved = router.reserveBufferVa(1, {}, {});
  EXPECT_EQ(reserved.status, 1000);
  EXPECT_TRUE(reserved.stop);

  DaxelContext context;
  EXPECT_EQ(router.setSharedWeightsBuffers(context, {}), 0);
  context.lora.lock()->preloadBuffers.push_back({.name = "weights"});
  EXPECT_EQ(router.setSharedWeightsBuffers(context, {}), 1000);
}

TEST(PerfInfrastructure, IsFilledOnceAndOnlyHandedOutWhole) {
  const LogCapture log;
  RouterVelkor router;
  const auto fails = [](VrekDaxelPerf_Infrastructure_t*) -> Status { return 1; };
  const auto fills = [](VrekDaxelPerf_Infrastructure_t* perf) -> Status {
    perf->destroyPowerConfigId = [](uint32_t id) -> Status { return id; };
    return 0;
  };
  const VrekDaxelDevice_Infrastructure_t* infrastructure = nullptr;
  EXPECT_EQ(router.getPerfInfrastructure(nullptr, fills), 1004);
  EXPECT_EQ(router.getPerfInfrastructure(&infrastructure, fails), 0x7FFFFFFF);
  EXPECT_EQ(infrastructure, nullptr);
  EXPECT_EQ(router.getPerfInfrastructure(&infrastructure, fills), 0);
  ASSERT_EQ(router.getPerfInfrastructure(&infrastructure, fails), 0);
  EXPECT_EQ(infrastructure->perf.destroyPowerConfigId(7), 7);
}

TEST(ContextBlobs, OfANewerBackendAreRefused) {
  const LogCapture log;
  testing::ContextContents contents;
  FoundContextBlob blob;
  for (const auto& [version, status] :
       {std::pair{Vrek_Version_t{5, 52, 0}, 5000}, {{6, 0, 0}, 5000}, {{5, 51, 9}, 0}}) {
    contents.backendApiVersion = version;
    const std::vector<uint8_t> binary = testing::makeContextBinary(contents);
    EXPECT_EQ(getContextBlob(binary, blob), status);
    EXPECT_EQ(blob.bytes.empty(), status != 0);
  }
  EXPECT_NE(getContextBlob(std::vector<uint8_t>(64), blob), 0);
}

TEST(Translation, ChecksTensorsAndClassifiesThem) {
  const LogCapture log;
  EXPECT_EQ(mapVrekDataTypeToDaxel(VREK_DATATYPE_UFIXED_POINT_16), kivra::DType::QUInt16);
  const RouterVelkor router;
  EXPECT_EQ(router.validateTensor({.dataType = VREK_DATATYPE_FLOAT_16}), 0);
  EXPECT_EQ(router.validateTensor({.dataType = VREK_DATATYPE_STRING}), 7004);
  EXPECT_EQ(router.validateTensor({.dataFormat = 2, .dataType = VREK_DATATYPE_STRING}), 7005);
  EXPECT_EQ(router.validateTensor({.type = VREK_TENSOR_TYPE_NULL, .dataType = VREK_DATATYPE_UNDEFINED}), 0);

  std::vector<int> classes;
  for (uint32_t type = 0; type <= 11; ++type) classes.push_back(classifyInputDefinition(type, 77).value_or(-1));
  EXPECT_THAT(classes, ElementsAre(2, 0, 2, 0, 77, 4, 77, 0, 2, 0, 2, -1));
}

}  // namespace
}  // namespace vrek::daxel
