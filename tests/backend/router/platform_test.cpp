// What the router says about the platform: its devices, features, options and fixed answers.
#include <gmock/gmock.h>

#include "backend/router/config_options.h"
#include "backend/router/context_blobs.h"
#include "backend/router/graph_options.h"
#include "backend/router/router_velkor.h"
#include "backend/router/supported_features.h"
#include "sim/optional.h"
#include "sim/soc.h"
#include "soc/soc_info_provider.h"
#include "testing/context/context_writer.h"
#include "testing/log_capture.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

// For each device its number of cores, then "a" if they are auxiliary ones.
std::string outline(const VrekDevice_PlatformInfo_t& info) {
  // The text follows the order of the device list: four cores on the first device and three
  // auxiliary ones on the second give "4 3a". Ids are checked on the way, so a device or a last
  // core that is numbered by anything but its position fails every test that uses this.
  std::string text;
  for (uint32_t id = 0; id < info.numHwDevices; ++id) {
    const VrekDevice_HardwareDeviceInfo_t& device = info.hwDevices[id];
    // A device must have at least one core, as an index of numCores - 1 wraps around at zero. The
    // kind of this last core stands for that of the whole device.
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
    // Made anew in each pass, so that what is hidden in the second pass is let go at its end and
    // reaches no later test.
    std::optional<sim::HiddenFunction> hidden;
    if (!identified) hidden.emplace("LIRPA_get_chip_family_id");
    RouterVelkor router;
    // Nothing is handed out before the init call, so a caller that skips it gets null and not an
    // empty list.
    EXPECT_EQ(router.getPlatformInfo(), nullptr);
    ASSERT_EQ(router.initSupportDevicePlatformInfo(), 0);
    ASSERT_EQ(outline(*router.getPlatformInfo()), "1");
    const auto& extension =
        *static_cast<VrekDaxelDevice_InfoExtension_t*>(router.getPlatformInfo()->hwDevices[0].deviceInfoExtension);
    // The same three values are expected in both passes: without the chip query the router ends at
    // the same model that it finds with it.
    EXPECT_EQ(extension.socModel, 57);
    EXPECT_EQ(extension.dspArch, 75);
    EXPECT_EQ(extension.vtcmSizeInMb, 8);
  }
}

