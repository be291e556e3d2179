/*
 * Tests profiling at three depths. The first group runs small graphs through the API and reads the
 * events back, also while a second call competes for the same profile. The OpProfiles tests give
 * hand-made traces to the processing functions, so their figures can be worked out on paper. The
 * last group runs no graph either: it fills a byte record through the writer and reads the header,
 * op entries and trace straight from the bytes.
 */
#include <latch>
#include <thread>

#include "backend/profile/execute_events.h"
#include "backend/profile/optrace.h"
#include "graph_fixture.h"
#include "platform/unaligned.h"
#include "testing/watchdog.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Event = VrekProfile_EventData_t;

// A call that fills a profile replaces what it held, which lets the tests compare exact event
// counts after several calls on one handle. The helpers are chained: loadAndProfile returns the
// handle whose events read then lists.
class ProfilingTest : public GraphTest {
 protected:
  // Node 20 sleeps, node 21 is a vector op, and node 22 does not exist.
  Vrek_ProfileHandle_t loadAndProfile(VrekProfile_Level_t level, bool optrace = false) {
    testing::GraphWriter writer;
    const testing::TensorId in = writer.input({"fB", {2, 1, 4, 8}});
    // The sleep gives the accelerator time a floor of 2000 that a test can compare with.
    testing::sleep_for(writer, 2000, {.id = 20});
    writer.output(testing::increment(writer, in, {.list = testing::RunList::kVector, .id = 21}));
    // Set after the output is written, so that back() is the last op of the finished plan. A
    // detailed profile lists these two ops as Input OpId_2 and Output OpId_3.
    writer.plan().ops.front().options.id = kInputOpId;
    writer.plan().ops.back().options.id = kOutputOpId;
    loadGraph(writer, {}, [](blob::GraphMetadata& metadata) {
      metadata.nodeNames = {{20, "nap"}, {21, "add"}, {22, "folded"}};
      // The value that event 8001 has to report.
      metadata.sorvikThreads = 2;
    });

    const Vrek_ProfileHandle_t profile = createProfile(level);
    const VrekProfile_Config_t config = {VREK_PROFILE_CONFIG_OPTION_ENABLE_OPTRACE, 1};
    EXPECT_EQ(optrace ? api_.profileSetConfig(profile, listOf(std::vector{config}).data()) : 0, 0);
    EXPECT_EQ(execute(profile), 0) << log_.text();
    // Had this run added to the events of the first, the basic test would count 6 and not 3.
    EXPECT_EQ(execute(profile), 0) << "and the first run's events are gone";
    return profile;
  }

  // The owner is a profile for its top events, or an event id for the events below it, so one
  // helper serves both levels. The listed order is kept, as tests index into the result.
  template <typename Owner>
  std::vector<std::pair<VrekProfile_EventId_t, Event>> read(Status (*list)(Owner, const VrekProfile_EventId_t**,
                                                                           uint32_t*),
                                                            Owner owner) const {
    const VrekProfile_EventId_t* ids = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(list(owner, &ids, &count), 0);
    std::vector<std::pair<VrekProfile_EventId_t, Event>> events;
    for (const VrekProfile_EventId_t id : std::span(ids, count)) {
      // The address within the vector is used up before the next emplace_back, which may move the
      // elements.
      EXPECT_EQ(api_.profileGetEventData(id, &events.emplace_back(id, Event{}).second), 0);
    }
    return events;
  }
};

TEST_F(ProfilingTest, ABasicProfileHasTheTimesAndTheThreadCount) {
  const auto events = read(api_.profileGetEvents, loadAndProfile(VREK_PROFILE_LEVEL_BASIC));
  // Fatal, because the next line indexes three events.
  ASSERT_EQ(events.size(), 3);
  const Event threads = events[0].second, accelerator = events[1].second, call = events[2].second;
  EXPECT_THAT((std::array{threads.type, accelerator.type, call.type}), ElementsAre(8001, 3004, 400));
  EXPECT_EQ(threads.value, 2);
  // The times nest: the sleep lies within the accelerator's time, and that within the call's, so
  // 2000 <= accelerator <= call.
  EXPECT_GE(accelerator.value, 2000);
  EXPECT_GE(call.value, accelerator.value);
}

