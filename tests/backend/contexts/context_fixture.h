// A backend to create contexts on, and binaries of small graphs for them. Every test must leave nothing behind.
#pragma once

#include <numeric>

#include "../api/api_fixture.h"
#include "formats/graph_blob/graph_blob.h"
#include "testing/context/context_writer.h"
#include "testing/ops/test_ops.h"

namespace vrek::daxel {

using Binary = std::vector<uint8_t>;
using Configs = std::vector<VrekContext_Config_t>;
using testing::ContextContents;

inline constexpr uint64_t kMiB = 1 << 20;
inline constexpr VrekContext_Config_t kDeferred = {.option = VREK_CONTEXT_CONFIG_DEFER_GRAPH_INIT, .deferGraphInit = 1};

inline VrekContext_Config_t priorityConfig(Vrek_Priority_t priority) {
  return {.option = VREK_CONTEXT_CONFIG_OPTION_PRIORITY, .priority = priority};
}

// The config holds a pointer to `custom`, which therefore must outlive each call that reads the
// config.
inline VrekContext_Config_t customConfig(VrekDaxelContext_CustomConfig_t& custom) {
  return {.option = VREK_CONTEXT_CONFIG_OPTION_CUSTOM, .customConfig = &custom};
}

// Pointers to the records, ended by null.
template <typename T>
std::vector<const T*> listOf(const std::vector<T>& records) {
  // The pointers lead into `records`, so the list is good only while that vector lives unchanged.
  // No records give a list of just the null.
  std::vector<const T*> list;
  for (const T& record : records) list.push_back(&record);
  list.push_back(nullptr);
  return list;
}

// The real platform with the roads open that have no capability of their own. It notes the buffers that it is asked
// for.
class OpenRouter : public WatchedRouter {
 public:
  using Request = std::tuple<uint32_t, uint32_t, uint64_t, uint32_t>;  // group, context, size, priority

  Status getPreemptionType(uint32_t& type) const override {
    type = preemption;
    return VREK_SUCCESS;
  }
  uint32_t getListLoadThreadCount() const override { return loadThreads; }
  Status loadGraph(DaxelContext& context, DaxelDevice& device, GraphEnvRegistry& environments,
                   ProfileWriter* profile) override {
    // A failing `beforeLoad` ends the load before the platform sees it. Tests use this both to
    // feign a failure and to look at or change the context right before its graphs load.
    if (const Status status = beforeLoad ? beforeLoad(context) : VREK_SUCCESS) return status;
    return WatchedRouter::loadGraph(context, device, environments, profile);
  }
  Status setSharedWeightsBuffers(DaxelContext& context, DaxelDeviceKey key) override {
    // Unlike `beforeLoad`, this hook takes the place of the platform's call, even where it
    // succeeds.
    return onSharedWeights ? onSharedWeights(context) : WatchedRouter::setSharedWeightsBuffers(context, key);
  }
  Status createSharedSpillFillBuffer(const SharedBufferRequest& request) override {
    return note(spillFills, request, Hook::CreateSharedSpillFillBuffer);
  }
  Status createSharedVtcmBackupBuffer(const SharedBufferRequest& request) override {
    return note(vtcmBackups, request, Hook::CreateSharedVtcmBackupBuffer);
  }
  Status setSharedVtcmContext(const SharedBufferRequest& request) override {
    return note(sharedVtcm, request, Hook::SetSharedVtcmContext);
  }
  ReservationResult reserveBufferVa(uint32_t group, DaxelDeviceKey key, const Reservation& sizes) override {
    // Keeps the sizes of the latest request only.
    reservation = sizes;
    return WatchedRouter::reserveBufferVa(group, key, sizes);
  }
  Status getDetachableFds(DaxelContext& context, std::vector<int32_t>& fds) override {
    // The descriptors are put in before the base class runs, so its hook may still change them or
    // fail the call.
    fds = {7, 9};
    return WatchedRouter::getDetachableFds(context, fds);
  }

  uint32_t preemption = kPreemptionByPriority;
  uint32_t loadThreads = 0;
  std::function<Status(DaxelContext&)> beforeLoad, onSharedWeights;
  std::vector<Request> spillFills, vtcmBackups, sharedVtcm;
  Reservation reservation;

