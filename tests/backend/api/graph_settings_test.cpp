/*
 * Checks that graphs share execution environments by priority, and that settings kept on a graph,
 * its context and its device arrive as options of the runtime. The environment tests drive the
 * registry directly and count what the router has opened and closed. The settings tests begin with
 * a graph that has no core graph, so options wait in its `initOptions`; once `attachCoreGraph` has
 * tied it to the loaded graph, the same calls write to the runtime and the test reads them back
 * from there. The last test joins both halves and frees a backend that still has a loaded graph.
 */
#include "api_fixture.h"
#include "backend/graph_config/composition_options.h"
#include "backend/graph_config/custom_graph_config.h"
#include "soc/soc_info_provider.h"
#include "testing/harness/loaded_graph.h"
#include "testing/writer/graph_writer.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;
using Settings = GraphDaxelSettings;

// The output is the input itself with no operation between, which is enough for a graph that loads
// and whose options can be read.
testing::SerializedGraph passThroughGraph() {
  testing::GraphWriter graph;
  graph.output(graph.input({"fB", {1, 1, 1, 4}}));
  return graph.serialize();
}

using GraphEnvTest = ApiTest;

TEST_F(GraphEnvTest, GraphsOfOnePriorityShareAnEnvironment) {
  GraphEnvRegistry& envs = bundle_->graphEnvs;
  EXPECT_EQ(envs.addToGraphEnv({200}).envId, 4u);
  EXPECT_EQ(envs.addToGraphEnv({200}).envId, 4u);
  // 123 gets no environment of its own: it lands on id 0, the default, and `opened` gains nothing.
  // The 100 in that list is the default's, opened before the test began.
  EXPECT_EQ(envs.addToGraphEnv({123}).envId, 0u);
  EXPECT_THAT(router_->opened, ElementsAre(100, 200));
  EXPECT_THAT(router_->tuned, ElementsAre(GraphEnvUnit::Vector, GraphEnvUnit::Matrix)) << "not the default's";
  EXPECT_NE(envs.getRemoteHandle(4), envs.getDefaultRemoteHandle());

  // The two requests for 200 count as two uses, so the first close of 4 leaves it open. Closing 0
  // more often than it was used, or 9, which was never handed out, closes nothing either.
  for (const uint32_t envId : {4, 0, 0, 9}) envs.closeGraphEnv(envId);
  EXPECT_EQ(router_->closed, 0);
  envs.closeGraphEnv(4);
  EXPECT_EQ(router_->closed, 1);
  // An id whose environment is gone answers with the default's handle, and with 0 once the default
  // is closed too.
  EXPECT_EQ(envs.getRemoteHandle(4), envs.getDefaultRemoteHandle());

  envs.closeDefaultGraphEnv();
  EXPECT_EQ(router_->closed, 2);
  EXPECT_EQ(envs.getRemoteHandle(4), 0u);
}

TEST_F(GraphEnvTest, SwitchingMovesTheUseAndAFailureDropsIt) {
  GraphEnvRegistry& envs = bundle_->graphEnvs;
  DaxelGraph graph;
  EXPECT_EQ(envs.switchGraphEnv(graph, {500}).envId, 1u);
  // A repeated switch to the same priority adds no use: after two switches to 500, the single move
  // to 0 is enough to close that environment.
  EXPECT_EQ(envs.switchGraphEnv(graph, {500}).envId, 1u);
  EXPECT_EQ(envs.switchGraphEnv(graph, {0}).envId, 7u);
  EXPECT_EQ(graph.getGraphEnvId(), 7u);
  EXPECT_THAT(router_->opened, ElementsAre(100, 500, 0));
  EXPECT_EQ(router_->closed, 1);

  // Another closed the graph's environment: the graph opens its own again.
  envs.closeGraphEnv(7);
  // The graph still holds id 7 here, so an equal id alone does not show that the environment is
  // open. The second 0 in `opened` proves that it was opened anew.
  EXPECT_EQ(envs.switchGraphEnv(graph, {0}).envId, 7u);
  EXPECT_THAT(router_->opened, ElementsAre(100, 500, 0, 0));
  EXPECT_NE(envs.getRemoteHandle(7), envs.getDefaultRemoteHandle());

  router_->failsToOpen = true;
  // The old use is given up although the new environment fails to open: the graph ends on id 0,
  // not on 7. The id in a failed result is not the graph's, so the status has to be looked at
  // first.
  const auto failed = envs.switchGraphEnv(graph, {50});
  EXPECT_EQ(failed.status, 1003u);
  EXPECT_EQ(failed.envId, 1001u);
  EXPECT_EQ(graph.getGraphEnvId(), 0u);
  EXPECT_EQ(envs.getRemoteHandle(6), envs.getDefaultRemoteHandle());

  graph.setPriority(50);
  EXPECT_EQ(router_->switchGraphEnvironment(graph, envs), 1100u) << "whatever the registry's reason";
}

