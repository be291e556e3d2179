/*
 * Loads small graphs and runs them through the C functions of the library, then judges each run by
 * its status, its output bytes, the log, or the notes that a Probe op takes while the graph
 * executes. Bindings hold the caller's buffers, and WideCall offers the same buffers again in the
 * tagged argument lists that the graph variants of the calls take. The dual-barrier tests need a
 * second thread, since one execution has to wait while another call is made. The subgraph tests
 * queue work on a root graph before it runs or from an op within it, then execute the root and
 * compare the order in which the probes were reached.
 */
#include <velkor/gpe.h>

#include <future>

#include "graph/compression/pakrod.h"
#include "platform/scope_guard.h"
#include "testing/counted_allocations.h"
#include "testing/ops/gate.h"
#include "testing/watchdog.h"
#include "tests/graph/exec/exec_fixtures.h"

namespace vrek::testing {
namespace {

// The buffers of `Bindings` in wide records.
struct WideCall {
  // Takes the first input and the first output alone, so the bindings need at least one of each.
  explicit WideCall(const Bindings& bindings) : input(widen(bindings.inputs[0])), output(widen(bindings.outputs[0])) {}

  // Carries the address over as an integer and copies no data, so the bindings must outlive the
  // call and their read_outputs() sees what a wide execution wrote. The fields left out start at
  // their defaults, so dimensions read afterwards come from the execution.
  static velkor_nn_wide_tensordef widen(const velkor_nn_tensordef& record) {
    return {.rank = record.rank, .data = reinterpret_cast<uintptr_t>(record.data), .data_len = record.data_len};
  }

  velkor_nn_wide_tensordef input;
  velkor_nn_wide_tensordef output;
  // The payloads hold the addresses of this object's own input and output. A copied or moved
  // WideCall would still point into the object it came from, so build it in place and keep it
  // there.
  std::vector<velkor_nn_tagged_arg_t> args = {
      {.tag = VELKOR_NN_ARG_TAG_IO_TENSORS_INPUT, .payload = {.tensors = {reinterpret_cast<uintptr_t>(&input), 1}}},
      {.tag = VELKOR_NN_ARG_TAG_IO_TENSORS_OUTPUT, .payload = {.tensors = {reinterpret_cast<uintptr_t>(&output), 1}}}};
};

TEST(Execute, RunsSlicedCompiledAndScratchUsingOps) {
  GraphWriter graph;
  TensorId codes = increment(graph, graph.input(kCodes), {.slices = 3}, "FB");
  codes = add_compiled(graph, codes, graph.constant(HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {40})), kOnMatrix);
  graph.output(reverse_through_scratch(graph, codes));
  const LoadedGraph loaded(graph.serialize(), {.options = {{"chkpt_check", "1"}}});

  // The first op adds 1 and the constant adds 40, which makes 41. The bytes are then reversed, as
  // the last op does.
  ByteVector expected = input_plus(41);
  std::ranges::reverse(expected);
  // The same loaded graph runs three times, so anything that a run left behind in scratch memory
  // or in its sliced ops would show in the next result.
  for (int run = 0; run < 3; ++run) EXPECT_EQ(loaded.execute({kInput}).outputs[0].storage(), expected);
}

TEST(Execute, AllFourFunctionsRunTheGraphAndDescribeItsOutput) {
  const LogCapture log;
  const LoadedGraph graph(add_two());
  const auto check = [](const Bindings& bindings, const auto& output) {
    EXPECT_EQ(bindings.read_outputs()[0].storage(), input_plus(2));
    EXPECT_THAT(std::span(output.dims, output.rank), ElementsAre(1, 2, 4, 32));
    // 1 x 2 x 4 x 32 is 256 elements, at one byte each.
    EXPECT_EQ(output.data_valid_len, 256u);
    EXPECT_EQ(output.dtype, 1u);
  };
  for (const auto execute : {velkor_nn_execute, velkor_nn_execute_novalidate}) {
    Bindings bindings = graph.bind({kInput});
    // With the rank cleared, the rank and dimensions checked below must have been written by the
    // execution and not by bind().
    bindings.outputs[0].rank = 0;
    EXPECT_EQ(execute(graph.env(), graph.handle(), bindings.inputs.data(), 1, bindings.outputs.data(), 1), 0);
    // The refused call comes between the good one and the check, so it also shows that a null
    // graph leaves the earlier output and its record as they were.
    EXPECT_EQ(execute(graph.env(), nullptr, bindings.inputs.data(), 1, bindings.outputs.data(), 1), -1);
    check(bindings, bindings.outputs[0]);
  }
  for (const auto execute : {velkor_nn_execute_graph, velkor_nn_execute_graph_no_validate}) {
    const Bindings bindings = graph.bind({kInput});
    WideCall call(bindings);
    EXPECT_EQ(execute(graph.env(), graph.handle(), call.args.data(), 2), 0);
    check(bindings, call.output);

    // Either surplus makes a list of three that must be refused: a second list of inputs, or an
    // argument kind that has no place in an execution.
    for (const velkor_nn_tagged_arg_t& surplus : {call.args[0], buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS, {})}) {
      const std::array args = {call.args[0], call.args[1], surplus};
      EXPECT_EQ(execute(graph.env(), graph.handle(), args.data(), args.size()), -1);
    }
    // A null list is refused when the count says that there is an argument to read.
    EXPECT_EQ(execute(graph.env(), graph.handle(), nullptr, 1), -1);
  }
  EXPECT_EQ(velkor_nn_configure_graph(graph.env(), graph.handle(), nullptr, 1), -1);
  EXPECT_TRUE(log.contains("no argument list for 1 arguments"));
}

