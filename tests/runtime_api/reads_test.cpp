// Reads of a graph's options, run records and counts while other threads change the options and execute the graph:
// none waits for an execution, and each sees what a writer made whole.

#include <gmock/gmock.h>
#include <velkor/velkor_nn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/harness/loaded_graph.h"
#include "testing/ops/test_ops.h"
#include "testing/watchdog.h"
#include "testing/writer/graph_writer.h"

namespace vrek::testing {
namespace {

const TensorSpec kReadRow{"fB", {1, 1, 1, 32}};
const HostTensor kReadInput = HostTensor::random(kReadRow, 11);

// Adds 2: once on the main list into VTCM, once on the vector list, with `inside` called by an op of each list.
SerializedGraph adding_two(const Probe& inside) {
  GraphWriter graph;
  const TensorId halfway = increment(graph, graph.input(kReadRow), {}, "FB");
  inside.add_to(graph, 0);
  sleep_for(graph, 50);
  inside.add_to(graph, 1, {.list = RunList::kVector});
  graph.output(increment(graph, halfway, {.list = RunList::kVector}, "fB"));
  return graph.serialize();
}

ByteVector plus_two() {
  ByteVector codes = kReadInput.storage();
  for (uint8_t& code : codes) code = static_cast<uint8_t>(code + 2);
  return codes;
}

std::string option_of(VelkorNNGraph* graph, const char* name) {
  char value[64] = {};
  return velkor_nn_get_option(0, graph, name, value, sizeof value) == 0 ? value : "refused";
}

// The value of `name` in a listing of all options.
long listed(const std::string& listing, const std::string& name) {
  const size_t line = listing.find("\n" + name + "=");
  return line == std::string::npos ? -1 : std::strtol(listing.c_str() + line + name.size() + 2, nullptr, 10);
}

// Whether every stage was stamped, in the order in which an execution reaches them; a record half written has zeros. A
// record that is all zeros was not copied, as another reader cleared the records between the count and the copy.
bool in_order(const velkor_nn_run_record_t& run) {
  std::vector<uint64_t> times = {run.ticks[VELKOR_NN_RUN_START]};
  times.insert(times.end(), &run.ticks[VELKOR_NN_RUN_BEFORE_VTCM], std::end(run.ticks));
  times.push_back(run.ticks[VELKOR_NN_RUN_END]);
  const bool copied = std::ranges::any_of(times, [](uint64_t time) { return time != 0; });
  return !copied || (times.front() != 0 && std::ranges::is_sorted(times));
}

bool in_order(const velkor_nn_yield_record_t& yield) {
  const bool copied = std::ranges::any_of(yield.ticks, [](uint64_t time) { return time != 0; });
  return !copied || (yield.ticks[VELKOR_NN_YIELD_START] != 0 && std::ranges::is_sorted(yield.ticks));
}

// The setter changes sched_regions and then sched_timeout to the same number, so that any listing, if it is whole,
// has sched_timeout one below sched_regions or equal to it; seq_sf_algo changes length meanwhile, and run_trace_size
// has the ring of run records grow while it is read.
TEST(Reads, OfOptionsRecordsAndCountsNeverWaitNorSeeAChangeHalfMade) {
  constexpr auto kDuration = std::chrono::milliseconds(1500);
  constexpr size_t kReaders = 3;

  std::atomic<int> wrong_inside = 0;
  std::array<VelkorNNGraph*, 2> handles{};
  const Probe read_inside([&](const Probe::Call&) {
    for (VelkorNNGraph* graph : handles) {
      if (option_of(graph, "sched_regions") == "refused") ++wrong_inside;
    }
  });
  const LoadedGraph first(adding_two(read_inside));
  const LoadedGraph second(adding_two(read_inside));
  ASSERT_EQ(first.load_status(), 0);
  ASSERT_EQ(second.load_status(), 0);
  handles = {first.handle(), second.handle()};
  const std::array graphs{&first, &second};
  const std::vector<velkor_nn_perf_event_t> cycles = {{0, -1}};
  for (const LoadedGraph* graph : graphs) {
    ASSERT_EQ(velkor_nn_set_option(graph->env(), graph->handle(), "sched_regions", "0"), 0);
    ASSERT_EQ(velkor_nn_set_option(graph->env(), graph->handle(), "sched_timeout", "0"), 0);
    ASSERT_EQ(velkor_nn_set_perfinfo(graph->env(), graph->handle(), 0, cycles.data(), 1), 0);
  }

  const auto deadline = std::chrono::steady_clock::now() + kDuration;
  const auto running = [&] { return std::chrono::steady_clock::now() < deadline; };
  std::atomic<int> wrong_runs = 0, wrong_sets = 0, torn_listings = 0, wrong_reads = 0, torn_records = 0;
  std::atomic<int> executions = 0, yields = 0;
  std::vector<std::thread> threads;

  for (size_t g = 0; g < graphs.size(); ++g) {
    threads.emplace_back([&, g] {
      Bindings bindings = graphs[g]->bind({kReadInput});
      while (running()) {
        const int32_t status = watched("velkor_nn_execute", [&] { return graphs[g]->execute(bindings); });
        if (status != 0 || bindings.read_outputs()[0].storage() != plus_two()) ++wrong_runs;
        ++executions;
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 1; running(); ++n) {
      for (const LoadedGraph* graph : graphs) {
        const std::string number = std::to_string(n);
        const std::string text(static_cast<size_t>(n % 50), 'x');
        const std::string trace_size = std::to_string(128 + n % 100);
        const Watched watching("velkor_nn_set_option");
        for (const auto& [name, value] : {std::pair{"sched_regions", &number},
                                          {"sched_timeout", &number},
                                          {"seq_sf_algo", &text},
                                          {"run_trace_size", &trace_size}}) {
          if (velkor_nn_set_option(graph->env(), graph->handle(), name, value->c_str()) != 0) ++wrong_sets;
        }
      }
    }
  });
  for (size_t reader = 0; reader < kReaders; ++reader) {
    threads.emplace_back([&] {
      std::array<long, 2> latest{};
      std::vector<char> listing;
      std::vector<velkor_nn_run_record_t> runs;
      std::vector<velkor_nn_yield_record_t> yielded;
      for (int round = 0; running(); ++round) {
        for (size_t g = 0; g < graphs.size(); ++g) {
          VelkorNNGraph* const graph = graphs[g]->handle();
          const velkor_nn_env_t env = graphs[g]->env();

          const Watched watching("the reads of options, run records and counts");
          uint32_t size = 0;
          if (velkor_nn_get_all_options_size(env, graph, &size) != 0) ++wrong_reads;
          listing.assign(size + 64, '\0');
          if (velkor_nn_get_all_options(env, graph, listing.data(), static_cast<uint32_t>(listing.size())) != 0) {
            ++wrong_reads;
          }
          const std::string text(listing.data());
          const long regions = listed(text, "sched_regions");
          const long timeout = listed(text, "sched_timeout");
          if (!text.ends_with('\n') || regions < 0 || regions - timeout > 1 || regions < timeout) ++torn_listings;

          const long read = std::strtol(option_of(graph, "sched_regions").c_str(), nullptr, 10);
          if (read < std::max(latest[g], regions)) ++wrong_reads;
          latest[g] = read;

          uint32_t run_count = 0, yield_count = 0;
          if (velkor_nn_get_run_info_size(env, graph, &run_count, &yield_count) != 0) ++wrong_reads;
          runs.assign(run_count, {});
          yielded.assign(yield_count, {});
          if (velkor_nn_get_run_info(env, graph, runs.data(), run_count, yielded.data(), yield_count, round % 5 == 0) !=
              0) {
            ++wrong_reads;
          }
          for (const auto& run : runs) torn_records += in_order(run) ? 0 : 1;
          for (const auto& yield : yielded) torn_records += in_order(yield) ? 0 : 1;
          yields += static_cast<int>(yielded.size());

          uint64_t item = 0;
          std::array<velkor_nn_perfinfo_t, 1> counted = {{{0}}};
          if (velkor_nn_get_perf_item(env, graph, &item) != 0) ++wrong_reads;
          if (velkor_nn_get_perfinfo(env, graph, counted.data(), 1) != 0) ++wrong_reads;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_GT(executions, 0);
  EXPECT_EQ(wrong_runs, 0);
  EXPECT_EQ(wrong_sets, 0);
  EXPECT_EQ(wrong_inside, 0);
  EXPECT_EQ(wrong_reads, 0);
  EXPECT_EQ(torn_listings, 0);
  EXPECT_EQ(torn_records, 0);
  ::testing::Test::RecordProperty("executions", executions);
  ::testing::Test::RecordProperty("yields", yields);
}

}  // namespace
}  // namespace vrek::testing
