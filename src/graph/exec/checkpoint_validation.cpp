/*
 * Verifies that the run lists decrement each checkpoint as often as its initial value expects. The
 * constructor of the check does all the work: it first tallies, per checkpoint and list, the
 * entries that name it as `done`, and the later steps only read those counts, so the tally has to
 * come first. A failed step logs and clears `valid_` but does not stop the others, so one pass can
 * report several faults in the lists.
 */
#include <numeric>

#include "graph/exec/run_lists.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "checkpoint_validation";
constexpr std::array<const char*, kListCount> kListNames = {"main", "vec", "mtx", "elt"};

class AccountingCheck {
 public:
  explicit AccountingCheck(const RunLists& lists)
      : checkpoints_(lists.checkpoints()), decrements_(checkpoints_.size()) {
    for (const ListType type : kAllLists) tally(type, lists[type].entries);
    compare_with_initial_values();
    check_end_of_list_gate();
    for (uint32_t op = 0; op < checkpoints_.exclusive_op_count(); ++op) {
      for (const ListType type : kAllLists) check_scratch(op, type);
    }
  }

  bool valid() const { return valid_; }

 private:
  using CountByList = std::array<uint32_t, kListCount>;

  static uint32_t total(const CountByList& counts) { return std::reduce(counts.begin(), counts.end()); }

  // A null `done` is allowed on the main list, where it adds to no count, and is a failure on the
  // others. A null gate fails on any list, yet the entry's `done` is still counted.
  void tally(ListType type, std::span<const RunListEntry> entries) {
    const auto list = static_cast<size_t>(type);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].gate) {
        valid_ =
            KIVRA_FAIL(false, kSource, 47, "chkpt_check: %s[%zu] has a null gate checkpoint\n", kListNames[list], i);
      }
      if (entries[i].done) {
        ++decrements_[checkpoints_.index_of(entries[i].done)][list];
      } else if (type != ListType::Main) {
        valid_ =
            KIVRA_FAIL(false, kSource, 55, "chkpt_check: %s[%zu] on a background list has a null done checkpoint\n",
                       kListNames[list], i);
      }
    }
  }

  void compare_with_initial_values() {
    // Leaves out the reserved checkpoints at the front and the last one, which has its own check:
    // of 10 checkpoints, index 8 is the last compared. Adding 1 to `k` rather than subtracting
    // from the size avoids wrapping round at zero.
    for (size_t k = CheckpointSet::kReserved; k + 1 < checkpoints_.size(); ++k) {
      const auto initial = static_cast<uint32_t>(checkpoints_.initial_values()[k]);
      const auto& [main, vector, matrix, eltwise] = decrements_[k];
      if (total(decrements_[k]) == initial) continue;
      valid_ =
          KIVRA_FAIL(false, kSource, 91,
                     "chkpt_check: checkpoint %zu init=%u but %u entries decrement it (main %u vec %u mtx %u elt %u)\n",
                     k, initial, total(decrements_[k]), main, vector, matrix, eltwise);
    }
  }

  void check_end_of_list_gate() {
    if (const uint32_t count = total(decrements_.back()); count != 0) {
      valid_ = KIVRA_FAIL(false, kSource, 103,
                          "chkpt_check: the end-of-list gate (checkpoint %zu) is decremented by %u entries\n",
                          decrements_.size() - 1, count);
    }
  }

  // Only the owning list may decrement its scratch checkpoint, as often as it likes. With the
  // second list as owner and counts of 0, 3, 1 and 0, the 3 is passed over and the 1 is reported
  // as list 2.
  void check_scratch(uint32_t op, ListType owner) {
    const CountByList& counts = decrements_[checkpoints_.scratch_index(op, owner)];
    for (unsigned list = 0; list < kListCount; ++list) {
      if (list == static_cast<unsigned>(owner) || counts[list] == 0) continue;
      valid_ =
          KIVRA_FAIL(false, kSource, 124,
                     "chkpt_check: exclusive op %u scratch for list %u is also decremented by %u entries on list %u\n",
                     op, static_cast<unsigned>(owner), counts[list], list);
    }
  }

  const CheckpointSet& checkpoints_;
  std::vector<CountByList> decrements_;
  // Goes from true to false and never back, so a later check that passes cannot hide an earlier
  // failure.
  bool valid_ = true;
};

}  // namespace

GraphStatus validate_checkpoint_accounting(const RunLists& lists) {
  const CheckpointSet& checkpoints = lists.checkpoints();
  // Returns before the check is built, since a set this small is accepted without a tally.
  if (checkpoints.size() < CheckpointSet::kReserved) return GraphStatus::Ok;
  if (!AccountingCheck(lists).valid()) return GraphStatus::Failed;

  KIVRA_INFO(kSource, 134, "chkpt_check: checkpoint accounting validated (%zu checkpoints, %u exclusive ops)\n",
             checkpoints.size(), checkpoints.exclusive_op_count());
  return GraphStatus::Ok;
}

}  // namespace kivra
