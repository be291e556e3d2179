// What a host gets when a road closes under its requests, when it stops reading, or when it asks a road twice; none
// of it may leave a call waiting for ever.
#include <map>

#include "tests/skel/skel_fixture.h"
#include "tests/skel/watchdog.h"

namespace vrek::testing::host {
namespace {

class QueueWaits : public SkelTest {
 protected:
  void SetUp() override { ASSERT_EQ(GraphRequest{.blob = gated_.blob}.load(), 0u); }

  GatedGraph gated_;
};

TEST_F(QueueWaits, TerminatingThePriorityQueuesReturnsWhileAResponseFindsNoRoom) {
  gated_.letThrough(3);
  const Execution execution = prepare();
  PriorityQueue queue({freshPriority()}, /*responseCapacity=*/1);
  for (const uint64_t id : {1, 2, 3}) queue.post(execution.areas(), {id});
  gated_.awaitArrival();
  gated_.awaitArrival();  // so the first response has filled the queue
  {
    const Watchdog watchdog("command 35 while a response waits for room", [&] { queue.nextReply(1000); });
    EXPECT_EQ(queue.close(), 0u);
  }
  // A host that does not read loses what found no room.
  const std::optional<Reply> first = queue.nextReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(first->status, 0u);
  EXPECT_FALSE(queue.nextReply(100'000));
}

// Of the requests that a road had when it was closed, the one that ran is answered as always, and the others with
// VREK_GRAPH_ERROR_ABORTED, each once.
TEST_F(QueueWaits, EveryRoadAnswersWhatItsCloseLeftUnrun) {
  constexpr uint32_t kPosted = 50;
  const Execution execution = prepare();
  const auto closeUnder = [&](auto& road, auto post, const char* close) {
    for (uint32_t id = 1; id <= kPosted; ++id) post(id);
    gated_.awaitArrival();
    auto closed = std::async(std::launch::async, [&] { return road.close(); });
    std::map<uint64_t, uint32_t> statuses;
    const auto collect = [&](uint32_t timeoutUs) {
      while (const std::optional<Reply> reply = road.nextReply(timeoutUs)) {
        EXPECT_TRUE(statuses.emplace(reply->id, reply->status).second) << close << " answers " << reply->id << " twice";
      }
    };
    if (const std::optional<Reply> reply = road.nextReply()) statuses.emplace(reply->id, reply->status);
    gated_.letThrough();
    {
      const Watchdog watchdog(close, [&] { gated_.letThrough(); });
      EXPECT_EQ(closed.get(), 0u) << close;
    }
    collect(100'000);
    std::map<uint64_t, uint32_t> expected{{1, 0}};
    for (uint32_t id = 2; id <= kPosted; ++id) expected[id] = VREK_GRAPH_ERROR_ABORTED;
    EXPECT_EQ(statuses, expected) << close;
  };

  PriorityQueue priorityQueue(freshPriority());
  closeUnder(
      priorityQueue, [&](uint32_t id) { priorityQueue.post(execution.areas(), {id}); }, "command 35");
  FastQueue fast;
  closeUnder(
      fast, [&](uint32_t) { fast.post(FastQueue::kExecute, execution.areas()); }, "MOD_DSPQ_CLOSE");
  MultiCoreQueue core;
  closeUnder(
      core, [&](uint32_t id) { core.post(MultiCoreQueue::packet({execution.areas()}, true, id)); }, "command 51");
}

// A message longer than its road's record, or one that carries a buffer, is answered with 1004 where it has a reply,
// and costs nothing more: what stands behind it runs, or is answered by the close.
TEST_F(QueueWaits, AMessageThatDoesNotFitItsRoadCostsItselfAlone) {
  const Execution execution = prepare();
  const auto odd = [](ByteString message, bool withBuffer) {
    if (!withBuffer) return sim::Packet{message.u64({0})};
    return sim::Packet{.message = message, .buffers = {dspqueue_buffer{}}};
  };
  const auto checkRoad = [&](auto& road, auto post, auto postOdd, const char* close) {
    const auto collect = [&](size_t count, uint32_t timeoutUs) {
      std::map<uint64_t, uint32_t> statuses;
      while (statuses.size() < count) {
        const std::optional<Reply> reply = road.nextReply(timeoutUs);
        if (!reply) break;
        EXPECT_TRUE(statuses.emplace(reply->id, reply->status).second) << close << " answers " << reply->id << " twice";
      }
      return statuses;
    };
    gated_.letThrough(3);
    post(1);
    postOdd(2, false);
    post(3);
    postOdd(4, true);
    post(5);
    EXPECT_EQ(collect(5, sim::HostQueue::kDefaultTimeoutUs),
              (std::map<uint64_t, uint32_t>{{1, 0}, {2, kDoesNotFit}, {3, 0}, {4, kDoesNotFit}, {5, 0}}))
        << close;
    for (int i = 0; i < 3; ++i) gated_.awaitArrival();

    post(6);
    gated_.awaitArrival();
    postOdd(7, false);
    post(8);
    auto closed = std::async(std::launch::async, [&] { return road.close(); });
    // The close has begun once it answers what it finds behind the running execution.
    std::map<uint64_t, uint32_t> statuses = collect(1, sim::HostQueue::kDefaultTimeoutUs);
    gated_.letThrough();
    {
      const Watchdog watchdog(close, [&] { gated_.letThrough(); });
      EXPECT_EQ(closed.get(), 0u) << close;
    }
    statuses.merge(collect(2, 100'000));
    EXPECT_EQ(statuses, (std::map<uint64_t, uint32_t>{{6, 0}, {7, kDoesNotFit}, {8, kNotRun}})) << close;
  };

  PriorityQueue priorityQueue(freshPriority());
  checkRoad(
      priorityQueue, [&](uint32_t id) { priorityQueue.post(execution.areas(), {id}); },
      [&](uint32_t id, bool withBuffer) {
        priorityQueue.send(odd(PriorityQueue::message(execution.areas(), {id}), withBuffer));
      },
      "command 35");
  FastQueue fast;
  checkRoad(
      fast, [&](uint32_t id) { fast.send(fast.message(FastQueue::kExecute, execution.areas(), id)); },
      [&](uint32_t id, bool withBuffer) {
        fast.send(odd(fast.message(FastQueue::kExecute, execution.areas(), id), withBuffer));
      },
      "MOD_DSPQ_CLOSE");
  MultiCoreQueue core;
  const auto packet = [&](uint32_t id) { return MultiCoreQueue::packet({execution.areas()}, true, id); };
  checkRoad(
      core, [&](uint32_t id) { core.post(packet(id)); },
      [&](uint32_t id, bool withBuffer) {
        ByteString longest = packet(id);
        longest.resize(256);
        core.post(odd(withBuffer ? packet(id) : longest, withBuffer));
      },
      "command 51");
  EXPECT_TRUE(logged("DspQueue message of 264 bytes with 0 buffers refused"));
  // Each once, whoever read it.
  const std::string text = log_.text();
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("buffers refused", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 9u);
}

TEST_F(QueueWaits, AHandOffToAPollingThreadThatIsAwakeReturnsAtOnce) {
  gated_.letThrough(2);
  const Execution execution = prepare();
  Polling polling;
  EXPECT_EQ(polling.execute(execution.areas()), 0u);
  EXPECT_EQ(polling.state(), Polling::kReady);
  {
    const Watchdog watchdog("an execution that hands off to an awake polling thread",
                            [&] { polling.setState(Polling::kIdle); });
    EXPECT_EQ(execution.execute(/*handOff=*/true), 0u);
  }
  EXPECT_EQ(polling.state(), Polling::kReady);
}

TEST_F(QueueWaits, ASecondFastQueueForAPriorityReplacesTheFirst) {
  gated_.letThrough();
  FastQueue first;
  FastQueue second;
  EXPECT_TRUE(logged("DspQueue import has already been called for this priority, 100"));
  EXPECT_EQ(second.execute(prepare().areas()), 0u);
  EXPECT_EQ(second.close(), 0u);
  EXPECT_EQ(first.close(), 0u);
}

TEST_F(QueueWaits, ASecondPollingRecordForAPriorityReplacesTheFirst) {
  gated_.letThrough();
  Polling first;
  Polling second;
  EXPECT_EQ(first.state(), Polling::kTerminate);
  EXPECT_EQ(second.execute(prepare().areas()), 0u);
  EXPECT_EQ(sim::count_threads("daxel_skel_poll"), 1);
}

TEST_F(QueueWaits, AFastQueueWhoseLastExecutionFoundNoGraphHoldsNothing) {
  FastQueue fast;
  EXPECT_EQ(fast.execute(prepare({.graphId = 9}).areas()), 1100u);
  EXPECT_EQ(fast.close(), 0u);
  EXPECT_FALSE(logged("Resource was not successfully released"));
}

// This build starts no offload threads.
TEST_F(QueueWaits, AnOffloadIsAnsweredThatItCannotRun) {
  PriorityQueue queue(freshPriority());
  queue.send(PriorityQueue::message(prepare().areas(), {7}, PriorityQueue::kOffload));
  const Reply reply = queue.response();
  EXPECT_EQ(reply.id, 7u);
  EXPECT_EQ(reply.status, VREK_COMMON_ERROR_MEM_ALLOC);
  EXPECT_TRUE(logged("Unable to find thread pool context for priority"));
}

}  // namespace
}  // namespace vrek::testing::host