 private:
  // The request is noted before the hook answers, so refused requests appear in the lists as well.
  // The platform's own function is not called.
  Status note(std::vector<Request>& requests, const SharedBufferRequest& request, Hook hook) {
    requests.emplace_back(request.group, request.context, request.size, request.priority);
    return runHook(hook, {});
  }
};

class ContextTest : public ApiTest {
 protected:
  // One element for each value of an 8-bit code, so one run covers them all.
  static constexpr uint32_t kCodeCount = 256;

  explicit ContextTest(std::unique_ptr<OpenRouter> router = std::make_unique<OpenRouter>())
      : ApiTest(std::move(router)) {}

  // The check comes before the backend is freed, since that would also free forgotten contexts and
  // hide them. A test that leaves a context alive therefore fails here.
  ~ContextTest() override {
    expectNothingLeft();
    api_.backendFree(backend_);
  }

  // Tests also call this midway, after a refused creation. An environment that a graph opened and
  // did not give back shows up as a difference above 1.
  void expectNothingLeft() const {
    EXPECT_EQ(bundle_->contexts.size(), 0);
    EXPECT_EQ(bundle_->graphs.size(), 0);
    EXPECT_EQ(bundle_->devices.size(), 0);
    EXPECT_EQ(bundle_->pdManager.getReservedSize(), 0);
    EXPECT_EQ(router_->opened.size() - router_->closed, 1) << "only the default environment stays open";
    if (const auto backend = bundle_->backends.findBackend(toId(backend_))) {
      EXPECT_THAT(backend->members.copy().contextHandles, ::testing::IsEmpty());
    }
  }

  static testing::GraphWriter addingGraph(uint8_t amount) {
    testing::GraphWriter graph;
    const testing::TensorId addend =
        graph.constant(testing::HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {1.0 * amount}));
    graph.output(testing::add_compiled(graph, graph.input({"fB", {1, 1, 1, kCodeCount}}), addend));
    return graph;
  }

  // An encoding whose memory record has these sizes, in bytes.
  static testing::Encoding needing(std::map<blob::MemoryField, uint64_t> sizes) {
    // The record counts in units of 256 bytes: 4096 is stored as 16, and a size below 256 would
    // become 0. Fields that are not named stay 0.
    testing::Encoding encoding = {.constants = testing::Constants::kAppended, .memory_record = testing::Words(16)};
    for (const auto& [field, size] : sizes) encoding.memory_record[static_cast<size_t>(field)] = size / 256;
    return encoding;
  }

  static ContextContents spilling(uint32_t bytes) {
    testing::GraphWriter graph = addingGraph(1);
    // The pool and the memory record are given the same number of bytes, so graph and header
    // agree.
    graph.add_pool(testing::PoolClass::kSpillFill, 0, bytes);
    ContextContents contents;
    contents.addGraph("plus1", graph.serialize(needing({{blob::MemoryField::SpillFill, bytes}})));
    return contents;
  }

  // The graphs store their constants in different ways, so one load covers both encodings. `run`
  // finds them by these names.
  static ContextContents twoGraphs() {
    ContextContents contents;
    contents.addGraph("plus1", addingGraph(1).serialize());
    contents.addGraph("plus5", addingGraph(5).serialize({.constants = testing::Constants::kAppended}));
    return contents;
  }

  // These leave the handle in `context_`.
  Status create(const Configs& configs = {}, Vrek_DeviceHandle_t device = nullptr) {
    // Cleared first, so that a handle from an earlier creation cannot be taken for the result of
    // this one. Whoever still needs the old context has to copy its handle beforehand.
    context_ = nullptr;
    return api_.contextCreate(backend_, device, listOf(configs).data(), &context_);
  }
  Status load(Binary binary, const Configs& configs = {}, Vrek_ProfileHandle_t profile = nullptr) {
    context_ = nullptr;
    // The bytes move into the fixture and stay in place after the call, until the next load
    // replaces them. Tests can then overwrite them to see whether the context still depends on
    // them.
    binary_ = std::move(binary);
    return api_.contextCreateFromBinary(backend_, nullptr, listOf(configs).data(), binary_.data(), binary_.size(),
                                        &context_, profile);
  }
  Status load(const ContextContents& contents, const Configs& configs = {}, Vrek_ProfileHandle_t profile = nullptr) {
    return load(makeContextBinary(contents), configs, profile);
  }

