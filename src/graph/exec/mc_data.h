// How one graph of a split network reaches the others.
//
// Each participant's memory is known by a multi-core id, or mcid. That of mcid 0 is the shared mailbox: an array of
// doorbells, counters that a sender raises and a receiver polls. A receiver knows its own doorbells, a stretch of the
// same array, as its local mailbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "graph/exec/stop_word.h"
#include "platform/graph_status.h"

namespace kivra {

struct GraphOptions;
struct StartGate;

struct DoorbellWait {
  uint32_t doorbell;
  uint32_t minimum;
};

// An op whose wait was given up has not failed: whatever gave it up ends the execution with a status of its own.
constexpr GraphStatus ignoring_abort(GraphStatus status) {
  return status == GraphStatus::Aborted ? GraphStatus::Ok : status;
}

class McData {
 public:
  static constexpr uint32_t kDoorbellsPerCore = 128;

  McData(const GraphOptions& options, uint32_t core_id, uint32_t num_cores)
      : options_(options), core_id_(core_id), num_cores_(num_cores) {}
  // Gives back its doorbells.
  ~McData();
  McData(const McData&) = delete;

  uint32_t core_id() const { return core_id_; }
  // More than one where the graph is one core's part of a split network.
  uint32_t num_cores() const { return num_cores_; }

  // Empty, after an error line, for an mcid that has not been bound.
  std::span<std::byte> get_mcid_ptr(uint32_t mcid) const;
  void set_mcid_ptr(uint32_t mcid, std::span<std::byte> memory);

  // For graphs on different cores. The area holds the cores' start gate in 8 bytes and then the doorbells of each core
  // in turn.
  bool set_shared_doorbells(std::span<std::byte> area, uint32_t graph);
  // What the cores of one split network have in common, and null for a graph that runs on one core.
  const void* network() const;
  // Waits until every core has come to start its part of the execution, and clears the doorbells once all are there:
  // the last post of the run before has been read by then. Answers Failed where another core refused, so that none
  // waits for the posts of one that does not run, and Aborted, having left the gate again, where `call` is aborted
  // first. The caller holds the graph's turn, which orders the core's arrivals.
  GraphStatus start_together(const StopWord& stop, uint64_t call);
  // Tells the other cores that this core's call of the round does not run, and waits for nothing: where they are not
  // all there yet, the core's next call waits for them to come, before it arrives in the next round. A second
  // refusal before they have come is the same refusal. The caller holds the graph's turn.
  void refuse_start();

  // For graphs on one core: a local mailbox that lies in the graph's own memory.
  void make_local_doorbells(size_t count);
  std::span<std::byte> local_mailbox() const { return std::as_writable_bytes(local_mailbox_); }

  // All three fail for a doorbell that does not exist. A wait answers Aborted when the execution is given up.
  GraphStatus doorbell_wait(uint32_t index, uint32_t minimum, const StopWord& stop) const;
  // Waits until the value before this one has arrived in the local mailbox, and then posts to both.
  GraphStatus doorbell_post(uint32_t mcid, uint32_t index, uint32_t value, const StopWord& stop) const;
  // Posts to the shared mailbox alone. The mcid is only logged.
  GraphStatus mailbox_store(uint32_t mcid, uint32_t index, uint32_t value) const;

 private:
  uint32_t arrive_at_gate(bool refused) const;
  std::optional<uint32_t> wait_at_gate(uint32_t round, const StopWord& stop, uint64_t call, bool arrived) const;
  // Whether the round that a refusal of this core's arrived in has opened since, so that the core may arrive again.
  bool owed_round_over() const;
  uint32_t* local_doorbell(uint32_t index) const;
  uint32_t* doorbell_in(std::span<uint32_t> mailbox, uint32_t index) const;

  const GraphOptions& options_;
  uint32_t core_id_;
  uint32_t num_cores_;

  std::map<uint32_t, std::span<std::byte>> regions_;
  std::span<uint32_t> local_mailbox_;
  std::vector<uint32_t> own_doorbells_;

  std::span<uint32_t> shared_doorbells_;
  StartGate* start_gate_ = nullptr;
  // The round in which this core refused without waiting for the others, while it may not have opened.
  std::optional<uint32_t> refused_in_;
};

}  // namespace kivra
