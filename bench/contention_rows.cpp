// Executions from several threads at once. The VTCM and the matrix unit are lent to one execution at a time, so
// executions need not scale with threads; but a host that adds threads must not lose throughput. Each row times a
// number of executions spread over several threads against the same number on one thread, and reports the longest
// that any one execution took meanwhile and the longest wait of each kind of hand-over, which the hand-over's bound
// keeps short.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "bench/context_load.h"
#include "bench/row.h"
#include "sim/hand_over.h"
#include "testing/api/api_client.h"
#include "testing/context/context_writer.h"
#include "testing/harness/loaded_graph.h"
#include "testing/layers/add.h"

namespace vrek::bench {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kExecutions = 4000;  // in all, on one thread or spread over several
constexpr uint32_t kCodes = 64;

const TensorSpec kSpec{"fB", {1, 1, 1, kCodes}};

// One quantized add of a constant: an execution costs little more than the engine's own work.
GraphWriter one_op_graph() {
  GraphWriter graph;
  const TensorId addend = graph.constant(HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {3}));
  graph.output(add(graph, graph.input(kSpec), addend, kSpec));
  return graph;
}

std::vector<uint8_t> one_op_binary() {
  ContextContents contents;
  contents.addGraph("add", one_op_graph().serialize({.constants = Constants::kAppended}));
  return makeContextBinary(contents);
}

// The longest that one execution took, of those that any thread timed.
class Longest {
 public:
  // Runs `execute` `count` times, each timed.
  template <typename Execute>
  void time(int count, Execute execute) {
    Clock::duration longest{};
    for (int i = 0; i < count; ++i) {
      const Clock::time_point start = Clock::now();
      execute();
      longest = std::max(longest, Clock::now() - start);
    }
    Clock::duration seen = longest_.load();
    while (seen < longest && !longest_.compare_exchange_weak(seen, longest)) {
    }
  }
  Clock::duration get() const { return longest_.load(); }

 private:
  std::atomic<Clock::duration> longest_{};
};

// A graph loaded on a backend of its own, and the longest execution that it has seen.
struct Loaded {
  explicit Loaded(const std::vector<uint8_t>& binary) {
    require(client.load(binary, "add") == VREK_SUCCESS, "the graph to load");
  }

  // Runs `count` executions with buffers of this thread's own.
  void execute(int count) {
    std::vector<std::byte> in(kCodes, std::byte{1}), out(kCodes);
    ClientTensor input{VREK_DATATYPE_UFIXED_POINT_8, {1, 1, 1, kCodes}, in};
    ClientTensor output{VREK_DATATYPE_UFIXED_POINT_8, {1, 1, 1, kCodes}, out};
    longest_.time(count, [&] { require(client.execute(input, output) == VREK_SUCCESS, "the execution to succeed"); });
    require(std::to_integer<int>(out[0]) == 4, "the sum of the codes");
  }

  Longest longest_;
  ApiClient client{};
};

// The same graph loaded through the runtime's own functions, executed by velkor_nn_execute, which waits for the
// graph's turn alone.
struct LoadedDirectly {
  LoadedDirectly() : loaded(one_op_graph().serialize()) { require(loaded.load_status() == 0, "the graph to load"); }

  void execute(int count) {
    Bindings bindings = loaded.bind({HostTensor::from_codes(kSpec, std::vector<double>(kCodes, 1))});
    longest_.time(count, [&] { require(loaded.execute(bindings) == 0, "the execution to succeed"); });
    require(bindings.read_outputs()[0].codes()[0] == 4, "the sum of the codes");
  }

  Longest longest_;
  LoadedGraph loaded;
};

// Threads made before the clock starts and kept between runs, so that a run times the executions and not the making
// and freeing of threads.
class Crew {
 public:
  explicit Crew(int threads) {
    for (int thread = 0; thread < threads; ++thread) threads_.emplace_back([this, thread] { serve(thread); });
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    {
      const std::lock_guard lock(mutex_);
      quit_ = true;
    }
    start_.notify_all();
  }

