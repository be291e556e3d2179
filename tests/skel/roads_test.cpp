// The roads that have threads of their own, and aborts on them.
#include <map>

#include "platform/scope_guard.h"
#include "tests/skel/skel_fixture.h"
#include "tests/skel/watchdog.h"

namespace vrek::testing::host {
namespace {

class Roads : public SkelTest {
 protected:
  void SetUp() override { ASSERT_EQ(loadAdder(), 0u); }
};

int pollingThreads() { return sim::count_threads("daxel_skel_poll"); }

TEST_F(Roads, AllGiveTheSameBytes) {
  const EveryRoad every;
  const auto roads = every.roads();
  for (const auto& road : roads) {
    const Execution execution = prepare({.batches = 2});
    EXPECT_EQ(road(execution.areas()), 0u) << &road - roads.data();
    EXPECT_THAT(copyOf(execution.output<uint8_t>()), ElementsAre(7, 8, 9, 10, 17, 18, 19, 20));
    EXPECT_TRUE(eventually([] { return !sim::resource_use().vtcm_held; }));
    EXPECT_EQ(road(prepare({.graphId = 9}).areas()), &road == &roads[EveryRoad::kFastQueue] ? 1100u : 6002u);
  }
}

TEST_F(Roads, PriorityQueuesAreSetUpAllOrNone) {
  const sim::HostQueue first;
  const sim::HostQueue responses;
  const auto setUp = [&](std::vector<uint64_t> ids, std::vector<uint64_t> priorities) {
    Request request(FLAT_DATA_TYPE_DAXEL_ASYNC_EXECUTE_SETUP);
    return run(request.list(ids).list(priorities).cells(responses.id(), /*features*/ 2, 6, true, 7, true));
  };
  // One that is refused for its counts imports nothing, and leaves the queues of earlier setups open.
  PriorityQueue earlier(freshPriority());
  EXPECT_EQ(setUp({first.id(), first.id()}, {freshPriority()}), 1004u);
  EXPECT_TRUE(logged("Invalid arguments passed: 2, 1"));
  EXPECT_TRUE(logged("Feature not found in the supported list"));
  EXPECT_EQ(earlier.execute(prepare().areas()), 0u);

  const uint32_t priority = freshPriority();
  EXPECT_EQ(setUp({first.id(), /*no such queue*/ 0}, {priority, freshPriority()}), 1004u);
  EXPECT_FALSE(first.imported() || responses.imported());
  EXPECT_EQ(setUp({first.id()}, {priority}), 1004u);
  EXPECT_TRUE(logged("already created"));
  EXPECT_EQ(responses.imports(), 0u);

  // A host that reads no responses names no queue for them.
  const sim::HostQueue alone;
  Request withoutResponses(FLAT_DATA_TYPE_DAXEL_ASYNC_EXECUTE_SETUP);
  EXPECT_EQ(run(withoutResponses.list({alone.id()}).list({freshPriority()}).cells(0, /*features*/ 0)), 0u);
  EXPECT_TRUE(alone.imported());
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_DAXEL_TERMINATE_ASYNC_EXECUTE_SETUP)), 0u);
}

TEST_F(Roads, ThePollingThreadSleepsUntilItIsHandedControl) {
  const Execution execution = prepare();
  EXPECT_EQ(execution.execute(/*handOff=*/true), ZEMBA_STATUS_FAILED);
  {
    Polling polling;
    EXPECT_EQ(polling.start(), 0u);
    EXPECT_NE(requestQueue(MOD_POLLING_INIT, 100, /*no such queue*/ 0, /*nor record*/ 0), 0u);
    EXPECT_EQ(pollingThreads(), 1);
    for (const uint32_t priority : {100, /*has no thread*/ 200}) {
      polling.setState(Polling::kIdle);
      EXPECT_TRUE(eventually([&] { return polling.state() == Polling::kParked; }));
      EXPECT_EQ(execution.execute(true, priority), 0u);
      EXPECT_EQ(polling.state(), Polling::kReady);
      EXPECT_EQ(polling.execute(execution.areas()), 0u);
    }
    polling.setState(Polling::kTerminate);
    EXPECT_EQ(execution.execute(true), ZEMBA_STATUS_FAILED);
  }
  EXPECT_EQ(pollingThreads(), 0);
}