TEST(Execute, ChecksTheCallersRecords) {
  // One way to damage a good set of records, with the status expected from the validating call and
  // from the one that skips validation. The message is looked for in the log of the validating
  // call.
  struct Case {
    void (*spoil)(Bindings&);
    int32_t validated;
    int32_t unvalidated;
    const char* message;
  };
  // Lengths and ranks are compared by the validating call alone: 257 bytes for 256 pass, 255 give
  // 6, and rank 3 gives -1. Null data and a wrong number of tensors are refused by both. The
  // spoilers change only the records, so a length of 255 still describes a buffer of 256 bytes and
  // the unvalidated run stays inside it.
  const Case cases[] = {
      {[](Bindings& b) { ++b.inputs[0].data_len; }, 0, 0, ""},
      {[](Bindings& b) { --b.inputs[0].data_len; }, 6, 0, "Expected 256 bytes of data for input 0, but only found 255"},
      {[](Bindings& b) { --b.outputs[0].data_len; }, 6, 0, "Need 256 bytes of data for output 0, but only found 255"},
      {[](Bindings& b) { b.inputs[0].rank = 3; }, -1, 0, "Provided rank of 3 for Input[0]"},
      {[](Bindings& b) { b.inputs[0].data = nullptr; }, -1, -1, "for input tensor[0]"},
      {[](Bindings& b) { b.outputs[0].data = nullptr; }, -1, -1, "for output tensor[0]"},
      {[](Bindings& b) { b.inputs.clear(); }, -1, -1, "Execute with 0 in, 1 out; graph expects 1 in and 1 out"},
  };
  const LoadedGraph graph(add_two());
  for (const auto& [spoil, validated, unvalidated, message] : cases) {
    // A capture for each case keeps a message of an earlier case from satisfying this one.
    const LogCapture log;
    Bindings b = graph.bind({kInput});
    spoil(b);
    EXPECT_EQ(graph.execute(b), validated) << message;
    // Read before the unvalidated call below, so that the text can only come from the validating
    // one.
    EXPECT_THAT(log.text(), HasSubstr(message));
    EXPECT_EQ(velkor_nn_execute_novalidate(graph.env(), graph.handle(), b.inputs.data(), b.inputs.size(),
                                           b.outputs.data(), 1),
              unvalidated)
        << message;
  }
}

TEST(Execute, RefusesCompressedFrames) {
  const LogCapture log;
  const LoadedGraph graph(add_two(), {.options = {{"enable_pakrod", "2"}, {"pakrod_buffer_output_types", "4"}}});
  EXPECT_EQ(graph.execute({kInput}).status, -1);
  EXPECT_THAT(log.text(), HasSubstr("Error setting up Pakro-D Output surfaces"));

  const kivra::GraphOptions& options = executor_of(graph).options();
  // Both objects get the same options, so the flag alone decides whether the setup for one output
  // succeeds.
  EXPECT_TRUE(kivra::PakrodSurfaces(options, true).setup_hardware(1));
  EXPECT_FALSE(kivra::PakrodSurfaces(options, false).setup_hardware(1));
  EXPECT_THAT(log.text(), HasSubstr("Error setting up Pakro-D Hardware for Output Tensor 0"));
}

