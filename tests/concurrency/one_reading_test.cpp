// Settings that change while calls use them: the thread counts, the core and the dual-graph barrier. Another thread
// changes each at every point of the calls that read it (before they begin, across their yields, between them), and
// every call answers as it would under one of the states, the old or the new, never as under two.

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "tests/concurrency/concurrency_fixtures.h"

namespace vrek::testing {
namespace {

// Runs `call` on each of `threads` threads, under the watchdog, while `change` is called over and over on another;
// `change` is told how often it has been called. The calls begin once the setting has changed twice, and each thread
// makes `rounds` of them and goes on until `seen` says that the calls have met what the test is about: on a loaded
// machine the changes can stall for as long as a thread's rounds take.
template <typename Change, typename Call, typename Seen>
void while_changing(Change change, int threads, int rounds, Call call, Seen seen) {
  std::atomic<bool> done = false;
  std::atomic<uint32_t> changes = 0;
  auto changer = on_thread("the changes of a setting", [&] {
    for (uint32_t step = 0; !done; ++step) {
      change(step);
      changes = step + 1;
    }
  });
  std::vector<std::future<void>> callers;
  for (int thread = 0; thread < threads; ++thread) {
    callers.push_back(on_thread("a call beside the changes", [&, thread] {
      while (changes < 2) std::this_thread::yield();
      for (int round = 0; round < rounds || !seen(); ++round) call(thread);
    }));
  }
  for (std::future<void>& caller : callers) caller.get();
  done = true;
  changer.get();
}

template <typename Change, typename Call>
void while_changing(Change change, int threads, int rounds, Call call) {
  while_changing(change, threads, rounds, call, [] { return true; });
}

class OneReading : public ::testing::Test {
 protected:
  const LogCapture quiet_;
  const std::shared_ptr<Environment> env_ = std::make_shared<Environment>();
};

// Three graphs share the VTCM and yield it to each other between their ops, while the vector thread count goes round
// 4, 1, 2 and now and then 0. Each op notes the count that its execution runs with, on the main list and in slices on
// the vector list, before and after the yields: an execution that begins with threads notes one count throughout and
// adds 2, and one that begins with none fails before its first op.
TEST_F(OneReading, OfTheThreadCountsLastsTheWholeExecution) {
  // An execution that finds none fails at once, so the count is seldom 0.
  constexpr uint32_t kCounts[] = {4, 1, 2, 4, 1, 2, 4, 0};
  constexpr int kGraphs = 3;
  // The probe's tag is the graph's index. Slices of one op note at once.
  std::array<std::vector<uint32_t>, kGraphs> noted;
  std::mutex noting;
  const Probe note([&](const Probe::Call& call) {
    const std::lock_guard lock(noting);
    noted.at(call.tag).push_back(call.graph.thread_count(kivra::ListType::Vector));
  });
  std::vector<std::unique_ptr<LoadedGraph>> graphs;
  for (int graph = 0; graph < kGraphs; ++graph) {
    graphs.push_back(std::make_unique<LoadedGraph>(add_two([&](GraphWriter& g) {
                                                     for (int op = 0; op < 3; ++op) {
                                                       note.add_to(g, graph);
                                                       sleep_for(g, 1000);
                                                       note.add_to(g, graph, {.slices = 4});
                                                     }
                                                   }),
                                                   without_vtcm_timeout({.environment = env_})));
  }
  std::atomic<int> ran = 0;
  while_changing(
      [&](uint32_t step) {
        velkor_nn_set_thread_count(env_->handle(), VELKOR_NN_THREADS_SORVIK, kCounts[step % std::size(kCounts)]);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      },
      kGraphs, 100,
      [&](int graph) {
        noted[graph].clear();
        const Execution run = graphs[graph]->execute({kInput});
        if (run.status != 0) {
          EXPECT_EQ(run.status, to_result(GraphStatus::Failed));
          EXPECT_THAT(noted[graph], ::testing::IsEmpty());
          return;
        }
        ++ran;
        EXPECT_EQ(run.outputs[0].storage(), input_plus(2));
        ASSERT_EQ(noted[graph].size(), 3u * 5u);
        const std::set<uint32_t> counts(noted[graph].begin(), noted[graph].end());
        EXPECT_EQ(counts.size(), 1u) << "an execution ran with " << ::testing::PrintToString(counts);
        EXPECT_NE(*counts.begin(), 0u);
      });
  EXPECT_GT(ran, 0);
  velkor_nn_set_thread_count(env_->handle(), VELKOR_NN_THREADS_SORVIK, VELKOR_NN_DEFAULT_THREADS);
}

// A graph without ops or outputs runs where the core setting has a split network enabled, which gives every core the
// network's outputs, whether it makes any or not; elsewhere the output that the caller gives it is one too many, and
// the binding refuses it. An execution that bound its buffers under one setting and ran under the other would answer
// that there is nothing to execute. Meanwhile the core's id is read beside its count.
TEST_F(OneReading, OfTheCoreSettingLastsTheWholeCall) {
  GraphWriter writer;
  writer.declare_input(kCodes);
  const LoadedGraph graph(writer.serialize(), {.environment = env_});
  ASSERT_EQ(graph.load_status(), 0);
  std::atomic<int> ran = 0;
  std::atomic<int> refused = 0;
  while_changing(
      [&](uint32_t step) {
        const uint32_t enabled = step % 2;
        EXPECT_EQ(velkor_nn_set_mc_info(env_->handle(), enabled, enabled, 2, step), 0);
      },
      2, 3000,
      [&](int thread) {
        if (thread == 1) {
          uint32_t core = 99;
          EXPECT_EQ(velkor_nn_get_core_id(env_->handle(), &core), 0);
          EXPECT_LE(core, 1u);
        }
        Bindings bindings({kInput}, {kCodes});
        const int32_t status =
            velkor_nn_execute(env_->handle(), graph.handle(), bindings.inputs.data(), 1, bindings.outputs.data(), 1);
        EXPECT_NE(status, to_result(GraphStatus::NothingToExecute))
            << "bound under one core setting, run under another";
        ++(status == 0 ? ran : refused);
      },
      [&] { return ran > 0 && refused > 0; });
  EXPECT_GT(ran, 0);
  EXPECT_GT(refused, 0);
  velkor_nn_set_mc_info(env_->handle(), 0, 0, 1, 0);
}

// The barrier goes on and off while executions of two graphs begin on three threads: an execution pairs with another
// that began while the barrier was on, or goes on to its run once it is off, and every one returns.
TEST_F(OneReading, OfTheDualBarrierEndsWithTheBarrier) {
  const LoadedGraph first(add_two(), {.environment = env_});
  const LoadedGraph second(add_two(), {.environment = env_});
  while_changing(
      [&](uint32_t step) {
        velkor_nn_use_dual_barrier(env_->handle(), step % 2);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      },
      3, 300, [&](int thread) { expect_added((thread == 0 ? first : second).execute({kInput}), 2); });
  // Off at the end: an execution that waited alone from the last change on goes on too.
  velkor_nn_use_dual_barrier(env_->handle(), 0);
  expect_added(watched("an execution after the barrier was turned off", [&] { return first.execute({kInput}); }), 2);
}

}  // namespace
}  // namespace vrek::testing
