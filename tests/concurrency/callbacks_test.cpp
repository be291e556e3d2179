// Log callbacks that call the library back from wherever a line is written, and what retention and programs meet on
// other threads: every call returns, and what a callback does to the object that its line is about breaks nothing.

#include <velkor/gpe.h>
#include <velkor/log.h>

#include <deque>
#include <optional>
#include <thread>

#include "platform/api_log.h"
#include "sim/compute_resource.h"
#include "testing/writer/program_writer.h"
#include "tests/concurrency/concurrency_fixtures.h"

namespace vrek::testing {
namespace {

constexpr int32_t kNotAnswered = 99;
constexpr int32_t kYielded = 1;  // what velkor_nn_check_yield_cached_release answers once it has given the VTCM back

// Sets the runtime log's callback and level for as long as it lives.
class RuntimeLogCallback {
 public:
  RuntimeLogCallback(velkor_nn_log_callback_t callback, int32_t level) : level_(GetLogPriorityLevel()) {
    velkor_nn_set_log_callback(callback);
    velkor_nn_set_log_level(0, level);
  }
  ~RuntimeLogCallback() {
    velkor_nn_set_log_callback(nullptr);
    velkor_nn_set_log_level(0, level_);
  }

 private:
  int32_t level_;
};

// The same for the backend's log.
class ApiLogCallback {
 public:
  ApiLogCallback(LogCallback callback, uint32_t level) : level_(getCurrentLogLevel()) {
    setCurrentLogCallback(callback);
    setCurrentLogLevel(level);
  }
  ~ApiLogCallback() {
    setCurrentLogCallback(nullptr);
    setCurrentLogLevel(level_);
  }

 private:
  uint32_t level_;
};

// Once a line says that a graph is asked for its VTCM, deletes the graph, trying again at later lines where the
// thread that writes them may not wait for another user of the graph.
struct DeletesWhenAskedToYield {
  static inline velkor_nn_env_t env = 0;
  static inline std::atomic<VelkorNNGraph*> doomed = nullptr;
  static inline std::atomic<bool> asked = false;
  static inline std::atomic<int32_t> answer = kNotAnswered;