TEST_F(Roads, PollingThatFailsToStartLeavesNothingAndCanBeTriedAgain) {
  const sim::SharedBuffer record(56);
  EXPECT_EQ(requestQueue(MOD_POLLING_INIT, 100, 0, -1), ZEMBA_STATUS_FAILED);
  EXPECT_NE(requestQueue(MOD_POLLING_INIT, 100, /*no such queue*/ 0, record.fd()), 0u);
  EXPECT_EQ(Polling().execute(prepare().areas()), 0u);
  EXPECT_EQ(requestQueue(1, 100), ZEMBA_STATUS_FAILED);
}

TEST_F(Roads, TerminatingPollingWaitsForItsExecutionAndHasTheLastWord) {
  GatedGraph gated;
  ASSERT_EQ((GraphRequest{.graphId = 2, .blob = gated.blob, .keepsVtcm = true}.load()), 0u);
  const Execution execution = prepare({.graphId = 2});
  Polling polling;
  gated.letThrough();
  EXPECT_EQ(polling.execute(execution.areas()), 0u);
  gated.awaitArrival();

  polling.setState(Polling::kPosted);
  gated.awaitArrival();
  auto terminated = std::async(std::launch::async, [] { return run(Request(FLAT_DATA_TYPE_DAXEL_TERMINATE_POLLING)); });
  EXPECT_TRUE(eventually([&] { return polling.state() == Polling::kTerminate; }));
  gated.letThrough();
  EXPECT_EQ(terminated.get(), 0u);
  EXPECT_EQ(polling.state(), Polling::kTerminate);
  EXPECT_EQ(pollingThreads(), 0);
}

TEST_F(Roads, TheFastQueueGoesOnAfterAnUnknownGraphAndClosesInsideItsWindow) {
  const Execution execution = prepare();
  FastQueue fast(100, /*pollWindowUs=*/UINT32_MAX);
  EXPECT_EQ(fast.execute(prepare({.graphId = 9}).areas()), 1100u);
  EXPECT_EQ(fast.execute(execution.areas()), 0u);
  EXPECT_EQ(execution.output<uint8_t>()[0], 7);

  fast.post(7);
  fast.post(FastQueue::kStopPolling);
  EXPECT_EQ(fast.call(FastQueue::kHandshake), 0u);
  EXPECT_TRUE(logged("Invalid DspQueue message type received, type: 7"));
  EXPECT_EQ(fast.call(FastQueue::kExecuteLast, execution.areas()), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fast.execute(execution.areas()), 0u);
}

TEST_F(Roads, BuffersThatAreUnmappedUnderAnExecutionLastUntilItEnds) {
  GatedGraph gated;
  ASSERT_EQ((GraphRequest{.graphId = 2, .blob = gated.blob}.load()), 0u);
  PriorityQueue queue(freshPriority());
  const sim::WindowUse before = sim::window_use();
  {
    const Execution execution = prepare({.graphId = 2, .profileLevel = VREK_PROFILE_LEVEL_BASIC});
    queue.post(execution.areas(), {});
    gated.awaitArrival();
  }
  gated.letThrough();
  EXPECT_EQ(queue.response().status, 0u);
  EXPECT_EQ(sim::window_use(), before);
}

TEST_F(Roads, TheFastQueueLoadsContexts) {
  const ByteVector metadata = metadataOf(2);
  const MappedBuffer request(ContextRequest{.metadata = metadata, .graphs = {{1, {}}, {2, addsSeven_}}}.serialize());
  const MappedBuffer profile(loadProfile(VREK_PROFILE_LEVEL_BASIC, 1));
  FastQueue fast;
  EXPECT_EQ(fast.call(FastQueue::kLoadContext, {{request.address(), request.size() + 1}, profile.area(), {}}), 5005u);
  EXPECT_EQ(fast.call(FastQueue::kLoadContext, {request.area(), {profile.address(), 0}, {}}), 0u) << log_.text();
  EXPECT_GT(fieldAt(profile.bytes(), 32), 0u);
  EXPECT_EQ(amountAdded({.graphId = 2}), 7);
}