// A profile holds the events of one call: another that is passed it meanwhile, here from inside the execution, is
// refused before it touches them.
TEST_F(ProfilingTest, IsRefusedToACallWhileAnotherFillsIt) {
  // Declared ahead of the probe, whose lambda refers to both; the handle is filled in once the
  // graph that contains the probe is loaded.
  Vrek_ProfileHandle_t profile = nullptr;
  std::optional<Status> inner;
  const testing::Probe caller([&](const auto&) {
    // Calls back in on the first visit alone. If the nested execution were let through, inner
    // would still be empty within it and the probe would nest again.
    if (!inner) inner = execute(profile);
  });
  testing::GraphWriter writer;
  const testing::TensorId in = writer.input({"fB", {2, 1, 4, 8}});
  caller.add_to(writer);
  writer.output(testing::increment(writer, in));
  loadGraph(writer);
  profile = createProfile(VREK_PROFILE_LEVEL_BASIC);

  EXPECT_EQ(execute(profile), 0) << log_.text();
  EXPECT_EQ(inner, VREK_GRAPH_ERROR_PROFILE_IN_USE);
  EXPECT_EQ(read(api_.profileGetEvents, profile).size(), 3) << "the events of the outer call alone";
  // With any value in inner, even 0, the probe makes no nested call and this run has the profile
  // to itself.
  inner = 0;
  EXPECT_EQ(execute(profile), 0) << "the profile is free again once its call has ended";
}

// The calls of a context that fill a profile claim it as an execution does: passed the profile of an execution that
// runs, they are refused before they reset it or add to it, and the context is as it was.
TEST_F(ProfilingTest, IsRefusedToAContextsCallWhileAnExecutionFillsIt) {
  const Binary binary = makeContextBinary(twoGraphs());
  const auto createFromBinary = [&](const Configs& configs, Vrek_ContextHandle_t& context, Vrek_ProfileHandle_t used) {
    return api_.contextCreateFromBinary(backend_, nullptr, listOf(configs).data(), binary.data(), binary.size(),
                                        &context, used);
  };
  // One context for each call under test: loaded is there to be freed, deferred to be finalized,
  // and created has to stay null.
  Vrek_ContextHandle_t loaded = nullptr, deferred = nullptr, created = nullptr;
  ASSERT_EQ(createFromBinary({}, loaded, nullptr), 0);
  ASSERT_EQ(createFromBinary({kDeferred}, deferred, nullptr), 0);
  const struct {
    const char* call;
    std::function<Status(Vrek_ProfileHandle_t)> withProfile;
  } kCalls[] = {
      {"contextCreateFromBinary", [&](Vrek_ProfileHandle_t used) { return createFromBinary({}, created, used); }},
      {"contextFinalize", [&](Vrek_ProfileHandle_t used) { return api_.contextFinalize(deferred, used); }},
      {"contextFree", [&](Vrek_ProfileHandle_t used) { return api_.contextFree(loaded, used); }},
  };

  Vrek_ProfileHandle_t profile = nullptr;
  std::function<Status(Vrek_ProfileHandle_t)> inner;
  std::optional<Status> answered;
  const testing::Probe caller([&](const auto&) {
    // The function is moved out of inner before it runs, so a further visit by the probe in the
    // same execution finds nothing to call.
    if (inner) answered = std::exchange(inner, nullptr)(profile);
  });
  testing::GraphWriter writer;
  const testing::TensorId in = writer.input({"fB", {2, 1, 4, 8}});
  caller.add_to(writer);
  writer.output(testing::increment(writer, in));
  loadGraph(writer);
  profile = createProfile(VREK_PROFILE_LEVEL_BASIC);
  for (const auto& [call, withProfile] : kCalls) {
    SCOPED_TRACE(call);
    inner = withProfile;
    // Cleared for each call, so that the previous answer cannot pass for this one if the probe
    // does not run.
    answered.reset();
    EXPECT_EQ(execute(profile), 0) << log_.text();
    EXPECT_EQ(answered, VREK_GRAPH_ERROR_PROFILE_IN_USE);
    EXPECT_EQ(read(api_.profileGetEvents, profile).size(), 3) << "the events of the execution alone";
  }
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(run(5, loaded), 0) << "the refused free left the context";
  // The same profile is accepted now, as the execution that held it has ended.
  EXPECT_EQ(api_.contextFinalize(deferred, profile), 0) << "the refused finalization left its step";
  EXPECT_EQ(api_.contextFree(deferred, nullptr), 0);
  EXPECT_EQ(api_.contextFree(loaded, nullptr), 0);
}