  Status configure(const Configs& configs) { return api_.contextSetConfig(context_, listOf(configs).data()); }
  Status free(Vrek_ContextHandle_t context) { return api_.contextFree(context, nullptr); }
  Status free() { return free(context_); }

  // Works only while `context_` names a live context; after a failed load there is nothing to
  // dereference.
  DaxelContext& context() const { return *bundle_->contexts.get(toId(context_)); }
  DaxelGraph& graph(size_t index) const { return *context().graphRecords.lock()->at(index).graph; }

  // Lets a test give each new context settings that this platform offers no option for.
  void presetContexts(std::function<void(DaxelContext&)> preset) {
    // Creation passes through this hook with the new context, which is early enough for the
    // settings to affect the rest of the load. A later preset replaces this one, and it stays in
    // force for all loads that follow.
    router_->hooks[Hook::RegisterOpPackages] = [preset](const HookTarget& target) {
      preset(*target.context);
      return VREK_SUCCESS;
    };
  }

  // Runs a graph that must add `amount` to every code.
  Status execute(Vrek_GraphHandle_t handle, uint8_t amount, Vrek_SignalHandle_t signal = nullptr) const {
    uint32_t dimensions[] = {1, 1, 1, kCodeCount};
    Binary in(kCodeCount), out(kCodeCount), expected(kCodeCount);
    std::iota(in.begin(), in.end(), 0);
    // Counts in 8-bit codes and so wraps: with an amount of 5, code 250 must become 255 and code
    // 251 must become 0.
    std::iota(expected.begin(), expected.end(), amount);
    const auto describe = [&](uint32_t id, Vrek_TensorType_t type, Binary& data) {
      return Vrek_Tensor_t{.version = VREK_TENSOR_VERSION_1,
                           .id = id,
                           .type = type,
                           .dataType = VREK_DATATYPE_UFIXED_POINT_8,
                           .rank = 4,
                           .dimensions = dimensions,
                           .clientBuf = {data.data(), kCodeCount}};
    };
    const Vrek_Tensor_t input = describe(1, VREK_TENSOR_TYPE_APP_WRITE, in);
    Vrek_Tensor_t output = describe(2, VREK_TENSOR_TYPE_APP_READ, out);
    const Status status = api_.graphExecute(handle, &input, 1, &output, 1, nullptr, signal);
    // Output is compared only after a successful run; a failure goes back to the caller, who may
    // have expected it.
    EXPECT_TRUE(status != VREK_SUCCESS || out == expected);
    return status;
  }

  // Retrieves and runs the graph "plus<amount>".
  Status run(uint8_t amount, Vrek_ContextHandle_t context = nullptr) const {
    // Without a context, the one in `context_` is used. A name that is not found gives back the
    // status of the retrieval and runs nothing.
    Vrek_GraphHandle_t handle = nullptr;
    const Status status =
        api_.graphRetrieve(context ? context : context_, ("plus" + std::to_string(amount)).c_str(), &handle);
    return status ? status : execute(handle, amount);
  }

  Vrek_SignalHandle_t createSignal(VrekSignal_Config_t config) {
    Vrek_SignalHandle_t signal = nullptr;
    EXPECT_EQ(api_.signalCreate(backend_, listOf(std::vector{config}).data(), &signal), 0);
    return signal;
  }

  // Holds a load up until its signal has gone off.
  static Status awaitAbort(DaxelContext& context) {
    while (context.createState != CreateState::AbortMarked) dspTimerSleep(100);
    // The wait has no limit of its own: a test that uses it needs a signal that is sure to go off,
    // or the load never returns.
    return VREK_SUCCESS;
  }

  // The cast holds because the constructor accepts nothing but an `OpenRouter`.
  OpenRouter& open_ = static_cast<OpenRouter&>(*router_);
  Vrek_BackendHandle_t backend_ = createBackend();
  Vrek_ContextHandle_t context_ = nullptr;
  Binary binary_;
};

}  // namespace vrek::daxel