TEST_F(GraphEnvTest, TheDefaultOutlastsItsClosingWhileAGraphUsesIt) {
  GraphEnvRegistry& envs = bundle_->graphEnvs;
  const uint64_t handle = envs.getRemoteHandle(envs.addToGraphEnv({100}).envId);
  // The default is held by its own opening and by the graph that was added. Closing it takes away
  // the first hold alone, so id 0 still resolves to the same handle. Reopening finds that
  // environment again, and the graph's close then leaves it to the default.
  envs.closeDefaultGraphEnv();
  EXPECT_EQ(envs.getDefaultRemoteHandle(), 0u);
  EXPECT_EQ(envs.getRemoteHandle(0), handle);
  ASSERT_EQ(envs.openDefaultGraphEnv(), 0u);
  EXPECT_EQ(envs.getDefaultRemoteHandle(), handle);
  envs.closeGraphEnv(0);
  EXPECT_EQ(router_->closed, 0);
}

class GraphSettingsTest : public ApiTest {
 protected:
  // Before this call options are queued on `graph_`; after it they go to the runtime, where
  // `option` can read them.
  void attachCoreGraph() { graph_.init("g", Router::getCoreGraphId(loaded_.handle(), 0), 1, {}, 1); }

  std::string option(const char* name) const {
    char value[64] = "";
    EXPECT_EQ(velkor_nn_get_option(loaded_.env(), loaded_.handle(), name, value, sizeof value), 0) << name;
    return value;
  }

  // "absent" stands for an option that was never queued, which differs from one queued with a
  // default such as "0".
  std::string queued(const char* name) const {
    const auto found = std::ranges::find(graph_.initOptions, name, &GraphOption::name);
    return found != graph_.initOptions.end() ? found->value : "absent";
  }

  Status configure(VrekDaxelGraph_CustomConfig_t config) {
    return applyGraphConfig(site_, &config, bundle_->supportedFeatures.at(0));
  }

  // Has to stay above `site_`, whose initializer calls `loaded_.env()` and takes the graph,
  // context and device: members are initialized in the order of their declaration.
  testing::LoadedGraph loaded_{passThroughGraph(), {.owner = kivra::GraphOwner::Backend}};
  DaxelGraph graph_;
  DaxelContext context_;
  DaxelDevice device_;
  GraphSite site_{*router_, graph_, &context_, &device_, loaded_.env()};
};

TEST_F(GraphSettingsTest, ReachTheRuntimeWithOverridesBeforeDefaults) {
  attachCoreGraph();
  // The graph has no priority of its own yet, so the context's 300 counts and arrives as 182. Once
  // the graph is given 50 below, the option becomes 195.
  context_.setPriority(300);
  device_.settings.set(DeviceDaxelSettings::kDspArch, 75);
  graph_.settings.set(Settings::kSorvikThreads, 2);
  graph_.settings.set(Settings::kPrecisionCompensation, true);
  ASSERT_EQ(applyAllGraphSettings(site_), 0u);
  EXPECT_EQ(option("execution_priority"), "182");
  EXPECT_EQ(option("min_arch"), "75");
  EXPECT_EQ(option("sorvik_threads"), "2");
  EXPECT_EQ(option("dulmar_bias_comp"), "1");

  graph_.settings.set(Settings::kFinalized, true);
  graph_.setPriority(50);
  // The graph is finalized by now, so this change never arrives: the option still reads "1" after
  // all settings are applied again. `kSlcAllocate` does get through.
  graph_.settings.set(Settings::kPrecisionCompensation, false);
  graph_.settings.set(Settings::kSlcAllocate, 1);
  // With an id, that one setting is applied and the others wait: `slc_allocate` stays "0" until
  // the call without an id. An id that no setting has, such as 67, is refused.
  ASSERT_EQ(applyAllGraphSettings(site_, Settings::kPriority.id), 0u);
  EXPECT_EQ(option("execution_priority"), "195");
  EXPECT_EQ(option("slc_allocate"), "0");
  ASSERT_EQ(applyAllGraphSettings(site_), 0u);
  EXPECT_EQ(option("slc_allocate"), "1");
  EXPECT_EQ(option("dulmar_bias_comp"), "1");
  EXPECT_EQ(applyAllGraphSettings(site_, 67), 6000u);
}

