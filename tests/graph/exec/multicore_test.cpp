#include <atomic>
#include <future>

#include "graph/multicore/multi_vxu.h"
#include "testing/watchdog.h"
#include "tests/graph/exec/exec_fixtures.h"
#include "tests/graph/exec/two_cores.h"

namespace vrek::testing {
namespace {

// Two cores with a doorbell area and a spill/fill pool in common.
class TwoCores : public ::testing::Test, protected TwoCoreMemory {
 protected:
  // Core 0 sends the input plus 1, and core 1 gives what it received plus 1.
  static void expect_passes_data(const LoadedGraph& core0, const LoadedGraph& core1) {
    auto sending =
        std::async(std::launch::async, [&] { return watched("core 0", [&] { return core0.execute({kInput}); }); });
    const Execution run = watched("core 1", [&] { return core1.execute(); });
    EXPECT_EQ(sending.get().status, 0);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.outputs[0].storage(), input_plus(2));
  }

  LogCapture log_;
};

// Core 0 adds 1 and posts its result through the spill pool; core 1 waits for it and adds 1 more.
TEST_F(TwoCores, PassDataThroughSharedMemory) {
  const LoadedGraph core0 = load(adding_sender(), 0);
  const LoadedGraph core1 = load(adding_receiver(), 1);
  for (uint32_t seed = 0; seed < 10; ++seed) {
    const HostTensor codes = HostTensor::random(kCodes, seed, 0, 200);
    // A core that has no outputs of its own is given the network's all the same.
    Bindings bindings({codes}, {kCodes});
    auto sender = std::async(std::launch::async, [&] { return core0.execute(bindings); });
    const Execution run = core1.execute();
    ASSERT_EQ(sender.get(), 0);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.outputs[0].largest_error([&](const Index& at) { return codes.value(at) + 2; }), 0);
  }
}

// A graph that runs on one core saves its spills when it yields, but the cores of a split network, which pass data
// through their buffer, save none of it: a core would fill what such a graph spilled there while it yielded. So the
// buffer is the network's alone, and whichever of the two is given it second is refused it, at its load or later.
TEST_F(TwoCores, ShareTheirSpillFillBufferWithNoGraphThatRunsAlone) {
  GraphWriter alone = writer();
  alone.output(increment(alone, alone.input(kCodes)));
  std::array<uint8_t, kPoolBytes> own{};
  const auto given = [&](std::span<const uint8_t> buffer) {
    return LoadOptions{.options = {{"deser_share_spill_fill", "1"}},
                       .args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, buffer)}};
  };
  const std::string refused = " of 4096 bytes is in use by graph ";
  {
    const LoadedGraph core0 = load(adding_sender(), 0);
    const LoadedGraph core1 = load(adding_receiver(), 1);
    const LoadedGraph second(alone.serialize(), given(shared_));
    EXPECT_NE(second.load_status(), 0);
    EXPECT_TRUE(log_.contains(refused + std::to_string(id_of(core0)) + ", a core of a split network"));
    const LoadedGraph elsewhere(alone.serialize(), given(own));
    ASSERT_EQ(elsewhere.load_status(), 0) << log_.text();
    EXPECT_EQ(velkor_nn_set_shared_spillfill(elsewhere.env(), elsewhere.handle(), shared_.data(), kPoolBytes), -1);

    // The cores pass their data through it as before.
    expect_passes_data(core0, core1);
  }
  const LoadedGraph first(alone.serialize(), given(shared_));
  ASSERT_EQ(first.load_status(), 0) << log_.text();
  const LoadedGraph core0 = load(adding_sender(), 0);
  EXPECT_NE(core0.load_status(), 0);
  EXPECT_TRUE(log_.contains(refused + std::to_string(id_of(first)) + ", which runs on one core"));
}