TEST(Execute, NeedsALoadedGraphWithOps) {
  const LogCapture log;
  const LoadedGraph empty(GraphWriter().serialize());
  // Loading a graph without ops succeeds as far as a handle goes; it is the execution that reports
  // that there is nothing to run.
  EXPECT_EQ(empty.execute().status, to_result(GraphStatus::NothingToExecute));

  // This graph is only initialised and never given a serialized form, which yields a different
  // status from a loaded graph that is empty.
  VelkorNNGraph* unloaded = nullptr;
  ASSERT_EQ(velkor_nn_init(empty.env(), &unloaded, 0, nullptr, 0), 0);
  EXPECT_EQ(velkor_nn_execute(empty.env(), unloaded, nullptr, 0, nullptr, 0), to_result(GraphStatus::NotPrepared));
  // No LoadedGraph owns this handle, so the test has to delete it itself.
  velkor_nn_delete(empty.env(), unloaded);
}

TEST(Execute, DescribesInputsAndOutputs) {
  GraphWriter writer;
  // The input is the output too, so both functions must give the same description.
  writer.output(writer.input({"fB", {1, 2, 3, 4}, {7, 0.25f}}));
  const LoadedGraph graph(writer.serialize());
  for (const auto get_defs : {velkor_nn_get_defs_for_inputs, velkor_nn_get_defs_for_outputs}) {
    velkor_nn_output_def def{};
    get_defs(graph.env(), graph.handle(), &def);
    // The four dimensions are followed by zeros up to eight places, and 7 and 0.25 are the
    // quantization values given to the input above.
    EXPECT_THAT(def, ::testing::FieldsAre(4, ElementsAre(1, 2, 3, 4, 0, 0, 0, 0), 1, 7, 0.25f));
  }
  EXPECT_NE(velkor_nn_get_output_tensor(graph.handle(), 0), nullptr);
  // The graph has a single input, so index 1 is the first one past the end.
  EXPECT_EQ(velkor_nn_get_input_tensor(graph.handle(), 1), nullptr);
}