// An execution and a free of another context, set off at one moment on two threads, pass one profile: a call that
// answers 0 filled it alone, so once both have returned it holds the events of one call, never of both.
TEST_F(ProfilingTest, OneStateWhileAnotherCallIsPassedTheProfile) {
  // The two lists have no type in common, so a mix of both calls' events sets both flags below.
  constexpr VrekProfile_EventType_t kExecutionEvents[] = {8001, 3004, 400}, kFreeEvents[] = {4003, 500};
  loadGraph();
  const Vrek_ProfileHandle_t profile = createProfile(VREK_PROFILE_LEVEL_BASIC);
  const Binary binary = makeContextBinary(twoGraphs());
  // Counts the rounds in which a call was refused. Without one, the loop would show nothing about
  // calls that overlap, hence the check at the end.
  int met = 0;
  for (int round = 0; round < 200; ++round) {
    Vrek_ContextHandle_t other = nullptr;
    ASSERT_EQ(api_.contextCreateFromBinary(backend_, nullptr, listOf(Configs{}).data(), binary.data(), binary.size(),
                                           &other, nullptr),
              0);
    // Counts both threads, so neither starts its call before the other is ready. That makes a
    // clash likely but does not force one, which is why there are many rounds.
    std::latch start(2);
    Status freed = VREK_COMMON_ERROR_GENERAL;
    std::jthread freer([&] {
      start.arrive_and_wait();
      freed = testing::watched("a free with the profile", [&] { return api_.contextFree(other, profile); });
    });
    start.arrive_and_wait();
    const Status executed = testing::watched("an execution with the profile", [&] { return execute(profile); });
    // The other thread writes freed, and the join orders that write before the reads below.
    freer.join();
    ASSERT_TRUE(executed == 0 || executed == VREK_GRAPH_ERROR_PROFILE_IN_USE) << executed;
    ASSERT_TRUE(freed == 0 || freed == VREK_GRAPH_ERROR_PROFILE_IN_USE) << freed;
    // A refused free leaves the context alive, so it is freed here without the profile; otherwise
    // each such round would leak one.
    if (freed != 0) {
      ASSERT_EQ(api_.contextFree(other, nullptr), 0);
    }
    met += executed != 0 || freed != 0;

    // If both calls answered 0, they took turns with the profile and it shows the later one alone.
    bool execution = false, free = false;
    for (const auto& [id, event] : read(api_.profileGetEvents, profile)) {
      execution |= std::ranges::count(kExecutionEvents, event.type) != 0;
      free |= std::ranges::count(kFreeEvents, event.type) != 0;
    }
    ASSERT_FALSE(execution && free) << "the events of two calls, in round " << round;
    EXPECT_FALSE(executed != 0 && execution) << "the events of a refused execution";
    EXPECT_FALSE(freed != 0 && free) << "the events of a refused free";
  }
  EXPECT_GT(met, 0) << "no round in which the calls met";
}

TEST_F(ProfilingTest, IsCreatedOnlyAtALevelThatItCanCollect) {
  for (const VrekProfile_Level_t level : {0u, 3u, 4u, 99u, 7000u, 7002u, UINT32_MAX}) {
    // A fresh null handle for each level shows whether a refused create wrote to it.
    Vrek_ProfileHandle_t profile = nullptr;
    EXPECT_EQ(api_.profileCreate(backend_, level, &profile), VREK_COMMON_ERROR_INVALID_ARGUMENT) << level;
    EXPECT_EQ(profile, nullptr);
  }
  for (const VrekProfile_Level_t level :
       {VREK_PROFILE_LEVEL_BASIC, VREK_PROFILE_LEVEL_DETAILED, VREK_DAXEL_PROFILE_LEVEL_LINTING}) {
    EXPECT_EQ(api_.profileFree(createProfile(level)), 0);
  }
}