// A process asks for its chip once, so this runs in a process of its own.
TEST(DeviceDiscovery, DescribesTheDefaultModelOnAChipThatItDoesNotKnow) {
  // In this style the death test starts the test binary again for its child, which therefore has
  // not asked for the chip yet, whatever tests ran before this one. A plain fork would inherit the
  // answer already taken.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child, where a failed EXPECT would not reach the parent's results. The outcome is
  // a bool for that reason, and leaves the child as its exit code.
  const auto describesTheDefault = [] {
    // Has to come before the router is initialized, because the first answer about the chip is the
    // one that the process keeps.
    sim::set_soc({.chip_family_id = 9999});
    const LogCapture log;
    RouterVelkor router;
    if (router.initSupportDevicePlatformInfo() != 0) return false;
    const auto& extension =
        *static_cast<VrekDaxelDevice_InfoExtension_t*>(router.getPlatformInfo()->hwDevices[0].deviceInfoExtension);
    return extension.socModel == soc::kDefaultSocModel &&
           log.contains(" <W> No SoC detected, using the default model " + std::to_string(soc::kDefaultSocModel));
  };
  // _Exit ends the child at once, with no static destructors or exit handlers that could change
  // the code. Zero means that both the model and the warning were right.
  EXPECT_EXIT(std::_Exit(describesTheDefault() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(DeviceDiscovery, LaysOutEachModelAndKeepsTheListAfterAFailure) {
  const LogCapture log;
  const struct {
    std::vector<int32_t> models;
    Status status;
    // What the list holds after the call, also when the call failed.
    const char* devices;
  } cases[] = {
      {{52}, 0, "1 1"}, {{103}, 0, "4 3a"}, {{57, 113}, 0, "1 2 2a"},  {{112, 57}, 0, "1"},       {{112}, 14001, "1"},
      {{}, 14001, "1"}, {{300}, 1004, "1"}, {{0x7FFFFF00}, 1004, "1"}, {{0x7FFFFFFF}, 1004, "1"},
  };
  // One list serves all rows, so their order matters. The row {112, 57} leaves "1", and the five
  // failing rows after it still read that "1", which shows that a failure does not touch the list.
  // The first row must succeed, since the list is read without a check.
  std::optional<PlatformInfo> info;
  for (const auto& [models, status, devices] : cases) {
    EXPECT_EQ(discoverDevices(models, info), status) << ::testing::PrintToString(models);
    EXPECT_EQ(outline(info->record), devices);
  }
  // Each model is asked for alone here. The two separate ones are refused with 14001 when no other
  // model comes with them, as {112} is in the table above while {112, 57} is accepted.
  for (int32_t model = 1; model <= soc::kHostSocModel; ++model) {
    const bool separate = model == soc::kDeviceSocModel || model == soc::kTwinDeviceSocModel;
    EXPECT_EQ(discoverDevices(std::span(&model, 1), info), separate ? 14001 : 0) << model;
  }
}

TEST(DeviceDiscovery, AppliesEachLayoutToTheDspRecords) {
  const LogCapture log;
  // The second argument is the kind of core and the third the type of device; dsp({4}, 1) is a
  // record of four auxiliary cores, and dsp({2}, 0, 1) one of another device type.
  const auto dsp = [](std::vector<uint32_t> cores, int32_t coreType = 0, uint32_t deviceType = 0) {
    return soc::DspInfo{.DeviceType = deviceType, .NumNspCores = std::move(cores), .DspCoreType = coreType};
  };
  // Single gives one core whatever the records say. PerDsp makes a device of each record, reads an
  // empty core list as one core, passes over the record with device type 1 and refuses core type
  // 2. PerZazDsp keeps the first record's device alone in both rows. Dynamic turns each entry of
  // one core list into a device, so {3, 1, 2} gives three. TwoDsp wants exactly two records: one
  // or three give 14001, while an unknown kind of core gives 1004.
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
      {DeviceLayout::PerZazDsp, {dsp({2}), dsp({3}, 2)}, "2"},
      {DeviceLayout::Dynamic, {dsp({3, 1, 2})}, "3 1 2"},
      {DeviceLayout::TwoDsp, {dsp({2})}, "status 14001"},
      {DeviceLayout::TwoDsp, {dsp({2}), dsp({1}), dsp({1})}, "status 14001"},
      {DeviceLayout::TwoDsp, {dsp({2}), dsp({1}, 2)}, "status 1004"},
  };
  for (const auto& [layout, dsps, result] : cases) {
    // Fresh for each row, unlike in the test above, so no row can pass on the devices of an
    // earlier one.
    std::optional<PlatformInfo> info;
    const Status status = discoverDevices(soc::SocInfo(9, {}, {}, dsps, {}, {}, {}, {}, {"TEST"}, {}), layout, info);
    // The outline is taken only when the status is zero, because after a failure there may be no
    // list to read.
    EXPECT_EQ(status ? "status " + std::to_string(status) : outline(info->record), result);
  }
}

// Each device and its extension describe the record that it came from, whatever the other records hold.
TEST(DeviceDiscovery, DescribesEachDeviceFromItsOwnRecord) {
  const LogCapture log;
  // The two records differ in every field that is set here. A value taken from the wrong record
  // therefore shows up, whichever field it is.
  const std::vector<soc::DspInfo> dsps = {
      {.DspArch = 73,
       .VtcmSizeInMB = 4,
       .SupportsKEBO = false,
       .DeviceType = 0,
       .NumNspCores = {2},
       .SupportsSignedPd = true,
       .DspCoreType = 0},
      {.DspArch = 79,
       .VtcmSizeInMB = 8,
       .SupportsKEBO = true,
       .DeviceType = 2,
       .NumNspCores = {3},
       .SupportsSignedPd = false,
       .DspCoreType = 1},
  };
  std::optional<PlatformInfo> info;
  const soc::SocInfo soc(9, {}, {}, dsps, {}, {}, {}, {}, {"TEST"}, {});
  ASSERT_EQ(discoverDevices(soc, DeviceLayout::PerDsp, info), 0);
  ASSERT_EQ(outline(info->record), "2 3a");

  // device type, VTCM in MB, arch, signed PD, KEBO
  const std::array<std::array<uint32_t, 5>, 2> expected = {{{0, 4, 73, 1, 0}, {2, 8, 79, 0, 1}}};
  for (uint32_t id = 0; id < 2; ++id) {
    const VrekDevice_HardwareDeviceInfo_t& device = info->record.hwDevices[id];
    const auto& extension = *static_cast<const VrekDaxelDevice_InfoExtension_t*>(device.deviceInfoExtension);
    // The first column is compared twice, because the device type stands both in the device and in
    // its extension, and the two must agree.
    EXPECT_EQ(device.deviceType, expected[id][0]) << id;
    EXPECT_THAT((std::array<uint32_t, 5>{extension.deviceType, extension.vtcmSizeInMb, extension.dspArch,
                                         extension.supportsSignedPd, extension.supportsKebo}),
                ::testing::ElementsAreArray(expected[id]))
        << id;
    // The model belongs to the whole chip and not to a record, so both devices carry the 9 that
    // the chip was made with.
    EXPECT_EQ(extension.socModel, 9u);
  }
}

TEST(Features, ComeFromTheSocRecord) {
  const LogCapture log;
  FeatureMap features;
  // There is no record for model 0, and the call says so with an error instead of falling back to
  // a default.
  EXPECT_EQ(initSupportedFeatures(features, 0), 4004);
  ASSERT_EQ(startupOnLoad(features), 0);
  FeatureTable& supported = features.at(0);
  // The table keeps the VTCM size in bytes, here 8 << 20 = 8388608. A request is supported up to
  // and including that value, and one byte more is refused.
  EXPECT_TRUE(isFeatureSupported(supported, Feature::VtcmSize, 8 << 20));
  EXPECT_FALSE(isFeatureSupported(supported, Feature::VtcmSize, (8 << 20) + 1));
  // This asks the reverse: whether the given size is strictly below the one in the table. 4 MiB
  // is, while 8 MiB is equal and so is not.
  EXPECT_TRUE(isVtcmBelowFeatureSize(supported, Feature::VtcmSize, 4 << 20));
  EXPECT_FALSE(isVtcmBelowFeatureSize(supported, Feature::VtcmSize, 8 << 20));
  // Guards the width of the comparison. Cut to 32 bits, 1 << 32 would become 0 and wrongly count
  // as below 8 MiB.
  EXPECT_FALSE(isVtcmBelowFeatureSize(supported, Feature::VtcmSize, uint64_t{1} << 32));

  FeatureTable configured;
  // With no configuration to apply, the result is a plain copy of the supported table. The values
  // stand in the order that the next test spells out field by field.
  copyConfiguredFeatures(configured, nullptr, supported);
  EXPECT_THAT(configured.values, ElementsAre(75, 8 << 20, 1, 0, 0, 0, 1, 0, 0));

  // With the entry cleared the answer follows the table, but the two models below answer yes to
  // this feature whatever their table holds.
  supported[Feature::Fp16] = 0;
  EXPECT_FALSE(isFeatureSupported(supported, Feature::Fp16, 1));
  for (const int32_t model : {72, soc::kHostSocModel}) {
    supported.socModel = model;
    EXPECT_TRUE(isFeatureSupported(supported, Feature::Fp16, 1)) << model;
  }

  // Filling the map again for another model replaces entry 0 and adds one for the second record,
  // which is why entry 0 is looked up afresh here.
  ASSERT_EQ(initSupportedFeatures(features, soc::kFourDomainSocModel), 0);
  EXPECT_EQ(features.size(), 2);
  EXPECT_EQ(features.at(0)[Feature::NumCores], 4);
}

// Every record of every model the library knows gives its own table.
TEST(Features, TakeEachEntryFromItsOwnField) {
  const LogCapture log;
  // Counts the tables that were compared. The loop skips models that have no record, so without
  // the check at the end it could pass having compared nothing.
  int tables = 0;
  for (int32_t model = 1; model <= soc::kHostSocModel; ++model) {
    FeatureMap features;
    if (initSupportedFeatures(features, model) != 0) continue;
    const std::vector<soc::DspInfo>& dsps = soc::SocInfoProvider::getInstance().getSocInfo(model).getDspInfos();
    ASSERT_EQ(features.size(), dsps.size()) << model;
    for (uint32_t index = 0; index < dsps.size(); ++index, ++tables) {
      const soc::DspInfo& dsp = dsps[index];
      // The table has one core count for each record: the first of the list, or 1 when the list is
      // empty.
      const uint32_t cores = dsp.NumNspCores.empty() ? 1 : dsp.NumNspCores.front();
      EXPECT_THAT(features.at(index).values,
                  ElementsAre(dsp.DspArch, dsp.VtcmSizeInMB * 1048576, dsp.SupportsFP16, dsp.SupportsKEBO,
                              dsp.SupportsKeboWeights, dsp.SupportsSparseWeightsCompression, cores,
                              dsp.SupportsSLCAlloc, dsp.SupportsBF16))
          << model << " " << index;
      EXPECT_EQ(features.at(index).socModel, model);
    }
  }
  EXPECT_GT(tables, 10);
}

TEST(Priorities, BecomeTheThreadPrioritiesOfTheRuntime) {
  // The last two rows, 7 and 600, match none of the levels above them and get 192, the same as
  // priority 100.
  const std::pair<Vrek_Priority_t, uint32_t> cases[] = {
      {0, 197}, {50, 195}, {100, 192}, {150, 189}, {200, 187}, {300, 182}, {400, 177}, {500, 172}, {7, 192}, {600, 192},
  };
  for (const auto& [priority, thread] : cases) EXPECT_EQ(toRuntimePriority(priority), thread) << priority;
}

TEST(ConfigOptions, OfAGraphBecomeSettings) {
  LogCapture log;
  FeatureMap features;
  ASSERT_EQ(startupOnLoad(features), 0);
  // 0 and 1001 give four threads without a warning. 5 and 6 are cut to four with one, and 4 itself
  // is still accepted as it is.
  for (const auto& [requested, resolved, clipped] :
       {std::tuple{0, 4, false}, {1001, 4, false}, {6, 4, true}, {5, 4, true}, {4, 4, false}, {2, 2, false}}) {
    // The search covers all the captured text, so a warning left from the row with 5 would make
    // the next row, with 4, look clipped.
    log.clear();
    EXPECT_EQ(resolveNumSorvikThreads(requested), resolved);
    EXPECT_EQ(log.contains(" <W> Invalid number of Sorvik thread configuration"), clipped) << requested;
  }

  // The float is cut to a whole number before it is stored: 2.9 becomes 2, and 0.5 becomes 0,
  // which turns the flag off again. Type 5 is not taken, and the false return says so.
  DaxelGraph graph;
  EXPECT_TRUE(applyOptimizationSetting(graph, {4, 1.0f}));
  EXPECT_TRUE(graph.settings.get(GraphDaxelSettings::kKebo));
  EXPECT_TRUE(applyOptimizationSetting(graph, {4, 0.5f}));
  EXPECT_FALSE(graph.settings.get(GraphDaxelSettings::kKebo));
  EXPECT_TRUE(applyOptimizationSetting(graph, {9, 2.9f}));
  EXPECT_EQ(graph.settings.get(GraphDaxelSettings::kCachedWeights), 2);
  EXPECT_TRUE(applyOptimizationSetting(graph, {7, 2.9f}));
  EXPECT_EQ(graph.settings.get(GraphDaxelSettings::kSlcAllocate), 2);
  EXPECT_FALSE(applyOptimizationSetting(graph, {5, 1.0f}));

  setMonolithicLstm(graph, {.flag = 1});
  setPrecisionCompensation(graph, {.flag = 1});
  EXPECT_TRUE(graph.settings.get(GraphDaxelSettings::kMonolithicLstm));
  EXPECT_TRUE(graph.settings.get(GraphDaxelSettings::kPrecisionCompensation));
  setMonolithicLstm(graph, {.flag = 0});
  EXPECT_FALSE(graph.settings.get(GraphDaxelSettings::kMonolithicLstm));
}

TEST(ConfigOptions, NameTheRuntimesOptionForEachOptimization) {
  // Two types may share a name: both 1 and 71 lead to sched_threshold_ratio. A lookup from the
  // name back to the type would not be unique.
  const std::pair<uint32_t, const char*> names[] = {
      {1, "sched_threshold_ratio"},
      {3, "O"},
      {4, "enable_kebo"},
      {7, "slc_allocate"},
      {8, "vtcm_retention"},
      {9, "cached_weights"},
      {64, "collect_timing"},
      {65, "skip_optimize"},
      {66, "sched_timeout"},
      {67, "sched_full_retries"},
      {68, "sched_afterburner"},
      {69, "sched_outer_timeout"},
      {70, "sched_abort_on_mistake"},
      {71, "sched_threshold_ratio"},
      {72, "sched_early_out"},
      {73, "sched_hint_depthwise"},
      {74, "sched_delay_dma"},
      {75, "sched_lower_threshold_ratio"},
      {76, "relaxed_precision_flag"},
  };
  for (const auto& [type, name] : names) EXPECT_STREQ(getOptimizationOptionName(type), name) << type;
  // The gaps between the named types, and the first number past them, give null rather than an
  // empty name.
  for (const uint32_t type : {0, 2, 5, 6, 10, 63, 77}) EXPECT_EQ(getOptimizationOptionName(type), nullptr) << type;
}

TEST(ConfigOptions, OfContextsAndDevicesAreSorted) {
  LogCapture log(VELKOR_LOG_WARNING, VREK_LOG_LEVEL_VERBOSE);
  std::vector<uint32_t> refusedEarly, takenByContext, takenByDevice;
  DaxelContext context;
  // Every option number is offered to all three functions. Mind the directions: the first list
  // collects what is refused, the other two what is accepted, and a device refuses with 14001
  // where the context functions use 1000.
  for (uint32_t option = 0; option < 30; ++option) {
    const VrekDaxelContext_CustomConfig_t custom = {.option = option, .flag = 1};
    if (validatePreContextConfig({.option = option}) == 1000) refusedEarly.push_back(option);
    if (applyContextCustomConfig(context, &custom) != 1000) takenByContext.push_back(option);
    if (validateDeviceConfig({.option = option}) != 14001) takenByDevice.push_back(option);
  }
  EXPECT_THAT(refusedEarly, ElementsAre(5, 6, 7, 8, 10));
  EXPECT_THAT(takenByContext, ElementsAre(7, 12, 20, 22, 23, 26));
  EXPECT_THAT(takenByDevice, ElementsAre(0, 1));
  // Still set from the walk above, which offered every option to this one context with its flag at
  // 1.
  EXPECT_TRUE(context.settings.get(ContextDaxelSettings::kPrepareOnly));
  EXPECT_EQ(applyContextCustomConfig(context, nullptr), 5000);

  DaxelDevice device;
  VrekDevice_HardwareDeviceInfo_t hardware = {.deviceId = 3};
  // The same call is made twice on one device, accepted first and refused after, so the order of
  // these two lines is part of the test.
  EXPECT_EQ(validateSignedPdConfig({1, 1, &hardware}, device), 0);
  EXPECT_EQ(validateSignedPdConfig({1, 1, &hardware}, device), 14001) << "the default names device 0";

  // The default power config goes to the device's own kind of core, once.
  VrekDevice_CoreInfo_t auxiliary = {.coreType = VREK_DAXEL_CORE_TYPE_MAX};
  VrekDevice_HardwareDeviceInfo_t withAuxiliary = {.numCores = 1, .cores = &auxiliary};
  const VrekDevice_PlatformInfo_t platform = {.numHwDevices = 1, .hwDevices = &withAuxiliary};
  device.platformInfo = &platform;
  PerfInfraState power;
  // Arch 73 registers nothing, the first 68 registers config 0, and the second 68 finds it there
  // and only writes the verbose line. The log is cleared in each pass, so the checks after the
  // loop see that last pass alone.
  for (const uint32_t arch : {73, 68, 68}) {
    log.clear();
    device.settings.set(DeviceDaxelSettings::kDspArch, arch);
    registerDefaultPowerConfig(power, device, {});
    EXPECT_EQ(power.registrations.count(0), arch == 68);
  }
  EXPECT_EQ(power.registrations.at(0).coreType, VREK_DAXEL_CORE_TYPE_MAX);
  EXPECT_TRUE(log.contains(" <V> Power Config 0 already registered\n"));
  EXPECT_FALSE(log.contains(" <E> "));
  // The platform record is declared after the device and is destroyed before it, so the device
  // must not keep pointing to it.
  device.platformInfo = nullptr;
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
    // Every text ends with an empty string, so for the hooks that should be silent this check
    // proves nothing. The next one does: the log must be empty exactly when no line is expected.
    EXPECT_THAT(log.text(), ::testing::EndsWith(line));
    EXPECT_EQ(log.text().empty(), *line == '\0');
  }
  EXPECT_TRUE(router.supports(Capability::Signal));
  EXPECT_FALSE(router.supports(Capability::GraphComposition));

  const ReservationResult reserved = router.reserveBufferVa(1, {}, {});
  EXPECT_EQ(reserved.status, 1000);
  EXPECT_TRUE(reserved.stop);

  // An empty set of buffers is accepted as long as the context has no other source of weights. A
  // preloaded buffer is one, and so is a shared weight from the callbacks; having callbacks is not
  // enough to be refused.
  DaxelContext context;
  EXPECT_EQ(router.setSharedWeightsBuffers(context, {}), 0);
  context.lora.lock()->preloadBuffers.push_back({.name = "weights"});
  EXPECT_EQ(router.setSharedWeightsBuffers(context, {}), 1000);
  DaxelContext withCallbacks;
  withCallbacks.callbackInfo.lock()->callbacks.emplace();
  EXPECT_EQ(router.setSharedWeightsBuffers(withCallbacks, {}), 0);
  withCallbacks.callbackInfo.lock()->addExtSharedWeights(0);
  EXPECT_EQ(router.setSharedWeightsBuffers(withCallbacks, {}), 1000) << "those that the client's callbacks supply";
}

TEST(PerfInfrastructure, IsFilledOnceAndOnlyHandedOutWhole) {
  const LogCapture log;
  RouterVelkor router;
  const auto fails = [](VrekDaxelPerf_Infrastructure_t*) -> Status { return 1; };
  const auto fills = [](VrekDaxelPerf_Infrastructure_t* perf) -> Status {
    // Answers its own argument, so that a call through the infrastructure shows at the end that
    // this very function was stored.
    perf->destroyPowerConfigId = [](uint32_t id) -> Status { return id; };
    return 0;
  };
  const VrekDaxelDevice_Infrastructure_t* infrastructure = nullptr;
  EXPECT_EQ(router.getPerfInfrastructure(nullptr, fills), 1004);
  // The filler's own code, 1, is not passed on; the caller sees 0x7FFFFFFF and its pointer stays
  // null, so a half filled table cannot be used.
  EXPECT_EQ(router.getPerfInfrastructure(&infrastructure, fails), 0x7FFFFFFF);
  EXPECT_EQ(infrastructure, nullptr);
  EXPECT_EQ(router.getPerfInfrastructure(&infrastructure, fills), 0);
  // Succeeds with the filler that fails, because a table that was filled once is kept and the
  // filler is not asked again.
  ASSERT_EQ(router.getPerfInfrastructure(&infrastructure, fails), 0);
  EXPECT_EQ(infrastructure->perf.destroyPowerConfigId(7), 7);
}

TEST(PowerSettings, PassOnTheFailureOfTheVote) {
  LogCapture log;
  RouterVelkor router;
  // Succeeds first, so that the failure below can only come from the function that is made to fail
  // after it.
  EXPECT_EQ(router.setRpcPollingTime({}, 100), 0);
  const sim::FailingFunction failing("LIRPA_power_set");
  EXPECT_NE(router.setRpcPollingTime({}, 100), 0);
  EXPECT_TRUE(log.contains(" <E> Failed to set RPC polling time\n"));
}

TEST(ContextBlobs, OfANewerBackendAreRefused) {
  const LogCapture log;
  testing::ContextContents contents;
  FoundContextBlob blob;
  // A higher minor or major version is refused, while the patch number does not count: 5.51.9 is
  // read. The blob must be empty after each refusal, so that a caller who ignores the status finds
  // no bytes.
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
  // Both the format and the data type are wrong here, and 7005 rather than 7004 shows that the
  // format is checked first.
  EXPECT_EQ(router.validateTensor({.dataFormat = 2, .dataType = VREK_DATATYPE_STRING}), 7005);
  EXPECT_EQ(router.validateTensor({.dataFormat = VREK_TENSOR_DATA_FORMAT_SPARSE, .dataType = VREK_DATATYPE_FLOAT_16}),
            0);
  // A null tensor stands for an absent one and passes without a data type.
  EXPECT_EQ(router.validateTensor({.type = VREK_TENSOR_TYPE_NULL, .dataType = VREK_DATATYPE_UNDEFINED}), 0);

  std::vector<int> classes;
  // Types 4 and 6 answer with the second argument, here 77, instead of a class of their own. Type
  // 11 has no class, which the list shows as -1.
  for (uint32_t type = 0; type <= 11; ++type) classes.push_back(classifyInputDefinition(type, 77).value_or(-1));
  EXPECT_THAT(classes, ElementsAre(2, 0, 2, 0, 77, 4, 77, 0, 2, 0, 2, -1));
}

}  // namespace
}  // namespace vrek::daxel
