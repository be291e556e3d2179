// Runs the rows whose names hold the text given as the argument, or all of them, and prints the table.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/row.h"
#include "testing/log_capture.h"

namespace vrek::bench {
namespace {

// Contenders take turns in short rounds and each keeps its best, so that a busy spell slows neither alone.
constexpr int kRounds = 12;
// Twelve rounds of at least this long give each timed function 0.18 seconds or more, and a row
// with two overheads about 0.7.
constexpr double kSecondsPerRound = 0.015;

// Row groups are global objects in several files, whose constructors run in no fixed order among
// files. A static inside a function exists from the first call on, so whichever comes first finds
// the map ready. Rows with equal order keep the sequence in which they were added.
std::multimap<int, Row>& all_rows() {
  static std::multimap<int, Row> rows;
  return rows;
}

// Prints nothing and keeps the shortest time per iteration under each name. One object has to
// serve all rounds of a contest for the best to carry over.
class BestTimes : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The infinite start is inserted only for a new name, so the first run replaces it and later
      // ones can only lower it.
      double& best = seconds_.try_emplace(run.run_name.function_name, HUGE_VAL).first->second;
      best = std::min(best, run.real_accumulated_time / static_cast<double>(run.iterations));
    }
  }

  // A contender without an overhead has no such entry, and the lookup then yields 0, so nothing is
  // subtracted. A run of 30 ms with an overhead of 4.4 ms and 256 repeats gives 0.1 ms.
  double of(const std::string& name, const Contender& contender) {
    return (seconds_[name] - seconds_[name + " overhead"]) / contender.repeats;
  }

 private:
  std::map<std::string, double> seconds_;
};

// An empty function, such as a missing overhead, is not registered. The benchmark keeps a
// reference to `work`, which must stay alive until the last round is over.
void enter(const std::string& name, const std::function<void()>& work) {
  if (!work) return;
  const auto loop = [&work](benchmark::State& state) {
    while (state.KeepRunning()) work();
  };
  benchmark::RegisterBenchmark(name.c_str(), loop)->MinTime(kSecondsPerRound)->UseRealTime();
}

// Answers our seconds and the yardstick's.
std::pair<double, double> measure(const Contest& contest) {
  // Drops the previous row's benchmarks, which refer to a contest that no longer exists.
  benchmark::ClearRegisteredBenchmarks();
  enter("ours", contest.ours.run);
  enter("ours overhead", contest.ours.overhead);
  enter("yardstick", contest.yardstick.run);
  enter("yardstick overhead", contest.yardstick.overhead);

  BestTimes times;
  for (int round = 0; round < kRounds; ++round) benchmark::RunSpecifiedBenchmarks(&times);
  return {times.of("ours", contest.ours), times.of("yardstick", contest.yardstick)};
}

bool run_row(const Row& row) {
  // Starts before the contest is prepared, so that a failure there can print what was logged.
  const testing::LogCapture debug_output;
  // An exception, for instance from a failed check, marks this row as failed and lets the others
  // go on.
  try {
    const Contest contest = row.prepare();
    const auto [ours, yardstick] = measure(contest);
    const double ratio = ours / yardstick;
    fmt::print("{:<50} {:>10.2f} {:>10.2f}  {:<22} {:>6.2f} {:>6.2f}{}{}\n", row.name, ours * 1e6, yardstick * 1e6,
               row.yardstick_name, ratio, row.target, ratio <= row.target ? "" : "  MISS",
               contest.remark ? "  (" + contest.remark() + ")" : "");
    return ratio <= row.target;
  } catch (const std::exception& error) {
    fmt::print("{:<50} FAILED: {}\n{}", row.name, error.what(), debug_output.text());
    return false;
  }
}

// The machine's, and the one that the library is built for, which sets the targets of some rows.
std::string instruction_sets() {
  // Asks for the strongest set first, since a machine that has it also supports the weaker ones.
  const char* machine = __builtin_cpu_supports("avx512vnni") ? "AVX-512 with VNNI"
                        : __builtin_cpu_supports("avx512f")  ? "AVX-512 without VNNI"
                        : __builtin_cpu_supports("avx2")     ? "AVX2, no AVX-512"
                                                             : "neither AVX2 nor AVX-512";
  return fmt::format("instruction set: {}; the library is built {} VNNI", machine, kHasVnni ? "for" : "without");
}

constexpr const char* kUsage = R"(usage: vrek_bench [TEXT]
Times the rows whose names hold TEXT, or every row, each against its yardstick in the same run, and prints the
table. Exits with 0 when every row timed meets its target, with 1 when one misses or fails, and with 2, listing the
rows, when no row's name holds TEXT.
)";

int run_table(const std::string& filter) {
  // Pointers into the multimap stay valid, as nothing is added or removed while the rows run.
  std::vector<const Row*> rows;
  for (const auto& [order, row] : all_rows()) {
    if (row.name.find(filter) != std::string::npos) rows.push_back(&row);
  }
  if (rows.empty()) {
    fmt::print(stderr, "No row's name holds \"{}\". The rows are:\n", filter);
    for (const auto& [order, row] : all_rows()) fmt::print(stderr, "  {}\n", row.name);
    return 2;
  }

  fmt::print("{}\n", instruction_sets());
  fmt::print("{:<50} {:>10} {:>10}  {:<22} {:>6} {:>6}\n", "case", "ours, us", "other, us", "yardstick", "ratio",
             "target");
  int passed = 0;
  for (const Row* row : rows) {
    passed += run_row(*row);
    // Shows each row as soon as it is done, even when the output goes to a file or a pipe.
    std::fflush(stdout);
  }
  fmt::print("{} of {} rows meet their target\n", passed, rows.size());
  return passed == static_cast<int>(rows.size()) ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

// Runs while globals are constructed, so the map is complete before main reads it.
RowGroup::RowGroup(int order, std::vector<Row> rows) {
  for (Row& row : rows) all_rows().emplace(order, std::move(row));
}

// `what` completes the phrase "expected ..." in the message that run_row prints.
void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("expected " + what);
}

}  // namespace vrek::bench

int main(int argc, char** argv) {
  const std::string argument = argc > 1 ? argv[1] : "";
  if (argument == "-h" || argument == "--help") {
    fmt::print("{}", vrek::bench::kUsage);
    return EXIT_SUCCESS;
  }
  // A leading hyphen is taken for an unknown option, and a text with spaces has to arrive as one
  // argument.
  if (argc > 2 || argument.starts_with('-')) {
    fmt::print(stderr, "{}", vrek::bench::kUsage);
    return 2;
  }
  omp_set_num_threads(1);  // Of oneDNN: kernels are compared on one thread.
  return vrek::bench::run_table(argument);
}