TEST_F(ProfilingTest, ADetailedProfileHasEveryNodeAndTheTrace) {
  std::vector<std::string> nodes;
  std::map<VrekProfile_EventType_t, Event> others;
  uint64_t cycles = 0;
  for (const auto& [id, event] : read(api_.profileGetEvents, loadAndProfile(VREK_PROFILE_LEVEL_DETAILED, true))) {
    // Type 404 comes once for each node. Any other type may occur only once, which the result of
    // emplace checks.
    if (event.type != 404) {
      EXPECT_TRUE(others.emplace(event.type, event).second);
      continue;
    }
    nodes.push_back(event.name);
    cycles += event.value;
    // Node 22 has a name but no op, so it is listed with 0 cycles, while the nodes that ran must
    // have some.
    EXPECT_EQ(event.value == 0, nodes.back().starts_with("folded")) << event.name;
  }
  EXPECT_THAT(nodes, ElementsAre("Input OpId_2 (cycles)", "nap:OpId_20 (cycles)", "add:OpId_21 (cycles)",
                                 "folded:OpId_22 (cycles)", "Output OpId_3 (cycles)"));
  for (const uint32_t type : {400, 600, 3003, 3004, 3009, 3010, 3011, 8001}) ASSERT_TRUE(others.contains(type)) << type;
  EXPECT_EQ(others[3003].value, cycles);

  // The layout is the one spelled out in HoldsTheTraceByteForByte: the event count is at byte 88,
  // entries of 32 bytes start at 104, and the name follows them. With 4 events the name starts at
  // 104 + 128 = 232 and the blob has 296 + 128 + 8 = 432 bytes, where 8 is the name with its
  // terminator.
  const auto* blob = static_cast<const char*>(others[600].object);
  const auto eventCount = kivra::load_unaligned<uint64_t>(blob + 88);
  EXPECT_GE(eventCount, 4);
  ASSERT_EQ(others[600].value, 296 + 32 * eventCount + 8);
  EXPECT_STREQ(blob + 104 + 32 * eventCount, "network");
}

TEST_F(ProfilingTest, ALintingProfileExplainsTheCriticalPath) {
  uint64_t path = 0, total = 0;
  for (const auto& [id, event] : read(api_.profileGetEvents, loadAndProfile(VREK_DAXEL_PROFILE_LEVEL_LINTING))) {
    // The total may come before or after the nodes, so it is compared only after the loop.
    if (event.type == 6001) total = event.value;
    if (event.type != 404) continue;
    const auto details = read(api_.profileGetSubEvents, id);
    ASSERT_GE(details.size(), 4);
    for (uint32_t index = 0; index < 4; ++index) EXPECT_EQ(details[index].second.type, 5001 + index);
    // A node adds its own cycles and its first detail, 5001, to the path.
    path += event.value + details[0].second.value;
  }
  // Keeps 0 == 0 from passing when neither the total nor a node was found.
  EXPECT_GT(total, 0);
  EXPECT_EQ(total, path);
}

// ---- Worked examples ----

constexpr uint32_t kMain = 0x100, kWorker = 0x200, kNone = UINT32_MAX;

// The bounds are readings of a 32-bit counter, so stop is below start when the counter wraps in
// between.
traceevent ran(uint64_t opId, uint32_t start, uint32_t stop, uint32_t thread = kMain) {
  return {.start_cycles = start, .end_cycles = stop, .thread = thread, .function = 1, .op_id = opId};
}

TEST(OpProfiles, SumTheOpsOfANodeAcrossAWrap) {
  // The low 32 bits of an op id name the node, so the first two entries both belong to node 5.
  // They take 30 - 10 = 20 cycles and, across the wrap, 0x100 - 0xFFFFFF00 = 0x200 = 512, together
  // 532.
  const OpTrace trace = {{ran(5, 10, 30),
                          ran(0x700000005, 0xFFFFFF00, 0x100),
                          ran(6, 0, 1),
                          ran(0x700000000, 0, 9),
                          {.end_cycles = 9, .op_id = 1}}};
  OpProfiles profiles;
  // The last argument limits the number of nodes. The trace has the low halves 5, 6, 0 and 1, yet
  // 2 is enough, so two of them get no profile. Over the limit, the result stays empty rather than
  // partly filled.
  EXPECT_EQ(processDetailedProfile(trace, profiles, 1), 6006);
  EXPECT_THAT(profiles, IsEmpty());
  ASSERT_EQ(processDetailedProfile(trace, profiles, 2), 0);
  EXPECT_EQ(profiles.at(5).cycles, 532);
}