// Nor may a graph that runs alone bind an output over that buffer, or over their doorbells: the cores' turns cannot be
// waited for from outside their network, whose start gate holds them, so its execution is refused, as its queueing
// is, and the memory keeps what the cores pass through it.
TEST_F(TwoCores, RefuseAnOutputBoundOverWhatTheyPassDataThrough) {
  const LoadedGraph core0 = load(adding_sender(), 0);
  const LoadedGraph core1 = load(adding_receiver(), 1);
  GraphWriter alone = writer();
  alone.output(increment(alone, alone.input(kCodes)));
  const LoadedGraph writing(alone.serialize()), root(alone.serialize());
  ASSERT_EQ(writing.load_status(), 0) << log_.text();
  const std::span<std::byte> spill_fill = std::as_writable_bytes(std::span(shared_));
  const std::span<std::byte> doorbells = std::as_writable_bytes(std::span(doorbells_));
  for (const std::span<std::byte> shared : {spill_fill, doorbells}) {
    log_.clear();
    Bindings bindings({kInput}, {kCodes});
    bindings.outputs.at(0).data = shared.data();
    const std::vector<std::byte> before(shared.begin(), shared.end());
    EXPECT_EQ(writing.execute(bindings), -1);
    EXPECT_TRUE(log_.contains("Execution of graph " + std::to_string(id_of(writing)) +
                              " refused: it would write memory through which graph " + std::to_string(id_of(core0)) +
                              ", a core of a split network, passes data to the others\n"))
        << log_.text();
    EXPECT_TRUE(std::ranges::equal(shared, before));

    EXPECT_EQ(velkor_nn_enqueue_subgraph(root.env(), root.handle(), writing.handle(), 1, bindings.inputs.data(), 1,
                                         bindings.outputs.data(), 1),
              -1);
    EXPECT_TRUE(log_.contains("Queueing of subgraph " + std::to_string(id_of(writing)) +
                              " refused: its outputs are bound over a buffer that graphs write as they execute\n"))
        << log_.text();
    expect_passes_data(core0, core1);
  }
}

// As a host that queues a run of executions on each core: each core starts its next as soon as its own part has
// ended, so the sender may be at the start of the next run while the receiver still reads this run's post.
TEST_F(TwoCores, RunOneAfterAnotherWithoutWaitingForEachOther) {
  constexpr int kRuns = 1000;
  const LoadedGraph core0 = load(adding_sender(), 0);
  const LoadedGraph core1 = load(adding_receiver(), 1);
  const HostTensor codes = HostTensor::random(kCodes, 7, 0, 200);
  auto sender = std::async(std::launch::async, [&] {
    Bindings bindings({codes}, {kCodes});
    for (int run = 0; run < kRuns; ++run) {
      if (const int32_t status = watched("core 0's execution", [&] { return core0.execute(bindings); })) return status;
    }
    return 0;
  });
  for (int run = 0; run < kRuns; ++run) {
    const Execution received = watched("core 1's execution", [&] { return core1.execute(); });
    ASSERT_EQ(received.status, 0) << "run " << run;
    ASSERT_EQ(received.outputs[0].largest_error([&](const Index& at) { return codes.value(at) + 2; }), 0);
  }
  EXPECT_EQ(sender.get(), 0);
}

TEST_F(TwoCores, GoOnWithAnErrorWhenOneIsRefusedBeforeItStarts) {
  const LoadedGraph core0 = load(adding_sender(), 0);
  const LoadedGraph core1 = load(adding_receiver(), 1);
  auto receiving = std::async(std::launch::async, [&] { return watched("core 1", [&] { return core1.execute(); }); });
  EXPECT_EQ(watched("core 0, refused", [&] { return core0.execute({kInput, kInput}).status; }), -1);
  EXPECT_EQ(receiving.get().status, to_result(GraphStatus::Failed));
  EXPECT_TRUE(log_.contains("core1: another core refused the execution"));

  // The refusal belonged to that run alone.
  expect_passes_data(core0, core1);
}

// The receiver's call comes from an op of another graph, whose execution holds the VTCM: it is refused before it has
// its turn or its bindings, and the sender learns of it, whether it waits at the gate already or comes later.
TEST_F(TwoCores, GoOnWithAnErrorWhenOneIsRefusedBeforeItsBindings) {
  const LoadedGraph core0 = load(adding_sender(), 0);
  const LoadedGraph core1 = load(adding_receiver(), 1);
  const Probe asking([&](const Probe::Call&) { EXPECT_EQ(core1.execute().status, -1); });
  const LoadedGraph other(add_two([&](GraphWriter& g) { asking.add_to(g); }));
  for (const bool sender_first : {true, false}) {
    const LogCapture log;
    std::future<int32_t> sending;
    const auto send = [&] {
      sending = std::async(std::launch::async,
                           [&] { return watched("core 0", [&] { return core0.execute({kInput}); }).status; });
    };
    if (sender_first) {
      send();
      EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    }
    expect_adds(other, 2);
    EXPECT_TRUE(log.contains("holds the VTCM"));
    if (!sender_first) send();
    EXPECT_EQ(sending.get(), to_result(GraphStatus::Failed)) << (sender_first ? "waiting" : "coming later");
    EXPECT_TRUE(log.contains("core0: another core refused the execution"));

    // The refusal belonged to that run alone.
    send();
    const Execution run = watched("core 1", [&] { return core1.execute(); });
    EXPECT_EQ(sending.get(), 0);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.outputs[0].storage(), input_plus(2));
  }
}