  static void callback(int32_t /*level*/, const char* format, va_list args) {
    thread_local bool inside = false;
    if (inside) return;
    if (kivra::lock_order::format_now(format, args).find("Yield request") != std::string::npos) asked = true;
    if (!asked) return;
    VelkorNNGraph* const graph = doomed.exchange(nullptr);
    if (graph == nullptr) return;
    inside = true;
    const int32_t status = velkor_nn_delete(env, graph);
    inside = false;
    if (status == 0) {
      answer = status;
    } else {
      doomed = graph;
    }
  }
};

// A second graph, loaded in the environment of `beside`, in retention mode and executed once, so that it keeps the VTCM
// idle; its bytes live as long as it may read them.
struct Retained {
  SerializedGraph bytes = add_two();
  VelkorNNGraph* graph = nullptr;
};

void keep_the_vtcm(const LoadedGraph& beside, Retained& retained) {
  const ByteVector& graph = retained.bytes.graph;
  ASSERT_EQ(velkor_nn_deserialize_graph(beside.env(), &retained.graph, 0, graph.data(), graph.size(), &kNoVtcmTimeout,
                                        1, nullptr, 0),
            0);
  ASSERT_EQ(velkor_nn_set_retention_mode(beside.env(), retained.graph, 1), 0);
  Bindings io = beside.bind({kInput});
  ASSERT_EQ(velkor_nn_execute(beside.env(), retained.graph, io.inputs.data(), 1, io.outputs.data(), 1), 0);
  ASSERT_TRUE(sim::resource_use().vtcm_held);
}

class Callbacks : public ::testing::Test {
 protected:
  LogCapture log_;
};

// Y is in retention mode and keeps the VTCM; X's execution asks it back, and a host's thread gives it back as the
// platform's request allows. The callback deletes Y on the line that the request writes: inside the platform's call
// into Y's reservation, that delete would free what the call goes on to use.
TEST_F(Callbacks, OfTheLogThatDeleteTheRetainedGraphThatIsAskedForItsVtcm) {
  const LoadedGraph x(add_two(), without_vtcm_timeout());
  Retained retained;
  ASSERT_NO_FATAL_FAILURE(keep_the_vtcm(x, retained));
  VelkorNNGraph* const y = retained.graph;
  uint32_t y_id = 0;
  ASSERT_EQ(velkor_nn_get_id_from_graph(x.env(), &y_id, y), 0);

  DeletesWhenAskedToYield::env = x.env();
  DeletesWhenAskedToYield::doomed = y;
  {
    const RuntimeLogCallback deleting(DeletesWhenAskedToYield::callback, VELKOR_LOG_INFO);
    auto host = on_thread("velkor_nn_check_yield_cached_release(Y) once X waits", [&] {
      while (sim::resource_use().waiters == 0) std::this_thread::yield();
      while (velkor_nn_check_yield_cached_release(x.env(), y) != kYielded) std::this_thread::yield();
      return true;
    });
    expect_added(watched("velkor_nn_execute(X), which asks Y for the VTCM", [&] { return x.execute({kInput}); }), 2);
    EXPECT_TRUE(host.get());
    // A line of a thread that holds nothing, for a delete that was refused to X's thread while the host held Y.
    vrekdsp_log(VELKOR_LOG_INFO, "both calls have returned\n");
  }
  EXPECT_TRUE(DeletesWhenAskedToYield::asked);
  EXPECT_EQ(DeletesWhenAskedToYield::answer, 0);
  VelkorNNGraph* found = nullptr;
  EXPECT_NE(velkor_nn_get_graph_from_id(x.env(), &found, y_id), 0);
  if (VelkorNNGraph* left = DeletesWhenAskedToYield::doomed.exchange(nullptr)) velkor_nn_delete(x.env(), left);
  expect_added(x.execute({kInput}), 2);
}

// Counts its lines in a state that the test frees once it has replaced the callback, and how many came after that.
struct FreedWhenReplaced {
  static inline std::atomic<bool> replaced = false;
  static inline std::atomic<int> late = 0;
  static inline std::atomic<int>* lines = nullptr;

  static void callback(int32_t /*level*/, const char* /*format*/, va_list /*args*/) {
    if (replaced) ++late;
    ++*lines;
  }
};

// X waits for the VTCM that Y keeps idle, and the lines that it writes inside that wait ("Yield request", "VTCM request
// timeout") wait too. The callback is cleared, or replaced, and its state freed meanwhile: the lines that reach a
// callback once X's wait has timed out reach the one that is set then, never the old one.
TEST_F(Callbacks, OfTheRuntimeLogThatAreReplacedWhileTheirLinesWaitAreNotCalledAgain) {
  const velkor_nn_log_callback_t kReplacements[] = {nullptr, [](int32_t, const char*, va_list) {}};
  for (const velkor_nn_log_callback_t replacement : kReplacements) {
    const LoadedGraph x(add_two(), {.options = {{"vtcm_request_timeout", "300000"}}});
    Retained retained;
    ASSERT_NO_FATAL_FAILURE(keep_the_vtcm(x, retained));
    auto state = std::make_unique<std::atomic<int>>(0);
    FreedWhenReplaced::lines = state.get();
    FreedWhenReplaced::replaced = false;
    FreedWhenReplaced::late = 0;
    const RuntimeLogCallback counting(FreedWhenReplaced::callback, VELKOR_LOG_DEBUG);

    auto executed = on_thread("velkor_nn_execute(X) while Y keeps the VTCM", [&] { return x.execute({kInput}); });
    ASSERT_TRUE(eventually([] { return sim::resource_use().waiters != 0; }));
    watched("velkor_nn_set_log_callback while X waits", [&] { return velkor_nn_set_log_callback(replacement); });
    FreedWhenReplaced::replaced = true;
    state.reset();
    EXPECT_TRUE(is_vtcm_timeout(executed.get().status));
    EXPECT_EQ(FreedWhenReplaced::late, 0);
    EXPECT_EQ(velkor_nn_delete(x.env(), retained.graph), 0);
  }
}

// Holds its first call, which replaces the callback itself, long enough for the test to replace it too.
struct ReplacesItself {
  static inline std::atomic<bool> entered = false;
  static inline std::atomic<bool> inside = false;