TEST_F(GraphSettingsTest, BecomeTheOptionsThatCarryThem) {
  ASSERT_EQ(applyAllGraphSettings(site_), 0u);
  EXPECT_EQ(queued("dulmar_type"), "absent") << "the matrix threads were not asked for";
  EXPECT_EQ(queued("weight_sharing_enabled"), "0") << "the context's default";
  EXPECT_EQ(queued("min_arch"), "absent");

  context_.settings.set(ContextDaxelSettings::kWeightSharing, true);
  device_.settings.set(DeviceDaxelSettings::kSocModel, soc::kDefaultSocModel);
  // More threads than there are is no error: 9 is cut to 4. For the matrix threads 0 is a real
  // choice, "fg" without a thread count, and differs from leaving the setting alone, which queues
  // nothing.
  graph_.settings.set(Settings::kSorvikThreads, 9);
  graph_.settings.set(Settings::kDulmarThreads, 0);
  ASSERT_EQ(applyAllGraphSettings(site_), 0u);
  EXPECT_EQ(queued("weight_sharing_enabled"), "1");
  EXPECT_EQ(queued("soc_type"), soc::SocInfoProvider::getInstance().getSocName(soc::kDefaultSocModel));
  EXPECT_EQ(queued("sorvik_threads"), "4") << "as many as there are";
  EXPECT_EQ(queued("dulmar_type"), "fg");
  EXPECT_EQ(queued("dulmar_bg_threads"), "absent");
  EXPECT_FALSE(log_.contains("VTCM offset and total size are not supported"));

  graph_.settings.set(Settings::kDulmarThreads, 2);
  graph_.settings.set(Settings::kVtcmOffset, 4096);
  ASSERT_EQ(applyAllGraphSettings(site_), 0u);
  EXPECT_EQ(queued("dulmar_type"), "bg");
  EXPECT_EQ(queued("dulmar_bg_threads"), "2");
  EXPECT_TRUE(log_.contains(" <W> VTCM offset and total size are not supported on this platform, ignoring\n"));

  attachCoreGraph();
  EXPECT_EQ(setOrQueueGraphOption(site_, "no_such_option", "1"), 6000u);
}

TEST_F(GraphSettingsTest, NameOnlyOptionsThatTheRuntimeHas) {
  // The value read does not matter: the expectation inside `option` fails, and names the option,
  // if the runtime does not know it.
  for (const SettingRow& row : Settings::rows()) {
    if (row.option) option(row.option);
  }
  attachCoreGraph();
  graph_.settings.set(Settings::kPakroMode, 1);
  // The signature grows by one code for each input, in order, and the option lists them the same
  // way: 2 for the NV12 input, then 0 for the flat buffer.
  appendTypeCodeSignature(VREK_TENSOR_DATA_FORMAT_PAKRO_NV12, graph_.inputSignature);
  appendTypeCodeSignature(VREK_TENSOR_DATA_FORMAT_FLAT_BUFFER, graph_.inputSignature);
  EXPECT_EQ(setPakroInputTypes(site_), 0u);
  EXPECT_THAT(option("pakrod_buffer_input_types"), ::testing::StartsWith("2,0"));
  EXPECT_EQ(setConstTrackingOptions(site_, "1a,2b", true), 0u);
  EXPECT_EQ(setRelaxedPrecisionOption(site_, FeatureTable{}), 0u);
  EXPECT_EQ(option("relaxed_precision_flag"), "0");
}