TEST_F(Roads, TheAuxiliaryQueueDropsItsMessages) {
  sim::HostQueue queue(1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(requestQueue(MOD_DSPQ_AUX_IMPORT, 0, queue.id()), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.write({ByteVector(64)}));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(requestQueue(MOD_DSPQ_AUX_CLOSE, 0), 0u);
  EXPECT_FALSE(queue.imported());
}

TEST_F(Roads, AMultiCoreQueueChecksEachPacket) {
  const Execution execution = prepare();
  const auto packet = [&](size_t cores, bool run = true) {
    return MultiCoreQueue::packet(std::vector(cores, execution.areas()), run);
  };
  MultiCoreQueue core(1);
  EXPECT_EQ(core.send(packet(2).u64({0})), 1004u);
  EXPECT_TRUE(logged("Calculated size: 12, Passed-in size: 13"));
  EXPECT_EQ(core.send(ByteString().u64({9})), 1004u);
  EXPECT_EQ(core.send(packet(1)), 1004u);
  EXPECT_EQ(core.send(packet(2, false)), 0u);
  EXPECT_EQ(execution.output<uint8_t>()[0], 0);
  EXPECT_EQ(core.send(packet(8)), 0u);
  EXPECT_EQ(execution.output<uint8_t>()[0], 7);
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_MC_QUEUE_CLOSE).cells(0)), 1100u);
}

// Sends a request from inside the log, at the moment when a line shows how far some work has come.
class AtLogLine {
 public:
  AtLogLine(std::string_view piece, int occurrence, std::function<void()> action)
      : piece_(piece), occurrence_(occurrence), action_(std::move(action)) {
    current_ = this;
    setCurrentLogCallback([](const char* format, VrekLog_Level_t, uint64_t, va_list) { current_->see(format); });
  }
  AtLogLine(std::string_view piece, int occurrence, ByteVector request)
      : AtLogLine(piece, occurrence, [request = std::move(request)] { run(request); }) {}
  ~AtLogLine() { setCurrentLogCallback(nullptr); }

 private:
  void see(std::string_view format) {
    if (format.find(piece_) != std::string_view::npos && --occurrence_ == 0) action_();
  }

  static inline AtLogLine* current_;
  std::string_view piece_;
  std::atomic<int> occurrence_;  // other threads log too
  std::function<void()> action_;
};

class Aborts : public SkelTest {
 protected:
  static constexpr uint64_t kSlot = 40;

  void SetUp() override { ASSERT_EQ(graph_.load(), 0u); }

  static Request about(uint32_t command, uint64_t inferenceId, uint8_t suffix = 0, uint64_t slot = kSlot) {
    return Request(command).cells(1, Request::kGraphMagic, 1, slot, inferenceId, suffix);
  }

  static std::pair<uint64_t, uint32_t> next(PriorityQueue& queue) {
    const Reply reply = queue.response();
    return {reply.id, reply.status};
  }

  GatedGraph gated_;
  const GraphRequest graph_{.blob = gated_.blob, .registrySlot = kSlot};
};

TEST_F(Aborts, StopARunningGraphEvenWhileAFreeWaitsForIt) {
  const Execution execution = prepare({.batches = 2});
  auto status = std::async(std::launch::async, [&] { return execution.execute(); });
  gated_.awaitArrival();
  auto freed = std::async(std::launch::async, [] { return freeContext(1, {1}); });
  EXPECT_TRUE(eventually([&] { return log_.contains("context free requested"); }));
  EXPECT_EQ(graph_.abort(), 0u);
  gated_.letThrough();
  EXPECT_EQ(status.get(), 6031u);
  EXPECT_EQ(freed.get(), 0u);
  EXPECT_EQ(graph_.abort(), 6002u);
}

