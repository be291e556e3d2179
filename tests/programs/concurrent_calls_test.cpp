// Calls from other threads that change what a program's execution reads (the queue of its root, its options), made at
// any point of the execution: each answer is that of one state, the one before the change or the one after, never a
// mixture of two.

#include <atomic>
#include <future>
#include <string>

#include "testing/ops/gate.h"
#include "testing/watchdog.h"
#include "tests/programs/program_fixture.h"

namespace vrek::testing {
namespace {

using ProgramBeside = ProgramTest;

HostTensor codes_from(int first) {
  return HostTensor::from_codes(kCodes, {first + 0., first + 1., first + 2., first + 3.});
}

// How many of `runs` executions, each of another input, did not answer 0 with that input plus `added`.
int wrong_answers(int runs, int added, const char* what, const std::function<int32_t(Bindings&)>& execute_once) {
  int wrong = 0;
  for (int run = 0; run < runs; ++run) {
    const int first = run % 100;
    Bindings io({codes_from(first)}, {kCodes});
    const int32_t status = watched(what, [&] { return execute_once(io); });
    wrong += status != 0 || io.read_outputs()[0].codes() != codes_from(first + added).codes();
  }
  return wrong;
}

// The root of a program is a graph of its own, which a client may find by its id and execute alone, while the program
// executes on another thread. Each execution runs what was queued for it: the program's runs the subgraphs, in chain
// order, after the root; the root's alone runs the root's own ops and none of the program's subgraphs.
TEST_F(ProgramBeside, AnExecutionOfTheRootAloneRunsNoneOfTheProgramsSubgraphs) {
  ASSERT_EQ(load(three_adders().serialize()), 0);
  uint32_t root_id = 0;
  ASSERT_EQ(velkor_nn_get_id_from_graph(env(), &root_id, program().chain().front().graph()), 0);
  VelkorNNGraph* root = nullptr;
  ASSERT_EQ(velkor_nn_get_graph_from_id(env(), &root, root_id), 0);

  constexpr int kRuns = 1500;
  auto alone = std::async(std::launch::async, [&] {
    return wrong_answers(kRuns, 1, "velkor_nn_execute of the root", [&](Bindings& io) {
      return velkor_nn_execute(env(), root, io.inputs.data(), 1, io.outputs.data(), 1);
    });
  });
  EXPECT_EQ(wrong_answers(kRuns, 111, "gpe_execute_novalidate", [&](Bindings& io) { return execute(io); }), 0);
  EXPECT_EQ(alone.get(), 0);
  EXPECT_EQ(amount_added(), 111);
}

// gpe_init of a live program's id writes the options that the program keeps for subgraphs yet to be made, as
// gpe_set_option does, and so does a second gpe_init of the id: each of them does so in the program's turn, which its
// executions take too.
TEST_F(ProgramBeside, InitsOfALiveProgramsIdTakeTurnsWithChangesOfOptionAndExecutions) {
  ASSERT_EQ(load(three_adders().serialize(), {.id = 1}), 0);
  std::atomic<bool> done = false;
  const optionpair options[] = {{"sched_regions", "300"}, {"seq_sf_algo", "dp"}};
  const auto init_again = [&] {
    int failures = 0;
    while (!done) {
      VelkorNNGraph* again = nullptr;
      failures += watched("gpe_init", [&] { return gpe_init(env(), &again, 1, options, 2, 0, 1); }) != 0;
      failures += again != handle_;
    }
    return failures;
  };
  auto first = std::async(std::launch::async, init_again);
  auto second = std::async(std::launch::async, init_again);
  int failures = 0;
  for (int round = 0; round < 200; ++round) {
    const std::string value = std::to_string(200 + round % 2);
    failures +=
        watched("gpe_set_option", [&] { return gpe_set_option(env(), handle_, "sched_regions", value.c_str()); }) != 0;
    failures += wrong_answers(1, 111, "gpe_execute_novalidate", [&](Bindings& io) { return execute(io); });
  }
  done = true;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
}

}  // namespace
}  // namespace vrek::testing
