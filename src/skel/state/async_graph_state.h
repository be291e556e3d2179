// Where a graph's asynchronous inferences stand, for those that the host may abort. An abort finds each of them
// waiting, running or ended, and so cannot miss one.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <utility>

#include "backend/guarded.h"

namespace vrek::daxel::skel {

// Set when the host aborts an execution. The graph runtime's own flag is not enough, being cleared as each run starts.
using AbortFlag = std::atomic<bool>;

// The host reuses ids, and tells one use from the next by the suffix.
struct Inference {
  Inference(uint64_t inferenceId, uint8_t suffixByte) : id(inferenceId), uidSuffix((suffixByte & 1) != 0) {}

  uint64_t id;
  bool uidSuffix;
};

class AsyncGraphState {
 public:
  enum class Found { Waiting, Running, Ended };

  // False when an abort came first, which is thereby used up. Otherwise the flag must live until `finish`.
  bool start(Inference inference, AbortFlag& aborted) {
    const auto tables = tables_.lock();
    take(tables->finishTable, inference);
    if (take(tables->abortRequestTable, inference)) return false;
    tables->started.emplace(keyOf(inference), &aborted);
    return true;
  }

  void finish(Inference inference, AbortFlag& aborted) {
    const auto tables = tables_.lock();
    const auto [first, last] = tables->started.equal_range(keyOf(inference));
    for (auto entry = first; entry != last; ++entry) {
      if (entry->second == &aborted) {
        tables->started.erase(entry);
        break;
      }
    }
    tables->finishTable.insert(keyOf(inference));
  }

  // Keeps a waiting inference from starting. A running one cannot end until `stopRunning` is done with its flag.
  Found abort(Inference inference, auto&& stopRunning) {
    const auto tables = tables_.lock();
    const auto [first, last] = tables->started.equal_range(keyOf(inference));
    for (auto entry = first; entry != last; ++entry) stopRunning(*entry->second);
    if (first != last) return Found::Running;
    if (tables->finishTable.contains(keyOf(inference))) return Found::Ended;
    tables->abortRequestTable.insert(keyOf(inference));
    return Found::Waiting;
  }

  // Of an inference that was answered without having run: an abort that waited for it is used up.
  void forget(Inference inference) { take(tables_.lock()->abortRequestTable, inference); }

  bool hasEnded(Inference inference) const { return tables_.lock()->finishTable.contains(keyOf(inference)); }

 private:
  // A use of an id is what an abort names, so each table is by id and suffix. Two uses may run at once, on two
  // queues; one use twice, which the host should not do, is stopped whole by its abort.
  using Key = std::pair<uint64_t, bool>;
  static Key keyOf(Inference inference) { return {inference.id, inference.uidSuffix}; }

  struct Tables {
    std::multimap<Key, AbortFlag*> started;
    std::set<Key> abortRequestTable;
    std::set<Key> finishTable;
  };

  static bool take(std::set<Key>& table, Inference inference) { return table.erase(keyOf(inference)) != 0; }

  Guarded<Tables> tables_;
};

}  // namespace vrek::daxel::skel
