// Executions from several threads at once. The VTCM and the matrix unit are lent to one execution at a time, so
// executions need not scale with threads; but a host that adds threads must not lose throughput. Each row times a
// number of executions spread over eight threads against the same number on one thread, and reports the longest that
// any one execution took meanwhile, which the fairness of the hand-over bounds.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "bench/row.h"
#include "testing/api/api_client.h"
#include "testing/context/context_writer.h"
#include "testing/layers/add.h"

namespace vrek::bench {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kExecutions = 4000;  // in all, on one thread or on eight
constexpr uint32_t kCodes = 64;

// One quantized add of a constant: an execution costs little more than the engine's own work.
std::vector<uint8_t> one_op_binary() {
  GraphWriter graph;
  const TensorSpec spec{"fB", {1, 1, 1, kCodes}};
  const TensorId addend = graph.constant(HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {3}));
  graph.output(add(graph, graph.input(spec), addend, spec));
  ContextContents contents;
  contents.addGraph("add", graph.serialize({.constants = Constants::kAppended}));
  return makeContextBinary(contents);
}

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
    Clock::duration longest{};
    for (int i = 0; i < count; ++i) {
      const Clock::time_point start = Clock::now();
      require(client.execute(input, output) == VREK_SUCCESS, "the execution to succeed");
      longest = std::max(longest, Clock::now() - start);
    }
    require(std::to_integer<int>(out[0]) == 4, "the sum of the codes");
    Clock::duration seen = longest_.load();
    while (seen < longest && !longest_.compare_exchange_weak(seen, longest)) {
    }
  }

  std::atomic<Clock::duration> longest_{};
  ApiClient client{};
};

// Runs `work(thread)` on `threads` threads at once.
void on_threads(int threads, const std::function<void(int)>& work) {
  std::vector<std::jthread> running;
  for (int thread = 0; thread < threads; ++thread) running.emplace_back(work, thread);
}

std::string longest_of(const std::vector<std::shared_ptr<Loaded>>& graphs) {
  Clock::duration longest{};
  for (const auto& graph : graphs) longest = std::max(longest, graph->longest_.load());
  return fmt::format("the longest execution took {} us",
                     std::chrono::duration_cast<std::chrono::microseconds>(longest).count());
}

// Eight threads on `graphs` graphs, thread t on graph t % graphs, against one thread on a graph of its own.
Contest contention(int graphs) {
  const std::vector<uint8_t> binary = one_op_binary();
  std::vector<std::shared_ptr<Loaded>> shared;
  for (int graph = 0; graph < graphs; ++graph) shared.push_back(std::make_shared<Loaded>(binary));
  const auto alone = std::make_shared<Loaded>(binary);
  return {.ours = {.run =
                       [shared] {
                         on_threads(kThreads, [&](int thread) {
                           shared[thread % shared.size()]->execute(kExecutions / kThreads);
                         });
                       },
                   .overhead = [] { on_threads(kThreads, [](int) {}); },
                   .repeats = kExecutions},
          .yardstick = {.run = [alone] { on_threads(1, [&](int) { alone->execute(kExecutions); }); },
                        .overhead = [] { on_threads(1, [](int) {}); },
                        .repeats = kExecutions},
          .remark = [shared] { return longest_of(shared); }};
}

// What a load of the smallest context binary costs, against the same client's creation and free of an empty context.
Contest tiny_context_load() {
  const auto binary = std::make_shared<std::vector<uint8_t>>(one_op_binary());
  const auto client = std::make_shared<ApiClient>();
  const auto load = [binary, client] {
    const VrekInterface_Functions_t& api = client->api();
    Vrek_ContextHandle_t context = nullptr;
    require(api.contextCreateFromBinary(client->backend(), nullptr, nullptr, binary->data(), binary->size(), &context,
                                        nullptr) == VREK_SUCCESS,
            "the binary to load");
    require(api.contextFree(context, nullptr) == VREK_SUCCESS, "the context to go");
  };
  const auto create = [client] {
    const VrekInterface_Functions_t& api = client->api();
    Vrek_ContextHandle_t context = nullptr;
    require(api.contextCreate(client->backend(), nullptr, nullptr, &context) == VREK_SUCCESS, "a context to be made");
    require(api.contextFree(context, nullptr) == VREK_SUCCESS, "the context to go");
  };
  return {.ours = {.run = load}, .yardstick = {.run = create}};
}

// The targets are those of throughput: eight threads on one graph keep 90 % of what one thread does, eight threads
// each on its own graph 80 %, for every hand-over of the VTCM to another graph costs a load of its weights.
const RowGroup kRows(60,
                     {
                         {"graphExecute, 8 threads on one graph", "one thread", 1 / 0.9, [] { return contention(1); }},
                         {"graphExecute, 8 threads on 8 graphs", "one thread", 1 / 0.8,
                          [] { return contention(kThreads); }},
                         {"load a one-op context binary", "an empty context", 400, tiny_context_load},
                     });

}  // namespace
}  // namespace vrek::bench