TEST_F(Aborts, FindAnInferenceRunningQueuedOrEnded) {
  const Execution execution = prepare();
  PriorityQueue queue(freshPriority());
  for (const uint64_t id : {1, 2, 3}) queue.post(execution.areas(), {id, /*abortable=*/true});
  gated_.awaitArrival();
  EXPECT_EQ(run(about(FLAT_DATA_TYPE_CHECK_ABORT_STATUS, 1)), 1100u);
  EXPECT_EQ(run(about(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC, 1, 0, kSlot + 1)), 1003u);
  EXPECT_EQ(run(about(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC, 1)), 0u);
  EXPECT_EQ(run(about(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC, 2)), 0u);
  EXPECT_EQ(run(about(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC, 3, /*another use of the id*/ 1)), 0u);
  gated_.letThrough(3);
  EXPECT_EQ(next(queue), std::pair(1ul, 6031u));
  EXPECT_EQ(next(queue), std::pair(2ul, 6033u));
  EXPECT_EQ(next(queue), std::pair(3ul, 0u));
  EXPECT_EQ(run(about(FLAT_DATA_TYPE_CHECK_ABORT_STATUS, 1)), 6031u);
  EXPECT_EQ(run(about(FLAT_DATA_TYPE_CHECK_ABORT_STATUS, 2)), 1100u);
  EXPECT_TRUE(logged(":1]: Aborting current inference\n"));
  EXPECT_TRUE(logged(":2]: Updating abort request table\n"));
  EXPECT_FALSE(logged("Inference already finished or aborted"));
  EXPECT_TRUE(logged(":1]: Execution aborted\n"));
  EXPECT_TRUE(logged(":3]: Execution completed successfully\n"));

  // An abort that comes too late must not hit the next use of the id.
  EXPECT_EQ(run(about(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC, 1)), 0u);
  EXPECT_TRUE(logged(":1]: Inference already finished or aborted\n"));
  queue.post(execution.areas(), {1, true});
  EXPECT_EQ(next(queue), std::pair(1ul, 0u));
}

// Each use runs on a queue of its own, and the registry id that its response echoes tells the two apart.
TEST_F(Aborts, OfOneUseOfAnIdSpareTheOtherUse) {
  const Execution execution = prepare();
  PriorityQueue queues({freshPriority(), freshPriority()});
  const ScopeGuard noneWaitsAtTheEnd([&] { gated_.letThrough(4); });
  const auto started = [&](size_t count) {
    return eventually([&] {
      const std::string text = log_.text();
      size_t found = 0;
      for (size_t at = 0; (at = text.find("Execution started", at)) != std::string::npos; ++at) ++found;
      return found == count;
    });
  };
  // One use of the id runs and the other waits for the graph.
  const auto runTwoUses = [&](uint64_t id) {
    for (const uint8_t suffix : {0, 1}) {
      queues.post(execution.areas(), {.id = id, .abortable = true, .suffix = suffix, .registryId = suffix}, suffix);
      if (suffix == 0) gated_.awaitArrival();
    }
  };
  const auto statusesOfBothUses = [&] {
    std::map<uint64_t, uint32_t> statuses;
    for (int i = 0; i < 2; ++i) {
      const Reply reply = queues.response();
      statuses[reply.registryId] = reply.status;
    }
    return statuses;
  };

  // The use that ends first leaves the other one abortable.
  runTwoUses(1);
  EXPECT_TRUE(started(2));
  gated_.letThrough();
  gated_.awaitArrival();
  EXPECT_EQ(run(about(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC, 1, 1)), 0u);
  gated_.letThrough();
  EXPECT_EQ(statusesOfBothUses(), (std::map<uint64_t, uint32_t>{{0, 0}, {1, 6031}}));

  runTwoUses(2);
  EXPECT_TRUE(started(4));
  EXPECT_EQ(run(about(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC, 2, 0)), 0u);
  gated_.letThrough(2);
  EXPECT_EQ(statusesOfBothUses(), (std::map<uint64_t, uint32_t>{{0, 6031}, {1, 0}}));
}