TEST_F(TwoCores, AnAbortEndsAWaitForTheOthersToStart) {
  const LoadedGraph core0 = load(adding_sender(), 0);
  const LoadedGraph core1 = load(adding_receiver(), 1);
  // One that came while nothing ran is forgotten.
  velkor_nn_trigger_graph_abort(core1.env(), core1.handle());
  auto waiting = std::async(std::launch::async, [&] { return watched("core 1", [&] { return core1.execute(); }); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  velkor_nn_trigger_graph_abort(core1.env(), core1.handle());
  EXPECT_EQ(waiting.get().status, to_result(GraphStatus::Aborted));

  // Having left, the aborted core is not counted as there for the next run.
  auto sending =
      std::async(std::launch::async, [&] { return watched("core 0", [&] { return core0.execute({kInput}); }); });
  EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  const Execution run = watched("core 1", [&] { return core1.execute(); });
  EXPECT_EQ(sending.get().status, 0);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.outputs[0].storage(), input_plus(2));
}

TEST_F(TwoCores, HaveVectorUnitsOfTheirOwn) {
  constexpr uint32_t kUnits = 4;
  std::atomic<uint32_t> arrived = 0;
  const Probe meet([&](const Probe::Call&) {
    ++arrived;
    EXPECT_TRUE(eventually([&] { return arrived == 2 * kUnits; }));
  });
  GraphWriter graph = writer();
  meet.add_to(graph, 0, {.slices = kUnits});

  const LoadedGraph core0 = load(graph, 0);
  const LoadedGraph core1 = load(graph, 1);
  auto other = std::async(std::launch::async, [&] { return core0.execute().status; });
  EXPECT_EQ(core1.execute().status, 0);
  EXPECT_EQ(other.get(), 0);
}

TEST_F(TwoCores, StartTogetherEvenIfOneCannotExecute) {
  GraphWriter graph = writer();
  do_nothing(graph);
  GraphWriter throwing = writer();
  throw_exception(throwing);
  const LoadedGraph core0 = load(graph, 0);
  const LoadedGraph core1 = load(throwing, 1);
  // What an op throws leaves its graph unable to execute again.
  auto first = std::async(std::launch::async, [&] { return core0.execute().status; });
  EXPECT_EQ(core1.execute().status, to_result(GraphStatus::Exception));
  EXPECT_EQ(first.get(), 0);

  auto other = std::async(std::launch::async, [&] { return core0.execute().status; });
  EXPECT_EQ(core1.execute().status, to_result(GraphStatus::NotPrepared));
  EXPECT_EQ(other.get(), 0);
}

TEST_F(TwoCores, SendWhenTheReceiverIsReady) {
  constexpr uint32_t kPayload = kCore1 + 64;
  GraphWriter sender = writer();
  sender.input(kCodes.as("FB"), {.offset = 0});
  // Waits in both forms, one copy into the mailbox, and two posts.
  sender.engine_op(
      "@McSend", with_length({1u << 31 | 3 << 21 | 9, 3, 9, 1, 2, 0, kPayload * 4, 0, 256, 1, kCore1, 1 << 8, kCore1}));

  GraphWriter receiver = writer();
  receiver.engine_op("@McRecvRdy", {3, 9});
  receiver.engine_op("@McRecvDone", {0});
  const Probe after_first_post([&](const Probe::Call&) { EXPECT_GE(doorbell(kCore1), 1u); });
  after_first_post.add_to(receiver);
  receiver.engine_op("@McRecvDone2", {0, 2});

  const LoadedGraph core0 = load(sender, 0);
  const LoadedGraph core1 = load(receiver, 1);
  auto sending = std::async(std::launch::async, [&] { return core0.execute({kInput}).status; });
  EXPECT_EQ(core1.execute().status, 0);
  EXPECT_EQ(sending.get(), 0);
  EXPECT_EQ(doorbell(kCore1), 2u);
  EXPECT_EQ(std::memcmp(&doorbells_[kBarrierWords + kPayload], kInput.storage().data(), 256), 0);
}

TEST_F(TwoCores, AnAbortEndsAWaitForADoorbell) {
  GraphWriter graph = writer();
  graph.engine_op("@McRecvRdy", {1, 2});
  graph.engine_op("@McRecvDone2", {1, 3});
  const LoadedGraph core = load(graph, 0, 1);
  auto waiting = std::async(std::launch::async, [&] { return core.execute().status; });
  ASSERT_TRUE(eventually([&] { return doorbell(1) == 2; }));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  velkor_nn_trigger_graph_abort(core.env(), core.handle());
  EXPECT_EQ(waiting.get(), to_result(GraphStatus::Aborted));
}

TEST_F(TwoCores, ReachNothingOutsideTheMailbox) {
  EXPECT_EQ(load(writer(), 0, 2, 1).load_status(), -1);
  EXPECT_EQ(velkor_nn_set_mc_info(Environment().handle(), true, 2, 2, 0), -1) << "a core id that the count lacks";

  const std::pair<const char*, Words> ops[] = {
      {"@McRecvRdy", {2 * kCore1, 1}},
      {"@McRecvDone", {2 * kCore1}},
      {"@MSyncPost", with_length({1, 0xFFFFFFFF, 0})},
      {"@MSyncWait", with_length({1, 0xFFFFFFFF, 0, 0})},
      {"@McSend", with_length({0, 1, 0, 1, 0, 0, 4})},         // to an unknown mcid
      {"@McSend", with_length({0, 1, 0, 0, 1022, 0, 4})},      // past the destination
      {"@McSend", with_length({0, 1, 0, 0, 0, 0x100000, 4})},  // past the source
  };
  for (const auto& [name, record] : ops) {
    GraphWriter graph = writer();
    graph.engine_op(name, record);
    const LoadedGraph core = load(graph, 0, 1);
    ASSERT_EQ(core.load_status(), 0);
    EXPECT_EQ(core.execute().status, -1) << name;
  }
  // A post of no value touches no doorbell.
  GraphWriter graph = writer();
  graph.engine_op("@MSyncPost", with_length({0, 0xFFFFFFFF, 0}));
  EXPECT_EQ(load(graph, 0, 1).execute().status, 0);
}

GraphStatus read_metadata(kivra::McMetadata& entries, const Words& words) {
  return load_mc_metadata_from_buffer(entries, std::as_bytes(std::span(words)));
}

TEST(McMetadata, IsReadEntryByEntry) {
  kivra::McMetadata entries;
  ASSERT_EQ(read_metadata(entries, {0x83AF0005, 0xA798EC4D, 0, 1, 2,          0xA798EC53, 1, 7,          0x101, 4, 5,
                                    0xA798EC44, 1,          0, 9, 0xA798EC4F, 0,          0, 0xA798EC42, 3,     4}),
            GraphStatus::Ok);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_THAT(std::get<kivra::SlaveEntry>(entries[1]), ::testing::FieldsAre(1, 7, 1, 4, 5));
  EXPECT_THAT(std::get<kivra::SharedBufEntry>(entries[4]), ::testing::FieldsAre(3, 4));
  EXPECT_EQ(count_optrace_entries(entries), 1u);

  const LogCapture log;
  for (const Words& bad :
       {Words{0x83AE0000}, {0x83AF0001, 0xA798ED4F, 0, 0}, {0x83AF0001, 0xA798EC5A, 0, 0}, {0x83AFFFFF}, {}}) {
    EXPECT_EQ(read_metadata(entries, bad), GraphStatus::BadSerializedData);
  }
}

TEST(McMetadata, WiresTwoVectorContextsToEachOther) {
  const LoadedGraph first(add_two());
  const LoadedGraph second(add_two());
  kivra::Graph& parent = *kivra::Graph::from_handle(first.handle());
  kivra::Graph& child = *kivra::Graph::from_handle(second.handle());
  parent.adopt_child(child);
  child.options().vxu = 1;

  kivra::McMetadata entries = {kivra::SlaveEntry{1, 2, true}, kivra::SlaveEntry{1, 0, false},
                               kivra::DoorbellEntry{1, 0, 6}, kivra::MasterEntry{0, 2, 0b10}};
  ASSERT_TRUE(setup_multi_vxu(child, {&parent, 1, 2}, entries));
  EXPECT_EQ(parent.executor().multicore().get_mcid_ptr(2).data(), child.executor().vtcm().data());
  EXPECT_EQ(parent.executor().multicore().mailbox_store(0, 6, 1), GraphStatus::Ok);
  EXPECT_EQ(child.executor().multicore().doorbell_wait(6, 1, kivra::StopWord()), GraphStatus::Ok);

  const LogCapture log;
  entries.push_back(kivra::MasterEntry{1, 0, 0b10});
  EXPECT_FALSE(setup_multi_vxu(child, {&parent, 1, 2}, entries));
}

}  // namespace
}  // namespace vrek::testing
