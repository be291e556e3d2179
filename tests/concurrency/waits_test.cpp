// Calls that would wait for each other, or for what their own execution holds: each returns, with its result or with
// an error that says why, and what they meet goes on.

#include <optional>

#include "ops_framework/execution_failure.h"
#include "sim/compute_resource.h"
#include "tests/concurrency/concurrency_fixtures.h"

namespace vrek::testing {
namespace {

constexpr const char* kOwnExecutionHolds = "its own execution holds";

bool asked_to_yield(kivra::GraphHandle& graph) { return kivra::Executor::of(graph).stop_word().any(); }

class Waits : public ::testing::Test {
 protected:
  LogCapture log_;
};

// R runs S, which it has queued, while another thread executes S directly: R holds the VTCM and wants S's turn, the
// direct execution holds S's turn and wants the VTCM.
TEST_F(Waits, NotForGoodBetweenARootThatRunsASubgraphAndADirectExecutionOfIt) {
  for (const bool loaded_under : {true, false}) {
    SCOPED_TRACE(loaded_under ? "S loaded under R" : "R and S sharing a VTCM context group");
    Gate gate;
    const LoadOptions grouped = without_vtcm_timeout({.options = {kVtcmGroup3}});
    const LoadedGraph root(add_two([&](GraphWriter& g) { gate.add_to(g); }),
                           loaded_under ? without_vtcm_timeout() : grouped);
    const LoadedGraph sub(add_two(), loaded_under ? without_vtcm_timeout(under_root(root)) : grouped);
    Bindings queued = sub.bind({kInput});
    ASSERT_EQ(enqueue(root, sub, queued), 0);

    auto [rooted, direct] = meet_at_gate(
        gate, "velkor_nn_execute(R), which runs S", [&] { return root.execute({kInput}); }, "velkor_nn_execute(S)",
        [&] { return sub.execute({kInput}); });
    expect_added(rooted.get(), 2);
    expect_added(direct.get(), 2);
    EXPECT_EQ(queued.read_outputs()[0].storage(), input_plus(2));
  }
}

// A root and the subgraphs loaded under it share one stop word, and the direct execution of S that waits for R's
// execution must leave what is raised in it alone. Here another client asks R for the VTCM while R's vector list is in
// an op, so R's main list leaves its wait for that list to yield; S's direct execution starts then. Were the request
// wiped, R would take its unfinished lists for done and answer 0 with its output unwritten.
TEST_F(Waits, OfASubgraphLeaveItsRootsRequestToYieldAlone) {
  std::optional<LoadedGraph> sub;
  std::future<bool> other_client;
  std::future<Execution> direct;
  const Probe meanwhile([&](const Probe::Call& call) {
    other_client = on_thread("another client's wait for the VTCM", [] {
      sim::VtcmContender contender;
      const bool acquired = contender.acquire();
      contender.release();
      return acquired;
    });
    ASSERT_TRUE(eventually([&] { return asked_to_yield(call.graph); }));
    direct = on_thread("velkor_nn_execute(S)", [&] { return sub->execute({kInput}); });
    std::this_thread::sleep_for(kSettle);
  });
  const LoadedGraph root(add_two([&](GraphWriter& g) { meanwhile.add_to(g, 0, kOnVector); }), without_vtcm_timeout());
  sub.emplace(add_two(), without_vtcm_timeout(under_root(root)));

  expect_added(watched("velkor_nn_execute(R)", [&] { return root.execute({kInput}); }), 2);
  expect_added(direct.get(), 2);
  EXPECT_TRUE(other_client.get());
}

// R's execution waits for the turn of S, which it has queued, while S's direct execution has it. That execution fails,
// and leaves its failure in the stop word that S shares with R: R still runs S to its end.
TEST_F(Waits, OfASubgraphLeaveNoFailureToItsRoot) {
  std::atomic<int> runs_of_s = 0;
  const Probe fails_the_first([&](const Probe::Call&) {
    if (runs_of_s++ == 0) kivra::fail_execution(GraphStatus::Failed, "the direct execution fails");
  });
  Gate gate;
  const LoadedGraph root(add_two([&](GraphWriter& g) { gate.add_to(g); }), without_vtcm_timeout());
  const LoadedGraph sub(add_two([&](GraphWriter& g) { fails_the_first.add_to(g); }),
                        without_vtcm_timeout(under_root(root)));
  Bindings queued = sub.bind({kInput});
  ASSERT_EQ(enqueue(root, sub, queued), 0);

  auto [rooted, direct] = meet_at_gate(
      gate, "velkor_nn_execute(R), which runs S", [&] { return root.execute({kInput}); },
      "velkor_nn_execute(S), which fails", [&] { return sub.execute({kInput}); });
  EXPECT_EQ(direct.get().status, to_result(GraphStatus::Failed));
  expect_added(rooted.get(), 2);
  EXPECT_EQ(queued.read_outputs()[0].storage(), input_plus(2));
  EXPECT_EQ(runs_of_s, 2);
}

TEST_F(Waits, NotForGoodBetweenCrossedEnqueues) {
  const LoadedGraph a(add_two(), without_vtcm_timeout());
  const LoadedGraph b(add_two(), without_vtcm_timeout());
  Bindings for_a = a.bind({kInput});
  Bindings for_b = b.bind({kInput});
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  const auto crossing = [&](const LoadedGraph& graph, const LoadedGraph& subgraph, Bindings& io, std::string label) {
    return std::async(std::launch::async, [&, label] {
      int refused = 0;
      for (int call = 0; call < 1'000'000 && std::chrono::steady_clock::now() < deadline; ++call) {
        refused += watched(label, [&] { return enqueue(graph, subgraph, io); }) != 0;
      }
      return refused;
    });
  };
  auto ab = crossing(a, b, for_b, "velkor_nn_enqueue_subgraph(A, B)");
  auto ba = crossing(b, a, for_a, "velkor_nn_enqueue_subgraph(B, A)");
  EXPECT_EQ(ab.get(), 0);
  EXPECT_EQ(ba.get(), 0);
}

// A's execution holds A's turn and is to take B's, which it has queued; the crossed enqueue wants both, in the other
// order. Which of the two has the lower id decides which order a rule by id would give, so both are tried.
TEST_F(Waits, NotForGoodBetweenAnExecutionThatRunsASubgraphAndTheCrossedEnqueue) {
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "A loaded first" : "B loaded first");
    Gate gate;
    std::optional<LoadedGraph> a, b;
    const auto load_a = [&] { a.emplace(add_two([&](GraphWriter& g) { gate.add_to(g); }), without_vtcm_timeout()); };
    const auto load_b = [&] { b.emplace(add_two(), without_vtcm_timeout()); };
    a_first ? (load_a(), load_b()) : (load_b(), load_a());
    Bindings for_a = a->bind({kInput});
    Bindings for_b = b->bind({kInput});
    ASSERT_EQ(enqueue(*a, *b, for_b), 0);