TEST(Execute, IteratesByCountOrByTime) {
  uint32_t runs = 0;
  const Probe count([&](const Probe::Call&) { ++runs; });
  const LoadedGraph graph(add_two([&](GraphWriter& g) { count.add_to(g); }));
  const Bindings bindings = graph.bind({kInput});
  const WideCall call(bindings);
  // Both numbers go in as limits and come back as results: the runs made and the time they took.
  // The time limit is therefore copied before the call overwrites it, and the returned count is
  // compared with what the probe counted itself.
  const auto iterate = [&](uint32_t iterations, uint64_t microseconds) {
    uint64_t cycles = 0;
    runs = 0;
    const uint64_t limit = microseconds;
    EXPECT_EQ(velkor_nn_execute_graph_iters(graph.env(), graph.handle(), call.args.data(), 2, true, true, &iterations,
                                            &microseconds, &cycles),
              0);
    EXPECT_EQ(iterations, runs);
    EXPECT_GE(microseconds, limit);
    return runs;
  };
  // A count of 5 gives exactly 5 runs and two zeros give none. With only a time, here 100 ms, the
  // number of runs depends on the machine, so the test asks for at least one and for the full time
  // to have passed.
  EXPECT_EQ(iterate(5, 0), 5u);
  EXPECT_EQ(iterate(0, 0), 0u);
  EXPECT_GE(iterate(0, 100'000), 1u);
}

TEST(Execute, AllocatesNothingInASteadyState) {
  // The idle ops bring in the matrix worker and four slices, so the count below covers handing
  // work to other threads and not just the calling one.
  const LoadedGraph graph(add_two([](GraphWriter& g) {
    do_nothing(g, kOnMatrix);
    do_nothing(g, {.slices = 4});
  }));
  // Bound once, outside the counted loop, since making new bindings would itself allocate.
  Bindings bindings = graph.bind({kInput});
  // Buffers and queues that grow on first use do so here, before the counter is read.
  for (int warm_up = 0; warm_up < 200; ++warm_up) ASSERT_EQ(graph.execute(bindings), 0);

  const size_t before = allocations;
  for (int run = 0; run < 200; ++run) graph.execute(bindings);
  EXPECT_EQ(allocations - before, 0u);
}

TEST(Execute, DualBarrierHoldsAnExecutionUntilASecondStarts) {
  const LoadedGraph first(add_two());
  const LoadedGraph second(add_two());
  // Switched on through the first graph's environment, the barrier holds for the second graph's
  // execution as well.
  velkor_nn_use_dual_barrier(first.env(), true);
  auto waiting = std::async([&] { expect_adds(first, 2); });
  // A timeout is the wanted result: after 30 ms the execution is still waiting for a partner.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  expect_adds(second, 2);
  waiting.get();
  // An execution begun while the barrier is still on would wait for a partner.
  velkor_nn_use_dual_barrier(first.env(), false);
}

// An execution is at the barrier as soon as its call begins, so that a second one of the same graph, which waits for
// the first's turn, is its partner all the same.
TEST(Execute, DualBarrierPairsTwoExecutionsOfOneGraph) {
  const LoadedGraph graph(add_two());
  velkor_nn_use_dual_barrier(graph.env(), true);
  // Declared after the graph, the guard runs before the graph is destroyed, and it runs on an
  // early return too.
  const kivra::ScopeGuard off([&] { velkor_nn_use_dual_barrier(graph.env(), false); });
  // Which of the two calls arrives first is up to the scheduler, so twenty pairs give both orders
  // a chance.
  for (int pair = 0; pair < 20; ++pair) {
    // The policy matters: a deferred task would start only at first.get(), and the second
    // execution would then have nobody to pair with.
    auto first =
        std::async(std::launch::async, [&] { return watched("the first", [&] { return graph.execute({kInput}); }); });
    const Execution second = watched("the second", [&] { return graph.execute({kInput}); });
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(first.get().status, 0);
  }
}

// An abort ends the wait of one execution alone at the barrier, with 102, and it leaves: the next execution waits for a
// partner of its own.
TEST(Execute, AnAbortEndsAnExecutionAloneAtTheDualBarrier) {
  // The waiting message is awaited below, so the capture has to include the info level.
  const LogCapture log(VELKOR_LOG_INFO);
  const LoadedGraph alone(add_two());
  const LoadedGraph other(add_two());
  velkor_nn_use_dual_barrier(alone.env(), true);
  const kivra::ScopeGuard off([&] { velkor_nn_use_dual_barrier(alone.env(), false); });
  auto waiting =
      std::async(std::launch::async, [&] { return watched("alone", [&] { return alone.execute({kInput}); }); });
  // The abort must not be sent sooner: one that arrives while nothing runs is forgotten, and the
  // execution would then wait on.
  ASSERT_TRUE(eventually([&] { return log.contains("Waiting on dual-graph barrier."); }));
  EXPECT_EQ(velkor_nn_trigger_graph_abort(alone.env(), alone.handle()), 0);
  EXPECT_EQ(waiting.get().status, to_result(GraphStatus::Aborted));

  auto next =
      std::async(std::launch::async, [&] { return watched("the next", [&] { return alone.execute({kInput}); }); });
  // Were the aborted execution still counted at the barrier, this one would find a partner at once
  // and finish.
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  expect_adds(other, 2);
  EXPECT_EQ(next.get().status, 0);
}

// Once the barrier is off, the executions that begin later pass it by, so one that waits there alone has no partner to
// come: it goes on to its run. Turned on again, the barrier pairs the executions that begin from then on.
TEST(Execute, TurningTheDualBarrierOffLetsAnExecutionAloneThereRun) {
  const LogCapture log(VELKOR_LOG_INFO);
  const LoadedGraph alone(add_two());
  const LoadedGraph other(add_two());
  velkor_nn_use_dual_barrier(alone.env(), true);
  const kivra::ScopeGuard off([&] { velkor_nn_use_dual_barrier(alone.env(), false); });
  auto waiting =
      std::async(std::launch::async, [&] { return watched("alone", [&] { return alone.execute({kInput}); }); });
  ASSERT_TRUE(eventually([&] { return log.contains("Waiting on dual-graph barrier."); }));
  EXPECT_EQ(velkor_nn_use_dual_barrier(alone.env(), false), 0);
  const Execution run = waiting.get();
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.outputs[0].storage(), input_plus(2));

  velkor_nn_use_dual_barrier(alone.env(), true);
  auto next =
      std::async(std::launch::async, [&] { return watched("the next", [&] { return alone.execute({kInput}); }); });
  // Still waiting, so the execution that the switch released was not left behind as a partner for
  // this one.
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  expect_adds(other, 2);
  EXPECT_EQ(next.get().status, 0);
}

// A root whose op notes tag 0, and subgraphs loaded under it that note tags of their own, so that
// order_ tells which graphs ran and in what order. root_ is declared last because building it uses
// note_, and so it is also destroyed first.
class Subgraphs : public ::testing::Test {
 protected:
  // Notes `tag` on the matrix workers, although its root leaves the matrix unit to the main thread.
  LoadedGraph noting(int32_t tag) {
    return LoadedGraph(add_two([&](GraphWriter& g) { note_.add_to(g, tag, kOnMatrix); }), under_root(root_));
  }

  // Queues the subgraph to run with the root's next execution. The output is written only then, so
  // the bindings must live until the root has run.
  int32_t enqueue(const LoadedGraph& subgraph, Bindings& b) {
    return velkor_nn_enqueue_subgraph(root_.env(), root_.handle(), subgraph.handle(), 1, b.inputs.data(), 1,
                                      b.outputs.data(), 1);
  }

  const LogCapture log_;
  std::vector<int32_t> order_;
  std::vector<int32_t> offsets_to_queue_;
  const Probe note_{[this](const Probe::Call& call) {
    order_.push_back(call.tag);
    // The list is emptied before the offsets are queued, so only the first op to note anything
    // queues them. Otherwise the subgraph's own note would queue it again after each run. An
    // offset counts from the id of the graph whose op queues it. The result of queueing is dropped
    // here, so a refusal has to show in the execution's status.
    for (const int32_t offset : std::exchange(offsets_to_queue_, {})) call.graph.enqueue_subgraph({offset, 1});
  }};
  const LoadedGraph root_{add_two([this](GraphWriter& g) { note_.add_to(g, 0); })};
};

TEST_F(Subgraphs, RunAfterTheirRootLastQueuedFirst) {
  const LoadedGraph first = noting(1);
  const LoadedGraph second = noting(2);
  Bindings narrow = first.bind({kInput});
  const Bindings wide = second.bind({kInput});
  WideCall call(wide);
  // Tensors alone ask for nothing to be queued. The list is accepted below once it also names a
  // subgraph.
  EXPECT_EQ(velkor_nn_configure_graph(root_.env(), root_.handle(), call.args.data(), 2), -1);
  call.args.push_back({.tag = VELKOR_NN_ARG_TAG_SUBGRAPH_EXECUTE,
                       .payload = {.subgraph = {reinterpret_cast<uintptr_t>(second.handle()), 5}}});

  ASSERT_EQ(enqueue(first, narrow), 0);
  ASSERT_EQ(velkor_nn_configure_graph(root_.env(), root_.handle(), call.args.data(), 3), 0);
  offsets_to_queue_ = {static_cast<int32_t>(id_of(first) - id_of(root_))};
  expect_adds(root_, 2);
  expect_adds(root_, 2);

  // The stack holds first, then second, and the root's op puts first on top. The root notes 0, and
  // the stack unwinds as 1, 2, 1. The last 0 is the second execution of the root, which finds
  // nothing queued.
  EXPECT_THAT(order_, ElementsAre(0, 1, 2, 1, 0));
  EXPECT_EQ(narrow.read_outputs()[0].storage(), input_plus(2));
  EXPECT_EQ(wide.read_outputs()[0].storage(), input_plus(2));
}

TEST_F(Subgraphs, PassAWorkersFailureOnAndLeaveNothingQueued) {
  const LoadedGraph good = noting(1);
  const LoadedGraph bad(add_two([](GraphWriter& g) { fail_with(g, GraphStatus::BadInput, kOnVector); }),
                        under_root(root_));
  Bindings bindings = good.bind({kInput});
  ASSERT_EQ(enqueue(good, bindings), 0);
  ASSERT_EQ(enqueue(bad, bindings), 0);
  // The bad subgraph was queued last, so it runs first, and its failure becomes the root's status
  // before the good one gets its turn.
  EXPECT_EQ(root_.execute({kInput}).status, to_result(GraphStatus::BadInput));

  ASSERT_EQ(enqueue(good, bindings), 0);
  // The call gives no inputs to a graph that takes one, so it is refused before any op runs, and
  // what was queued for it goes too.
  EXPECT_EQ(root_.execute({}).status, -1);
  expect_adds(root_, 2);
  // One 0 from the execution that the bad subgraph failed and one from the last. The refused call
  // notes nothing, and a 1 would mean that the good subgraph had run after all.
  EXPECT_THAT(order_, ElementsAre(0, 0));
}

// An execution that is refused forgets what was queued for it, whatever refuses it: a closed environment, through
// either door, an op of another graph, which holds the VTCM, an abort while it waits alone at the dual-graph barrier,
// or arguments that the call cannot take.
TEST_F(Subgraphs, ThatARefusedExecutionWouldHaveRunAreForgotten) {
  const LogCapture log(VELKOR_LOG_INFO);
  const LoadedGraph queued = noting(1);
  int32_t from_op = 0;
  // Calls the root from inside an execution of the other graph and keeps the status, which the
  // outer execution does not report.
  const Probe execute_root([&](const Probe::Call&) { from_op = root_.execute({kInput}).status; });
  const LoadedGraph other(add_two([&](GraphWriter& g) { execute_root.add_to(g); }));
  const auto at_the_barrier = [&] {
    velkor_nn_use_dual_barrier(root_.env(), true);
    const kivra::ScopeGuard off([&] { velkor_nn_use_dual_barrier(root_.env(), false); });
    auto waiting = std::async(std::launch::async, [&] { return root_.execute({kInput}).status; });
    // The abort waits until the execution has said that it is at the barrier, since only a running
    // execution can be aborted.
    EXPECT_TRUE(eventually([&] { return log.contains("Waiting on dual-graph barrier."); }));
    EXPECT_EQ(velkor_nn_trigger_graph_abort(root_.env(), root_.handle()), 0);
    return waiting.get();
  };
  const struct {
    const char* refusal;
    std::function<int32_t()> execute;
    int32_t status;
  } refusals[] = {
      {"a closed environment",
       [&] {
         // The temporary environment is destroyed at the end of this statement, so the handle that
         // is left names a closed one.
         const velkor_nn_env_t closed = Environment().handle();
         Bindings b = root_.bind({kInput});
         return velkor_nn_execute(closed, root_.handle(), b.inputs.data(), 1, b.outputs.data(), 1);
       },
       -1},
      {"an op of another graph", [&] { return other.execute({kInput}).status == 0 ? from_op : 0; }, -1},
      {"an abort at the dual-graph barrier", at_the_barrier, to_result(GraphStatus::Aborted)},
      {"a closed environment through the door of programs",
       [&] {
         const velkor_nn_env_t closed = Environment().handle();
         Bindings b = root_.bind({kInput});
         return gpe_execute_novalidate(closed, root_.handle(), b.inputs.data(), 1, b.outputs.data(), 1);
       },
       -1},
      {"an argument of no known kind",
       [&] {
         const Bindings b = root_.bind({kInput});
         WideCall call(b);
         call.args.push_back({.tag = 0x7FFF, .reserved = 0, .payload = {}});
         return velkor_nn_execute_graph(root_.env(), root_.handle(), call.args.data(), 3);
       },
       -1},
      {"no room for what the iterations took",
       [&] {
         const Bindings b = root_.bind({kInput});
         WideCall call(b);
         uint64_t microseconds = 0, cycles = 0;
         // The null pointer stands where the iteration count would be read and written back.
         return velkor_nn_execute_graph_iters(root_.env(), root_.handle(), call.args.data(), 2, 0, 0, nullptr,
                                              &microseconds, &cycles);
       },
       -1},
  };
  for (const auto& [refusal, execute, status] : refusals) {
    order_.clear();
    Bindings bindings = queued.bind({kInput});
    ASSERT_EQ(enqueue(queued, bindings), 0);
    EXPECT_EQ(watched(refusal, execute), status) << refusal;
    expect_adds(root_, 2);
    // The single 0 is from the good run just made. A second 0 would mean that the refused call had
    // run the root, and a 1 that the queued subgraph had survived the refusal.
    EXPECT_THAT(order_, ElementsAre(0)) << refusal;
  }
}

// One entry stands for a whole loop, so the stack holds one entry for any count, and nothing is allocated. The
// follow-on is queued first, as a loop queues it, and runs after the last iteration.
TEST(CountedSubgraphs, RunTheirBodyAsOftenInConstantMemory) {
  // The probes capture these by reference, so the offsets can be filled in once the graphs are
  // loaded and have ids, and the count can change between runs without loading anything again.
  int32_t body_offset = 0, follow_on_offset = 0;
  uint32_t count = 0;
  size_t body_runs = 0, runs_before_follow_on = 0;
  const Probe queue_loop([&](const Probe::Call& call) {
    call.graph.enqueue_subgraph({follow_on_offset, 1});
    call.graph.enqueue_subgraph({body_offset, 1, count});
  });
  const Probe count_runs([&](const Probe::Call& call) {
    if (call.tag == 0) ++body_runs;
    if (call.tag == 1) runs_before_follow_on = body_runs;
  });
  const auto noting = [&](const Probe& probe, int32_t tag) {
    GraphWriter graph;
    probe.add_to(graph, tag);
    return graph.serialize();
  };
  const LoadedGraph root(noting(queue_loop, 0));
  const LoadedGraph body(noting(count_runs, 0), under_root(root));
  const LoadedGraph follow_on(noting(count_runs, 1), under_root(root));
  body_offset = static_cast<int32_t>(id_of(body) - id_of(root));
  follow_on_offset = static_cast<int32_t>(id_of(follow_on) - id_of(root));

  Bindings none = root.bind();
  // Gets first-run allocations out of the way before any are counted.
  ASSERT_EQ(root.execute(none), 0);
  for (const uint32_t runs : {0u, 3u, 1'000'000u}) {
    count = runs;
    body_runs = 0;
    // A value that no count reaches. With 0 runs expected, a starting value of 0 would pass even
    // if the follow-on never ran.
    runs_before_follow_on = ~size_t{0};
    const size_t before = allocations;
    ASSERT_EQ(root.execute(none), 0);
    EXPECT_EQ(allocations - before, 0u) << runs;
    EXPECT_EQ(body_runs, runs);
    EXPECT_EQ(runs_before_follow_on, runs);
  }

  // A failing iteration is the last, and its status the execution's.
  GraphWriter failing;
  // The counting op comes before the failing one, so the iteration that fails is counted as well.
  count_runs.add_to(failing, 0);
  fail_with(failing, GraphStatus::BadInput);
  const LoadedGraph failing_body(failing.serialize(), under_root(root));
  // The root's op reads the offset at each run, so from here on it queues the failing body in
  // place of the first.
  body_offset = static_cast<int32_t>(id_of(failing_body) - id_of(root));
  count = 3;
  body_runs = 0;
  EXPECT_EQ(root.execute(none), to_result(GraphStatus::BadInput));
  // Three iterations were asked for, and the failure of the first ends the loop.
  EXPECT_EQ(body_runs, 1u);
}

TEST_F(Subgraphs, MustExistHaveOpsAndNotBeRunningAlready) {
  // Offset 0 is the root itself, which is running as its op queues it, and 1000 leads to an id
  // that no graph here has.
  for (const int32_t offset : {0, 1000}) {
    offsets_to_queue_ = {offset};
    EXPECT_EQ(root_.execute({kInput}).status, -1) << offset;
  }
  const LoadedGraph empty(GraphWriter().serialize(), under_root(root_));
  offsets_to_queue_ = {static_cast<int32_t>(id_of(empty) - id_of(root_))};
  EXPECT_EQ(root_.execute({kInput}).status, to_result(GraphStatus::NothingToExecute));
  // After the three failures the root still runs, with none of the bad entries left in its queue.
  expect_adds(root_, 2);
}

}  // namespace
}  // namespace vrek::testing