TEST_F(GraphSettingsTest, CustomConfigsQueueUntilThereIsACoreGraph) {
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_VTCM_SIZE_MB, .vtcmSize = 2}), 0u);
  // Replaces the queued 2 instead of adding an entry, so four options remain at the end. The size
  // is given in megabytes and queued in bytes: 8 * 1,048,576 = 8,388,608. The refused sizes after
  // it leave the queue as it is.
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_VTCM_SIZE_MB, .vtcmSize = 8}), 0u);
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_VTCM_SIZE_MB, .vtcmSize = 9}), 1000u);
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_VTCM_SIZE_MB, .vtcmSize = 4096}), 6000u);
  // The config switches folding off while the option switches it on, so a flag of 1 is queued as
  // "0".
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_FOLD_RELU_OFF, .flag = 1}), 0u);
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_OPTIMIZATION, .optimization = {1, 0.5f}}), 0u);
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_FINALIZE_OPTION,
                       .finalizeOption = {"named", {.dataType = VREK_DATATYPE_INT_8, .int8Value = -3}}}),
            0u);
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_DULMAR_OP_BOUNDING}), 1000u);
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_UNKNOWN}), 6000u);

  EXPECT_EQ(graph_.initOptions.size(), 4u);
  EXPECT_EQ(queued("vtcm_size"), "8388608");
  EXPECT_EQ(queued("fold_relu_flag"), "0");
  EXPECT_EQ(queued("sched_threshold_ratio"), "0.500000");
  EXPECT_EQ(queued("named"), "-3");
}

TEST_F(GraphSettingsTest, AGraphRunsOnOneCoreWhateverItAsksFor) {
  const testing::LogCapture log;
  // Answered with success although 4 is not honoured: the log and the recorded feature value are
  // where a caller can see the 1.
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_NUM_CORES, .numCores = 4}), 0u);
  EXPECT_TRUE(log.contains(" <E> Number of cores custom graph config is not supported. Defaulting to 1 core.\n"));
  EXPECT_EQ(queued("num_nsps"), "1");
  EXPECT_EQ(graph_.configuredFeatures[Feature::NumCores], 1u);
}

TEST_F(GraphSettingsTest, AFinalizedGraphTakesOnlyWhatCanStillChange) {
  attachCoreGraph();
  graph_.settings.set(Settings::kFinalized, true);
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_VTCM_SIZE_MB, .vtcmSize = 2}), 6024u);
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_OPTIMIZATION, .optimization = {3, 1}}), 6024u);
  // Refused even though 1 is the count that a graph gets anyway: a finalized graph turns the kind
  // of config down, whatever its value.
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_NUM_CORES, .numCores = 1}), 6024u);
  EXPECT_EQ(configure({.option = VREK_DAXEL_GRAPH_CONFIG_NUM_SORVIK_THREADS, .numSorvikThreads = 3}), 0u);
  EXPECT_EQ(option("sorvik_threads"), "3");
}

TEST_F(ApiTest, ABackendsFreeTakesItsContextsGraphsAndDefaultDevice) {
  const testing::SerializedGraph serialized = passThroughGraph();
  const Vrek_BackendHandle_t backend = createBackend();
  const auto context = bundle_->contexts.createContext();
  const auto device = bundle_->devices.createDevice();
  const auto graph = bundle_->graphs.createGraph("g");
  // The members are filled in by hand because the objects were created on the registries directly,
  // not through the backend. The `true` marks the device as the default one.
  bundle_->backends.findBackend(toId(backend))->members.exchange({{context.handle}, {{device.handle, true}}});
  context.object->graphHandles.lock()->insert(graph.handle);
  context.object->graphRecords.lock()->push_back({graph.object, serialized.graph});
  graph.object->setLoadRequested(true);
  // Priority 200 has an environment of its own, so the free has exactly one to close.
  ASSERT_EQ(bundle_->graphEnvs.switchGraphEnv(*graph.object, {200}).status, 0u);
  ASSERT_EQ(router_->loadGraph(*context.object, *device.object, bundle_->graphEnvs, nullptr), 0u);
  ASSERT_NE(Router::core(*graph.object), nullptr);

  ASSERT_EQ(api_.backendFree(backend), 0u);
  EXPECT_EQ(graph.object->coreGraph, 0u);
  EXPECT_TRUE(graph.object->isInvalid());
  EXPECT_EQ(router_->closed, 1);
  EXPECT_EQ(bundle_->contexts.size() + bundle_->graphs.size() + bundle_->devices.size(), 0u);
}

}  // namespace
}  // namespace vrek::daxel
