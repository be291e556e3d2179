// A row of the benchmark compares our time for some work with a yardstick's time in the same run. Times depend on the
// machine; their ratio much less so, and the ratio is what has a target.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vrek::bench {

// Its time is that of `run`, less that of `overhead`, divided by `repeats`.
struct Contender {
  std::function<void()> run;
  std::function<void()> overhead = {};
  int repeats = 1;
};

struct Contest {
  Contender ours;
  Contender yardstick;
  std::function<std::string()> remark = {};  // Printed after the row, once both are timed: what else a run showed.
};

struct Row {
  std::string name;
  std::string yardstick_name;
  double target;                     // The largest ratio of our time to the yardstick's that passes.
  std::function<Contest()> prepare;  // Also checks that our result is right.
};

// For a constant at namespace scope in a file of rows. The table lists groups by `order`.
struct RowGroup {
  RowGroup(int order, std::vector<Row> rows);
};

// Whether the library is built for AVX-512 with VNNI, whose byte products are exact. Without it exact sums of bytes
// cost more than the saturating ones of the yardstick, so some rows have a target for each kind of build.
#if defined(__AVX512VNNI__)
inline constexpr bool kHasVnni = true;
#else
inline constexpr bool kHasVnni = false;
#endif

constexpr double target_for_build(double with_vnni, double without) { return kHasVnni ? with_vnni : without; }

// Throws unless the condition holds; the row then counts as failed.
void require(bool condition, const std::string& what);

}  // namespace vrek::bench
