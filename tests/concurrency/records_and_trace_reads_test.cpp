// Reads of what a graph records of its executions, made at each point of an execution that writes it: each read sees
// the records and the op trace as they were before the execution, or as it left them, and never a part of each.

#include <atomic>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "tests/concurrency/concurrency_fixtures.h"

namespace vrek::testing {
namespace {

// Holds the execution that reaches it while it is armed, until the test lets it go.
class Stop {
 public:
  void add_to(GraphWriter& graph, OpOptions options) const { probe_.add_to(graph, 0, options); }
  void arm() {
    released_ = false;
    reached_ = false;
    armed_ = true;
  }
  bool reached() const { return reached_; }
  void release() { released_ = true; }

 private:
  std::atomic<bool> armed_ = false;
  std::atomic<bool> reached_ = false;
  std::atomic<bool> released_ = false;
  const Probe probe_{[this](const Probe::Call&) {
    if (!armed_.exchange(false)) return;
    reached_ = true;
    while (!released_) std::this_thread::yield();
  }};
};

template <typename Record>
bool same_bytes(std::span<const Record> first, std::span<const Record> second) {
  return first.size() == second.size() &&
         (first.empty() || std::memcmp(first.data(), second.data(), first.size_bytes()) == 0);
}

struct Seen {
  std::vector<traceevent> trace;
  std::vector<velkor_nn_run_record_t> runs;

  bool operator==(const Seen& other) const {
    return same_bytes<traceevent>(trace, other.trace) && same_bytes<velkor_nn_run_record_t>(runs, other.runs);
  }
};

Seen seen(const LoadedGraph& graph) {
  Seen now;
  uint32_t count = 0, thread = 0, yields = 0;
  EXPECT_EQ(velkor_nn_get_trace_info_size(graph.env(), graph.handle(), &count, &thread, nullptr, nullptr), 0);
  now.trace.resize(count);
  EXPECT_EQ(velkor_nn_get_trace_info(graph.env(), graph.handle(), now.trace.data(), count), 0);
  EXPECT_EQ(velkor_nn_get_run_info_size(graph.env(), graph.handle(), &count, &yields), 0);
  now.runs.resize(count);
  EXPECT_EQ(velkor_nn_get_run_info(graph.env(), graph.handle(), now.runs.data(), count, nullptr, 0, 0), 0);
  return now;
}

constexpr uint64_t kNoOp = 1;
constexpr uint32_t kMarker = 2;

constexpr uint64_t kMostTestId = 100;
constexpr uint64_t kMarked = 1000;

// Between the start and the end, which frame one execution that ended well: the ids of the entries that the test gave
// one, and those of the subgraphs marked, plus `kMarked`.
std::vector<uint64_t> whole_trace(const std::vector<traceevent>& events) {
  if (events.size() < 2 || events.front().op_id != kNoOp || events.back().op_id != kNoOp ||
      events.back().end_cycles != 0 || events.back().thread < events.front().thread) {
    return {};
  }
  std::vector<uint64_t> ids;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    if (events[i].function == kMarker) {
      ids.push_back(events[i].op_id + kMarked);
    } else if (events[i].op_id != kNoOp && events[i].op_id < kMostTestId) {
      ids.push_back(events[i].op_id);
    }
  }
  return ids;
}

// The root stops in the first entry of its main list, in the first of its vector list, in its last, and in the
// subgraph that it runs after its lists, by which time it has marked the subgraph's start; the subgraph stops in its
// only entry. At each stop both graphs read as they did before the execution.
TEST(RecordsAndTraceReads, SeeTheStateBeforeOrAfterAnExecutionAtEachOfItsPoints) {
  std::array<Stop, 4> stops;
  GraphWriter root_writer, sub_writer;
  stops[0].add_to(root_writer, {.id = 11});
  stops[1].add_to(root_writer, {.list = RunList::kVector, .id = 12});
  stops[2].add_to(root_writer, {.id = 13});
  stops[3].add_to(sub_writer, {.id = 21});
  const LoadedGraph root(root_writer.serialize(), {.options = {{"enable_daxelcore_optrace", "1"}}});
  const LoadedGraph sub(sub_writer.serialize(), under_root(root));
  const uint64_t marker = id_of(sub) + kMarked;

  for (int execution = 1; execution <= 2; ++execution) {
    SCOPED_TRACE(execution);
    const std::array before = {seen(root), seen(sub)};
    ASSERT_EQ(velkor_nn_enqueue_subgraph(root.env(), root.handle(), sub.handle(), 1, nullptr, 0, nullptr, 0), 0);
    for (Stop& stop : stops) stop.arm();
    auto running = on_thread("velkor_nn_execute(R), which runs S", [&] { return root.execute().status; });
    for (size_t point = 0; point < stops.size(); ++point) {
      ASSERT_TRUE(eventually([&] { return stops[point].reached(); })) << point;
      EXPECT_TRUE(seen(root) == before[0]) << "at stop " << point;
      EXPECT_TRUE(seen(sub) == before[1]) << "at stop " << point;
      stops[point].release();
    }
    ASSERT_EQ(running.get(), 0);

    const std::array after = {seen(root), seen(sub)};
    EXPECT_THAT(whole_trace(after[0].trace), ElementsAre(11, 13, marker, 12));
    EXPECT_THAT(whole_trace(after[1].trace), ElementsAre(21));
    ASSERT_EQ(after[0].runs.size(), before[0].runs.size() + 1);
    EXPECT_TRUE(
        same_bytes<velkor_nn_run_record_t>(std::span(after[0].runs).first(before[0].runs.size()), before[0].runs));
    EXPECT_TRUE(after[1].runs.empty());
  }
}

}  // namespace
}  // namespace vrek::testing