  static void callback(int32_t /*level*/, const char* /*format*/, va_list /*args*/) {
    if (entered.exchange(true)) return;
    inside = true;
    std::this_thread::sleep_for(kSettle);
    velkor_nn_set_log_callback(nullptr);
    inside = false;
  }
};

// Another thread is inside the callback when it is replaced: the setter returns once that call has, and the call's
// own setter, inside the callback that it replaces, does not wait for itself.
TEST_F(Callbacks, OfTheRuntimeLogHaveReturnedWhenTheirSetterReturns) {
  const RuntimeLogCallback replacing(ReplacesItself::callback, VELKOR_LOG_ERROR);
  auto logged =
      on_thread("a line whose callback replaces itself", [] { return vrekdsp_log(VELKOR_LOG_ERROR, "a line\n"); });
  ASSERT_TRUE(eventually([] { return ReplacesItself::entered.load(); }));
  watched("velkor_nn_set_log_callback while another thread is in the callback",
          [] { return velkor_nn_set_log_callback([](int32_t, const char*, va_list) {}); });
  EXPECT_FALSE(ReplacesItself::inside);
  EXPECT_EQ(logged.get(), 0);
}

// Executes a graph at the first line that a thread writes while it deletes another.
struct ExecutesWhileDeleting {
  static inline thread_local bool deleting = false;
  static inline const LoadedGraph* other = nullptr;
  static inline std::atomic<int32_t> answer = kNotAnswered;

  static void callback(int32_t /*level*/, const char* /*format*/, va_list /*args*/) {
    if (!deleting || other == nullptr) return;
    deleting = false;
    answer = other->execute({kInput}).status;
  }
};

// Y is in retention mode and keeps the VTCM until it is destroyed, after its delete has let go of the registry. A
// line that the destruction writes reaches the callback only once Y is gone: before, the callback's execution of X
// would wait for the VTCM that Y, half destroyed, still keeps.
TEST_F(Callbacks, OfTheLogThatExecuteWhileARetainedGraphIsDestroyed) {
  const LoadedGraph x(add_two(), without_vtcm_timeout());
  Retained retained;
  ASSERT_NO_FATAL_FAILURE(keep_the_vtcm(x, retained));
  VelkorNNGraph* const y = retained.graph;

  ExecutesWhileDeleting::other = &x;
  const RuntimeLogCallback executing(ExecutesWhileDeleting::callback, VELKOR_LOG_DEBUG);
  const int32_t deleted = watched("velkor_nn_delete(Y), whose lines execute X", [&] {
    ExecutesWhileDeleting::deleting = true;
    const int32_t status = velkor_nn_delete(x.env(), y);
    ExecutesWhileDeleting::deleting = false;
    return status;
  });
  ExecutesWhileDeleting::other = nullptr;
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(ExecutesWhileDeleting::answer, 0);
}

// A program whose first subgraph, which adds 3, can hold its execution at a gate; the second adds 12.
SerializedProgram gated_program(const Gate& gate) {
  ProgramWriter program;
  const uint32_t between = program.intermediate(kCodes);
  program.node(adds_and_two(1, [&](GraphWriter& g) { gate.add_to(g); }), {program.input(kCodes)}, {between});
  program.node(adds_and_two(10), {between}, {program.output(kCodes)});
  return program.serialize();
}
constexpr int kGatedProgramAdds = 3 + 12;

// An environment, and the programs that a test loads in it.
class Programs {
 public:
  Programs() { EXPECT_EQ(velkor_nn_open(nullptr, &env_), 0); }
  ~Programs() {
    for (VelkorNNGraph* program : loaded_) EXPECT_EQ(gpe_delete(env_, program), 0);
    EXPECT_EQ(velkor_nn_close(env_), 0);
  }

