// Creation of several contexts in one call, on a platform that offers it.
#include <deque>
#include <latch>
#include <thread>

#include "backend/contexts/worker_pool.h"
#include "context_fixture.h"
#include "sim/optional.h"
#include "sim/threads.h"

namespace vrek::daxel {
namespace {

using blob::MemoryField;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Request = OpenRouter::Request;

// Creates several contexts from one list of binaries and checks the overall status, the
// notifications and what stays registered. `add` stores a binary and an entry that points to it,
// `createList` or `createSharing` hands the entries to the backend, and `onNotify` records the
// results in `notified_` and `created_`. Tests that free contexts themselves first empty
// `created_`, since the fixture frees what is left there. The sharing tests read the buffer and
// address requests recorded in `open_`. A last test covers the worker pool alone.
constexpr uint32_t kNoPriority = VREK_PRIORITY_UNDEFINED;

// Owns the binaries, the entries and the handles of the contexts created from them. The
// constructor turns on the capabilities that list creation needs, and tests erase them again to
// see the calls refused.
class ContextList : public ContextTest {
 protected:
  ContextList() {
    router_->capabilities[Capability::CreateFromBinaryListAsync] = true;
    router_->capabilities[Capability::CreateFromBinaryListWithSignal] = true;
    router_->capabilities[Capability::SharedResources] = true;
  }

  // Each handle still in `created_` must be live here. A test that frees one itself and leaves it
  // in the list would make this free fail.
  ~ContextList() override {
    for (const Vrek_ContextHandle_t context : created_) EXPECT_EQ(free(context), 0);
  }

  // The reference points into a vector, so it holds only until the next `add`. Callers use it at
  // once or copy the entry.
  VrekContext_Params_t& add(const ContextContents& contents = twoGraphs()) {
    const Binary& binary = binaries_.emplace_back(makeContextBinary(contents));
    return entries_.emplace_back(
        VrekContext_Params_t{.version = VREK_CONTEXT_PARAMS_VERSION_1,
                             .v1 = {nullptr, binary.data(), binary.size(), nullptr, onNotify, this}});
  }

  // Clears the notifications of the previous call but not `created_`, whose handles still have to
  // be freed. The temporary lists live until the call returns.
  Status createList(const Configs& configs = {}, Vrek_SignalHandle_t signal = nullptr) {
    notified_.clear();
    return api_.contextCreateFromBinaryListAsync(backend_, nullptr, listOf(entries_).data(), listOf(configs).data(),
                                                 signal);
  }

  // Passes sharing, its mode and the I/O limit as three custom options; the limit is passed even
  // when it is 0.
  Status createSharing(uint8_t mode, uint64_t ioLimitMb = 0) {
    VrekDaxelContext_CustomConfig_t share = {.option = VREK_DAXEL_CONTEXT_CONFIG_SHARE_RESOURCES, .flag = 1};
    VrekDaxelContext_CustomConfig_t how = {.option = VREK_DAXEL_CONTEXT_CONFIG_RESOURCE_SHARING_MODE,
                                           .resourceSharingMode = mode};
    VrekDaxelContext_CustomConfig_t limit = {.option = VREK_DAXEL_CONTEXT_CONFIG_REUSED_IO_LIMIT,
                                             .reusedIoLimitMb = ioLimitMb};
    return createList({customConfig(share), customConfig(how), customConfig(limit)});
  }

  // Until these hooks are answered, a list that asks for sharing is refused with 1000.
  void acceptBuffers() {
    for (const Hook hook :
         {Hook::CreateSharedSpillFillBuffer, Hook::CreateSharedVtcmBackupBuffer, Hook::SetSharedVtcmContext}) {
      router_->answer(hook, VREK_SUCCESS);
    }
  }

  // Static so that it can serve as a plain callback; the fixture comes back through `test`.
  // Notifications for graphs are expected without a context handle, so two contexts with two
  // graphs each add two handles, not six.
  static void onNotify(Vrek_ContextHandle_t context, Vrek_GraphHandle_t, const char* graphName,
                       VrekContext_createFromBinaryAsyncNotifyType_t type, void* test, Status status) {
    auto& self = *static_cast<ContextList*>(test);
    self.notified_.push_back(type == VREK_CONTEXT_NOTIFY_TYPE_GRAPH ? graphName : std::to_string(status));
    if (context) self.created_.push_back(context);
  }