//   main     10 [0, 100)       11 [140, 200)   12 [200, 210)      13 [260, 265), gated on 31
//   worker      30 [60,            170)            31 [205,     250)
TEST(OpProfiles, ChargeEachIntervalOfTheMainSequence) {
  // The number 4 links op 13 to op 31, which is what gates it. The last field is a mask that comes
  // out as resource bits: 0x4 as 1, 0x8 as 2 and 0x20 as 4, so not by a plain shift.
  const opinfo kOps[] = {{10, kNone, kNone, 0x8}, {11, kNone, kNone, 0x20}, {12, kNone, kNone, 0},
                         {13, 4, kNone, 0},       {30, kNone, kNone, 0x4},  {31, kNone, 4, 0x4}};
  for (const uint32_t at : {0u, 0u - 150}) {  // the counter wraps during op 11
    const OpTrace trace = {
        {ran(10, at, at + 100), ran(11, at + 140, at + 200), ran(12, at + 200, at + 210), ran(13, at + 260, at + 265),
         ran(30, at + 60, at + 170, kWorker), ran(31, at + 205, at + 250, kWorker)},
        kMain};
    OpProfiles profiles;
    // Without the entry for op 31, which the trace contains, the whole call fails.
    EXPECT_EQ(processLintingProfile(trace, std::span(kOps).first(5), profiles, 6), kUndefinedStatus);
    ASSERT_EQ(processLintingProfile(trace, kOps, profiles, 6), 0);

    const auto figures = [&](uint32_t id) {
      const VrekDaxelOpProfileObj& op = profiles.at(id);
      return std::array<uint64_t, 5>{op.cycles, op.waitTime, op.whileRunning.time, op.whileWaiting.time, op.resources};
    };
    // Cycles and waits of the main thread leave no gap: 100 + (60 + 40) + 10 + 55 = 265, the end
    // of op 13.
    EXPECT_THAT(figures(10), ElementsAre(100, 0, 40, 0, 2));
    // Op 30 runs through the whole wait [100, 140) and then overlaps op 11 for 170 - 140 = 30.
    EXPECT_THAT(figures(11), ElementsAre(60, 40, 30, 40, 4));
    EXPECT_THAT(figures(12), ElementsAre(10, 0, 5, 0, 0));
    // As op 13 is gated, the gap [210, 260) counts as its own cycles and not as a wait: 50 + 5 =
    // 55. Op 31 runs until 250 in that gap but is not reported as an overlap.
    EXPECT_THAT(figures(13), ElementsAre(55, 0, 0, 0, 0));
    // An op off the main thread is charged no time, but its resources are still recorded.
    EXPECT_THAT(figures(30), ElementsAre(0, 0, 0, 0, 1));
    EXPECT_THAT(profiles[11].whileWaiting.ops, ElementsAre(30));
    EXPECT_THAT(profiles[12].whileRunning.ops, ElementsAre(31));
    EXPECT_THAT(profiles[13].whileRunning.ops, IsEmpty());
  }
}

class HostRecordTest : public ::testing::Test {
 protected:
  // The writer comes last, when the record has its layout and level. A trace capacity of 0 means
  // no trace. A fatal check ends only this helper, so the test itself goes on after a failure
  // here.
  void attach(VrekProfile_Level_t level, uint32_t opSlots, uint32_t traceCapacity = 0) {
    ASSERT_EQ(initProfileExecuteFlatData(record_, opSlots, traceCapacity != 0, traceCapacity), 0);
    ASSERT_EQ(setExecuteProfilingLevel(record_, level), 0);
    ASSERT_EQ(writer_.setFlatData(HostWords(record_)), 0);
  }

  // A copy of the header as it is now, to be taken again after each write.
  ProfileExecuteHeader header() const { return kivra::load_unaligned<ProfileExecuteHeader>(record_.data()); }

  testing::LogCapture log_;
  // The fill is not zero, so a field that nothing wrote does not pass for a 0.
  Binary record_ = Binary(4096, 0xEE);
  ProfileExecuteFlatDataWriter writer_;
};

TEST_F(HostRecordTest, KeepsTheFirstYieldsAndCountsAll) {
  attach(VREK_PROFILE_LEVEL_BASIC, 0);
  ASSERT_EQ(setYieldEvents(writer_, 40, std::vector<velkor_nn_yield_record_t>(40, {.cycles = {1, 2, 4, 9, 20}})), 0);
  // The count goes on past the records that are kept, so it cannot serve as the length of yields.
  EXPECT_EQ(header().yieldCount, 40);
  // The times are differences of the five readings: release 4 - 1 = 3, wait 9 - 4 = 5, restore 20
  // - 9 = 11. The reading 2 enters none of them.
  const FlatYieldRecord last = header().yields[31];
  EXPECT_THAT((std::array{last.release, last.wait, last.restore}), ElementsAre(3, 5, 11));
}