  velkor_nn_env_t env() const { return env_; }

  int32_t load(const SerializedProgram& program, uint32_t id, VelkorNNGraph** handle) {
    ByteVector& intermediate = intermediates_.emplace_back(program.buffer_size + 64, kPoison);
    return gpe_deserialize_graph(env_, handle, id, program.blob.data(), program.blob.size(), &kNoVtcmTimeout, 1,
                                 nullptr, 0, intermediate.data());
  }
  // Deleted at the end.
  VelkorNNGraph* keep(VelkorNNGraph* program) { return loaded_.emplace_back(program); }

  Execution execute(VelkorNNGraph* program) {
    Bindings io(std::vector{kInput}, std::vector{kCodes});
    const int32_t status = gpe_execute_novalidate(env_, program, io.inputs.data(), 1, io.outputs.data(), 1);
    return {status, io.read_outputs()};
  }

 private:
  velkor_nn_env_t env_ = 0;
  std::deque<ByteVector> intermediates_;
  std::vector<VelkorNNGraph*> loaded_;
};

// At every line, reads the size of another program, which takes the program registry's lock.
struct ReadsAProgram {
  static inline std::atomic<VelkorNNGraph*> program = nullptr;
  static inline std::atomic<int> reads = 0;

  static void callback(const char* /*format*/, uint32_t /*level*/, uint64_t /*timestamp*/, va_list /*args*/) {
    thread_local bool inside = false;
    VelkorNNGraph* const other = program;
    if (inside || other == nullptr) return;
    inside = true;
    uint32_t size = 0;
    if (gpe_get_buffer_size(other, &size) == 0) ++reads;
    inside = false;
  }
};

// A load over the id of a program that an execution holds waits for the execution, and writes so before it waits.
// That line reaches the callback only once the load has left its wait: inside it, the callback's read of P2 would
// end its hold by waking the registry's waiters, which the loading thread keeps from being woken while it waits.
TEST_F(Callbacks, OfTheBackendLogThatCallTheLibraryWhileALoadWaitsForAProgram) {
  constexpr uint32_t kP1 = 7, kP2 = 8;
  Gate gate;
  const SerializedProgram gated = gated_program(gate);
  Programs programs;
  VelkorNNGraph *p1 = nullptr, *p2 = nullptr, *again = nullptr;
  ASSERT_EQ(programs.load(gated, kP1, &p1), 0);
  ASSERT_EQ(programs.load(gated, kP2, &p2), 0);
  programs.keep(p2);
  ReadsAProgram::program = p2;
  const ApiLogCallback reading(ReadsAProgram::callback, VREK_LOG_LEVEL_VERBOSE);

  auto [run, load] = meet_at_gate(
      gate, "gpe_execute_novalidate(P1)", [&] { return programs.execute(p1); },
      "gpe_deserialize_graph over P1's id, with a callback that reads P2",
      [&] { return programs.load(gated, kP1, &again); });
  expect_added(run.get(), kGatedProgramAdds);
  ASSERT_EQ(load.get(), 0);
  programs.keep(again);
  ReadsAProgram::program = nullptr;
  EXPECT_GT(ReadsAProgram::reads, 0);
  expect_added(programs.execute(again), kGatedProgramAdds);
}

// On the first line that a thread other than the loading one writes, makes each of the calls that would wait for what
// the load holds: its environment, and the root that it names.
struct CallsFromALoadsWorker {
  static inline velkor_nn_env_t env = 0;
  static inline VelkorNNGraph* root = nullptr;
  static inline std::thread::id loading;
  static inline std::atomic<bool> called = false;
  static inline std::atomic<int32_t> answers[3] = {kNotAnswered, kNotAnswered, kNotAnswered};
  static inline std::atomic<bool> on_a_worker = false;

  static inline std::thread::id caller;
  static inline std::string refusals;  // the lines that the calls wrote, on the caller's thread alone