  // A deque keeps its elements in place as it grows, so the data pointers held by the entries stay
  // valid.
  std::deque<Binary> binaries_;
  std::vector<VrekContext_Params_t> entries_;
  std::vector<std::string> notified_;  // the name of a graph, or the status of a context
  std::vector<Vrek_ContextHandle_t> created_;
};

TEST_F(ContextList, EachEntryHasItsOwnResultWithOrWithoutWorkers) {
  ContextContents broken = twoGraphs();
  broken.metadata.graphs[0].requestedFeatures[Feature::Arch] = 999;
  add();
  add(broken);
  // Wraps the parameters of the third entry in the second version of the structure. The entry
  // keeps a pointer to this local, which therefore has to outlive the calls below.
  const VrekContext_ParamsV2_t second = {add(spilling(256)).v1, nullptr};
  entries_.back() = {.version = VREK_CONTEXT_PARAMS_VERSION_2, .v2 = &second};

  for (const uint32_t threads : {0, 1, 8}) {
    open_.loadThreads = threads;
    EXPECT_EQ(createList(), 5005);
    // The notifications follow the order of the list whatever the number of threads: two graphs
    // and success, then the broken entry's 5005 without graphs, then one graph and success.
    EXPECT_THAT(notified_, ElementsAre("plus1", "plus5", "0", "5005", "plus1", "0"));
    EXPECT_EQ(bundle_->contexts.size(), 2);
    // The exchange empties the list first, so the destructor does not free these contexts again
    // and the next round starts from none.
    for (const Vrek_ContextHandle_t context : std::exchange(created_, {})) {
      EXPECT_EQ(bundle_->devices.size(), 1) << "it stays for the last context";
      EXPECT_EQ(run(1, context), 0);
      EXPECT_EQ(free(context), 0);
    }
    expectNothingLeft();
  }
}

TEST_F(ContextList, WorkersLoadSideBySide) {
  add();
  add();
  open_.loadThreads = 4;
  // Each load waits for the other. If they ran in turn, the first would never return and the test
  // would hang instead of failing.
  std::latch bothLoading(2);
  open_.beforeLoad = [&](DaxelContext&) {
    bothLoading.arrive_and_wait();
    return VREK_SUCCESS;
  };
  EXPECT_EQ(createList(), 0);
}

TEST_F(ContextList, AFailureBeforeTheLoadsNotifiesNobodyAndLeavesNothing) {
  EXPECT_EQ(createList(), 5000);
  add();
  // A copy, used to repair the second entry after each fault.
  const VrekContext_Params_t sound = add();
  const std::function<void(VrekContext_Params_t&)> faults[] = {
      [](auto& entry) { entry.version = 3; },
      [](auto& entry) { entry = {.version = VREK_CONTEXT_PARAMS_VERSION_2, .v2 = nullptr}; },
      [](auto& entry) { entry.v1.binaryBuffer = nullptr; },
      [](auto& entry) { entry.v1.binaryBufferSize = 0; },
      [](auto& entry) { entry.v1.notifyFunc = nullptr; },
  };
  for (const auto& spoil : faults) {
    // The first entry stays sound, so the 5000 shows that one bad entry refuses the whole list.
    spoil(entries_[1]);
    EXPECT_EQ(createList(), 5000);
    entries_[1] = sound;
  }
  EXPECT_EQ(createList({}, toHandle(99)), VREK_SIGNAL_ERROR_INVALID_HANDLE);
  entries_[1].v1.binaryBufferSize = 100;
  EXPECT_NE(createList(), 0);
  EXPECT_THAT(notified_, IsEmpty());

  router_->capabilities.erase(Capability::SharedResources);
  EXPECT_EQ(createSharing(0), 1000);
  router_->capabilities.erase(Capability::CreateFromBinaryListWithSignal);
  // The capability is checked before the signal: the same unknown handle that gave an invalid
  // handle above now gives 1000.
  EXPECT_EQ(createList({}, toHandle(99)), 1000);
  router_->capabilities.clear();
  EXPECT_EQ(createList(), 1000);
}

// Made to fail at each point where the platform can refuse something, a list leaves the contexts that it has notified,
// each with its graphs, and nothing else: loaded side by side, in turn, and sharing buffers and addresses.
TEST_F(ContextList, AFailureOfThePlatformLeavesOnlyTheContextsNotified) {
  add();
  add();
  acceptBuffers();
  router_->answer(Hook::ReserveBufferVa, VREK_SUCCESS);
  const std::pair<uint32_t, bool> roads[] = {{4, false}, {0, false}, {0, true}};  // load threads, sharing
  // Taken before any list is created, as the count to which each attempt must return.
  const int threads = sim::count_threads("");
  for (const auto& [loadThreads, sharing] : roads) {
    SCOPED_TRACE(std::to_string(loadThreads) + (sharing ? " load threads, sharing" : " load threads"));
    open_.loadThreads = loadThreads;
    const auto create = [&] { return sharing ? createSharing(0) : createList(); };
    const auto expectNotifiedAlone = [&](Status status) {
      // The handle of a group's founder stays taken while the group has members.
      const auto foundedByAnother = [&](Vrek_ContextHandle_t member) {
        return bundle_->contexts.get(toId(member))->sharing.lock()->spillFillGroup != toId(member);
      };
      // Of two sharing contexts, the one that founded the group may fail while the other survives.
      // One handle was then notified but two are registered, until the survivor is freed.
      const bool founderKept = sharing && created_.size() == 1 && foundedByAnother(created_[0]);
      EXPECT_EQ(bundle_->contexts.size(), created_.size() + founderKept) << status;
      EXPECT_EQ(bundle_->graphs.size(), 2 * created_.size()) << status;
      for (const Vrek_ContextHandle_t context : std::exchange(created_, {})) EXPECT_EQ(free(context), 0);
      expectNothingLeft();
      EXPECT_EQ(sim::count_threads(""), threads) << status;
    };
    uint64_t points = 0;
    {
      // The first pass fails nothing and only counts the points reached. The scope ends before the
      // checks, so the frees are not counted.
      const sim::FailurePoint counting;
      ASSERT_EQ(create(), 0) << log_.text();
      points = counting.reached();
    }
    EXPECT_EQ(created_.size(), 2u);
    expectNotifiedAlone(0);
    EXPECT_GT(points, 0u);
    // Points are numbered from 1. Each pass repeats the whole creation and fails one point further
    // on.
    for (uint64_t point = 1; point <= points; ++point) {
      Status status = 0;
      std::string failed;
      {
        const sim::FailurePoint failing(point);
        status = create();
        failed = failing.failed();
      }
      SCOPED_TRACE("failing at point " + std::to_string(point) + " of " + std::to_string(points) + ", " + failed);
      // A failed point need not fail the list, but success must mean that both contexts exist, and
      // an error that at least one is missing.
      EXPECT_EQ(status == 0, created_.size() == 2) << status;
      expectNotifiedAlone(status);
    }
  }
}

TEST_F(ContextList, ASignalOrARestartEndsTheRemainingLoads) {
  for (int entry = 0; entry < 3; ++entry) add(spilling(256));
  const Vrek_SignalHandle_t signal = createSignal({VREK_SIGNAL_CONFIG_OPTION_ABORT});
  std::jthread trigger;
  open_.beforeLoad = [&](DaxelContext& context) {
    // The first context loads normally; the next one triggers the signal from another thread and
    // waits in its load for the abort.
    if (context.handle == 1) return VREK_SUCCESS;
    trigger = std::jthread([&] { api_.signalTrigger(signal); });
    return awaitAbort(context);
  };
  EXPECT_EQ(createList({}, signal), 5012);
  // The third entry is notified with 5012 as well, although the signal came during the second.
  EXPECT_THAT(notified_, ElementsAre("plus1", "0", "5012", "5012"));
  // The thread still uses the signal, so it has to end before the signal is freed.
  trigger.join();
  EXPECT_EQ(api_.signalFree(signal), 0);
  EXPECT_EQ(free(std::exchange(created_, {}).at(0)), 0);
  expectNothingLeft();

  open_.beforeLoad = [](DaxelContext&) { return VREK_COMMON_ERROR_SYSTEM_COMMUNICATION_FATAL; };
  EXPECT_EQ(createList(), 1011);
  EXPECT_THAT(notified_, ElementsAre("1011", "1011", "1011"));
  // After this fatal status the failed contexts stay registered, unlike after an ordinary failure.
  // No handles were handed out, so it is the backend's free that clears them.
  EXPECT_EQ(bundle_->contexts.size(), 3);
  EXPECT_EQ(api_.backendFree(backend_), 0);
}

TEST_F(ContextList, ContextsThatTakeTurnsShareBuffersAndAddresses) {
  ContextContents large, mixed = twoGraphs();
  large
      .addGraph("plus1", addingGraph(1).serialize(needing({{MemoryField::SpillFill, kMiB},
                                                           {MemoryField::GraphIo, 3 * kMiB},
                                                           {MemoryField::NonSharedWeights, 17 * kMiB}})))
      .vtcmSize = 4096;
  mixed.metadata.graphs[0].vtcmSize = 2048;
  mixed.metadata.graphs[1].vtcmSize = 8192;
  add(mixed);
  add(large);
  EXPECT_EQ(createSharing(0), 1000) << "this platform has no such buffers";
  acceptBuffers();
  EXPECT_EQ(createSharing(0, 7), 5005) << "and reserves no addresses";
  // The limit of 7 adds 2 * 2 MiB: 112 MiB are asked for here, against 108 MiB without a limit
  // below.
  EXPECT_EQ(open_.reservation[ReservedSpace::Io], (8 + 2 * 2 + 100) * kMiB);
  expectNothingLeft();

  router_->answer(Hook::ReserveBufferVa, VREK_SUCCESS);
  // The refused attempt has recorded requests too; they are dropped so that the lists below hold
  // only those of the next call.
  open_.spillFills = open_.vtcmBackups = open_.sharedVtcm = {};
  ASSERT_EQ(createSharing(0), 0) << log_.text();
  // A request names the founder of its group, with 0 for a new group, then the context, the size
  // and the priority. Both contexts ask for the largest need in the group: 1 MiB of spill-fill,
  // and a backup of 8192, the maximum of 2048, 8192 and 4096.
  EXPECT_THAT(open_.spillFills, ElementsAre(Request{0, 1, kMiB, kNoPriority}, Request{1, 2, kMiB, kNoPriority}));
  EXPECT_THAT(open_.vtcmBackups, ElementsAre(Request{1, 1, 8192, kNoPriority}, Request{1, 2, 8192, kNoPriority}));
  EXPECT_THAT(open_.sharedVtcm, ElementsAre(Request{2, 2, 4096, 100})) << "the first context's graphs differ";
  EXPECT_EQ(open_.reservation,
            (Reservation{{ReservedSpace::Io, 108 * kMiB}, {ReservedSpace::NonSharedWeights, 64 * kMiB}}));
}

// This platform's buffers are not tied to the spill-fill size, so a group forms even without spill-fill.
TEST_F(ContextList, ContextsThatNeedNoSpillFillStillFormTheirGroup) {
  add();
  add();
  acceptBuffers();
  router_->answer(Hook::ReserveBufferVa, VREK_SUCCESS);
  ASSERT_EQ(createSharing(0), 0) << log_.text();
  ASSERT_EQ(created_.size(), 2u);
  std::vector<uint32_t> groups;
  for (const Vrek_ContextHandle_t handle : created_) {
    groups.push_back(bundle_->contexts.get(toId(handle))->sharing.lock()->spillFillGroup);
  }
  // The founder is the context with the lower handle, and both contexts must name it.
  const uint32_t leader = std::min(toId(created_[0]), toId(created_[1]));
  EXPECT_THAT(groups, ElementsAre(leader, leader));
}

TEST_F(ContextList, ConcurrentContextsShareWithinTheirPriority) {
  const Configs high = {priorityConfig(200)};
  // The entry keeps a pointer into this list, so it has to live until the creation returns.
  auto highList = listOf(high);
  add(spilling(4096));
  add(spilling(1024)).v1.configs = highList.data();
  add(spilling(2048));
  acceptBuffers();
  ASSERT_EQ(createSharing(2), 0) << log_.text();
  // Contexts 1 and 3 share at priority 100 and ask for 4096, the larger of 4096 and 2048. Context
  // 2 has priority 200, so it founds a group of its own with just its 1024.
  EXPECT_THAT(open_.spillFills,
              ElementsAre(Request{0, 1, 4096, 100}, Request{1, 3, 4096, 100}, Request{0, 2, 1024, 200}));
  EXPECT_THAT(open_.vtcmBackups,
              ElementsAre(Request{1, 1, 8 * kMiB, 100}, Request{1, 3, 8 * kMiB, 100}, Request{2, 2, 8 * kMiB, 200}));

  ContextContents uneven = spilling(256);
  // Gives the graph a priority that differs from its context's, which concurrent sharing refuses
  // with 5000.
  uneven.metadata.graphs[0].priority = 0;
  add(uneven);
  EXPECT_EQ(createSharing(2), 5000);
  // The uneven entry is still in the list, so the 1000 shows that missing preemption is noticed
  // first.
  open_.preemption = 0;
  EXPECT_EQ(createSharing(2), 1000);
}

TEST(WorkerPool, RunsAllThatWasQueuedBeforeAnyWaiterReturns) {
  const testing::LogCapture log;
  std::vector<int> order;
  // With a single worker the tasks run in the order they were queued, and `order` needs no lock.
  DspWorkerPool pool(1);
  for (int task = 0; task < 50; ++task) {
    ASSERT_TRUE(pool.submitWork([&order, task] {
      // Slows the tasks down so that work is still queued when the waiters arrive.
      dspTimerSleep(50);
      order.push_back(task);
    }));
  }
  const auto wait = [&] {
    pool.waitToFinish();
    EXPECT_EQ(order.size(), 50);
  };
  // Two threads wait at once, and each must find all 50 tasks done when its wait returns.
  const std::jthread other(wait);
  wait();
  EXPECT_TRUE(std::ranges::is_sorted(order));
  // Once waited for, the pool takes no more work.
  EXPECT_FALSE(pool.submitWork([] {}));
}

}  // namespace
}  // namespace vrek::daxel