TEST_F(HostRecordTest, NamesOnlyTheBackgroundOpsThatTheClientKnows) {
  attach(VREK_DAXEL_PROFILE_LEVEL_LINTING, 100);
  const OpNames names = {{7, "conv"}, {8, "add"}};
  const OpProfiles profiles = {{7, {.cycles = 50, .waitTime = 6, .whileRunning = {9, {2, 8, 99}}}}};
  ASSERT_EQ(setExecuteDetailsEvents(writer_, &names, profiles), 0);
  EXPECT_EQ(header().opCapacity, 4);
  // The node's own 50 cycles and the 6 that it waited.
  EXPECT_EQ(header().cycles, 56);
  const auto conv = kivra::load_unaligned<FlatLintingEntry>(&getOpArea(record_)[2 * sizeof(FlatLintingEntry)]);
  EXPECT_EQ(conv.nodeTime, 50);
  // Op 99 is dropped. Op 2 is missing from the names too but stays: it is the id that a detailed
  // profile lists as the input.
  EXPECT_THAT(std::span(conv.overlapOps, conv.overlapOpCount), ElementsAre(2, 8));
}

TEST_F(HostRecordTest, HoldsTheTraceByteForByte) {
  // The fields of the entry all differ, so a misplaced one shows. The 17 and 18 appear nowhere in
  // the expected words.
  const OpTrace trace = {{{11, 12, 13, 14, 15, 16, 17, 18, 0x2100000022}}, 0x100, 0xA1, 0xA2};
  const RunInfo info = {{{}, {.ticks = {31}, .yield_count = 1, .scheduling = {9, 9}}}, {{.ticks = {41}}}};
  const OptraceSource source = {trace, info, "12345678", 3};

  // Pairs of 32-bit fields share a word, the first in the low half: 0xC0000000B is 11 and 12. The
  // halves of the op id change places. The trace section starts at byte 40 and its 112 bytes end
  // at 152; the 272 bytes of the run section end at 424, the length in the head. A name of 8
  // characters needs a second word for its terminator.
  std::vector<uint64_t> expected = {0x0001000000000000,
                                    0,
                                    424,
                                    7,
                                    1,  // head
                                    112,
                                    0,
                                    0x100,
                                    0,
                                    3,
                                    0,
                                    1,
                                    8,  // trace section
                                    0xC0000000B,
                                    0x100000000F,
                                    0x2200000021,
                                    0xE0000000D,  // its entry
                                    0x3837363534333231,
                                    0,  // the name
                                    272,
                                    0,
                                    3,
                                    0,
                                    8,
                                    0x404A0AAAA0000000,
                                    1,
                                    31};  // run section
  // After the 27 words above, 15 zeros put the next pair at words 42 and 43; zeros then fill the
  // list up to 53 words.
  expected.resize(expected.size() + 15);
  expected.insert(expected.end(), {1, 41});
  expected.resize(424 / 8);

  // One byte too few: the call must fail and leave the record untouched, so all of it is compared
  // with a copy.
  attach(VREK_PROFILE_LEVEL_DETAILED, 4, 423);
  const Binary before = record_;
  EXPECT_EQ(populateOptraceEvents(writer_, source), 1002);
  EXPECT_EQ(record_, before);

  attach(VREK_PROFILE_LEVEL_DETAILED, 4, 424);
  ASSERT_EQ(populateOptraceEvents(writer_, source), 0);
  const OptraceBuffer buffer = getOptraceBufferAddresses(record_);
  EXPECT_THAT((kivra::load_unaligned<std::array<uint32_t, 6>>(buffer.header.data())),
              ElementsAre(0x100, 0xA1, 0xA2, 424, 424, 1));
  EXPECT_THAT((kivra::load_unaligned<std::array<uint64_t, 53>>(buffer.events.data())),
              ::testing::ElementsAreArray(expected));

  // A run that yielded more often than the runtime kept records of: the records that it lost are zeros.
  RunInfo lossy = info;
  // The yield without a record makes the buffer longer by exactly one record, at its end.
  lossy.runs.back().yield_count = 2;
  const size_t size = 424 + sizeof(velkor_nn_yield_record_t);
  attach(VREK_PROFILE_LEVEL_DETAILED, 4, size);
  ASSERT_EQ(populateOptraceEvents(writer_, {trace, lossy, "12345678", 3}), 0);
  const OptraceBuffer longer = getOptraceBufferAddresses(record_);
  // The new length has to appear both here and in the first word of the run section, word 19.
  EXPECT_EQ((kivra::load_unaligned<std::array<uint32_t, 6>>(longer.header.data())[3]), size);
  EXPECT_EQ(kivra::load_unaligned<uint64_t>(&longer.events[19 * 8]), 272 + sizeof(velkor_nn_yield_record_t));
  EXPECT_TRUE(std::all_of(&longer.events[424], &longer.events[size], [](uint8_t byte) { return byte == 0; }));
}

}  // namespace
}  // namespace vrek::daxel