  static void callback(int32_t /*level*/, const char* format, va_list args) {
    if (std::this_thread::get_id() == loading) return;
    if (called.exchange(true)) {
      if (std::this_thread::get_id() == caller) refusals += kivra::lock_order::format_now(format, args);
      return;
    }
    caller = std::this_thread::get_id();
    on_a_worker = kivra::lock_order::holds_at_or_above(kivra::LockRank::kEnvironmentHold);
    answers[0] = velkor_nn_delete(env, root);
    answers[1] = velkor_nn_delete(env, nullptr);
    answers[2] = velkor_nn_close(env);
  }
};

// The load reads its segments on threads of its own and joins them before it returns; a log callback on one of them
// that closes the environment or deletes the root would wait for the load, which waits for the thread. Those threads
// hold what the load holds, as an execution's workers do, so the calls are refused and the load goes on.
TEST_F(Callbacks, OfTheRuntimeLogOnALoadsWorkerThatWouldWaitForTheLoadAreRefused) {
  GraphWriter writer;
  TensorId value = writer.input(kCodes);
  for (int i = 0; i < 24; ++i) value = increment(writer, value, i % 2 == 0 ? OpOptions{} : kOnVector);
  writer.output(value);
  const SerializedGraph segmented = writer.serialize({.segments = 8});

  const auto environment = std::make_shared<Environment>();
  const LoadedGraph root(add_two(), {.environment = environment});
  ASSERT_EQ(root.load_status(), 0);
  LoadOptions options = under_root(root);
  options.options.push_back({"concurrent_deserialize_enable", "4"});
  options.environment = environment;
  CallsFromALoadsWorker::env = environment->handle();
  CallsFromALoadsWorker::root = root.handle();
  CallsFromALoadsWorker::loading = std::this_thread::get_id();
  std::optional<LoadedGraph> loaded;
  {
    const RuntimeLogCallback calling(CallsFromALoadsWorker::callback, VELKOR_LOG_DEBUG);
    watched("velkor_nn_deserialize_graph in 8 segments on 4 threads, with a callback that closes and deletes",
            [&] { loaded.emplace(segmented, options); });
  }
  ASSERT_TRUE(CallsFromALoadsWorker::called);
  EXPECT_TRUE(CallsFromALoadsWorker::on_a_worker);
  for (const std::atomic<int32_t>& answer : CallsFromALoadsWorker::answers) EXPECT_EQ(answer, -1);
  const std::string& lines = CallsFromALoadsWorker::refusals;
  EXPECT_THAT(lines, ::testing::ContainsRegex("Delete of graph 0x[0-9a-f]+ refused"));
  EXPECT_THAT(lines, HasSubstr("Delete of graph (nil) refused"));
  EXPECT_THAT(lines, ::testing::ContainsRegex("Close of environment 0x[0-9a-f]+ refused"));
  ASSERT_EQ(loaded->load_status(), 0);
  expect_added(loaded->execute({kInput}), 24);
  expect_added(root.execute({kInput}), 2);
}

// P runs Q, which it has queued, while Q's direct execution has Q's turn: P gives the VTCM back and waits for that
// turn. Q is in retention mode, and its execution must end by giving the VTCM to P rather than keeping it.
TEST(Retention, GivesWayToAnExecutionThatGaveTheVtcmBackToWaitForASubgraph) {
  Gate gate;
  const LoadedGraph p(add_two(), without_vtcm_timeout());
  const LoadedGraph q(add_two([&](GraphWriter& g) { gate.add_to(g); }), without_vtcm_timeout());
  ASSERT_EQ(velkor_nn_set_retention_mode(q.env(), q.handle(), 1), 0);
  Bindings queued = q.bind({kInput});
  ASSERT_EQ(enqueue(p, q, queued), 0);

  auto [direct, rooted] = meet_at_gate(
      gate, "velkor_nn_execute(Q), in retention mode", [&] { return q.execute({kInput}); },
      "velkor_nn_execute(P), which runs Q", [&] { return p.execute({kInput}); });
  expect_added(direct.get(), 2);
  expect_added(rooted.get(), 2);
  EXPECT_EQ(queued.read_outputs()[0].storage(), input_plus(2));
  EXPECT_EQ(velkor_nn_cached_release_explicit(q.env(), q.handle()), 0);
  EXPECT_EQ(velkor_nn_set_retention_mode(q.env(), q.handle(), 0), 0);
}

// As above, but Q's direct execution is in another environment, which P's wait does not count in: Q keeps the VTCM
// when it ends, and P, which holds Q to run it, waits for the VTCM. A delete of Q then waits for P, and since no
// caller can name Q to give the VTCM back any more, the delete gives it back itself.
TEST(Retention, OfAGraphThatIsDeletedEndsForTheCallsThatTheDeleteWaitsFor) {
  Gate gate;
  velkor_nn_env_t elsewhere = 0;
  ASSERT_EQ(velkor_nn_open(nullptr, &elsewhere), 0);
  const LoadedGraph p(add_two(), without_vtcm_timeout());
  const SerializedGraph gated = add_two([&](GraphWriter& g) { gate.add_to(g); });
  VelkorNNGraph* q = nullptr;
  ASSERT_EQ(velkor_nn_deserialize_graph(p.env(), &q, 0, gated.graph.data(), gated.graph.size(), &kNoVtcmTimeout, 1,
                                        nullptr, 0),
            0);
  ASSERT_EQ(velkor_nn_set_retention_mode(p.env(), q, 1), 0);
  Bindings queued = p.bind({kInput});
  Bindings direct_io = p.bind({kInput});
  ASSERT_EQ(velkor_nn_enqueue_subgraph(p.env(), p.handle(), q, 1, queued.inputs.data(), 1, queued.outputs.data(), 1),
            0);

  auto [direct, rooted] = meet_at_gate(
      gate, "velkor_nn_execute(Q) in another environment, in retention mode",
      [&] { return velkor_nn_execute(elsewhere, q, direct_io.inputs.data(), 1, direct_io.outputs.data(), 1); },
      "velkor_nn_execute(P), which runs Q", [&] { return p.execute({kInput}); });
  EXPECT_EQ(direct.get(), 0);
  ASSERT_TRUE(eventually([] { return sim::resource_use().waiters != 0; }));
  auto deleted = on_thread("velkor_nn_delete(Q) while P holds it", [&] { return velkor_nn_delete(p.env(), q); });
  expect_added(rooted.get(), 2);
  EXPECT_EQ(deleted.get(), 0);
  EXPECT_EQ(queued.read_outputs()[0].storage(), input_plus(2));
  EXPECT_EQ(velkor_nn_close(elsewhere), 0);
}

// Y keeps the VTCM after its execution, idle, and nobody holds it; P's execution waits for that VTCM. A delete of every
// graph takes both out and waits for P, and nobody can name Y to give the VTCM back any more: the delete does.
TEST(Retention, OfAnIdleGraphEndsForTheCallsThatADeleteOfEveryGraphWaitsFor) {
  const LoadedGraph p(add_two(), without_vtcm_timeout());
  Retained y;
  ASSERT_NO_FATAL_FAILURE(keep_the_vtcm(p, y));

  auto executed = on_thread("velkor_nn_execute(P) while Y keeps the VTCM", [&] { return p.execute({kInput}); });
  ASSERT_TRUE(eventually([] { return sim::resource_use().waiters != 0; }));
  auto deleted =
      on_thread("velkor_nn_delete(every graph) while P waits", [&] { return velkor_nn_delete(p.env(), nullptr); });
  expect_added(executed.get(), 2);
  EXPECT_EQ(deleted.get(), 0);
}

// One host gives back what P and Y keep. P's execution waits for the VTCM that Y keeps idle: a release of P that waited
// for that execution would wait for the host's own release of Y, which comes next. It answers at once, and the
// execution gives the VTCM back when it ends.
TEST(Retention, IsGivenBackWithoutWaitingForAnExecutionThatWaitsForTheVtcm) {
  const LoadedGraph p(add_two(), without_vtcm_timeout());
  ASSERT_EQ(velkor_nn_set_retention_mode(p.env(), p.handle(), 1), 0);
  Retained y;
  ASSERT_NO_FATAL_FAILURE(keep_the_vtcm(p, y));

  auto executed = on_thread("velkor_nn_execute(P) while Y keeps the VTCM", [&] { return p.execute({kInput}); });
  ASSERT_TRUE(eventually([] { return sim::resource_use().waiters != 0; }));
  EXPECT_EQ(watched("velkor_nn_cached_release_explicit(P) while its execution waits for the VTCM",
                    [&] { return velkor_nn_cached_release_explicit(p.env(), p.handle()); }),
            0);
  EXPECT_EQ(velkor_nn_cached_release_explicit(p.env(), y.graph), 0);
  expect_added(executed.get(), 2);
  EXPECT_FALSE(sim::resource_use().vtcm_held);
  EXPECT_EQ(velkor_nn_delete(p.env(), y.graph), 0);
}

// A graph that keeps the VTCM idle gives it back when its retention mode is turned off: a release is refused outside
// retention mode, and nothing else would end the keeping.
TEST(Retention, OfAnIdleGraphEndsWhenItIsTurnedOff) {
  const LoadedGraph p(add_two(), without_vtcm_timeout());
  Retained y;
  ASSERT_NO_FATAL_FAILURE(keep_the_vtcm(p, y));
  EXPECT_EQ(velkor_nn_set_retention_mode(p.env(), y.graph, 0), 0);
  EXPECT_FALSE(sim::resource_use().vtcm_held);
  expect_added(watched("velkor_nn_execute(P) once Y is out of retention mode", [&] { return p.execute({kInput}); }), 2);
  EXPECT_EQ(velkor_nn_delete(p.env(), y.graph), 0);
}

// A release asked of a graph in retention mode while it runs is made when that execution ends, which keeps nothing.
TEST(Retention, AskedOfARunningExecutionIsMadeWhenItEnds) {
  Gate gate;
  const LoadedGraph p(add_two([&](GraphWriter& g) { gate.add_to(g); }), without_vtcm_timeout());
  ASSERT_EQ(velkor_nn_set_retention_mode(p.env(), p.handle(), 1), 0);

  auto executed = on_thread("velkor_nn_execute(P), held at its gate", [&] { return p.execute({kInput}); });
  ASSERT_TRUE(eventually([&] { return gate.reached(); }));
  EXPECT_EQ(watched("velkor_nn_cached_release_explicit(P) while it runs",
                    [&] { return velkor_nn_cached_release_explicit(p.env(), p.handle()); }),
            0);
  EXPECT_TRUE(sim::resource_use().vtcm_held);
  gate.open();
  expect_added(executed.get(), 2);
  EXPECT_FALSE(sim::resource_use().vtcm_held);
}

// A delete of every graph leaves a program its subgraphs, and the graphs loaded afterwards are nobody's but their
// callers', whatever memory they take.
TEST_F(Callbacks, NoneOfTheProgramThroughADeleteOfEveryGraph) {
  constexpr int kLaterGraphs = 8;
  Gate open;
  open.open();
  const SerializedProgram program = gated_program(open);
  Programs programs;
  VelkorNNGraph* loaded = nullptr;
  ASSERT_EQ(programs.load(program, 0, &loaded), 0);
  ASSERT_EQ(velkor_nn_delete(programs.env(), nullptr), 0);
  std::vector<std::unique_ptr<LoadedGraph>> later;
  for (int i = 0; i < kLaterGraphs; ++i) later.push_back(std::make_unique<LoadedGraph>(add_two()));

  expect_added(programs.execute(loaded), kGatedProgramAdds);
  EXPECT_EQ(gpe_delete(programs.env(), loaded), 0);
  for (const auto& graph : later) expect_added(graph->execute({kInput}), 2);
}

}  // namespace
}  // namespace vrek::testing
