#include "testing/writer/schedule.h"

#include <algorithm>
#include <span>
#include <utility>

namespace vrek::testing {
namespace {

class Scheduler {
 public:
  explicit Scheduler(GraphPlan& plan) : plan_(plan) {}

  void add_stage(std::span<PlannedOp> stage) {
    bool uses_main_list = false;
    uint32_t worker_entries = 0;
    for (const PlannedOp& op : stage) {
      if (op.options.checkpoints) continue;
      uses_main_list |= op.options.list == RunList::kMain;
      worker_entries += op.options.list == RunList::kMain ? 0 : op.options.slices;
    }

    Checkpoints for_workers{.gate = running_workers_};
    if (worker_entries > 0 && main_list_has_run_) {
      for_workers.gate = plan_.add_checkpoint(1);
      sync(for_workers.gate);
    } else if (uses_main_list) {
      join_workers();
    }
    if (worker_entries > 0) running_workers_ = for_workers.done = plan_.add_checkpoint(worker_entries);
    main_list_has_run_ |= uses_main_list;

    for (PlannedOp& op : stage) {
      if (!op.options.checkpoints)
        op.options.checkpoints = op.options.list == RunList::kMain ? Checkpoints{} : for_workers;
      plan_.ops.push_back(std::move(op));
    }
  }

  void join_workers() {
    if (running_workers_ != 0) sync(Checkpoints::kNone);
  }

 private:
  // Waits for the workers, and then opens `done`.
  void sync(uint32_t done) {
    const Checkpoints checkpoints{std::exchange(running_workers_, 0), done};
    plan_.ops.push_back({"@SyncOp", {}, {}, {.id = 0, .checkpoints = checkpoints}, Words{}});
    main_list_has_run_ = false;
  }

  GraphPlan& plan_;
  uint32_t running_workers_ = 0;    // Reads 0 once the last stage on the workers has ended.
  bool main_list_has_run_ = false;  // Since the last sync.
};

}  // namespace

void schedule(GraphPlan& plan) {
  std::vector<PlannedOp> ops = std::exchange(plan.ops, {});
  Scheduler scheduler(plan);
  for (auto first = ops.begin(); first != ops.end();) {
    const auto end = std::find_if(first + 1, ops.end(), [](const PlannedOp& op) { return !op.options.concurrent; });
    scheduler.add_stage({first, end});
    first = end;
  }
  scheduler.join_workers();
}

}  // namespace vrek::testing