    auto [run, crossed] = meet_at_gate(
        gate, "velkor_nn_execute(A), which runs B", [&] { return a->execute({kInput}).status; },
        "velkor_nn_enqueue_subgraph(B, A)", [&] { return enqueue(*b, *a, for_a); });
    // Whether B, run by A, finds A queued on it depends on which came first; either way both return.
    run.get();
    EXPECT_EQ(crossed.get(), 0);
  }
}

// X's op calls functions of Y while Y's execution, on another thread, has taken Y's turn and waits for the VTCM that
// X's execution holds. Those that change Y would have to wait for Y, which waits for X: they answer at once instead.
// Once Y is idle, they work.
TEST_F(Waits, ForNoBusyGraphFromInsideAnExecution) {
  const LoadedGraph y(add_two(), without_vtcm_timeout());
  ASSERT_EQ(velkor_nn_set_option(y.env(), y.handle(), "chkpt_check", "1"), 0);
  struct Answer {
    int32_t status = 99;
    bool says_why = false;
  };
  std::array<Answer, 3> answers;
  char value[16] = {};
  bool y_busy = true;
  std::future<Execution> y_run;
  const Probe calls_y([&](const Probe::Call& call) {
    if (y_busy) {
      y_run = on_thread("velkor_nn_execute(Y)", [&] { return y.execute({kInput}); });
      watched("Y's execution, to ask for the VTCM that X's holds",
              [&] { return eventually([&] { return asked_to_yield(call.graph); }); });
    }
    const std::pair<const char*, std::function<int32_t()>> calls[] = {
        {"velkor_nn_get_option(Y) from an op of X",
         [&] { return velkor_nn_get_option(y.env(), y.handle(), "chkpt_check", value, sizeof value); }},
        {"velkor_nn_set_option(Y) from an op of X",
         [&] { return velkor_nn_set_option(y.env(), y.handle(), "chkpt_check", "0"); }},
        {"velkor_nn_trigger_recompile(Y) from an op of X",
         [&] { return velkor_nn_trigger_recompile(y.env(), y.handle()); }},
    };
    for (size_t i = 0; i < answers.size(); ++i) {
      log_.clear();
      answers[i].status = watched(calls[i].first, calls[i].second);
      answers[i].says_why = log_.contains("does not wait");
    }
  });
  const LoadedGraph x(add_two([&](GraphWriter& g) { calls_y.add_to(g); }), without_vtcm_timeout());

  expect_added(watched("velkor_nn_execute(X), whose op calls Y", [&] { return x.execute({kInput}); }), 2);
  EXPECT_EQ(answers[0].status, 0);
  EXPECT_STREQ(value, "1");
  for (const Answer& refused : {answers[1], answers[2]}) {
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(refused.says_why);
  }
  expect_added(y_run.get(), 2);

  y_busy = false;
  std::ranges::fill(value, 0);
  expect_added(watched("velkor_nn_execute(X), whose op calls Y", [&] { return x.execute({kInput}); }), 2);
  for (const Answer& answer : answers) EXPECT_EQ(answer.status, 0);
  EXPECT_STREQ(value, "1");
  ASSERT_EQ(velkor_nn_get_option(y.env(), y.handle(), "chkpt_check", value, sizeof value), 0);
  EXPECT_STREQ(value, "0");
}