  // Runs `work(thread)` on every thread of the crew at once, and returns once all are done.
  void run(const std::function<void(int)>& work) {
    std::unique_lock lock(mutex_);
    work_ = &work;
    running_ = static_cast<int>(threads_.size());
    ++round_;
    start_.notify_all();
    done_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void serve(int thread) {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* work = nullptr;
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return quit_ || round_ != seen; });
        if (quit_) return;
        seen = round_;
        work = work_;
      }
      (*work)(thread);
      const std::lock_guard lock(mutex_);
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(int)>* work_ = nullptr;
  uint64_t round_ = 0;
  int running_ = 0;
  bool quit_ = false;
  std::vector<std::jthread> threads_;  // last, so that they are joined before the rest goes
};

// Forgets the longest waits of every hand-over, so that those of a row's own run are reported.
void forget_waits() {
  for (sim::HandOverRecord* record = sim::hand_over_records(); record != nullptr; record = record->next()) {
    record->reset();
  }
}

template <typename Graph>
std::string longest_of(const std::vector<std::shared_ptr<Graph>>& graphs) {
  Clock::duration longest{};
  for (const auto& graph : graphs) longest = std::max(longest, graph->longest_.get());
  std::vector<std::string> waits;
  for (const sim::HandOverRecord* record = sim::hand_over_records(); record != nullptr; record = record->next()) {
    if (record->longest().count() == 0) continue;
    waits.push_back(fmt::format("{} {} us", record->name(),
                                std::chrono::duration_cast<std::chrono::microseconds>(record->longest()).count()));
  }
  return fmt::format("the longest execution took {} us; the longest wait for {}",
                     std::chrono::duration_cast<std::chrono::microseconds>(longest).count(),
                     waits.empty() ? "a hand-over: none" : fmt::format("{}", fmt::join(waits, ", ")));
}

// `threads` threads on `graphs` graphs, thread t on graph t % graphs, against one thread on a graph of its own.
template <typename Graph, typename... Made>
Contest contention(int threads, int graphs, const Made&... made) {
  std::vector<std::shared_ptr<Graph>> shared;
  for (int graph = 0; graph < graphs; ++graph) shared.push_back(std::make_shared<Graph>(made...));
  const auto alone = std::make_shared<Graph>(made...);
  const auto crew = std::make_shared<Crew>(threads);
  const auto one = std::make_shared<Crew>(1);
  forget_waits();
  return {.ours = {.run =
                       [shared, crew, threads] {
                         crew->run([&](int thread) { shared[thread % shared.size()]->execute(kExecutions / threads); });
                       },
                   .overhead = [crew] { crew->run([](int) {}); },
                   .repeats = kExecutions},
          .yardstick = {.run = [alone, one] { one->run([&](int) { alone->execute(kExecutions); }); },
                        .overhead = [one] { one->run([](int) {}); },
                        .repeats = kExecutions},
          .remark = [shared] { return longest_of(shared); }};
}

// The targets are those of throughput: eight threads on one graph keep 90 % of what one thread does, threads each on
// its own graph 80 %, for every hand-over of the VTCM to another graph costs a load of its weights.
const RowGroup kRows(60, {
                             {"graphExecute, 8 threads on one graph", "one thread", 1 / 0.9,
                              [] { return contention<Loaded>(kThreads, 1, one_op_binary()); }},
                             {"graphExecute, 2 threads on 2 graphs", "one thread", 1 / 0.8,
                              [] { return contention<Loaded>(2, 2, one_op_binary()); }},
                             {"graphExecute, 4 threads on 4 graphs", "one thread", 1 / 0.8,
                              [] { return contention<Loaded>(4, 4, one_op_binary()); }},
                             {"graphExecute, 8 threads on 8 graphs", "one thread", 1 / 0.8,
                              [] { return contention<Loaded>(kThreads, kThreads, one_op_binary()); }},
                             {"velkor_nn_execute, 8 threads on one graph", "one thread", 1 / 0.9,
                              [] { return contention<LoadedDirectly>(kThreads, 1); }},
                             {"load a one-op context binary", "an empty context", 400,
                              [] { return context_load(one_op_binary()); }},
                         });

}  // namespace
}  // namespace vrek::bench