TEST_F(Aborts, OfAnInferenceThatWaitsForItsGraphSpareTheExecutionBeforeIt) {
  const Execution running = prepare();
  const Execution waiting = prepare();
  auto status = std::async(std::launch::async, [&] { return running.execute(); });
  gated_.awaitArrival();
  PriorityQueue queue(freshPriority());
  queue.post(waiting.areas(), {1, /*abortable=*/true});
  EXPECT_TRUE(eventually([&] { return log_.contains("Execution started"); }));

  EXPECT_EQ(run(about(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC, 1)), 0u);
  gated_.letThrough(2);
  EXPECT_EQ(status.get(), 0u);
  EXPECT_EQ(next(queue), std::pair(1ul, 6031u));
  EXPECT_EQ(copyOf(waiting.output<uint8_t>()), ByteVector(4));
}

TEST_F(Aborts, AreNotLostBeforeARunOrBetweenTwo) {
  const Execution execution = prepare({.batches = 2});
  gated_.letThrough(8);
  for (const char* moment : {"Executing graph", "Batch sequences", "finished dynamic execution"}) {
    AtLogLine abort(moment, 1, graph_.abortRequest());
    EXPECT_EQ(execution.execute(), 6031u) << moment;
  }
  EXPECT_EQ(graph_.abort(), 0u);
  EXPECT_EQ(execution.execute(), 0u);
}

// Hosts use an id and suffix again once its request is answered, whatever answered it: here the close of its queue.
TEST_F(Aborts, GoWithTheRequestThatTheyNamedWhenItsQueueClosesUnderIt) {
  const Execution running = prepare();
  const auto closeUnder = [&](auto& road, auto postAbortable, const char* close) {
    postAbortable();
    EXPECT_EQ(run(about(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC, 2)), 0u) << close;
    auto closed = std::async(std::launch::async, [&] { return road.close(); });
    const std::optional<Reply> refused = road.nextReply();
    ASSERT_TRUE(refused) << close;
    EXPECT_EQ(refused->status, kNotRun) << close;
    gated_.letThrough();
    {
      const Watchdog watchdog(close, [&] { gated_.letThrough(); });
      EXPECT_EQ(closed.get(), 0u) << close;
    }
    EXPECT_EQ(road.nextReply()->status, 0u) << close;
  };

  const Execution waiting = prepare();
  {
    PriorityQueue queue(freshPriority());
    queue.post(running.areas(), {1});
    gated_.awaitArrival();
    closeUnder(
        queue,
        [&] {
          queue.post(waiting.areas(), {2, /*abortable=*/true});
        },
        "command 35");
  }
  gated_.letThrough();
  PriorityQueue again(freshPriority());
  again.post(waiting.areas(), {2, true});
  EXPECT_EQ(next(again), std::pair(2ul, 0u));
  gated_.awaitArrival();

  const Execution waitingOnACore = prepare({.inferenceId = 2, .abortable = true});
  {
    MultiCoreQueue core;
    core.post(MultiCoreQueue::packet({running.areas()}));
    gated_.awaitArrival();
    closeUnder(
        core, [&] { core.post(MultiCoreQueue::packet({waitingOnACore.areas()}, true, 2)); }, "command 51");
  }
  gated_.letThrough();
  EXPECT_EQ(MultiCoreQueue().execute(waitingOnACore.areas()), 0u);
}

TEST_F(Aborts, AfterARestartTakeAListAndReachTheMultiCoreRoad) {
  EXPECT_EQ(run(about(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC_SSR, 0).list({4, 5}).list({true})), 0u);
  gated_.letThrough();
  MultiCoreQueue core;
  EXPECT_EQ(core.execute(prepare({.inferenceId = 4, .abortable = true}).areas()), 0u);
  EXPECT_EQ(core.execute(prepare({.inferenceId = 5, .abortable = true}).areas()), 6033u);

  const ByteVector unknownGraph = Request(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC_SSR)
                                      .cells(1, Request::kGraphMagic, 9, kSlot, 0, 0)
                                      .list({4})
                                      .list({true});
  EXPECT_EQ(run(unknownGraph), uint32_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});
  EXPECT_TRUE(logged("Unable to find graph 9 for SSR abort execution"));
}