// B is queued on A, but neither loaded under the other nor in a group with it. B's direct execution holds B's turn
// and the VTCM when A starts; A asks it to yield, and then wants B's turn while B waits to have the VTCM back.
TEST_F(Waits, NotForGoodBetweenARootAndAQueuedSubgraphThatItAsksToYield) {
  std::atomic<int> runs_of_b = 0;
  std::atomic<bool> b_started = false;
  const Probe waits_for_the_request([&](const Probe::Call& call) {
    if (runs_of_b++ != 0) return;
    b_started = true;
    // Not for good: an execution that takes the turns that it needs before it asks for the VTCM asks nothing.
    const auto until = std::chrono::steady_clock::now() + watchdog_bound() / 5;
    while (!asked_to_yield(call.graph) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  const LoadedGraph a(add_two(), without_vtcm_timeout());
  const LoadedGraph b(add_two([&](GraphWriter& g) { waits_for_the_request.add_to(g); }), without_vtcm_timeout());
  Bindings queued = b.bind({kInput});
  ASSERT_EQ(enqueue(a, b, queued), 0);

  auto direct = on_thread("velkor_nn_execute(B)", [&] { return b.execute({kInput}); });
  ASSERT_TRUE(eventually([&] { return b_started.load(); }));
  auto rooted = on_thread("velkor_nn_execute(A), which runs B", [&] { return a.execute({kInput}); });
  expect_added(direct.get(), 2);
  expect_added(rooted.get(), 2);
  EXPECT_EQ(queued.read_outputs()[0].storage(), input_plus(2));
  EXPECT_EQ(runs_of_b, 2);
}

// Each execution of the other graph takes the VTCM over from the one that retains it, however the two meet.
TEST_F(Waits, NotForAHandOverThatRetentionMissed) {
  const LoadedGraph retaining(add_two(), without_vtcm_timeout());
  const LoadedGraph other(add_two(), without_vtcm_timeout());
  ASSERT_EQ(velkor_nn_set_retention_mode(retaining.env(), retaining.handle(), 1), 0);
  const auto duration = watchdog_bound() < 10s ? 3s : 5s;
  std::atomic<bool> other_done = false;
  struct Tally {
    int runs = 0;
    int timeouts = 0;
    int failures = 0;
  };
  const auto execute_while = [](const LoadedGraph& graph, std::string label, const std::function<bool()>& going) {
    Tally tally;
    Bindings io = graph.bind({kInput});
    while (going()) {
      const int32_t status = watched(label, [&] { return graph.execute(io); });
      ++tally.runs;
      tally.timeouts += is_vtcm_timeout(status);
      tally.failures += status != 0 || io.read_outputs()[0].storage() != input_plus(2);
    }
    return tally;
  };
  auto kept = std::async(std::launch::async, [&] {
    return execute_while(retaining, "velkor_nn_execute(a graph in retention mode)", [&] { return !other_done; });
  });
  const auto until = std::chrono::steady_clock::now() + duration;
  const Tally others = execute_while(other, "velkor_nn_execute(a graph of the same environment)",
                                     [&] { return std::chrono::steady_clock::now() < until; });
  other_done = true;
  const Tally retained = kept.get();
  EXPECT_EQ(velkor_nn_cached_release_explicit(retaining.env(), retaining.handle()), 0);
  EXPECT_EQ(velkor_nn_set_retention_mode(retaining.env(), retaining.handle(), 0), 0);
  std::printf("retention: %d + %d executions\n", retained.runs, others.runs);
  for (const Tally& tally : {retained, others}) {
    EXPECT_EQ(tally.timeouts, 0);
    EXPECT_EQ(tally.failures, 0);
  }
}

// What an op passes to the call that it makes of its own graph.
struct Own {
  velkor_nn_env_t env;
  VelkorNNGraph* graph;
  VelkorNNGraph* subgraph;  // of the graph's, idle
  Bindings& io;             // for the graph or the subgraph, which have the same shapes
  const ByteVector& patch;  // that the graph would take
};

struct OwnCall {
  const char* name;
  int32_t (*call)(const Own&);
  // Loads the graph with deferred compiles, which run before it executes, so that the call has work to do.
  bool deferred = false;
};

const OwnCall kOwnCalls[] = {
    {"velkor_nn_trigger_recompile", [](const Own& o) { return velkor_nn_trigger_recompile(o.env, o.graph); }},
    {"velkor_nn_apply_graph_patch",
     [](const Own& o) { return velkor_nn_apply_graph_patch(o.env, o.graph, o.patch.data(), o.patch.size()); }},
    {"velkor_nn_execute_graph",
     [](const Own& o) {
       const TaggedIo call(o.io);
       return velkor_nn_execute_graph(o.env, o.graph, call.args.data(), call.count());
     }},
    {"velkor_nn_run_deferred_compiles", [](const Own& o) { return velkor_nn_run_deferred_compiles(o.env, o.graph); },
     true},
    {"velkor_nn_enqueue_subgraph",
     [](const Own& o) {
       return velkor_nn_enqueue_subgraph(o.env, o.graph, o.subgraph, 1, o.io.inputs.data(), 1, o.io.outputs.data(), 1);
     }},
    {"velkor_nn_configure_graph",
     [](const Own& o) {
       const TaggedIo call(o.io, o.subgraph);
       return velkor_nn_configure_graph(o.env, o.graph, call.args.data(), call.count());
     }},
    {"velkor_nn_delete", [](const Own& o) { return velkor_nn_delete(o.env, o.graph); }},
    {"velkor_nn_set_option", [](const Own& o) { return velkor_nn_set_option(o.env, o.graph, "chkpt_check", "1"); }},
};

// An op of graph G calls a function that needs G while G's execution, the op's own, holds it: the call answers at
// once, and the execution goes on. G is either executed itself or run as a subgraph by its root.
TEST_F(Waits, ForNothingThatTheirOwnExecutionHolds) {
  for (const bool as_subgraph : {false, true}) {
    for (const OpOptions& on : {OpOptions{}, kOnVector}) {
      for (const OwnCall& own : kOwnCalls) {
        const std::string label =
            fmt::format("{}(G) from an op of G on the {} list{}", own.name,
                        on.list == RunList::kMain ? "main" : "vector", as_subgraph ? ", which its root runs" : "");
        SCOPED_TRACE(label);
        std::optional<Own> context;
        std::atomic<int> calls = 0;
        int32_t answer = 99;
        bool says_why = false;
        const Probe calls_own_graph([&](const Probe::Call&) {
          if (calls++ != 0) return;
          log_.clear();
          answer = watched(label, [&] { return own.call(*context); });
          says_why = log_.contains(kOwnExecutionHolds);
        });
        const LoadedGraph root(add_two(), without_vtcm_timeout());
        LoadOptions options = without_vtcm_timeout(as_subgraph ? under_root(root) : LoadOptions{});
        if (own.deferred) options.options.push_back({"deferred_compiles", "1"});
        const SerializedGraph bytes = adds_and_two(1, [&](GraphWriter& g) { calls_own_graph.add_to(g, 0, on); });
        const LoadedGraph graph(bytes, options);
        if (own.deferred) {
          ASSERT_EQ(velkor_nn_run_deferred_compiles(graph.env(), graph.handle()), 0);
        }
        const LoadedGraph other(add_two(), without_vtcm_timeout(under_root(as_subgraph ? root : graph)));
        Bindings io = other.bind({kInput});
        const ByteVector patch = patch_to_add(bytes, 2);
        context.emplace(Own{graph.env(), graph.handle(), other.handle(), io, patch});

        if (as_subgraph) {
          Bindings queued = graph.bind({kInput});
          ASSERT_EQ(enqueue(root, graph, queued), 0);
          expect_added(watched("velkor_nn_execute(R), which runs G", [&] { return root.execute({kInput}); }), 2);
          EXPECT_EQ(queued.read_outputs()[0].storage(), input_plus(3));
        } else {
          expect_added(watched("velkor_nn_execute(G)", [&] { return graph.execute({kInput}); }), 3);
        }
        EXPECT_EQ(calls, 1);
        EXPECT_NE(answer, 0);
        EXPECT_TRUE(says_why) << log_.text();
      }
    }
  }
  // The patch that the ops were refused works from outside.
  const SerializedGraph bytes = adds_and_two(1);
  const LoadedGraph graph(bytes, without_vtcm_timeout());
  const ByteVector patch = patch_to_add(bytes, 5);
  ASSERT_EQ(velkor_nn_apply_graph_patch(graph.env(), graph.handle(), patch.data(), patch.size()), 0) << log_.text();
  expect_added(graph.execute({kInput}), 7);
}

// X's execution holds the VTCM that an execution of Y, which has no other client to wait for, would wait for.
TEST_F(Waits, NotForTheVtcmThatTheirOwnExecutionHolds) {
  for (const OpOptions& on : {OpOptions{}, kOnVector}) {
    const std::string label = fmt::format("velkor_nn_execute(Y) from an op of X on the {} list",
                                          on.list == RunList::kMain ? "main" : "vector");
    SCOPED_TRACE(label);
    const LoadedGraph y(add_two(), without_vtcm_timeout());
    int32_t answer = 99;
    bool says_why = false;
    const Probe executes_y([&](const Probe::Call&) {
      log_.clear();
      answer = watched(label, [&] { return y.execute({kInput}).status; });
      says_why = log_.contains("holds the VTCM");
    });
    const LoadedGraph x(add_two([&](GraphWriter& g) { executes_y.add_to(g, 0, on); }), without_vtcm_timeout());
    expect_added(watched("velkor_nn_execute(X)", [&] { return x.execute({kInput}); }), 2);
    EXPECT_NE(answer, 0);
    EXPECT_FALSE(is_vtcm_timeout(answer)) << answer;
    EXPECT_TRUE(says_why) << log_.text();
  }
}

// A root and `depth` subgraphs, each queued by an op of the one above: however deep, the innermost op's calls of its
// own graph are known for what they are.
TEST_F(Waits, ForTheirOwnGraphAtAnyDepthOfSubgraphs) {
  for (const int depth : {8, 12}) {
    for (const bool deletes : {true, false}) {
      const std::string label = fmt::format("{}(its own graph) from an op {} subgraphs deep",
                                            deletes ? "velkor_nn_delete" : "velkor_nn_set_option", depth);
      SCOPED_TRACE(label);
      std::vector<int32_t> offsets(depth + 1, 0);
      std::vector<VelkorNNGraph*> handles(depth + 1, nullptr);
      velkor_nn_env_t env = 0;
      int32_t answer = 99;
      bool says_why = false;
      std::atomic<bool> armed = false;
      const Probe nests([&](const Probe::Call& call) {
        if (!armed) return;
        if (call.tag < depth) return call.graph.enqueue_subgraph({offsets[call.tag + 1], 1});
        log_.clear();
        answer = watched(label, [&] {
          return deletes ? velkor_nn_delete(env, handles[depth])
                         : velkor_nn_set_option(env, handles[depth], "chkpt_check", "1");
        });
        says_why = log_.contains(kOwnExecutionHolds);
      });
      const auto probing = [&](int32_t tag) {
        GraphWriter graph;
        nests.add_to(graph, tag);
        return graph.serialize();
      };
      std::vector<std::unique_ptr<LoadedGraph>> graphs;
      graphs.push_back(std::make_unique<LoadedGraph>(probing(0), without_vtcm_timeout()));
      for (int i = 1; i <= depth; ++i) {
        graphs.push_back(std::make_unique<LoadedGraph>(probing(i), without_vtcm_timeout(under_root(*graphs[0]))));
      }
      for (int i = 0; i <= depth; ++i) {
        ASSERT_EQ(graphs[i]->load_status(), 0);
        handles[i] = graphs[i]->handle();
        if (i > 0) offsets[i] = static_cast<int32_t>(id_of(*graphs[i]) - id_of(*graphs[i - 1]));
      }
      env = graphs[0]->env();
      armed = true;
      Bindings none = graphs[0]->bind();
      EXPECT_EQ(watched("velkor_nn_execute(the root)", [&] { return graphs[0]->execute(none); }), 0);
      armed = false;
      EXPECT_NE(answer, 0);
      EXPECT_TRUE(says_why) << log_.text();
    }
  }
}

// A call from inside an execution that needs nothing the execution holds works as it does from outside.
TEST_F(Waits, OnlyForWhatTheExecutionHolds) {
  const SerializedGraph plain = add_two();
  const LoadedGraph idle(plain, without_vtcm_timeout());
  VelkorNNGraph* doomed = nullptr;
  ASSERT_EQ(velkor_nn_deserialize_graph(idle.env(), &doomed, 0, plain.graph.data(), plain.graph.size(), &kNoVtcmTimeout,
                                        1, nullptr, 0),
            0);
  uint32_t doomed_id = 0;
  ASSERT_EQ(velkor_nn_get_id_from_graph(idle.env(), &doomed_id, doomed), 0);

  int32_t set = 99, deleted = 99;
  const Probe touches_others([&](const Probe::Call&) {
    set = watched("velkor_nn_set_option(an idle graph) from a worker op",
                  [&] { return velkor_nn_set_option(idle.env(), idle.handle(), "chkpt_check", "1"); });
    deleted = watched("velkor_nn_delete(an idle graph) from a worker op",
                      [&] { return velkor_nn_delete(idle.env(), doomed); });
  });
  const LoadedGraph graph(add_two([&](GraphWriter& g) { touches_others.add_to(g, 0, kOnVector); }),
                          without_vtcm_timeout());
  expect_added(watched("velkor_nn_execute(R)", [&] { return graph.execute({kInput}); }), 2);
  EXPECT_EQ(set, 0) << log_.text();
  char value[16] = {};
  EXPECT_EQ(velkor_nn_get_option(idle.env(), idle.handle(), "chkpt_check", value, sizeof value), 0);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(deleted, 0) << log_.text();
  VelkorNNGraph* found = nullptr;
  EXPECT_NE(velkor_nn_get_graph_from_id(idle.env(), &found, doomed_id), 0);
  if (deleted != 0) velkor_nn_delete(idle.env(), doomed);

  for (const OpOptions& on : {OpOptions{}, kOnVector}) {
    char own_value[16] = {};
    int32_t got = 99;
    VelkorNNGraph* self = nullptr;
    const Probe reads_own([&](const Probe::Call&) {
      got = watched("velkor_nn_get_option(its own graph) from an op",
                    [&] { return velkor_nn_get_option(idle.env(), self, "chkpt_check", own_value, sizeof own_value); });
    });
    const LoadedGraph reading(add_two([&](GraphWriter& g) { reads_own.add_to(g, 0, on); }), without_vtcm_timeout());
    self = reading.handle();
    ASSERT_EQ(velkor_nn_set_option(reading.env(), self, "chkpt_check", "1"), 0);
    expect_added(watched("velkor_nn_execute(G)", [&] { return reading.execute({kInput}); }), 2);
    EXPECT_EQ(got, 0);
    EXPECT_STREQ(own_value, "1");
  }
}

}  // namespace
}  // namespace vrek::testing
