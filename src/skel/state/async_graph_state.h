// Where a graph's asynchronous inferences stand, for those that the host may abort. An abort finds each of them
// waiting, running or ended, and so cannot miss one.
#pragma once

#include <atomic>
#include <unordered_map>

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
    tables->started.insert_or_assign(inference.id, &aborted);
    return true;
  }

  void finish(Inference inference) {
    const auto tables = tables_.lock();
    tables->started.erase(inference.id);
    tables->finishTable.insert_or_assign(inference.id, inference.uidSuffix);
  }

  // Keeps a waiting inference from starting. A running one cannot end until `stopRunning` is done with its flag.
  Found abort(Inference inference, auto&& stopRunning) {
    const auto tables = tables_.lock();
    if (const auto entry = tables->started.find(inference.id); entry != tables->started.end()) {
      stopRunning(*entry->second);
      return Found::Running;
    }
    if (inferenceRecorded(tables->finishTable, inference)) return Found::Ended;
    tables->abortRequestTable.try_emplace(inference.id, inference.uidSuffix);
    return Found::Waiting;
  }

  bool hasEnded(Inference inference) const { return inferenceRecorded(tables_.lock()->finishTable, inference); }

 private:
  using Suffixes = std::unordered_map<uint64_t, bool>;  // by inference id

  struct Tables {
    std::unordered_map<uint64_t, AbortFlag*> started;  // by id; several queues may feed one graph
    Suffixes abortRequestTable;
    Suffixes finishTable;
  };

  static bool inferenceRecorded(const Suffixes& table, Inference inference) {
    const auto entry = table.find(inference.id);
    return entry != table.end() && entry->second == inference.uidSuffix;
  }

  static bool take(Suffixes& table, Inference inference) {
    return inferenceRecorded(table, inference) && table.erase(inference.id) != 0;
  }

  Guarded<Tables> tables_;
};

}  // namespace vrek::daxel::skel