// A packet that the multi-core road refuses answers for the inference that its areas name, and so takes its abort
// along: the next use of the same id and suffix runs.
TEST_F(Aborts, GoWithAMultiCorePacketThatIsRefused) {
  const Execution execution = prepare({.inferenceId = 5, .abortable = true});
  const ByteString intact = MultiCoreQueue::packet({execution.areas()}, true, 7);
  const auto longer = [](ByteString packet, size_t size) { return sim::Packet{packet.padTo(size)}; };
  ByteString nineCores = MultiCoreQueue::packet(std::vector(9, execution.areas()), true, 7);
  const std::pair<const char*, sim::Packet> refused[] = {
      {"264 bytes", longer(intact, 264)},
      {"a buffer", {.message = intact, .buffers = {dspqueue_buffer{}}}},
      {"a word too many", longer(intact, intact.size() + 8)},
      {"9 cores", {nineCores}},
      {"9 cores in 256 bytes", longer(nineCores, 256)},
  };
  gated_.letThrough(std::size(refused));
  MultiCoreQueue core;
  for (const auto& [name, packet] : refused) {
    EXPECT_EQ(run(about(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC, 5)), 0u) << name;
    core.post(packet);
    const std::optional<Reply> reply = core.nextReply();
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(reply->id, 7u) << name;
    EXPECT_EQ(reply->status, kDoesNotFit) << name;
    EXPECT_EQ(core.execute(execution.areas()), 0u) << name;
  }
}

TEST_F(Aborts, OfAContextsCreationLeaveNoneOfItsGraphs) {
  const ByteVector metadata = metadataOf(2);
  const ContextRequest context{
      .contextId = 2, .metadata = metadata, .graphs = {{1, addsSeven_}, {2, addsSeven_}}, .abortable = true};
  const Request abort = Request(FLAT_DATA_TYPE_CONTEXT_CREATE_ABORT).cells(2);
  EXPECT_EQ(run(abort), 0u);

  for (const auto& [moment, occurrence] :
       {std::pair("Using sequential", 2), {"Adding to Graph Table", 1}, {"Adding to Graph Table", 2}}) {
    AtLogLine sender(moment, occurrence, abort);
    EXPECT_EQ(context.load(), 5012u) << moment;
    EXPECT_EQ(amountAdded({.contextId = 2}), -6002);
  }
  EXPECT_EQ(context.load(), 0u);
  EXPECT_EQ(freeContext(2, {1, 2}), 0u);
}

// Two loads of one context that overlap each have their own record: the one that ends first leaves the other to load
// on, and an abort of the context reaches the one that is under way.
TEST_F(Aborts, OfAContextsCreationReachTheLoadThatIsUnderWayAndNoOther) {
  const ByteVector metadata = metadataOf(3);
  const ContextRequest first{.contextId = 2,
                             .metadata = metadata,
                             .graphs = {{1, addsSeven_}, {2, addsSeven_}, {.id = 3, .blob = {}}},
                             .abortable = true};
  const ContextRequest second{.contextId = 2,
                              .metadata = metadata,
                              .graphs = {{.id = 1, .blob = {}}, {.id = 2, .blob = {}}, {3, addsSeven_}},
                              .abortable = true};
  const Request abort = Request(FLAT_DATA_TYPE_CONTEXT_CREATE_ABORT).cells(2);

  for (const bool aborted : {false, true}) {
    // The first load stops after its first graph until the second has loaded whole.
    std::counting_semaphore<> paused{0};
    std::counting_semaphore<> resumed{0};
    const AtLogLine between("Adding to Graph Table", 1, [&] {
      paused.release();
      if (!resumed.try_acquire_for(std::chrono::seconds(20))) ADD_FAILURE() << "the first load was never let on";
    });
    auto firstLoaded = std::async(std::launch::async, [&] { return first.load(); });
    ASSERT_TRUE(paused.try_acquire_for(std::chrono::seconds(20))) << "the first load did not reach its second graph";
    {
      const Watchdog watchdog("two loads of one context", [&] { resumed.release(); });
      EXPECT_EQ(second.load(), 0u) << aborted;
      if (aborted) {
        EXPECT_EQ(run(abort), 0u);
      }
      resumed.release();
      EXPECT_EQ(firstLoaded.get(), aborted ? VREK_CONTEXT_ERROR_ABORTED : VREK_SUCCESS) << aborted;
    }
    const int64_t firstGraphs = aborted ? -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST} : 7;
    EXPECT_EQ(amountAdded({.contextId = 2, .graphId = 1}), firstGraphs) << aborted;
    EXPECT_EQ(amountAdded({.contextId = 2, .graphId = 2}), firstGraphs) << aborted;
    EXPECT_EQ(amountAdded({.contextId = 2, .graphId = 3}), 7) << aborted;
    EXPECT_EQ(freeContext(2, {1, 2, 3}), 0u);
  }
}

// A load that fails gives back the graphs that it made and no other: here its first graph is freed and loaded again by
// another host while the load goes on, and the load then fails at its last graph or is aborted. (The fast queue's
// loads take the same road, but their log lines wait for the queue's callback to end, so none can pause them.)
TEST_F(Aborts, OfAContextsCreationLeaveAnotherHostsGraphUnderTheSameIds) {
  const ByteVector metadata = metadataOf(2);
  const ByteVector addsFive = adder(5).serialize().graph;
  const ContextRequest others{.contextId = 2, .metadata = metadata, .graphs = {{1, addsFive}, {.id = 2, .blob = {}}}};
  // A free that leaves the record of the load under way, which an abort needs.
  const Request freeFirst = Request(FLAT_DATA_TYPE_CONTEXT_FREE).cells(2, Request::kGraphListMagic).list({1}).cells(0);
  const Request abort = Request(FLAT_DATA_TYPE_CONTEXT_CREATE_ABORT).cells(2);
  const struct {
    const char* how;
    uint64_t lastSlot;  // the fixture's graph has taken kSlot
    uint32_t status;
  } failures[] = {{"its last graph's slot is taken", kSlot, 5005}, {"it is aborted", 0, 5012}};
  for (const auto& [how, lastSlot, status] : failures) {
    SCOPED_TRACE(how);
    const ContextRequest own{.contextId = 2,
                             .metadata = metadata,
                             .graphs = {{1, addsSeven_}, {.id = 2, .blob = addsSeven_, .registrySlot = lastSlot}},
                             .abortable = true};
    std::counting_semaphore<> paused{0};
    std::counting_semaphore<> resumed{0};
    const AtLogLine between("Adding to Graph Table", 1, [&] {
      paused.release();
      if (!resumed.try_acquire_for(std::chrono::seconds(20))) ADD_FAILURE() << "the load was never let on";
    });
    auto loaded = std::async(std::launch::async, [&] { return own.load(); });
    ASSERT_TRUE(paused.try_acquire_for(std::chrono::seconds(20))) << "the load did not reach its second graph";
    {
      const Watchdog watchdog("a context's load", [&] { resumed.release(); });
      std::vector<uint8_t> profile = freeProfile();
      EXPECT_EQ(run(freeFirst, profile), 0u);
      EXPECT_EQ(others.load(), 0u);
      if (status == 5012) {
        EXPECT_EQ(run(abort), 0u);
      }
      resumed.release();
      EXPECT_EQ(loaded.get(), status);
    }
    EXPECT_EQ(amountAdded({.contextId = 2, .graphId = 1}), 5);
    EXPECT_EQ(amountAdded({.contextId = 2, .graphId = 2}), -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});
    EXPECT_EQ(freeContext(2, {1}), 0u);
    EXPECT_EQ(amountAdded({.contextId = 2, .graphId = 1}), -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});
  }
}

}  // namespace
}  // namespace vrek::testing::host
